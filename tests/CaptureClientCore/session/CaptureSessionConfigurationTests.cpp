// The controller's configuration: what `create` refuses, a controller built
// from nothing but the required collaborators running a whole session, the
// sleepers left out, and configured periods of 0 on the virtual clock.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionStopFixtures.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;
using Configuration = CaptureSessionController::Configuration;
using Spool = CaptureSessionTestBundle::Options::Spool;

// The task is only spawned here; it moves when the caller runs the runtime. That lets a test look
// at a start still waiting for its retry, move the clock and then look again. The lambda holds its
// own copy of the shared pointer, so the controller lives as long as the task's work does.
CaptureFoundation::CaptureTask<void> spawnStart(CaptureSessionTestBundle& bundle,
                                                const std::shared_ptr<CaptureSessionController>& controller) {
    return bundle.runtime().spawn([controller]() -> awaitable<void> {
        co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
    });
}

// Returned unfinished for the same reason as the start: tests hold the finalization open and move
// the clock while the stop is still under way.
CaptureFoundation::CaptureTask<void> spawnStop(CaptureSessionTestBundle& bundle,
                                               const std::shared_ptr<CaptureSessionController>& controller) {
    return bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->stop(); });
}

// Only what no session can do without: the sources, the identity store, the
// transport, the persistence and the three clocks.
Configuration leastConfiguration(const CaptureSessionTestBundle& bundle) {
    // Starts from a default configuration, so everything not copied below, the sleepers and the
    // control poller among them, stays at its default. The copied collaborators are the bundle's
    // own, so answers scripted on the bundle's transport still reach the controller.
    Configuration least;
    least.sources = bundle.configuration.sources;
    least.identityStore = bundle.configuration.identityStore;
    least.transport = bundle.configuration.transport;
    least.persistence = bundle.configuration.persistence;
    least.clock = bundle.configuration.clock;
    least.monotonicClock = bundle.configuration.monotonicClock;
    least.livenessClock = bundle.configuration.livenessClock;
    return least;
}

// Wrapped in a retryable error wherever it is used, so the controller schedules another attempt
// instead of ending the session.
const CaptureGatewayWireErrorCode draining("gateway_draining");

// ---- what create refuses -------------------------------------------------------------------

TEST(CaptureSessionConfigurationTests, AMissingRequiredCollaboratorIsRefusedByName) {
    // `field` is also the expected text after `missing=` in the diagnostics line, so it must match
    // the name the controller reports, letter for letter.
    struct Row {
        const char* field;
        void (*clear)(Configuration&);
    };
    const Row rows[] = {
        {"identityStore", [](Configuration& c) { c.identityStore.reset(); }},
        {"transport", [](Configuration& c) { c.transport.reset(); }},
        {"persistence", [](Configuration& c) { c.persistence.reset(); }},
        {"clock", [](Configuration& c) { c.clock.reset(); }},
        {"monotonicClock", [](Configuration& c) { c.monotonicClock.reset(); }},
        {"livenessClock", [](Configuration& c) { c.livenessClock.reset(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        // A new bundle for each row: the diagnostics are compared as a whole list below, and a
        // line left by an earlier row would break that comparison.
        CaptureSessionTestBundle bundle;
        Configuration configuration = leastConfiguration(bundle);
        // Exactly one collaborator is taken away from a configuration that is otherwise
        // sufficient, so the refusal can have no other cause.
        row.clear(configuration);
        // Stays empty if `create` returns normally, and the comparison with `invalidState` then
        // fails, so a missing refusal needs no check of its own.
        std::optional<Case> refusal;
        try {
            CaptureSessionController::create(bundle.runtime(), configuration);
        } catch (...) {
            refusal = clientErrorCase(std::current_exception());
        }
        EXPECT_EQ(refusal, Case::invalidState);
        // Equality with a one-element list asks for the text and the count at once: with
        // `transport` cleared, the only line is `outcome=refused missing=transport`.
        EXPECT_EQ(bundle.diagnostics->details("controller_configuration"),
                  std::vector<std::string>{std::string("outcome=refused missing=") + row.field});
        const auto lines = bundle.diagnostics->lines();
        // Stops the test before `back()` is called on an empty list, which would be undefined
        // behaviour.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().isError);
    }
}

// ---- the least configuration -----------------------------------------------------------------

// No sleeper given: the first handshake's retry, the stop and the
// finalization's retry all wait on the runtime's timers.
TEST(CaptureSessionConfigurationTests, TheLeastConfigurationRunsASessionThroughStopAndFinalization) {
    CaptureSessionTestBundle bundle;
    // Replaces the whole configuration, which also drops whatever the bundle had filled in beyond
    // the required fields. It has to happen before `makeController`, which builds from it.
    bundle.configuration = leastConfiguration(bundle);
    // Each queued error answers one call. The first handshake and the first finalization fail, and
    // the second of each gets the transport's ordinary answer.
    bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayRetryable(draining));
    bundle.transport->finalizations.enqueueError(CaptureClientError::gatewayRetryable(draining));
    auto controller = bundle.makeController();
    ASSERT_TRUE(controller);

    auto start = spawnStart(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(start.isFinished()) << "the retry waits on the clock";
    // 30000 ms is an upper bound for the retry's wait, not its expected length. What is pinned is
    // that exactly one retry follows, making two handshakes in all.
    bundle.clocks.advance(30000);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(start.isFinished());
    EXPECT_FALSE(start.error());
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 2u);
    EXPECT_TRUE(bundle.microphone->isCapturing());
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::active);

    auto stop = spawnStop(bundle, controller);
    bundle.runtime().runUntilIdle();
    // The stop does not wait for the finalization to succeed: it returns after the one refused
    // attempt, with the microphone off and a retry left scheduled for the session.
    ASSERT_TRUE(stop.isFinished());
    EXPECT_FALSE(bundle.microphone->isCapturing());
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    EXPECT_TRUE(snapshotNow(bundle, controller).finalizationRetryScheduled);

    bundle.clocks.advance(2000);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 2u) << "the retry came after its wait";
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    // The session counts as ended only after the second finalization is accepted, and both
    // finalization flags are cleared with it.
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_FALSE(snapshot.finalizationPending);
    EXPECT_FALSE(snapshot.finalizationRetryScheduled);
    bundle.finish(controller);
}

