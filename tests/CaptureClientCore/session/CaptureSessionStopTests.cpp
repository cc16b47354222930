// The stop: the app's stop commands and the durable stop journal with its
// rollback, the bounded stop of sources, drains and transport with the
// exact "stop_path" lines on the virtual clock, the keep-alive, and the
// gateway's remote stop.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;
using Spool = CaptureSessionTestBundle::Options::Spool;

// Finalization jobs enabled here and granted by every handshake.
void negotiateFinalizationJobs(CaptureSessionTestBundle& bundle) {
    // Both sides have to agree on the job version: the client enables it here and the scripted
    // gateway grants it. Call this before the controller is made. The answer is set as the default
    // rather than queued once, so a later reconnection negotiates jobs as well.
    CaptureClientCapabilities enabled;
    enabled.finalizationJobVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    bundle.configuration.finalizationJobRequestBudgetMilliseconds = 4000;
    bundle.transport->handshakes.setDefault([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        CaptureGatewayCapabilities capabilities;
        capabilities.finalizationJobVersion = 1;
        return activeHandshake(request, capabilities);
    });
}

// Starts the app's stop, or its quit, as a task and leaves it to the test to run the loop. Errors
// stay in the task, where a test reads them with error(). The lambda holds its own shared_ptr, so
// the controller lives at least as long as the call.
CaptureFoundation::CaptureTask<void> spawnStop(CaptureSessionTestBundle& bundle,
                                               const std::shared_ptr<CaptureSessionController>& controller,
                                               bool quit = false) {
    return bundle.runtime().spawn([controller, quit]() -> awaitable<void> {
        if (quit) {
            co_await controller->intentionalQuit();
        } else {
            co_await controller->stop();
        }
    });
}

// A gateway stop for "session-1" that still waits for the client to stop. Leaving requestedAt out
// sends no stop time, and the controller then stamps the stop from its wall clock.
CaptureStopControlMessage stopControl(std::optional<int64_t> requestedAt = std::nullopt) {
    CaptureStopControlMessage control;
    control.sessionId = "session-1";
    control.stopRequestedAt = requestedAt;
    control.finalization = CaptureStopFinalization::awaitingClientStop;
    return control;
}

// Delivers the control through the fake transport, the way a gateway's stop reaches the
// controller. If the controller refuses it or cannot journal it, the error comes back in the
// returned task.
CaptureFoundation::CaptureTask<void> spawnControl(CaptureSessionTestBundle& bundle, CaptureStopControlMessage control) {
    auto transport = bundle.transport;
    return bundle.runtime().spawn([transport, control]() -> awaitable<void> {
        co_await transport->deliverControl(control);
    });
}

// ---- the stop road -----------------------------------------------------------------------

TEST(CaptureSessionStopTests, StopJournalsThenStopsEverythingAndFinalizes) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto controller = bundle.startedController();
    ASSERT_TRUE(bundle.microphone->isCapturing());
    // Starting the session saves records too, so the saves made by the stop are counted from here.
    const int64_t savesBefore = bundle.persistence->saveCount();

    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    ASSERT_FALSE(task.error());

    // Both journals hold the stop before anything stopped.
    ASSERT_EQ(bundle.spool->stops.count("session-1"), 1u);
    // The count was asserted first because operator[] on a map adds a default entry for a missing
    // key, and a stop that was not journaled would then look like an empty one.
    EXPECT_EQ(bundle.spool->stops["session-1"].reason, CaptureTerminationReason::explicitStop);
    const auto stored = bundle.persistence->stored();
    ASSERT_TRUE(stored && stored->stopIntent);
    // The spool and the session record have to hold the same intent, with the same time and
    // reason.
    EXPECT_EQ(*stored->stopIntent, bundle.spool->stops["session-1"]);
    EXPECT_EQ(stored->termination, CaptureTerminationReason::explicitStop);
    EXPECT_EQ(stored->session.state, CaptureSessionState::ended);
    EXPECT_FALSE(stored->finalizationFirstFailureAtMs);
    // At least three saves, not exactly three, so a further save along the way does not break the
    // test.
    EXPECT_GE(bundle.persistence->saveCount() - savesBefore, 3) << "stopping, ended, finalized";

    EXPECT_FALSE(bundle.microphone->isCapturing());
    EXPECT_FALSE(bundle.meetingAudio->isCapturing());
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 1u) << "nothing owed: no second connection";

    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_EQ(snapshot.session->state, CaptureSessionState::ended);
    EXPECT_FALSE(snapshot.finalizationPending);
    EXPECT_FALSE(snapshot.finalizationInFlight);
    EXPECT_FALSE(Probe::handoff(bundle, controller)) << "a finalized session lets its handoff go";

    // The order is the point of this list. Sources stop first, then the drains, and the transport
    // is closed inside the finalization, between its begin and end lines. Every duration is 0
    // because the virtual clock does not move during this stop.
    const std::vector<std::string> expected = {
        "phase=control_received reason=explicitStop",
        "phase=sources_stopped microphone=ok meeting_audio=ok duration_ms=0",
        "phase=drains_quiesced outcome=ok duration_ms=0",
        "phase=finalize_begin",
        "phase=transport_closed outcome=ok duration_ms=0",
        "phase=finalize_end outcome=success code=none duration_ms=0",
    };
    EXPECT_EQ(bundle.diagnostics->details("stop_path"), expected);
    const auto lanes = bundle.diagnostics->details("mix_lane_repair");
    ASSERT_EQ(lanes.size(), 2u);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test. The
    // rest of the line is left open.
    EXPECT_EQ(lanes[0].rfind("lane=microphone overlap_drops=0 overlap_shifts=0", 0), 0u) << lanes[0];
    EXPECT_NE(lanes[1].find("lane=meeting_audio"), std::string::npos);
    EXPECT_NE(lanes[1].find(" stalled_lanes=0 native_stalled_lanes=0"), std::string::npos);

    // A second stop finds the session ended.
    auto second = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(second.error()), Case::invalidState);
    bundle.finish(controller);
}

