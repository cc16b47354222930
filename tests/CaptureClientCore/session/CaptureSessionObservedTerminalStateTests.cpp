// A terminal state the gateway reports by polling, when another road has
// already taken the session's end: a finalization the app asked for is
// running (the observed state waits for it and is applied only if that
// finalization leaves the session's end owed), or the stream's stop path
// journaled the owed stop while the recovery's poll was out (nothing is
// journaled or asked for again).

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionStopFixtures.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;

// The bundle's persistence, with a hook run at the next load: the moment a
// finalization attempt reads the record.
class HookedPersistence final : public CaptureSessionPersistence {
public:
    explicit HookedPersistence(std::shared_ptr<ScriptedSessionPersistence> inner) : inner_(std::move(inner)) {}
    std::optional<CaptureSessionPersistenceRecord> load() override {
        std::function<void()> hook;
        hook.swap(onNextLoad);
        std::optional<CaptureSessionPersistenceRecord> record = inner_->load();
        if (hook) hook();
        return record;
    }
    void save(const CaptureSessionPersistenceRecord& record) override { inner_->save(record); }
    void clear() override { inner_->clear(); }

    std::function<void()> onNextLoad;

private:
    std::shared_ptr<ScriptedSessionPersistence> inner_;
};

CaptureStopControlMessage stopControl(CaptureStopFinalization finalization) {
    CaptureStopControlMessage control;
    control.type = "control";
    control.protocolVersion = 1;
    control.command = "stop";
    control.sessionId = "session-1";
    control.stopRequestedAt = 4242;
    control.finalization = finalization;
    return control;
}

CaptureSessionControlSnapshot stoppedSnapshot(CaptureStopFinalization finalization) {
    CaptureSessionControlSnapshot snapshot = activeSnapshot();
    snapshot.stopRequested = true;
    snapshot.state = finalization == CaptureStopFinalization::awaitingClientStop ? CaptureSessionState::stopping
                                                                                 : CaptureSessionState::ended;
    snapshot.control = stopControl(finalization);
    return snapshot;
}

const char* nameOf(CaptureStopFinalization finalization) {
    switch (finalization) {
        case CaptureStopFinalization::awaitingClientStop: return "awaiting the client's stop";
        case CaptureStopFinalization::complete: return "complete";
        case CaptureStopFinalization::pending: return "pending";
    }
    return "?";
}

struct PollingSession {
    PollingSession() {
        bundle.configuration.controlPoller = bundle.transport;
        bundle.configuration.controlPollSleeper = std::make_shared<RecordingRetrySleeper>(bundle.runtime());
        persistence = std::make_shared<HookedPersistence>(bundle.persistence);
        bundle.configuration.persistence = persistence;
        bundle.transport->polls.setDefault([](const std::string&, const std::string&) { return activeSnapshot(); });
    }
    void advanceUntil(const std::function<bool()>& done, int64_t limitMs) {
        for (int64_t waited = 0; !done() && waited < limitMs; waited += 1000) {
            bundle.clocks.advance(1000);
            bundle.runtime().runUntilIdle();
        }
        ASSERT_TRUE(done());
    }
    std::vector<std::string> stopPath() const { return bundle.diagnostics->details("stop_path"); }

    CaptureSessionTestBundle bundle{{CaptureSourcePlan::microphoneAndApplication, Spool::plain}};
    std::shared_ptr<HookedPersistence> persistence;
};

