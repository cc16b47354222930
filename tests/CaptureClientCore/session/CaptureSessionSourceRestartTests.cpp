// Restart events a source reports of itself: the refusal table, what an
// applied report changes, the meeting-mix descriptor rule, and a source that
// restarts itself after the controller fenced it.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Kind = CaptureSourceKind;

// Builds the event a fake source reports. The reason text is fixed to "device_changed", so tests
// differ in id, kind, epoch and the two flags. With the defaults, a report means the source came
// back on its chosen device; fallback=true means it came back on the default one.
CaptureSourceRestartEvent restartOf(std::string sourceId, Kind kind, int64_t epoch, bool available = true,
                                    bool fallback = false) {
    return CaptureSourceRestartEvent{std::move(sourceId), kind, epoch, available, "device_changed", fallback};
}

// Queues one scripted answer that grants meeting mix version 1 and echoes the request's session
// id. It has to be queued before the controller starts, because the answer is consumed by a
// handshake and a session that has already connected would not see it.
void scriptMixHandshake(CaptureSessionTestBundle& bundle) {
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        CaptureHandshakeResponse response;
        response.protocolVersion = 1;
        response.sessionId = request.sessionId;
        response.writerGeneration = 1;
        response.sessionToken = "token";
        response.state = CaptureSessionState::active;
        CaptureGatewayCapabilities capabilities;
        capabilities.meetingMixVersion = 1;
        response.capabilities = capabilities;
        return response;
    });
}

// Owns one started session for a test and ends it in the destructor, so a test that leaves early
// through a fatal assertion still runs finish. The bundle is declared before the controller and is
// therefore destroyed after it. Keep that order, as the controller was started from the bundle's
// parts.
class RestartSession {
public:
    // The mix needs both sides: the flag in the local configuration and the version in the
    // handshake answer. Both are set before startedController, which is where the session
    // connects.
    explicit RestartSession(bool meetingMix = false)
        : bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking}) {
        if (meetingMix) {
            bundle.configuration.meetingMixEnabled = true;
            scriptMixHandshake(bundle);
        }
        controller = bundle.startedController();
    }
    ~RestartSession() { bundle.finish(controller); }

    // Hands the event to the fake and then runs the loop, so the controller has dealt with the
    // report by the time the caller checks anything. A failed ASSERT here leaves only this helper;
    // the calling test goes on.
    void report(FakeCaptureAudioSource& source, CaptureSourceRestartEvent event) {
        ASSERT_TRUE(source.reportRestart(std::move(event)));
        bundle.runtime().runUntilIdle();
    }
    CaptureClientSnapshot snapshot() {
        return bundle.run([this]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
    }
    // Reads the epoch of the controller's lane. This is a different value from the one in the
    // session descriptor: in a meeting mix the lane can be at 2 while the descriptor still says 1.
    std::optional<int64_t> epoch(Kind kind) { return Probe::laneEpoch(bundle, controller, kind); }
    // Finds the epoch the session announces for a kind. It returns -1 when the kind is not listed,
    // which cannot be mistaken for the epochs these tests use. The session is dereferenced without
    // a check, so call it only while the snapshot holds one.
    int64_t descriptorEpoch(Kind kind) {
        const CaptureClientSnapshot current = snapshot();
        for (const auto& d : current.session->sources) {
            if (d.sourceKind == kind) return d.sourceEpoch;
        }
        return -1;
    }

    CaptureSessionTestBundle bundle;
    std::shared_ptr<CaptureSessionController> controller;
};

