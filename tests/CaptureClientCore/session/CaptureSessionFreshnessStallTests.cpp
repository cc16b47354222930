// A lane's native stall is measured from its last worker admission, also
// when the admissions after its last chunk were still held by the lane's
// coalescer when its callbacks stopped for good.

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;

// A fake source that also reports its worker's admissions.
class AdmittingFakeCaptureAudioSource final : public FakeCaptureAudioSource, public CaptureSourceTimingReporting {
public:
    using FakeCaptureAudioSource::FakeCaptureAudioSource;

    CaptureSourceTimingHandler onTimingObservation() const override {
        std::lock_guard guard(timingMutex_);
        return timingHandler_;
    }
    void setOnTimingObservation(CaptureSourceTimingHandler handler) override {
        std::lock_guard guard(timingMutex_);
        timingHandler_ = std::move(handler);
    }

    // Reports one admission as the source's worker would; false without a handler.
    bool admit() {
        CaptureSourceTimingHandler handler = onTimingObservation();
        if (!handler) return false;
        CaptureSourceTimingObservation admission;
        admission.kind = CaptureSourceTimingObservation::Kind::workerAdmission;
        admission.preWorkerAgeNanoseconds = 1'000'000;
        handler(admission);
        return true;
    }

private:
    mutable std::mutex timingMutex_;
    CaptureSourceTimingHandler timingHandler_;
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
    constexpr int64_t liveAge = 1500;
    constexpr int64_t callbackMs = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        auto microphone = std::make_shared<AdmittingFakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
        bundle.microphone = microphone;
        bundle.configuration.sources.front() = microphone;
        bundle.configuration.twoLaneEnabled = row.twoLane;
        CaptureGatewayCapabilities twoLane;
        if (row.twoLane) twoLane.twoLaneVersion = 1;
        grantSourceFreshness(bundle, liveAge, 10000, twoLane);
        bundle.transport->messages.setDefault([](const CaptureIngestFrame& frame, const std::string&) {
            return CaptureGatewayMessage::acknowledgement(
                CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                                 CaptureIngestAcknowledgementPhase::durable, frame.sequence, frame.sequence));
        });
        auto controller = bundle.startedController();
        const CaptureClientSnapshot started =
            bundle.run([controller]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
        ASSERT_TRUE(started.session);
        ASSERT_EQ(started.session->twoLaneVersion == 1, row.twoLane);
        // The meeting audio, silent all along, stalls on its own; only the
        // microphone's stall is looked at.
        const auto stalled = [&] {
            return Probe::laneNativelyStalled(bundle, controller, CaptureSourceKind::microphone);
        };
        const auto livenessMs = [&] {
            return static_cast<int64_t>(bundle.clocks.continuousClock()->nowNanoseconds() / 1'000'000);
        };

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
        bundle.finish(controller);
    }
}

}  // namespace