// ---- sleepers left out -------------------------------------------------------------------------

// A loop whose sleeper was left out still runs, on the runtime's timers.
TEST(CaptureSessionConfigurationTests, ALoopWhoseSleeperWasLeftOutStillRuns) {
    {
        SCOPED_TRACE("freshness heartbeat");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        // Cleared before `startedController`, because the controller takes its sleepers from the
        // configuration it is built with.
        bundle.configuration.freshnessHeartbeatSleeper.reset();
        grantSourceFreshness(bundle, 3000, 10000);
        auto controller = bundle.startedController();
        // The start itself accounts for one call, so the heartbeats are counted from here.
        const size_t atStart = bundle.transport->freshness.callCount();
        EXPECT_EQ(atStart, 1u);
        // Four separate steps, with the runtime drained after each, give the loop a chance to send
        // and wait again. A single jump of 12000 ms would leave it no turn between the periods.
        for (int period = 0; period < 4; ++period) {
            bundle.clocks.advance(3000);
            bundle.runtime().runUntilIdle();
        }
        // Besides the stall the freshness watchdog reports, a heartbeat per live age.
        EXPECT_GE(bundle.transport->freshness.callCount() - atStart, 4u);
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("delivery watchdog");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        bundle.configuration.deliveryWatchdogSleeper.reset();
        // A frame already in the spool gives delivery something to send as soon as the session is
        // up, without any audio from the microphone.
        bundle.spool->records.push_back(spooledRecord("mic-1", CaptureSourceKind::microphone, 1, 1));
        bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&,
                                                const int64_t&) {
            return activeHandshake(request, CaptureGatewayCapabilities{});  // one frame at a time
        });
        // The answer to the first message is withheld. With one frame at a time, delivery stays
        // stuck on it, and the watchdog has an outstanding send to watch throughout the test.
        auto held = bundle.transport->messages.enqueueSuspended();
        auto controller = bundle.startedController();
        bundle.clocks.advance(5000);
        bundle.runtime().runUntilIdle();
        // The 5000 ms before the sleep give the watchdog a turn while awake; the 5000 ms after it
        // give the turn on which the gap can be noticed. The line is expected once, not once per
        // tick.
        bundle.clocks.sleep(60'000);
        bundle.clocks.advance(5000);
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(linesStartingWith(bundle, "delivery_watchdog", "phase=wake_grace").size(), 1u)
            << "the watchdog ticked and noticed the sleep";
        // Settles the withheld answer so that the send waiting on it can end before the session is
        // finished.
        held.fail(CaptureClientError::invalidState());
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("control polling and the stop keep-alive");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        bundle.configuration.controlPoller = bundle.transport;
        bundle.configuration.controlPollSleeper.reset();
        bundle.transport->polls.setDefault([](const std::string&, const std::string&) { return activeSnapshot(); });
        auto controller = bundle.startedController();
        bundle.clocks.advance(60000);
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(bundle.transport->polls.callCount(), 1u) << "the connected poll after 60000 ms";
        // Holding the finalization keeps the stop in progress. Answered at once, the stop would be
        // over before the keep-alive's 10000 ms had passed, and the second poll would not come.
        auto finalize = bundle.transport->finalizations.enqueueSuspended();
        auto stop = spawnStop(bundle, controller);
        bundle.runtime().runUntilIdle();
        bundle.clocks.advance(10000);
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(bundle.transport->polls.callCount(), 2u) << "the keep-alive's poll after 10000 ms";
        finalize.resolve();
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(stop.isFinished());
        bundle.finish(controller);
    }
}