TEST(CaptureSessionSourceRestartTests, RefusalTable) {
    // One refused report with the full diagnostic line it must leave. The whole line is compared,
    // so a change to the order or wording of its fields shows up here.
    struct Row {
        const char* name;
        CaptureSourceRestartEvent event;
        std::string detail;
        bool isError;
    };
    const Row rows[] = {
        {"the same epoch is not newer", restartOf("mic-1", Kind::microphone, 1),
         "kind=microphone restartEpoch=1 expectedEpoch=1 lifecycle=active reason=epoch_not_newer deferred=false", false},
        {"an older epoch is not newer", restartOf("mic-1", Kind::microphone, 0),
         "kind=microphone restartEpoch=0 expectedEpoch=1 lifecycle=active reason=epoch_not_newer deferred=false", false},
        {"a source the session does not list", restartOf("mic-9", Kind::microphone, 2),
         "kind=microphone restartEpoch=2 expectedEpoch=1 lifecycle=active reason=unknown_source deferred=false", true},
    };
    // Each row gets its own session. The lane therefore starts at epoch 1 every time, and the
    // single refusal line counted below can only come from this row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RestartSession session;
        // The microphone fake sends the report in every row, including the one whose event names
        // "mic-9". That row is refused for its id, although its epoch 2 is newer than 1, and it is
        // the only one logged as an error.
        session.report(*session.bundle.microphone, row.event);
        std::vector<RecordedDiagnostics::Line> refused;
        for (const auto& line : session.bundle.diagnostics->lines()) {
            if (line.stage == "source_restart_refused") refused.push_back(line);
        }
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].detail, row.detail);
        EXPECT_EQ(refused[0].isError, row.isError);
        EXPECT_EQ(session.epoch(Kind::microphone), 1) << "nothing applied";
        EXPECT_EQ(session.snapshot().lifecycle, CaptureClientLifecycle::active);
    }
}

// Walks one microphone through three accepted reports: epoch 3 on the fallback device, epoch 4 on
// the chosen device, epoch 5 without input. The first goes from 1 straight to 3, which shows that
// an epoch has to be newer but need not be the next number.
TEST(CaptureSessionSourceRestartTests, AnAppliedReportMovesTheLaneAndItsHealth) {
    RestartSession session;
    // Starting the session may already have saved the record, so the count is taken here and only
    // its growth is checked.
    const int64_t saves = session.bundle.persistence->saveCount();
    session.report(*session.bundle.microphone, restartOf("mic-1", Kind::microphone, 3, true, true));
    EXPECT_EQ(session.epoch(Kind::microphone), 3);
    EXPECT_EQ(session.descriptorEpoch(Kind::microphone), 3);
    EXPECT_EQ(session.snapshot().lifecycle, CaptureClientLifecycle::degraded) << "on the default device";
    EXPECT_GT(session.bundle.persistence->saveCount(), saves) << "the record is saved";
    // Stops the test before the dereference below if no record is stored. The check on sources[0]
    // also relies on the microphone being the first source in the stored session.
    ASSERT_TRUE(session.bundle.persistence->stored());
    EXPECT_EQ(session.bundle.persistence->stored()->session.sources[0].sourceEpoch, 3);

    session.report(*session.bundle.microphone, restartOf("mic-1", Kind::microphone, 4));
    EXPECT_EQ(session.snapshot().lifecycle, CaptureClientLifecycle::active) << "back on the chosen device";

    // A report with available=false is still applied. The epoch moves on to 5 even though the lane
    // stops capturing and the session becomes degraded.
    session.report(*session.bundle.microphone, restartOf("mic-1", Kind::microphone, 5, false));
    const CaptureClientSnapshot lost = session.snapshot();
    EXPECT_FALSE(lost.capturingSources.count(Kind::microphone)) << "an unavailable report marks the lane not capturing";
    EXPECT_EQ(lost.lifecycle, CaptureClientLifecycle::degraded);
    EXPECT_EQ(session.epoch(Kind::microphone), 5);
}

// Both lanes move to epoch 2, but only the microphone's descriptor follows. Reading the lane and
// the descriptor separately is what tells the two rules apart.
TEST(CaptureSessionSourceRestartTests, InAMeetingMixTheMixedDescriptorKeepsItsFirstEpoch) {
    RestartSession session(true);
    session.report(*session.bundle.meetingAudio, restartOf("meeting-1", Kind::meetingAudio, 2));
    session.report(*session.bundle.microphone, restartOf("mic-1", Kind::microphone, 2));
    EXPECT_EQ(session.epoch(Kind::meetingAudio), 2);
    EXPECT_EQ(session.descriptorEpoch(Kind::meetingAudio), 1) << "the mixed stream stays announced under epoch 1";
    EXPECT_EQ(session.descriptorEpoch(Kind::microphone), 2);
}