TEST(CaptureSessionStopTests, EntryRefusals) {
    {
        SCOPED_TRACE("idle");
        CaptureSessionTestBundle bundle;
        auto controller = bundle.makeController();
        // Stop and quit are refused alike when there is no session. The checks below make sure the
        // refusal came before any save or "stop_path" line.
        for (bool quit : {false, true}) {
            auto task = spawnStop(bundle, controller, quit);
            bundle.runtime().runUntilIdle();
            EXPECT_EQ(clientErrorCase(task.error()), Case::invalidState);
        }
        EXPECT_EQ(bundle.persistence->saveCount(), 0);
        EXPECT_TRUE(bundle.diagnostics->details("stop_path").empty());
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("error while a source still captures");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        auto controller = bundle.startedController();
        // A remote stop whose journal fails leaves the session in error; the
        // sources are fenced, so nothing captures and a stop is taken again.
        bundle.spool->failNext(InMemorySpoolState::Operation::markStop, CaptureSpoolError::diskFull());
        // The spool refuses one stop write only. The remote stop runs into it and leaves the
        // session in error, while the app's stop that follows finds the spool working again and
        // can journal.
        auto remote = spawnControl(bundle, stopControl());
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(remote.error()), Case::stopPersistenceFailed);
        EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::error);
        auto stop = spawnStop(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(stop.error()) << "error with nothing capturing takes the stop";
        EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
        bundle.finish(controller);
    }
}

// A journal that cannot be written: the stop ends in error with everything
// fenced; a failed record save rolls the job handle back, a failed spool
// write keeps it for the next journal.
TEST(CaptureSessionStopTests, JournalFailureAndRollbackTable) {
    // Each row breaks one of the two journal writes. The key sent by the second stop then tells
    // whether the job handle of the first was rolled back or kept.
    struct Row {
        const char* name;
        bool failSpool;
        const char* secondKey;  // the job key the next journal writes
    };
    const Row rows[] = {
        {"the record save fails", false, "key-2"},
        {"the spool's stop write fails", true, "key-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        // Every newly drawn key gets the next number. A handle that was kept sends "key-1" again,
        // and one that was rolled back has to draw "key-2".
        int keys = 0;
        bundle.configuration.finalizationJobRequestKey = [&keys]() { return "key-" + std::to_string(++keys); };
        negotiateFinalizationJobs(bundle);
        auto controller = bundle.startedController();
        // Taken after the start and before the failing stop. In both rows the stored record must
        // still equal this one afterwards.
        const auto before = bundle.persistence->stored();
        if (row.failSpool) {
            bundle.spool->failNext(InMemorySpoolState::Operation::markStop, CaptureSpoolError::diskFull());
        } else {
            bundle.persistence->failSaves(1);
        }
        auto task = spawnStop(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(task.error()), Case::stopPersistenceFailed);
        EXPECT_EQ(bundle.persistence->stored(), before) << "the record is not rewritten";
        CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::error);
        EXPECT_EQ(snapshot.session->state, CaptureSessionState::error);
        EXPECT_TRUE(snapshot.capturingSources.empty());
        EXPECT_FALSE(bundle.microphone->isCapturing()) << "everything fenced";
        // Shows the order of the two writes. When the record save fails, the spool already holds
        // the stop, so the count is 1; when the spool write itself fails, the count is 0.
        EXPECT_EQ(bundle.spool->stops.count("session-1"), row.failSpool ? 0u : 1u);

        auto again = spawnStop(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(again.error());
        const auto history = bundle.transport->jobCreations.calls();
        // One job creation over both stops: the failed stop did not get as far as asking the
        // gateway for a job. The third element of the recorded call is the request key.
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(std::get<2>(history[0]), row.secondKey);
        bundle.finish(controller);
    }
}

// ---- faults on the virtual clock ----------------------------------------------------------

TEST(CaptureSessionStopTests, SlowSourceStopIsAbandonedAtItsDeadlineAndReportedLate) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto controller = bundle.startedController();
    // The meeting audio takes 7000 ms to stop, while the stop path waits 5000 ms for it. The
    // microphone stops at once, so the two outcomes can be told apart in one line.
    bundle.meetingAudio->delayStops(bundle.runtime(), 7000);
    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    // 4999 ms and then 1 ms put the deadline exactly at 5000: the stop is still waiting just
    // before it and has finished at it.
    bundle.runtime().advance(4999);
    EXPECT_FALSE(task.isFinished());
    bundle.runtime().advance(1);
    ASSERT_TRUE(task.isFinished()) << "the stop goes on at the deadline";
    EXPECT_FALSE(task.error());
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=sources_stopped"),
              std::vector<std::string>{"phase=sources_stopped microphone=ok meeting_audio=timeout duration_ms=5000"});
    EXPECT_TRUE(linesStartingWith(bundle, "stop_path", "phase=source_stop_late").empty());
    // The clock reaches 5000 + 2000 = 7000 ms, when the abandoned stop ends. Its late line gives
    // the full 7000 ms, measured from the start of the source's stop and not from the deadline.
    bundle.runtime().advance(2000);
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=source_stop_late"),
              std::vector<std::string>{"phase=source_stop_late source=meeting_audio duration_ms=7000"});
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    bundle.finish(controller);
}