// The app asks a live session to be finalized just as the connected poll's
// answer reports the gateway's end. The poll journals the stop and finds
// the app's finalization running: the observed end is not started beside
// it, and what happens next depends on whether that finalization read the
// record before or after the journal.
// - Before: it refuses (no stop) without taking the session over, so the
//   observed end is applied after it. Without that the session would stay
//   stopping with its sources capturing, and no road would ever end it.
// - After: it takes the stopped session over and finalizes it, but taking a
//   session over stops nothing, so the sources still capturing are stopped
//   then; the session's record and outcome stay the finalization's.
TEST(CaptureSessionObservedTerminalStateTests, AnEndObservedWhileTheAppsFinalizationRunsIsNotLost) {
    struct Row {
        const char* name;
        CaptureStopFinalization finalization;
        bool readsAfterTheJournal;
    };
    const Row rows[] = {
        {"complete, the attempt refuses", CaptureStopFinalization::complete, false},
        {"pending, the attempt refuses", CaptureStopFinalization::pending, false},
        {"complete, the attempt takes the session over", CaptureStopFinalization::complete, true},
        {"pending, the attempt takes the session over", CaptureStopFinalization::pending, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PollingSession polling;
        CaptureSessionTestBundle& bundle = polling.bundle;
        // With this check on, the app's finalization reads the record once
        // before it starts its attempt: the poll's answer lands in between.
        bundle.configuration.rejectRetiredTwoLaneSessions = row.readsAfterTheJournal;
        auto controller = bundle.startedController();
        auto answer = bundle.transport->polls.enqueueSuspended();
        polling.advanceUntil([&] { return answer.isWaiting(); }, 61000);
        ASSERT_EQ(bundle.transport->polls.callCount(), 1u) << "the connected interval passed once";

        const CaptureStopFinalization finalization = row.finalization;
        polling.persistence->onNextLoad = [answer, finalization]() mutable { answer.resolve(stoppedSnapshot(finalization)); };
        auto finalize = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(finalize.isFinished());
        EXPECT_EQ(withPrefix(polling.stopPath(), "phase=finalize_dropped"),
                  std::vector<std::string>{"phase=finalize_dropped reason=observed_terminal_in_flight"});
        EXPECT_EQ(bundle.spool->stops.count("session-1"), 1u) << "the poll journaled the stop";
        if (row.readsAfterTheJournal) {
            EXPECT_FALSE(finalize.error()) << "the app's finalization finalized the stopped session";
            EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
        } else {
            EXPECT_EQ(clientErrorCase(finalize.error()), CaptureClientError::Case::invalidState)
                << "the attempt read the record before the stop was journaled";
            EXPECT_EQ(bundle.transport->finalizations.callCount(), 0u) << "the gateway's end is not finalized again";
        }

        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        ASSERT_TRUE(snapshot.session);
        EXPECT_EQ(snapshot.session->state, CaptureSessionState::ended);
        EXPECT_EQ(snapshot.finalizationPending,
                  !row.readsAfterTheJournal && finalization == CaptureStopFinalization::pending);
        EXPECT_FALSE(snapshot.finalizationInFlight);
        EXPECT_FALSE(bundle.microphone->isCapturing());
        EXPECT_FALSE(bundle.meetingAudio->isCapturing());
        const auto stored = bundle.persistence->stored();
        ASSERT_TRUE(stored && stored->stopIntent);
        EXPECT_EQ(stored->stopIntent->requestedAtMs, 4242);
        EXPECT_EQ(stored->termination, CaptureTerminationReason::remoteStop);
        EXPECT_EQ(stored->session.state, CaptureSessionState::ended);
        bundle.finish(controller);
    }
}

// A stop arrives while the connected poll is out: the stream's stop control
// (its stop path runs as a terminal finalization) or the app's stop() (its
// stop path finalizes directly). Either cancels the loop, and the poll's
// answer, which still comes back, reports the gateway's end. The loop ends
// without acting on it: nothing is journaled again and no finalization is
// asked for beside the stop path's.
TEST(CaptureSessionObservedTerminalStateTests, APollAnswerAfterAStopCancelledTheLoopChangesNothing) {
    for (const bool byStream : {true, false}) {
        SCOPED_TRACE(byStream ? "the stream's stop control" : "the app's stop");
        PollingSession polling;
        CaptureSessionTestBundle& bundle = polling.bundle;
        auto controller = bundle.startedController();
        auto answer = bundle.transport->polls.enqueueIgnoringCancellation();
        polling.advanceUntil([&] { return answer.isWaiting(); }, 61000);
        // The stop path holds at the stopped session's connection.
        auto connection = bundle.transport->handshakes.enqueueSuspended();
        bundle.spool->records.push_back(spooledRecord("mic-1", CaptureSourceKind::microphone, 1, 1));
        auto stop = byStream ? bundle.runtime().spawn([transport = bundle.transport]() -> awaitable<void> {
            co_await transport->deliverControl(stopControl(CaptureStopFinalization::awaitingClientStop));
        })
                             : bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->stop(); });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(connection.isWaiting());
        EXPECT_EQ(stop.isFinished(), byStream) << "stop() waits for its own finalization";
        const int64_t savesBefore = bundle.persistence->saveCount();

        answer.resolve(stoppedSnapshot(CaptureStopFinalization::complete));
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(bundle.persistence->saveCount(), savesBefore);
        EXPECT_TRUE(withPrefix(polling.stopPath(), "phase=finalize_dropped").empty());
        EXPECT_EQ(bundle.diagnostics->details("control_poll").back(), "phase=stop polls=1");
        EXPECT_EQ(bundle.spool->stops.count("session-1"), 1u);

        connection.fail(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("busy")));
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(stop.isFinished());
        EXPECT_FALSE(stop.error());
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_TRUE(snapshot.finalizationPending) << "the stop path's own failure is retried, not lost";
        EXPECT_TRUE(snapshot.finalizationRetryScheduled);
        bundle.finish(controller);
    }
}

