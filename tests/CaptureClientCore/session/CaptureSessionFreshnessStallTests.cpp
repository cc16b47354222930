// A lane's native stall is measured from its last worker admission, also
// when the admissions after its last chunk were still held by the lane's
// coalescer when its callbacks stopped for good; and a lane back from a
// stall is live again at its first admission, whether or not a chunk comes
// with it.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;

constexpr int64_t liveAge = 1500;
constexpr int64_t callbackMs = 10;

// A session whose microphone reports its worker's admissions, with source
// freshness granted (live age 1500 ms) and every frame acknowledged durable,
// one by one or (`twoLane`) through the two-lane mailbox.
struct AdmittingMicrophoneSession {
    explicit AdmittingMicrophoneSession(bool twoLane) {
        bundle.microphone = microphone;
        bundle.configuration.sources.front() = microphone;
        bundle.configuration.twoLaneEnabled = twoLane;
        CaptureGatewayCapabilities granted;
        if (twoLane) granted.twoLaneVersion = 1;
        grantSourceFreshness(bundle, liveAge, 10000, granted);
        bundle.transport->messages.setDefault([](const CaptureIngestFrame& frame, const std::string&) {
            return CaptureGatewayMessage::acknowledgement(
                CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                                 CaptureIngestAcknowledgementPhase::durable, frame.sequence, frame.sequence));
        });
        controller = bundle.startedController();
    }
    ~AdmittingMicrophoneSession() { bundle.finish(controller); }

    bool twoLaneNegotiated() {
        auto held = controller;
        const CaptureClientSnapshot started =
            bundle.run([held]() -> awaitable<CaptureClientSnapshot> { co_return co_await held->snapshot(); });
        return started.session && started.session->twoLaneVersion == 1;
    }
    // The meeting audio, silent all along, stalls on its own; only the
    // microphone's stall is looked at.
    bool stalled() { return Probe::laneNativelyStalled(bundle, controller, CaptureSourceKind::microphone); }
    int64_t livenessMs() const {
        return static_cast<int64_t>(bundle.clocks.continuousClock()->nowNanoseconds() / 1'000'000);
    }

    CaptureSessionTestBundle bundle{{CaptureSourcePlan::microphoneAndApplication, Spool::plain}};
    std::shared_ptr<AdmittingFakeCaptureAudioSource> microphone =
        std::make_shared<AdmittingFakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
    std::shared_ptr<CaptureSessionController> controller;
};

