// Meeting-mix sessions at their end and their next start: the stop drains
// and closes the mailbox, spools the pending windows and finalizes; a stop
// quiesces the lane watchdog; a second start on the same controller holds
// no report of the first session.

#include <gtest/gtest.h>

#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;

// Runs meeting-mix sessions into a stop, a fence or an error and checks what reaches the spool,
// which sources still capture and where the lifecycle ends. Chunks of one constant sample value go
// into the lanes, the runtime runs until idle, and the mixed frames are read back from the
// in-memory spool. Stops run as spawned tasks, so a test can hold one at a suspended source call
// and move the virtual clock meanwhile. Handshake answers are used up in order, so each test
// queues them before the connection that needs them.
std::vector<uint8_t> pcm(int16_t sample) {
    // 3200 bytes hold 1600 samples of 16 bits, which is why the loop steps by two.
    std::vector<uint8_t> data(3200);
    for (size_t i = 0; i < data.size(); i += 2) {
        // Low byte first: 1000 is 0x03E8 and is stored as E8 03. Going through uint16_t keeps the
        // shift below free of sign extension for negative samples.
        data[i] = static_cast<uint8_t>(static_cast<uint16_t>(sample) & 0xff);
        data[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8);
    }
    return data;
}

CaptureAudioChunk chunkAt(int64_t timestampMs, int16_t sample) {
    CaptureAudioChunk chunk;
    chunk.data = pcm(sample);
    chunk.sourceTimestampMs = timestampMs;
    return chunk;
}

// Queues a single answer, so a session that connects twice needs two calls. The answer echoes the
// session id of the request and makes the session active with the meeting mix enabled.
void scriptMixHandshake(CaptureSessionTestBundle& bundle, std::string token = "token") {
    bundle.transport->handshakes.enqueue([token](const CaptureHandshakeRequest& request, const std::string&,
                                                 const int64_t&) {
        CaptureHandshakeResponse response;
        response.protocolVersion = 1;
        response.sessionId = request.sessionId;
        response.writerGeneration = 1;
        response.sessionToken = token;
        response.state = CaptureSessionState::active;
        CaptureGatewayCapabilities capabilities;
        capabilities.meetingMixVersion = 1;
        response.capabilities = capabilities;
        return response;
    });
}

// Mixed frames are stored under the meeting-audio source kind. The list read here keeps what was
// appended even after delivery, whereas the spool's records become empty once the frames are
// delivered.
std::vector<CaptureSpoolRecord> mixedRecords(const CaptureSessionTestBundle& bundle) {
    std::vector<CaptureSpoolRecord> found;
    for (const auto& record : bundle.spool->appended) {
        if (record.sourceKind == CaptureSourceKind::meetingAudio) found.push_back(record);
    }
    return found;
}

// The task holds its own reference to the controller. The stop has made no guaranteed progress
// when this returns; the caller runs the runtime and then looks at the task.
CaptureFoundation::CaptureTask<void> spawnStop(CaptureSessionTestBundle& bundle,
                                               const std::shared_ptr<CaptureSessionController>& controller) {
    return bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->stop(); });
}

