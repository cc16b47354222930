// The lane silence watchdog: its pure decision and wait tables, and the
// watchdog of a two-lane session on the virtual clock (stalls, attempts with
// and without restart events, a lane without a self-restart path, recovery,
// and the bounded quiesce of a failing mix).

#include <gtest/gtest.h>

#include "CaptureClientCore/session/CaptureLaneWatchdogPolicy.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Kind = CaptureSourceKind;

// Checks the lane watchdog at two levels: tables of inputs and expected results for the policy
// functions, then whole sessions whose time moves just when a test advances the virtual clock. The
// session tests script the handshake and any hanging restart request before the controller starts,
// let silence build up, and compare request counts, diagnostic lines and probed watchdog state.
// Deadlines are bracketed by stopping 1 ms short and then taking the last millisecond.
TEST(CaptureLaneWatchdogPolicyTests, WaitTable) {
    struct Row {
        int64_t restarts;
        int64_t idle;
        int64_t inFlight;
    };
    // The idle wait doubles from 2000 ms and is capped: 4 restarts give 16000, 5 would give 32000
    // and are held at 30000, and 40 must give the same without overflowing. With a restart in
    // flight the wait is the larger of 10000 and the idle wait, so 3 restarts give 10000 rather
    // than 8000. Zero and negative counts have no idle wait.
    const Row rows[] = {{-1, 0, 10000}, {0, 0, 10000}, {1, 2000, 10000}, {2, 4000, 10000},
                        {3, 8000, 10000}, {4, 16000, 16000}, {5, 30000, 30000}, {40, 30000, 30000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.restarts);
        EXPECT_EQ(CaptureLaneWatchdogPolicy::nextAttemptWaitMs(row.restarts, false), row.idle);
        EXPECT_EQ(CaptureLaneWatchdogPolicy::nextAttemptWaitMs(row.restarts, true), row.inFlight);
    }
}