// The microphone admits a callback every 10 ms and hands over a chunk with
// every tenth, for three chunks; then `admissionsAfterLastChunk` more
// callbacks are admitted and the lane ends. Its stall must come exactly the
// live age after its last admission, whether its chunks go to ingest one by
// one or through the two-lane mailbox (which takes no held admission along).
TEST(CaptureSessionFreshnessStallTests, ALaneThatEndsStallsTheLiveAgeAfterItsLastAdmission) {
    struct Row {
        const char* name;
        bool twoLane;
        int admissionsAfterLastChunk;
    };
    const int held = static_cast<int>(CaptureWorkerAdmissionCoalescer::kMaximumHeldAdmissions) - 1;
    const Row rows[] = {
        {"the lane ends on its chunk", false, 0},
        {"nine admissions after the last chunk", false, 9},
        {"as many as the coalescer holds", false, held},
        {"past the coalescer's cap", false, held + 6},
        {"two lanes: the lane ends on its chunk", true, 0},
        {"two lanes: nine admissions after the last chunk", true, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdmittingMicrophoneSession session(row.twoLane);
        CaptureSessionTestBundle& bundle = session.bundle;
        auto& microphone = session.microphone;
        ASSERT_EQ(session.twoLaneNegotiated(), row.twoLane);
        const auto stalled = [&] { return session.stalled(); };
        const auto livenessMs = [&] { return session.livenessMs(); };

        int64_t lastAdmissionMs = 0;
        const auto admit = [&] {
            ASSERT_TRUE(microphone->admit());
            lastAdmissionMs = livenessMs();
        };
        for (int chunk = 0; chunk < 3; ++chunk) {
            for (int callback = 0; callback < 10; ++callback) {
                admit();
                if (callback == 9) {
                    ASSERT_TRUE(microphone->deliver(audioChunkAt(100 * chunk)));
                }
                bundle.runtime().runUntilIdle();
                bundle.clocks.advance(callbackMs);
            }
        }
        for (int callback = 0; callback < row.admissionsAfterLastChunk; ++callback) {
            admit();
            bundle.runtime().runUntilIdle();
            bundle.clocks.advance(callbackMs);
        }
        ASSERT_FALSE(stalled()) << "the lane was live while it ran";

        // The lane is silent from here on: the first millisecond it counts as stalled.
        std::optional<int64_t> stalledAfterMs;
        while (!stalledAfterMs && livenessMs() - lastAdmissionMs < 2 * liveAge) {
            bundle.clocks.advance(1);
            bundle.runtime().runUntilIdle();
            if (stalled()) stalledAfterMs = livenessMs() - lastAdmissionMs;
        }
        EXPECT_EQ(stalledAfterMs, liveAge) << "ms from the last admission to the stall";
    }
}

// The microphone runs at its usual cadence (an admission every 10 ms, a
// chunk with every tenth), falls silent until the native-stall watchdog
// marks it, then admits a callback every 10 ms again, with its first chunk
// at the given admission or with none. The lane is live again at its first
// admission back, whatever the chunk's place: the gateway's freshness and
// the app's snapshot say stalled no longer than the audio is away.
TEST(CaptureSessionFreshnessStallTests, ALaneBackFromAStallIsLiveAtItsFirstAdmission) {
    struct Row {
        const char* name;
        bool twoLane;
        std::optional<int> chunkWithAdmission;  // 1 the first admission back
    };
    const Row rows[] = {
        {"a chunk with the first admission back", false, 1},
        {"a chunk with the second", false, 2},
        {"a chunk with the fifth", false, 5},
        {"a chunk with the tenth: the usual cadence", false, 10},
        {"admissions with no chunk", false, std::nullopt},
        {"two lanes: a chunk with the tenth", true, 10},
        {"two lanes: admissions with no chunk", true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdmittingMicrophoneSession session(row.twoLane);
        CaptureSessionTestBundle& bundle = session.bundle;
        ASSERT_EQ(session.twoLaneNegotiated(), row.twoLane);
        int64_t timestampMs = 0;
        const auto callback = [&](bool withChunk) {
            ASSERT_TRUE(session.microphone->admit());
            if (withChunk) {
                ASSERT_TRUE(session.microphone->deliver(audioChunkAt(timestampMs)));
                timestampMs += 100;
            }
            bundle.runtime().runUntilIdle();
        };
        for (int admission = 1; admission <= 30; ++admission) {
            callback(admission % 10 == 0);
            bundle.clocks.advance(callbackMs);
        }
        ASSERT_FALSE(session.stalled()) << "the lane was live while it ran";
        bundle.clocks.advance(liveAge);
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(session.stalled()) << "the watchdog marked the silent lane";

        const int64_t backAtMs = session.livenessMs();
        std::optional<int64_t> liveAfterMs;
        for (int admission = 1; admission <= 30 && !liveAfterMs; ++admission) {
            callback(row.chunkWithAdmission == admission);
            if (!session.stalled()) liveAfterMs = session.livenessMs() - backAtMs;
            bundle.clocks.advance(callbackMs);
        }
        EXPECT_EQ(liveAfterMs, 0) << "ms from the first admission back to a live lane";
    }
}

}  // namespace

namespace {

// A two-lane session whose meeting audio has gone silent long enough for the
// lane watchdog to hold it silent. The microphone is lost and back (its
// restart reports, with no audio since), so nothing arms the freshness
// watchdog for it; the meeting audio's worker then admits a callback while
// the lane watchdog still holds that lane silent. That admission arms the
// freshness watchdog again, which finds the microphone without native
// activity for the live age and marks it stalled at once, rather than when
// the lane watchdog would find it silent seconds later.
TEST(CaptureSessionFreshnessStallTests, AnAdmissionOnALaneHeldSilentArmsTheWatchdogForTheOtherLanes) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto meeting = std::make_shared<AdmittingFakeCaptureAudioSource>("meeting-1", CaptureSourceKind::meetingAudio);
    bundle.meetingAudio = meeting;
    bundle.configuration.sources[1] = meeting;
    bundle.configuration.twoLaneEnabled = true;
    CaptureGatewayCapabilities granted;
    granted.twoLaneVersion = 1;
    grantSourceFreshness(bundle, liveAge, 10000, granted);
    bundle.transport->messages.setDefault([](const CaptureIngestFrame& frame, const std::string&) {
        return CaptureGatewayMessage::acknowledgement(
            CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                             CaptureIngestAcknowledgementPhase::durable, frame.sequence, frame.sequence));
    });
    auto controller = bundle.startedController();
    const auto stalled = [&](CaptureSourceKind kind) { return Probe::laneNativelyStalled(bundle, controller, kind); };

    // The microphone delivers for 6 s; the meeting audio is silent and held so.
    for (int64_t at = 0; at < 6000; at += 100) {
        ASSERT_TRUE(bundle.microphone->deliver(audioChunkAt(at)));
        bundle.runtime().runUntilIdle();
        bundle.clocks.advance(100);
        bundle.runtime().runUntilIdle();
    }
    ASSERT_TRUE(Probe::laneWatchdogHoldsSilence(bundle, controller, CaptureSourceKind::meetingAudio));
    ASSERT_FALSE(stalled(CaptureSourceKind::microphone));

    // The microphone is lost, then back under a new epoch, with no audio.
    ASSERT_TRUE(bundle.microphone->reportRestart(
        CaptureSourceRestartEvent{"mic-1", CaptureSourceKind::microphone, 2, false, "device_lost", false}));
    bundle.runtime().runUntilIdle();
    bundle.clocks.advance(2000);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(bundle.microphone->reportRestart(
        CaptureSourceRestartEvent{"mic-1", CaptureSourceKind::microphone, 3, true, "device_back", false}));
    bundle.runtime().runUntilIdle();
    ASSERT_FALSE(stalled(CaptureSourceKind::microphone)) << "back, and not yet found silent";

    ASSERT_TRUE(meeting->admit());
    bundle.runtime().runUntilIdle();
    EXPECT_TRUE(Probe::laneWatchdogHoldsSilence(bundle, controller, CaptureSourceKind::meetingAudio));
    EXPECT_TRUE(stalled(CaptureSourceKind::meetingAudio)) << "the held lane keeps its mark";
    EXPECT_TRUE(stalled(CaptureSourceKind::microphone))
        << "no native activity of the microphone for more than the live age";
    bundle.finish(controller);
}

}  // namespace