TEST(CaptureSessionStopTests, HungTransportCloseIsAbandonedAtItsDeadline) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto controller = bundle.startedController();
    // A close that does not answer until the test resolves it, so the stop can only go on through
    // its own 3000 ms deadline.
    auto close = bundle.transport->closes.enqueueSuspended();
    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    bundle.runtime().advance(3000);
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=transport_closed"),
              std::vector<std::string>{"phase=transport_closed outcome=timeout duration_ms=3000"});
    // The close runs inside the finalization, so its 3000 ms appear in the finalization's duration
    // too. The outcome is still success, because the gateway accepted the finalization.
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=finalize_end"),
              std::vector<std::string>{"phase=finalize_end outcome=success code=none duration_ms=3000"});
    // Answers the abandoned close before the bundle is finished, so nothing is left suspended in
    // the fake. The stop had already returned.
    close.resolve();
    bundle.runtime().runUntilIdle();
    bundle.finish(controller);
}

// The keep-alive needs the session's handoff: a first attempt adopts the
// stopped session and fails, the app's retry then waits on the gateway.
CaptureFoundation::CaptureTask<void> spawnRetryAfterAFailedAttempt(CaptureSessionTestBundle& bundle,
                                                                   const std::shared_ptr<CaptureSessionController>& controller) {
    // This error is for the first attempt. The test queues its own suspended answer after this
    // helper returns and before it runs the loop again, so that the retry is the call that waits
    // on it. Queue it earlier and the order of the two answers changes.
    bundle.transport->finalizations.enqueueError(
        CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")));
    auto first = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(first.error()), Case::gatewayRetryable);
    return bundle.runtime().spawn([controller]() -> awaitable<void> {
        co_await controller->retryFinalization(CaptureSessionTestBundle::handoff());
    });
}

TEST(CaptureSessionStopTests, KeepAlivePollsWhileTheFinalizationWaitsOnTheGateway) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    // The keep-alive polls through the configured control poller. The fake transport plays that
    // part here, so its poll calls can be counted.
    bundle.configuration.controlPoller = bundle.transport;
    storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
    auto controller = bundle.makeController();
    bundle.transport->polls.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")));
    auto task = spawnRetryAfterAFailedAttempt(bundle, controller);
    auto finalize = bundle.transport->finalizations.enqueueSuspended();
    bundle.runtime().runUntilIdle();
    // With a poll every 10000 ms, 35000 ms leave room for three polls. The fourth would come at
    // 40000, and the margin on both sides keeps the count clear of the edges.
    bundle.runtime().advance(35000);
    EXPECT_FALSE(task.isFinished());
    finalize.resolve();
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    // Polls at 10, 20 and 30 seconds; the first failed and the loop went on.
    EXPECT_EQ(bundle.transport->polls.callCount(), 3u);
    const auto lines = linesStartingWith(bundle, "stop_path", "phase=keepalive");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "phase=keepalive_start interval_ms=10000");
    EXPECT_EQ(lines[1].rfind("phase=keepalive_poll outcome=failure code=gateway_retryable(gateway_draining)", 0), 0u)
        << lines[1];
    // Three polls were sent but the line says 2, because the failed first poll is not counted.
    EXPECT_EQ(lines[2], "phase=keepalive_stop polls=2");
    bundle.finish(controller);
}