TEST(CaptureLaneWatchdogPolicyTests, DecisionTable) {
    struct Row {
        const char* name;
        int64_t now;
        std::optional<int64_t> lastFrame;
        CaptureLaneWatchdogEntry entry;
        CaptureLaneWatchdogDecision decision;
    };
    // An entry lists the start of the silence, the restarts so far, the time of the last attempt
    // and the in-flight mark; a decision is whether to fire and the next deadline. A live lane
    // last heard at 900 is due at 900 + 5000 = 5900, but an attempt at 700 still in flight moves
    // that to 700 + 10000 = 10700. For a silent lane with one attempt at 8000 the next is due at
    // 8000 + 2000 = 10000, and now == 10000 already fires.
    const Row rows[] = {
        {"live lane: silence deadline", 1000, 900, {}, {false, 5900}},
        {"no sign of life: nothing", 1000, std::nullopt, {}, {false, std::nullopt}},
        {"live lane with a restart in flight", 1000, 900, {std::nullopt, 1, 700, true}, {false, 10700}},
        {"silent without an attempt fires", 9000, 900, {8000, 0, std::nullopt, false}, {true, std::nullopt}},
        {"silent, waiting for attempt 2", 9000, 900, {8000, 1, 8000, false}, {false, 10000}},
        {"silent, attempt 2 due", 10000, 900, {8000, 1, 8000, false}, {true, std::nullopt}},
        {"silent, in flight waits 10000", 12000, 900, {8000, 1, 8000, true}, {false, 18000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CaptureLaneWatchdogPolicy::decide(row.now, row.lastFrame, row.entry), row.decision);
    }
}

// Hands the flag on negated: the default false passes true to the shared helper, and the
// failing-mix test passes false.
void scriptTwoLaneHandshake(CaptureSessionTestBundle& bundle, bool meetingMix = false) {
    scriptMixLaneHandshakes(bundle, !meetingMix);
}

// Keeps the order in which the lines were logged and includes lane_live, so a recovery reported
// too early would also break the comparison.
std::vector<std::string> restartLines(const RecordedDiagnostics& diagnostics) {
    std::vector<std::string> lines;
    for (const auto& line : diagnostics.lines()) {
        if (line.stage == "lane_stall" || line.stage == "lane_restart" || line.stage == "lane_restart_failed" ||
            line.stage == "lane_live") {
            lines.push_back(line.stage + " " + line.detail);
        }
    }
    return lines;
}

// Time runs from 0: the stall and attempt 1 come at 5000, attempt 2 at 15000 after the full
// in-flight wait, attempt 3 at 19000, attempt 4 at 27000, and then audio arrives.
TEST(CaptureSessionLaneWatchdogTests, SilentLanesAreRestartedWithAGrowingWaitUntilAudioReturns) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.twoLaneEnabled = true;
    // The meeting-audio source cannot restart itself.
    bundle.configuration.sources[1] = std::make_shared<PlainFakeCaptureAudioSource>("meeting-1", Kind::meetingAudio);
    scriptTwoLaneHandshake(bundle);
    auto controller = bundle.startedController();
    auto microphoneWatchdog = [&]() {
        return Probe::laneWatchdog(bundle, controller, Kind::microphone).value();
    };
    // Delivers a completed restart for the microphone, which ends the in-flight wait so that the
    // shorter idle wait counts. The assertion leaves just this lambda when it fails; the test body
    // goes on.
    auto report = [&](int64_t epoch) {
        ASSERT_TRUE(bundle.microphone->reportRestart(
            CaptureSourceRestartEvent{"mic-1", Kind::microphone, epoch, true, "watchdog_stall", false}));
        bundle.runtime().runUntilIdle();
    };

    bundle.clocks.advance(4000);
    EXPECT_TRUE(restartLines(*bundle.diagnostics).empty()) << "4000 ms of silence is no stall";
    bundle.clocks.advance(1000);
    // Both lanes stall at the same moment but are handled apart: the microphone's attempt stays
    // open, while the meeting lane's attempt fails at once because its source offers no restart.
    EXPECT_EQ(restartLines(*bundle.diagnostics),
              (std::vector<std::string>{"lane_stall lane=microphone silent_ms=5000 frames_last_60s=0",
                                        "lane_restart lane=microphone attempt=1 reason=stall",
                                        "lane_stall lane=meeting_audio silent_ms=5000 frames_last_60s=0",
                                        "lane_restart lane=meeting_audio attempt=1 reason=stall",
                                        "lane_restart_failed lane=meeting_audio attempt=1 reason=no_self_restart_path"}));
    EXPECT_EQ(bundle.microphone->restartRequests.callCount(), 1u);

    // No restart event: the attempt stays in flight for 10000 ms.
    bundle.clocks.advance(9999);
    EXPECT_EQ(bundle.microphone->restartRequests.callCount(), 1u);
    bundle.clocks.advance(1);
    EXPECT_EQ(bundle.microphone->restartRequests.callCount(), 2u) << "attempt 2 after 10000 ms";
    // Restarts that complete (events, no audio): 4000, then 8000 ms.
    report(2);
    // The 4000 ms run from attempt 2 itself, not from the event; here both fall at 15000.
    bundle.clocks.advance(3999);
    EXPECT_EQ(bundle.microphone->restartRequests.callCount(), 2u);
    bundle.clocks.advance(1);
    EXPECT_EQ(bundle.microphone->restartRequests.callCount(), 3u) << "attempt 3 4000 ms after attempt 2";
    report(3);
    bundle.clocks.advance(8000);
    EXPECT_EQ(bundle.microphone->restartRequests.callCount(), 4u) << "attempt 4 8000 ms after attempt 3";
    EXPECT_EQ(microphoneWatchdog().restarts, 4);

    // Audio comes back: the lane is live again and counts a recovery.
    CaptureAudioChunk chunk;
    // The samples are all zero, and the lane still becomes live: the watchdog goes by frames
    // arriving, not by how loud they are.
    chunk.data = std::vector<uint8_t>(3200, 0);
    chunk.sourceTimestampMs = 27000;
    ASSERT_TRUE(bundle.microphone->deliver(chunk));
    bundle.runtime().runUntilIdle();
    const CaptureLaneWatchdogEntry live = microphoneWatchdog();
    EXPECT_FALSE(live.silentSinceMs);
    // Back at 0, so a later stall starts again with the shortest waits instead of continuing from
    // attempt 4.
    EXPECT_EQ(live.restarts, 0);
    EXPECT_TRUE(live.restartInFlight) << "the in-flight mark stays until the event or 10000 ms";
    const CaptureLaneRepairCounters microphone = Probe::laneRepairCounters(bundle, controller, Kind::microphone);
    EXPECT_EQ(microphone.laneRecoveries, 1);
    // One stall covers the whole silence, however many restarts were tried during it.
    EXPECT_EQ(microphone.laneStalls, 1);
    EXPECT_EQ(microphone.laneRestarts, 4);
    // A lower bound, because the meeting lane runs on its own schedule and this test does not pin
    // how many attempts it made by now.
    EXPECT_GE(Probe::laneRepairCounters(bundle, controller, Kind::meetingAudio).laneRestartFailures, 1);
    EXPECT_EQ(bundle.diagnostics->details("lane_live"), std::vector<std::string>{"lane=microphone after_ms=27000"});
    EXPECT_TRUE(Probe::laneWatchdogHoldsSilence(bundle, controller, Kind::meetingAudio));
    EXPECT_FALSE(Probe::laneWatchdogHoldsSilence(bundle, controller, Kind::microphone));
    bundle.finish(controller);
}