// ---- configured periods of 0 ---------------------------------------------------------------------

// A period of 0 is waited as 1 ms: each poll comes at an instant of its
// own, and virtual time moves. A poll at the same instant as the one before
// is refused as terminal, which ends either loop instead of letting it spin.
TEST(CaptureSessionConfigurationTests, APeriodOfZeroIsWaitedAsOneMillisecond) {
    // `stopped` picks both the loop under test and the diagnostics stage in which its start line
    // is looked for.
    struct Row {
        const char* name;
        void (*zero)(CaptureStopPathPolicy&);
        bool stopped;  // the keep-alive polls once the session is stopping
        const char* startLine;
    };
    // The start lines show the raised value itself: the zeroed period is reported as 1, while the
    // other two intervals in the first line keep 1000 and 10000.
    const Row rows[] = {
        {"control poll while connected", [](CaptureStopPathPolicy& p) { p.connectedPollIntervalMs = 0; }, false,
         "phase=start interval_ms=1000 max_interval_ms=10000 connected_interval_ms=1"},
        {"stop keep-alive", [](CaptureStopPathPolicy& p) { p.keepAlivePollIntervalMs = 0; }, true,
         "phase=keepalive_start interval_ms=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        row.zero(bundle.configuration.stopPathPolicy);
        bundle.configuration.controlPoller = bundle.transport;
        // Shared with the poll handler, which the transport holds. These locals go out of scope
        // before the bundle, and the handler's copies keep the counters valid for as long as it
        // can still be called.
        auto instants = std::make_shared<std::vector<uint64_t>>();
        auto spins = std::make_shared<int>(0);
        auto clock = bundle.clocks.continuousClock();
        bundle.transport->polls.setDefault([instants, spins, clock](const std::string&, const std::string&) {
            const uint64_t now = clock->nowNanoseconds();
            // Comparing with the last instant is enough, since the test only moves the clock
            // forward. Had the period stayed 0, the second poll would read the same nanosecond
            // value as the first and count as a spin.
            const bool again = !instants->empty() && instants->back() == now;
            instants->push_back(now);
            if (again) {
                *spins += 1;
                throw CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::unauthorized());
            }
            return activeSnapshot();
        });
        auto controller = bundle.startedController();
        // Declared outside the branch because both must outlive the stepping loop: the
        // finalization is resolved only after the polls have been counted.
        std::optional<FakeSuspendedAnswer<void>> finalize;
        std::optional<CaptureFoundation::CaptureTask<void>> stop;
        if (row.stopped) {
            finalize = bundle.transport->finalizations.enqueueSuspended();
            stop = spawnStop(bundle, controller);
            // Lets the stop reach the held finalization and its keep-alive begin waiting before
            // the counting starts.
            bundle.runtime().runUntilIdle();
        }
        // Leaves out polls made while starting or stopping, so that only those of the ten steps
        // count.
        const size_t before = instants->size();
        // Each step moves the clock by 1 ms and then drains the runtime, so a wait of 1 ms falls
        // due exactly once per step: ten steps, ten polls. A longer wait would give fewer.
        for (int step = 0; step < 10; ++step) {
            bundle.clocks.advance(1);
            bundle.runtime().runUntilIdle();
        }
        EXPECT_EQ(*spins, 0) << "no two polls at one instant";
        EXPECT_EQ(instants->size() - before, 10u) << "one poll per millisecond";
        const std::string stage = row.stopped ? "stop_path" : "control_poll";
        const auto lines = bundle.diagnostics->details(stage);
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(row.startLine)), lines.end());
        // The held finalization has to be answered before the runtime is drained again, or the
        // stop could not finish.
        if (finalize) finalize->resolve();
        bundle.runtime().runUntilIdle();
        if (stop) {
            EXPECT_TRUE(stop->isFinished());
        }
        bundle.finish(controller);
    }
}

}  // namespace