// A live session with a control poller: the stop ends the session's control
// polling and the keep-alive polls in its place until the finalization ends.
TEST(CaptureSessionStopTests, KeepAliveTakesOverFromControlPollingWhenALiveSessionStops) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.controlPoller = bundle.transport;
    auto controller = bundle.startedController();
    // Pins the state before the stop: control polling runs at its connected interval. The first
    // control poll would come at 60000 ms, later than anything this test waits for, so the polls
    // counted below belong to the keep-alive.
    ASSERT_EQ(bundle.diagnostics->details("control_poll"),
              std::vector<std::string>{"phase=start interval_ms=1000 max_interval_ms=10000 connected_interval_ms=60000"})
        << "connected, polling waits its 60000 ms";
    // The first poll of the session fails with an error that may be retried. As no control poll
    // comes due, the keep-alive is the one that meets it and has to carry on.
    bundle.transport->polls.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")));
    auto finalize = bundle.transport->finalizations.enqueueSuspended();
    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    // The last control poll line is already the stop line, although the finalization is still
    // waiting on the gateway. The two loops do not overlap.
    EXPECT_EQ(bundle.diagnostics->details("control_poll").back(), "phase=stop polls=0")
        << "the stop path ended the control polling";
    bundle.runtime().advance(35000);
    EXPECT_FALSE(task.isFinished());
    EXPECT_EQ(bundle.transport->polls.callCount(), 3u) << "keep-alive polls at 10, 20 and 30 s";
    finalize.resolve();
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=keepalive"),
              (std::vector<std::string>{"phase=keepalive_start interval_ms=10000",
                                        "phase=keepalive_poll outcome=failure code=gateway_retryable(gateway_draining)",
                                        "phase=keepalive_stop polls=2"}));
    // Once the finalization has ended the count must stay at 3, which shows that ending it ended
    // the loop as well.
    EXPECT_EQ(bundle.transport->polls.callCount(), 3u) << "no poll once the session ended";
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    bundle.finish(controller);
}

// A drain that does not end when cancelled holds the stop only for the
// drain quiesce deadline.
TEST(CaptureSessionStopTests, DrainsThatIgnoreCancellationAreLeftAtTheDeadline) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    // The record is put in the spool before the session starts, so the live drain has a frame to
    // send and is in the middle of that send when the stop arrives.
    bundle.spool->records.push_back(spooledRecord("mic-1", CaptureSourceKind::microphone, 1, 1));
    // This answer stays pending when its task is cancelled. A send that ended on cancellation
    // would let the drain finish at once, and the deadline would not be tested.
    auto hungSend = bundle.transport->messages.enqueueIgnoringCancellation();
    auto controller = bundle.startedController();
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(hungSend.isWaiting()) << "the drain sends its owed frame and hangs";
    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    bundle.runtime().advance(4999);
    EXPECT_FALSE(task.isFinished());
    EXPECT_TRUE(linesStartingWith(bundle, "stop_path", "phase=drains_quiesced").empty());
    // The last millisecond of the 5000 ms quiesce deadline. Just before it there was no
    // "drains_quiesced" line; at it the line appears with outcome=timeout.
    bundle.runtime().advance(1);
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=drains_quiesced"),
              std::vector<std::string>{"phase=drains_quiesced outcome=timeout duration_ms=5000"});
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=finalize_begin").size(), 1u)
        << "the stop went on to finalize without the drain";
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    EXPECT_FALSE(hungSend.isWaiting()) << "untracked by the stop, and ended by the transport's close";
    // The abandoned send gets its answer after the session has ended. A further 60000 ms then pass
    // on the virtual clock, so anything still timed can run before the task is checked for a clean
    // finish.
    hungSend.fail(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("late")));
    bundle.runtime().advance(60000);
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    bundle.finish(controller);
}