TEST(CaptureSessionLaneWatchdogTests, AFailingMixWaitsAtMost2000MsForARestartThatNeverReturns) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.meetingMixEnabled = true;
    scriptTwoLaneHandshake(bundle, true);
    // Queued before the start so that the first restart request, at 5000 ms, is the one that
    // hangs.
    auto hung = bundle.microphone->restartRequests.enqueueSuspended();
    auto controller = bundle.startedController();
    bundle.clocks.advance(5000);
    ASSERT_TRUE(hung.isWaiting()) << "the microphone's restart request hangs";
    // Each save of the mixer state fails from here on, so a repeated save cannot rescue the mix;
    // the next audio makes it fail.
    bundle.spool->failAlways(InMemorySpoolState::Operation::saveMixerState,
                             std::make_exception_ptr(CaptureSpoolError::diskFull()));
    CaptureAudioChunk chunk;
    chunk.data = std::vector<uint8_t>(3200, 0);
    chunk.sourceTimestampMs = 0;
    ASSERT_TRUE(bundle.meetingAudio->deliver(chunk));
    bundle.runtime().runUntilIdle();
    EXPECT_TRUE(bundle.meetingAudio->isCapturing()) << "the fence waits for the quiesce";
    bundle.clocks.advance(1999);
    EXPECT_TRUE(bundle.diagnostics->details("stop_path").empty());
    bundle.clocks.advance(1);
    const auto stopPath = bundle.diagnostics->details("stop_path");
    // Fatal on purpose: front() on an empty list would be undefined behaviour.
    ASSERT_FALSE(stopPath.empty());
    EXPECT_EQ(stopPath.front(), "phase=lane_restart_rebuild_abandoned count=1") << "the fence goes on after the quiesce";
    EXPECT_FALSE(bundle.meetingAudio->isCapturing()) << "then the sources are fenced";
    EXPECT_EQ(Probe::abandonedSourceOperations(bundle, controller, "lane_restart"), 1);
    EXPECT_EQ(Probe::laneWatchdogDeadlineMs(bundle, controller),
              std::nullopt)
        << "no lane is watched outside a running session";
    // Lets the suspended request return before the bundle is finished, so that no operation is
    // left waiting on it.
    hung.resolve();
    bundle.runtime().runUntilIdle();
    bundle.finish(controller);
}

}  // namespace