TEST(CaptureSessionSourceRestartTests, ASourceThatRestartsItselfAfterTheFenceIsStoppedAgain) {
    RestartSession session(true);
    // A spool failure ends the mix; the controller fences (stops) its sources.
    session.bundle.spool->failAlways(InMemorySpoolState::Operation::saveMixerState,
                                     std::make_exception_ptr(CaptureSpoolError::diskFull()));
    // One delivered chunk is enough to make the session save its mixer state, and that save is
    // scripted to fail. Without audio the failure would not be reached and the session would stay
    // active.
    ASSERT_TRUE(session.bundle.microphone->deliver(CaptureAudioChunk{std::vector<uint8_t>(3200, 1), 0}));
    session.bundle.runtime().runUntilIdle();
    ASSERT_EQ(session.snapshot().lifecycle, CaptureClientLifecycle::error);
    ASSERT_FALSE(session.bundle.microphone->isCapturing());
    // The fence has already stopped the microphone, so the count at this point is the baseline.
    // The late restart must add exactly one stop to it.
    const size_t stops = session.bundle.microphone->stopCount();
    // The source's own restart finishes late and reopens its device.
    session.report(*session.bundle.microphone, restartOf("mic-1", Kind::microphone, 2));
    EXPECT_EQ(session.bundle.microphone->stopCount(), stops + 1) << "the late restart is fenced";
    const auto fenced = session.bundle.diagnostics->details("source_restart_fenced");
    ASSERT_EQ(fenced.size(), 1u);
    EXPECT_EQ(fenced[0], "kind=microphone restartEpoch=2 lifecycle=error");
    // In the refusal table the lines end with deferred=false. Here the epoch is newer and the
    // source is known; the lifecycle alone stands in the way, so the report is marked
    // deferred=true.
    const auto refused = session.bundle.diagnostics->details("source_restart_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "kind=microphone restartEpoch=2 expectedEpoch=1 lifecycle=error reason=lifecycle deferred=true");
    EXPECT_EQ(session.epoch(Kind::microphone), 1) << "the report is held, not applied";
    EXPECT_EQ(Probe::abandonedSourceOperations(session.bundle, session.controller, "restart_after_stop"), 1);
    // A report that the source has no input reopened nothing.
    session.report(*session.bundle.microphone, restartOf("mic-1", Kind::microphone, 3, false));
    // The count is still one above the baseline. With available=false there is no open device to
    // close, so this second late report brings no further stop.
    EXPECT_EQ(session.bundle.microphone->stopCount(), stops + 1);
}

// Makes the controller give up on one slow stop and then on one slow start, and reads its counters
// per phase. The two restarts use different sources, so the microphone's delayed stop does not get
// in the way of the meeting audio's start.
TEST(CaptureSessionSourceRestartTests, AbandonedStartsAndStopsAreCounted) {
    RestartSession session;
    // The fake's stop takes 6000 ms, longer than the controller waits for it, as the count of one
    // abandoned stop shows below.
    session.bundle.microphone->delayStops(session.bundle.runtime(), 6000);
    auto stop = session.bundle.runtime().spawn([&session]() -> awaitable<int64_t> {
        co_return co_await session.controller->restartSource(Kind::microphone);
    });
    // The restart has to reach the delayed stop before the clock moves. Otherwise the 6000 ms
    // would pass before anything was waiting on them.
    session.bundle.runtime().runUntilIdle();
    session.bundle.clocks.advance(6000);
    // Checks only that the restart call came back. Whether it returned an epoch or an error is not
    // part of this test.
    ASSERT_TRUE(stop.isFinished());
    session.bundle.microphone->delayStops(session.bundle.runtime(), 0);
    session.bundle.meetingAudio->delayStarts(session.bundle.runtime(), 12000);
    auto start = session.bundle.runtime().spawn([&session]() -> awaitable<int64_t> {
        co_return co_await session.controller->restartSource(Kind::meetingAudio);
    });
    session.bundle.runtime().runUntilIdle();
    session.bundle.clocks.advance(12000);
    ASSERT_TRUE(start.isFinished());
    const auto abandoned = [&](const std::string& phase) {
        return Probe::abandonedSourceOperations(session.bundle, session.controller, phase);
    };
    EXPECT_EQ(abandoned("start"), 1);
    EXPECT_EQ(abandoned("stop"), 1);
    // The total over all phases is 2, the same as one start plus one stop, so no other phase can
    // have counted anything.
    EXPECT_EQ(Probe::abandonedSourceOperationsInAllPhases(session.bundle, session.controller), 2)
        << "no other phase gave up";
    session.bundle.meetingAudio->delayStarts(session.bundle.runtime(), 0);
}

}  // namespace

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Kind = CaptureSourceKind;