TEST(CaptureSessionStopTests, KeepAliveEndsOnATerminalRefusalAndNeedsAPoller) {
    {
        SCOPED_TRACE("terminal refusal");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        bundle.configuration.controlPoller = bundle.transport;
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
        auto controller = bundle.makeController();
        // A terminal error, unlike the retryable one in the tests above. There the loop went on
        // after the failure; here the first failed poll must end it.
        bundle.transport->polls.enqueueError(CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::unauthorized()));
        auto task = spawnRetryAfterAFailedAttempt(bundle, controller);
        auto finalize = bundle.transport->finalizations.enqueueSuspended();
        bundle.runtime().runUntilIdle();
        bundle.runtime().advance(35000);
        // 35000 ms would allow polls at 10, 20 and 30 seconds. One call means the loop ended after
        // the first, and since that poll was refused the stop line below counts 0.
        EXPECT_EQ(bundle.transport->polls.callCount(), 1u) << "a terminal refusal ends the loop";
        finalize.resolve();
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=keepalive_stop"),
                  std::vector<std::string>{"phase=keepalive_stop polls=0"});
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("no poller");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(task.error());
        EXPECT_TRUE(linesStartingWith(bundle, "stop_path", "phase=keepalive").empty());
        bundle.finish(controller);
    }
}

TEST(CaptureSessionStopTests, PolicyDefaultsAndClamps) {
    const CaptureStopPathPolicy& defaults = CaptureStopPathPolicy::defaultPolicy();
    // Every default is written out once, so a changed value has to be changed here too. The
    // default constructor must give the same policy as defaultPolicy().
    EXPECT_EQ(defaults, CaptureStopPathPolicy(5000, 10000, 5000, 3000, 5000, 5000, 60000, 10000, 1000, 10000, 60000));
    EXPECT_EQ(defaults, CaptureStopPathPolicy());
    // Zero and negative values become 1. For example -60000 turns into 1, so no deadline or
    // interval can be zero or lie in the past.
    EXPECT_EQ(CaptureStopPathPolicy(0, -1, 0, -5, 0, 0, -60000, 0, 0, 0, 0),
              CaptureStopPathPolicy(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1));
    // The first poll interval, 5000, is larger than the maximum, 2000. The maximum is raised to
    // 5000 and the first interval keeps its value. The last argument is left out, stays empty and
    // is not clamped to 1, which the final comparison confirms.
    const CaptureStopPathPolicy inverted(1, 1, 1, 1, 1, 1, 1, 1, 5000, 2000, std::nullopt);
    EXPECT_EQ(inverted.disconnectedPollInitialIntervalMs, 5000);
    EXPECT_EQ(inverted.disconnectedPollMaximumIntervalMs, 5000);
    EXPECT_FALSE(inverted.connectedPollIntervalMs.has_value());
    EXPECT_NE(inverted, CaptureStopPathPolicy(1, 1, 1, 1, 1, 1, 1, 1, 5000, 2000, 1));
}

TEST(CaptureSessionStopTests, FinalizationThatMissesItsDeadlineLeavesTheStopEndedWithARetry) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto controller = bundle.startedController();
    // The answer's handle is dropped at once, so the test has no way to resolve it. The attempt
    // can end only at its 60000 ms deadline.
    bundle.transport->finalizations.enqueueSuspended();
    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    bundle.runtime().advance(60000);
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error()) << "the finalization's failure does not fail the stop";
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=finalize_end"),
              std::vector<std::string>{"phase=finalize_end outcome=failure code=finalizationFailed duration_ms=60000"});
    // An attempt that ran out of time leaves the session ended but not finalized: the work is
    // pending, a retry is scheduled, and no attempt is running.
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_TRUE(snapshot.finalizationPending);
    EXPECT_TRUE(snapshot.finalizationRetryScheduled);
    EXPECT_FALSE(snapshot.finalizationInFlight);

    // A quit cancels the retry even though the stop it asks for is refused.
    auto quit = spawnStop(bundle, controller, true);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(quit.error()), Case::invalidState);
    EXPECT_FALSE(snapshotNow(bundle, controller).finalizationRetryScheduled);
    bundle.finish(controller);
}

// ---- the gateway's stop ---------------------------------------------------------------------

TEST(CaptureSessionRemoteStopTests, ControlStopIsValidatedJournaledAndFinalizedOnce) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto controller = bundle.startedController();

    // Fits in everything but the session id. It is sent first, while the session is live, so its
    // refusal cannot be put down to the lifecycle.
    CaptureStopControlMessage foreign = stopControl(7777);
    foreign.sessionId = "session-2";
    auto refused = spawnControl(bundle, foreign);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(refused.error()), Case::transportProtocolMismatch);
    EXPECT_TRUE(bundle.spool->stops.empty()) << "nothing changes for a control that does not fit";

    auto task = spawnControl(bundle, stopControl(7777));
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    ASSERT_EQ(bundle.spool->stops.count("session-1"), 1u);
    // The time in the control, 7777, is stored as it came and is not replaced by the client's
    // clock.
    EXPECT_EQ(bundle.spool->stops["session-1"], (CaptureStopIntent{"session-1", 7777, CaptureTerminationReason::remoteStop}));
    EXPECT_EQ(bundle.persistence->stored()->termination, CaptureTerminationReason::remoteStop);
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=control_received"),
              std::vector<std::string>{"phase=control_received reason=remoteStop"});

    // A stop that arrives once the session ended is already carried out.
    auto late = spawnControl(bundle, stopControl());
    bundle.runtime().runUntilIdle();
    // The app's second stop gets invalidState once the session has ended; a repeated control gets
    // no error. The gateway may send its stop again, and the finalization count below shows that
    // the repeat starts no new work.
    EXPECT_FALSE(late.error());
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    bundle.finish(controller);
}