TEST(CaptureSessionMeetingMixStopTests, AMixingSessionStopsSpoolsItsOpenWindowAndFinalizes) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.meetingMixEnabled = true;
    scriptMixHandshake(bundle);
    scriptMixHandshake(bundle);  // the stopped session's drain connects anew
    auto controller = bundle.startedController();
    ASSERT_TRUE(bundle.microphone->deliver(chunkAt(0, 1000)));
    ASSERT_TRUE(bundle.meetingAudio->deliver(chunkAt(0, 2000)));
    bundle.runtime().runUntilIdle();
    // With both lanes present the window at 0 is complete and is rendered without moving the
    // clock.
    ASSERT_EQ(mixedRecords(bundle).size(), 1u);
    // The microphone lane of the next window is still in the mailbox when
    // the stop comes: it is taken and force-rendered before the journal.
    ASSERT_TRUE(bundle.microphone->deliver(chunkAt(100, 1200)));

    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    ASSERT_FALSE(task.error()) << "a meeting-mix stop ends without a journal failure";

    const auto records = mixedRecords(bundle);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].sequence, 2);
    EXPECT_EQ(records[1].sourceTimestampMs, 100);
    // The microphone's samples come through unchanged at 1200, because a silent lane adds nothing
    // to the mix and does not scale it.
    EXPECT_EQ(records[1].audio.bytes(), pcm(1200)) << "the open window is rendered with its meeting lane silent";
    // The saved mixer checkpoint has to match the last spooled frame, here sequence 2.
    EXPECT_EQ(bundle.spool->mixerStates.at("session-1").committedSequence, 2);
    ASSERT_EQ(bundle.spool->stops.count("session-1"), 1u);
    const auto stored = bundle.persistence->stored();
    // The stop intent has to be stored along with the ended state, not just held in the
    // controller.
    ASSERT_TRUE(stored && stored->stopIntent);
    EXPECT_EQ(stored->session.state, CaptureSessionState::ended);
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    EXPECT_TRUE(bundle.spool->records.empty()) << "the stopped session delivered both mixed frames";
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_FALSE(snapshot.finalizationPending);
    EXPECT_FALSE(bundle.microphone->isCapturing());
    EXPECT_FALSE(bundle.meetingAudio->isCapturing());

    // Audio after the stop reaches no lane and no timer is left behind.
    bundle.microphone->deliver(chunkAt(200, 5));
    bundle.runtime().runUntilIdle();
    bundle.clocks.advance(1000);
    EXPECT_EQ(mixedRecords(bundle).size(), 2u);
    bundle.finish(controller);
}


// While the stop waits on a slow source, the lifecycle is stopping: the
// mix renders nothing more and its drain timer does not re-arm.
TEST(CaptureSessionMeetingMixStopTests, WhileStoppingTheDrainTimerStaysDown) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.meetingMixEnabled = true;
    scriptMixHandshake(bundle);
    scriptMixHandshake(bundle);
    auto controller = bundle.startedController();
    // Measured after the start, since the running session may hold timers of its own; the test
    // looks at the difference of one.
    const size_t idleTimers = bundle.runtime().pendingTimerCount();
    ASSERT_TRUE(bundle.microphone->deliver(chunkAt(0, 900)));
    bundle.runtime().runUntilIdle();
    ASSERT_EQ(bundle.runtime().pendingTimerCount(), idleTimers + 1) << "the open window arms the 50 ms timer";
    // Has to be queued before the stop is spawned, or the stop would run through without a point
    // at which the lifecycle can be seen as stopping.
    auto slowStop = bundle.meetingAudio->stops.enqueueSuspended();
    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(slowStop.isWaiting());
    // The clock has not moved since the chunk came, so the 50 ms timer cannot have rendered this
    // window.
    ASSERT_EQ(mixedRecords(bundle).size(), 1u) << "the stop force-rendered the open window";
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::stopping);
    bundle.microphone->deliver(chunkAt(100, 1));
    // Ten steps of 50 ms give a timer that was wrongly armed again ten chances to fire.
    for (int turn = 0; turn < 10; ++turn) bundle.clocks.advance(50);
    EXPECT_EQ(mixedRecords(bundle).size(), 1u) << "nothing is placed or rendered while stopping";
    // Zero windows show that the late chunk was not placed at all, rather than placed and still
    // waiting to be rendered.
    EXPECT_EQ(Probe::mixerWindowCount(bundle, controller), 0u);
    slowStop.resolve();
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    bundle.finish(controller);
}