// A failed restart leaves an automatic retry behind. Each row holds that retry in one phase, lets
// the user ask for a restart of the same source meanwhile, and then releases the retry. The retry
// must notice the newer request, log the phase in which it yielded, and leave the lane to the
// user's replacement.
TEST(CaptureSessionSourceMutationTests, AnAutomaticRetryYieldsToTheUserAtEachCheckpoint) {
    // The phase text serves twice: as the trace label and as the "phase=" value expected in the
    // log. holdRetry runs before the retry begins, and release runs after the user's request is in
    // place.
    struct Row {
        const char* phase;
        std::function<void(CaptureSessionTestBundle&)> holdRetry;
        std::function<void(CaptureSessionTestBundle&)> release;
    };
    // Filled by the handshake row's holdRetry and read by its release. Both lambdas are copied
    // into std::function, so they share the slot through a pointer, and it stays empty until the
    // suspended answer exists.
    auto handshake = std::make_shared<std::optional<FakeSuspendedAnswer<CaptureHandshakeResponse>>>();
    const Row rows[] = {
        {"lock", [](auto& b) { b.microphone->delayStops(b.runtime(), 3000); },
         [](auto& b) {
             // The delay is cleared before the clock moves, so the user's own replacement, which
             // stops the same source, does not inherit the 3000 ms.
             b.microphone->delayStops(b.runtime(), 0);
             b.clocks.advance(3000);
         }},
        {"handshake", [handshake](auto& b) { *handshake = b.transport->handshakes.enqueueSuspended(); },
         [handshake](auto& b) {
             // The suspended answer has no request to copy from, so the session id is written out
             // as "session-1".
             CaptureHandshakeResponse response;
             response.protocolVersion = 1;
             response.sessionId = "session-1";
             response.writerGeneration = 1;
             response.sessionToken = "token";
             response.state = CaptureSessionState::active;
             (*handshake)->resolve(response);
             b.runtime().runUntilIdle();
         }},
        {"start", [](auto& b) { b.microphone->delayStarts(b.runtime(), 3000); },
         [](auto& b) {
             b.microphone->delayStarts(b.runtime(), 0);
             b.clocks.advance(3000);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.phase);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                         CaptureSessionTestBundle::Options::Spool::gapTracking});
        auto controller = bundle.startedController();
        // Queued after the session has started, so the first start does not use up the error. The
        // restart below takes it, fails, and leaves the automatic retry to come.
        bundle.microphone->starts.enqueueError(CaptureFoundation::PlatformError("hal", -50));
        auto failed = bundle.runtime().spawn(
            [controller]() -> awaitable<int64_t> { co_return co_await controller->restartSource(Kind::microphone); });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(failed.isFinished());
        row.holdRetry(bundle);
        bundle.clocks.advance(2000);  // the retry begins and is held in its phase
        // The user's restart is spawned while the retry is still held. Releasing the retry first
        // would let it finish unopposed, and nothing would yield.
        auto user = bundle.runtime().spawn(
            [controller]() -> awaitable<int64_t> { co_return co_await controller->restartSource(Kind::microphone); });
        bundle.runtime().runUntilIdle();
        row.release(bundle);
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(user.isFinished());
        EXPECT_FALSE(user.error());
        const auto yielded = bundle.diagnostics->details("source_replacement_retry_yielded");
        ASSERT_EQ(yielded.size(), 1u);
        // Looks for the phase anywhere in the line and prints the line on failure. The other
        // fields are left open.
        EXPECT_NE(yielded[0].find(std::string("phase=") + row.phase), std::string::npos) << yielded[0];
        EXPECT_TRUE(bundle.microphone->isCapturing()) << "the user's replacement holds the lane";
        bundle.finish(controller);
    }
}

}  // namespace