TEST(CaptureSessionRemoteStopTests, StampsAndRefusals) {
    {
        SCOPED_TRACE("no stop time: the wall clock's now");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        auto controller = bundle.startedController();
        // The virtual clock stands still between this reading and the stop, so the stored time can
        // be compared exactly.
        const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
        auto task = spawnControl(bundle, stopControl());
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(task.error());
        EXPECT_EQ(bundle.spool->stops["session-1"].requestedAtMs, now);
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("a journal that fails leaves the stop owed, and it is taken later");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        auto controller = bundle.startedController();
        // One save fails, so the first control cannot be journaled. The same control sent again
        // finds the store working.
        bundle.persistence->failSaves(1);
        auto task = spawnControl(bundle, stopControl(42));
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(task.error()), Case::stopPersistenceFailed);
        EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::error);
        const auto owed = linesStartingWith(bundle, "stop_path", "phase=stop_journal_owed");
        ASSERT_EQ(owed.size(), 1u);
        // Checks the start of the line up to "code=" and leaves the code itself open.
        EXPECT_EQ(owed[0].rfind("phase=stop_journal_owed termination=remoteStop code=", 0), 0u);
        auto retried = spawnControl(bundle, stopControl(42));
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(retried.error());
        EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
        // The stop time comes from the control, so it is still 42 although the first attempt to
        // store it failed.
        EXPECT_EQ(bundle.persistence->stored()->stopIntent->requestedAtMs, 42);
        bundle.finish(controller);
    }
}


// A second request for a terminal finalization while one runs is dropped;
// once the stop path has run for 120000 ms the running one is replaced.
TEST(CaptureSessionRemoteStopTests, TerminalFinalizationWhileOneRunsIsDroppedThenReplacedAfterTheBudget) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.stopPathPolicy.finalizationAttemptDeadlineMs = 600000;  // the first attempt outlives the budget
    auto controller = bundle.startedController();
    // Holds the first attempt open. It is the only answer queued, so the attempt that replaces it
    // gets the fake's default answer and can succeed.
    auto firstAttempt = bundle.transport->finalizations.enqueueSuspended();
    auto remote = spawnControl(bundle, stopControl(42));
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(remote.error());
    ASSERT_TRUE(firstAttempt.isWaiting());
    // The generation tells which terminal task is the current one. It stays at 1 while requests
    // are dropped and goes to 2 when the task is replaced.
    ASSERT_EQ(Probe::terminalFinalizationGeneration(bundle, controller), 1);
    const CaptureStopIntent intent = stopIntentOf(CaptureTerminationReason::remoteStop, 42);

    bundle.runtime().advance(5000);
    // The request is made through the probe, with the same intent the control journaled. It goes
    // straight to the scheduling step, without another control passing through the stop path.
    Probe::scheduleTerminalFinalization(bundle, controller, intent, CaptureTerminationReason::remoteStop);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=finalize_dropped"),
              std::vector<std::string>{"phase=finalize_dropped reason=in_flight termination=remoteStop elapsed_ms=5000"});
    EXPECT_EQ(Probe::terminalFinalizationGeneration(bundle, controller), 1) << "nothing started";
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);

    // 5000 + 114999 = 119999 ms, one short of the budget. The next step of 1 ms reaches 120000,
    // where the same request replaces the running attempt instead of being dropped.
    bundle.runtime().advance(114999);
    Probe::scheduleTerminalFinalization(bundle, controller, intent, CaptureTerminationReason::remoteStop);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=finalize_dropped").size(), 2u) << "119999 ms: still dropped";
    EXPECT_TRUE(linesStartingWith(bundle, "stop_path", "phase=finalize_replaced").empty());

    bundle.runtime().advance(1);
    Probe::scheduleTerminalFinalization(bundle, controller, intent, CaptureTerminationReason::remoteStop);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=finalize_replaced"),
              std::vector<std::string>{
                  "phase=finalize_replaced reason=budget_spent termination=remoteStop elapsed_ms=120000"});
    EXPECT_EQ(Probe::terminalFinalizationGeneration(bundle, controller), 2);
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 2u) << "the new generation finalizes";
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    EXPECT_FALSE(snapshotNow(bundle, controller).finalizationPending);

    // The replaced task's late end changes nothing the new one reported.
    firstAttempt.fail(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("late")));
    // Lets the first attempt's late failure reach whatever still listens to it. If it counted, the
    // ended session would take on the outcome of a task that is no longer current.
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    bundle.finish(controller);
}