// The stop and the fences quiesce the lane watchdog first: a restart
// request that never returns holds them 2000 ms at most, is counted as
// abandoned and is not cancelled.
TEST(CaptureSessionMeetingMixStopTests, StopAndFenceWaitAtMost2000MsForAHungLaneRestart) {
    enum class Ending { stop, authorityFence };
    for (const Ending ending : {Ending::stop, Ending::authorityFence}) {
        SCOPED_TRACE(ending == Ending::stop ? "stop" : "authority fence");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        bundle.configuration.meetingMixEnabled = true;
        scriptMixHandshake(bundle);
        auto hung = bundle.microphone->restartRequests.enqueueSuspended();
        auto controller = bundle.startedController();
        bundle.clocks.advance(5000);
        ASSERT_TRUE(hung.isWaiting()) << "the silent microphone lane's restart request hangs";
        // Queued after the start has used the first answer, so the error meets the reconnect
        // below. The terminal code makes the session lose its authority instead of trying again.
        if (ending == Ending::authorityFence) {
            bundle.transport->handshakes.enqueueError(
                CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode("session_revoked")));
        }
        auto task = ending == Ending::stop ? spawnStop(bundle, controller) : bundle.runtime().spawn([controller]() -> awaitable<void> {
            co_await controller->reconnect();
        });
        bundle.runtime().runUntilIdle();
        EXPECT_TRUE(bundle.meetingAudio->isCapturing()) << "the sources wait for the quiesce";
        // At 1999 ms the quiesce must still be waiting; the next millisecond reaches its limit of
        // 2000 and lets the fence go on to the sources.
        bundle.clocks.advance(1999);
        EXPECT_TRUE(linesStartingWith(bundle, "stop_path", "phase=lane_restart_rebuild_abandoned").empty());
        bundle.clocks.advance(1);
        bundle.runtime().runUntilIdle();
        // Compares the whole list, so a second quiesce on the same path would show up as an extra
        // line.
        EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=lane_restart_rebuild_abandoned"),
                  std::vector<std::string>{"phase=lane_restart_rebuild_abandoned count=1"})
            << "one quiesce, logged once";
        EXPECT_FALSE(bundle.meetingAudio->isCapturing());
        EXPECT_FALSE(bundle.microphone->isCapturing());
        ASSERT_TRUE(task.isFinished());
        EXPECT_FALSE(hung.wasCancelled()) << "the quiesce leaves the request running";
        EXPECT_EQ(Probe::abandonedSourceOperations(bundle, controller, "lane_restart"), 1);
        EXPECT_EQ(Probe::laneWatchdogDeadlineMs(bundle, controller), std::nullopt);
        // The request was abandoned but not cancelled, so it is still suspended; it has to return
        // before the bundle is finished.
        hung.resolve();
        bundle.runtime().runUntilIdle();
        bundle.finish(controller);
    }
}

// A stopped controller does not start a second session, and a restart
// report held while the first one was in error never applies.
TEST(CaptureSessionMeetingMixStopTests, ASecondStartAfterTheStopIsRefusedAndTheHeldReportStaysUnapplied) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.meetingMixEnabled = true;
    scriptMixHandshake(bundle);
    scriptMixHandshake(bundle);
    auto controller = bundle.startedController();
    // The mix fails (its checkpoint cannot be saved): error, sources fenced.
    bundle.spool->failNext(InMemorySpoolState::Operation::saveMixerState, CaptureSpoolError::diskFull());
    ASSERT_TRUE(bundle.microphone->deliver(chunkAt(0, 10)));
    bundle.runtime().runUntilIdle();
    ASSERT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::error);
    ASSERT_FALSE(bundle.microphone->isCapturing());
    // The microphone reports a restart of itself while the session is in error.
    const size_t stopsBefore = bundle.microphone->stops.callCount();
    // Epoch 7 is far from the lane's current 1, so an applied report would be plain to see in the
    // epoch check at the end.
    ASSERT_TRUE(bundle.microphone->reportRestart(
        CaptureSourceRestartEvent{"mic-1", CaptureSourceKind::microphone, 7, true, "device_changed", false}));
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.microphone->stops.callCount(), stopsBefore + 1) << "the fenced source is stopped again";
    auto stopTask = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(stopTask.isFinished());
    ASSERT_FALSE(stopTask.error());
    // A stop is accepted from the error state too and ends the session normally, which sets up the
    // refused start.
    ASSERT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);

    const size_t startsBefore = bundle.microphone->starts.callCount();
    // Uses a new session id, so the refusal comes from the controller's state and not from a
    // repeated id.
    auto second = bundle.runtime().spawn([controller]() -> awaitable<void> {
        co_await controller->start(CaptureSessionTestBundle::handoff("session-2"),
                                   CaptureSessionRestorePolicy::crashRecovery, false);
    });
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(clientErrorCase(second.error()), CaptureClientError::Case::invalidState);
    EXPECT_EQ(bundle.microphone->starts.callCount(), startsBefore) << "nothing starts on a stopped controller";
    // Still 1 and not 7: neither the stop nor the refused start applied the report, and the zero
    // counter below confirms it.
    EXPECT_EQ(Probe::laneEpoch(bundle, controller, CaptureSourceKind::microphone), 1)
        << "the held report was never applied";
    EXPECT_EQ(Probe::laneRepairCounters(bundle, controller, CaptureSourceKind::microphone).deferredRestartsApplied, 0);
    bundle.finish(controller);
}

}  // namespace