// The owed stop (its journal's record save failed; the spool holds the
// stop) is taken by another road while the recovery's poll is out: the
// stream's stop control or the app's stop (both cancel the poll task, but
// the answer still comes back), or the app's finalization, which takes the
// stopped session over from the spool's stop and cancels nothing. Whatever
// the answer reports, the stop is not journaled again (which would move the
// ended session back to stopping and forget its first finalization failure)
// and no second finalization is asked for.
TEST(CaptureSessionObservedTerminalStateTests, ARecoveryAnswerAfterAnotherRoadTookTheStopChangesNothing) {
    enum class Taker { streamControl, appStop, appFinalization };
    const std::pair<Taker, const char*> takers[] = {{Taker::streamControl, "the stream's stop control"},
                                                    {Taker::appStop, "the app's stop"},
                                                    {Taker::appFinalization, "the app's finalization"}};
    for (const auto& [taker, takerName] : takers) {
        for (const CaptureStopFinalization finalization :
             {CaptureStopFinalization::awaitingClientStop, CaptureStopFinalization::complete,
              CaptureStopFinalization::pending}) {
            SCOPED_TRACE(std::string(takerName) + ", answer " + nameOf(finalization));
            PollingSession polling;
            CaptureSessionTestBundle& bundle = polling.bundle;
            // Disconnected from the start: the only frame owed fails its send.
            bundle.configuration.retryPolicy = CaptureRetryPolicy(1, 10, 10);
            bundle.spool->records.push_back(spooledRecord("mic-1", CaptureSourceKind::microphone, 1, 1));
            bundle.transport->messages.enqueueError(
                CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("down")));
            bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&,
                                                    const int64_t&) { return activeResponse(request, "token"); });
            bundle.transport->handshakes.setDefault([](const CaptureHandshakeRequest&, const std::string&,
                                                       const int64_t&) -> CaptureHandshakeResponse {
                throw CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("down"));
            });
            bundle.transport->polls.enqueueValue(stoppedSnapshot(CaptureStopFinalization::awaitingClientStop));
            auto recoveryPoll = bundle.transport->polls.enqueueIgnoringCancellation();
            auto controller = bundle.startedController();
            bundle.persistence->failSaves(1);
            polling.advanceUntil([&] { return recoveryPoll.isWaiting(); }, 30000);
            ASSERT_EQ(withPrefix(polling.stopPath(), "phase=stop_journal_owed route=poll").size(), 1u);
            ASSERT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::error);
            ASSERT_EQ(bundle.spool->stops.count("session-1"), 1u) << "the spool holds the stop";

            auto take = [&]() -> CaptureFoundation::CaptureTask<void> {
                switch (taker) {
                    case Taker::streamControl:
                        return bundle.runtime().spawn([transport = bundle.transport]() -> awaitable<void> {
                            co_await transport->deliverControl(stopControl(CaptureStopFinalization::awaitingClientStop));
                        });
                    case Taker::appStop:
                        return bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->stop(); });
                    case Taker::appFinalization: break;
                }
                return spawnFinalize(bundle, controller);
            };
            auto taken = take();
            for (int step = 0; step < 10; ++step) {
                bundle.clocks.advance(1000);
                bundle.runtime().runUntilIdle();
            }
            ASSERT_TRUE(taken.isFinished());
            if (taker == Taker::appFinalization) {
                EXPECT_TRUE(taken.error()) << "the gateway is unreachable";
            } else {
                ASSERT_FALSE(taken.error()) << "the stop is journaled";
            }
            ASSERT_TRUE(recoveryPoll.isWaiting());
            const CaptureClientSnapshot ended = snapshotNow(bundle, controller);
            ASSERT_EQ(ended.lifecycle, CaptureClientLifecycle::ended);
            ASSERT_TRUE(ended.finalizationPending) << "the gateway is unreachable: its finalization failed";
            const int64_t savesBefore = bundle.persistence->saveCount();
            const auto recordBefore = bundle.persistence->stored();
            ASSERT_TRUE(recordBefore && recordBefore->finalizationFirstFailureAtMs);
            const size_t dropsBefore = withPrefix(polling.stopPath(), "phase=finalize_dropped").size();

            recoveryPoll.resolve(stoppedSnapshot(finalization));
            bundle.runtime().runUntilIdle();
            EXPECT_EQ(bundle.persistence->saveCount(), savesBefore) << "nothing journaled again";
            EXPECT_EQ(bundle.persistence->stored(), recordBefore);
            EXPECT_EQ(withPrefix(polling.stopPath(), "phase=finalize_dropped").size(), dropsBefore);
            EXPECT_TRUE(withPrefix(polling.stopPath(), "phase=stop_journal_recovered").empty());
            const CaptureClientSnapshot after = snapshotNow(bundle, controller);
            EXPECT_EQ(after.lifecycle, CaptureClientLifecycle::ended);
            EXPECT_TRUE(after.finalizationPending);
            bundle.finish(controller);
        }
    }
}

}  // namespace