// Shutdown cancels a finalization attempt that hangs on the gateway instead
// of waiting out the attempt's deadline.
TEST(CaptureSessionRemoteStopTests, ShutdownDuringAHungFinalizationAttemptEndsAtOnce) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto controller = bundle.startedController();
    auto hung = bundle.transport->finalizations.enqueueSuspended();
    auto remote = spawnControl(bundle, stopControl(42));
    bundle.runtime().runUntilIdle();
    // Makes sure the attempt really hangs on the gateway before shutdown is called. Otherwise
    // shutdown would have nothing to cancel and the test would pass for the wrong reason.
    ASSERT_TRUE(hung.isWaiting());
    auto shutdown = bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->shutdown(); });
    bundle.runtime().runUntilIdle();
    EXPECT_TRUE(shutdown.isFinished()) << "no wait for the 60000 ms attempt deadline";
    EXPECT_TRUE(hung.wasCancelled());
    // The clock was not advanced, so the attempt's 60000 ms timer can be gone only because
    // shutdown removed it. A timer left behind could fire after the session is over.
    EXPECT_EQ(bundle.runtime().pendingTimerCount(), 0u);
    bundle.finish(controller);
}

TEST(CaptureSessionRemoteStopTests, AStopTheEndedRecordCannotSaveFailsTheTerminalTaskAndIsRetried) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto controller = bundle.startedController();
    bundle.persistence->failSavesAfter(1, 1);  // the stopping record saves, the ended one does not
    auto task = spawnControl(bundle, stopControl(42));
    bundle.runtime().runUntilIdle();
    // The control's own call has done its part once the stop is journaled, so it reports no error.
    // The failure of the later save shows in the snapshot and in the "finalization" line instead.
    EXPECT_FALSE(task.error()) << "the journal held; the rest is the terminal task's";
    CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::error);
    EXPECT_TRUE(snapshot.finalizationPending);
    EXPECT_TRUE(snapshot.finalizationRetryScheduled);
    const auto lines = bundle.diagnostics->details("finalization");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("outcome=journal_failure code=", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" termination=remoteStop"), std::string::npos);
    // The retry finalizes the journaled stop.
    bundle.runtime().advance(2000);
    snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_FALSE(snapshot.finalizationPending);
    // One call in total: the first attempt failed on the record save and did not reach the
    // gateway.
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    bundle.finish(controller);
}

// A start answered for a session the gateway already stopped carries the
// stop out: journaled, no source started, finalized.
TEST(CaptureSessionRemoteStopTests, StartAnsweredWithAStoppedSessionFinalizesIt) {
    // The two states a gateway can answer for a session it has stopped: already ended with its
    // finalization complete, or still waiting for the client to stop. Both rows must leave the
    // client with the same result.
    struct Row {
        const char* name;
        CaptureSessionState state;
        CaptureStopFinalization finalization;
        const char* token;
    };
    const Row rows[] = {
        {"stopped", CaptureSessionState::ended, CaptureStopFinalization::complete, ""},
        {"stopping", CaptureSessionState::stopping, CaptureStopFinalization::awaitingClientStop, "token"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        // The lambda keeps a reference to the row. That works because the table outlives the
        // bundle, which is created anew inside the loop.
        bundle.transport->handshakes.enqueue([&row](const CaptureHandshakeRequest& request, const std::string&,
                                                    const int64_t&) {
            CaptureHandshakeResponse response;
            response.protocolVersion = 1;
            response.sessionId = request.sessionId;
            response.writerGeneration = 2;
            response.sessionToken = row.token;
            response.state = row.state;
            response.stopRequested = true;
            response.stopRequestedAt = 1234;
            // The control inside the response carries no time of its own. The 1234 expected in the
            // journal comes from the response's stopRequestedAt.
            CaptureStopControlMessage control;
            control.sessionId = request.sessionId;
            control.finalization = row.finalization;
            response.control = control;
            return response;
        });
        auto controller = bundle.makeController();
        auto task = bundle.runtime().spawn([controller]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        EXPECT_FALSE(task.error());
        EXPECT_EQ(bundle.spool->stops["session-1"], (CaptureStopIntent{"session-1", 1234, CaptureTerminationReason::remoteStop}));
        // No started epoch at all means the sources were not opened even for a moment, which a
        // check of isCapturing after the stop could not show.
        EXPECT_TRUE(bundle.microphone->startedEpochs().empty());
        EXPECT_TRUE(bundle.meetingAudio->startedEpochs().empty());
        EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_FALSE(snapshot.finalizationPending);
        bundle.finish(controller);
    }
}


// A live drain whose batch is still on its way when the stop comes: it is
// cancelled and awaited within the quiesce deadline, and the stopped
// session's own drain delivers what was owed on a fresh connection.
TEST(CaptureSessionStopTests, LiveDrainCancelledMidSendEndsAndTheStoppedDrainDeliversWhatIsOwed) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    // Three frames are owed before the session starts, so the live drain has a batch to send soon
    // after the start.
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3});
    std::vector<FakeSuspendedAnswer<CaptureGatewayMessage>> held;
    held.push_back(bundle.transport->batches.enqueueSuspended());
    auto controller = bundle.startedController();
    // 100 ms give the live drain time to send its batch. The assertion below stops the test if the
    // batch is not on its way, since the stop would then have no send to cancel.
    bundle.runtime().advance(100);
    ASSERT_TRUE(held[0].isWaiting()) << "the live drain's batch is on its way";
    auto task = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    EXPECT_TRUE(held[0].wasCancelled());
    // This send ends when it is cancelled, so the drains are quiet at once: outcome ok after 0 ms,
    // against the timeout after 5000 ms for a send that ignores cancellation.
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=drains_quiesced"),
              std::vector<std::string>{"phase=drains_quiesced outcome=ok duration_ms=0"});
    // The last handshake is the one for the stopped session's own drain. It has to tell the
    // gateway that the client still holds audio for this session.
    EXPECT_EQ(std::get<0>(*bundle.transport->handshakes.lastCall()).hasPendingLocalAudio, true);
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    EXPECT_TRUE(bundle.spool->records.empty()) << "the stopped session's own drain delivered what was owed";
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    // Answers the cancelled batch late. Its frames were already delivered by the other drain, and
    // this answer must not disturb the ended session.
    for (auto& answer : held) answer.fail(CaptureClientError::invalidState());
    bundle.runtime().runUntilIdle();
    bundle.finish(controller);
}


// A drain that receives the gateway's stop in a reply hands it to the stop
// path, which neither cancels nor waits for that drain.
TEST(CaptureSessionRemoteStopTests, StopControlInADrainReplyStopsTheSessionAroundThatDrain) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3});
    bundle.transport->batches.enqueue([](const CaptureIngestFrameBatch& batch, const std::string&) {
        // The acknowledgement names the batch's last frame, yet the spool is empty at the end.
        // Accepting the last sequence thus releases the frames before it in the batch as well.
        const CaptureIngestFrame& last = batch.frames.back();
        CaptureStopControlMessage control = stopControl(9000);
        control.acknowledgement = CaptureIngestAck("ack", 1, last.sessionId, last.sourceId, last.sequence,
                                                   last.sequence, last.eventId);
        return CaptureGatewayMessage::control(control);
    });
    auto controller = bundle.startedController();
    // No control is spawned in this test. Moving the clock makes the drain send its batch, and the
    // reply to that batch brings the stop. If the stop path waited for this drain, each would wait
    // for the other.
    bundle.runtime().advance(100);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.spool->stops["session-1"], (CaptureStopIntent{"session-1", 9000, CaptureTerminationReason::remoteStop}));
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_FALSE(snapshot.finalizationPending);
    EXPECT_TRUE(bundle.spool->records.empty()) << "the control's acknowledgement released the frames";
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    bundle.finish(controller);
}


// A stop already journaled and handed to a finalization job that is still
// open is answered at once, writing nothing.
TEST(CaptureSessionStopTests, RepeatedStopOfAJobOwnedSessionIsAnsweredAtOnce) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    negotiateFinalizationJobs(bundle);
    auto controller = bundle.startedController();
    auto first = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_FALSE(first.error());
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    // The gateway has accepted the job but not finished it. The session is already ended while the
    // finalization is still pending, and that pair is what makes the second stop a repeat.
    ASSERT_TRUE(snapshot.finalizationPending) << "the job is queued";
    ASSERT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_EQ(bundle.persistence->stored()->finalizationJob->requestKey, "request-key");
    // Counted after the first stop is complete, so a single further save by the second stop would
    // show.
    const int64_t saves = bundle.persistence->saveCount();
    auto second = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    // The second stop succeeds here, whereas a session that has been finalized refuses it with
    // invalidState. The difference is the job that is still open. The job creation count of 1
    // shows that no second job was asked for.
    EXPECT_FALSE(second.error());
    EXPECT_EQ(bundle.persistence->saveCount(), saves);
    EXPECT_EQ(bundle.transport->jobCreations.callCount(), 1u);
    bundle.finish(controller);
}

}  // namespace
