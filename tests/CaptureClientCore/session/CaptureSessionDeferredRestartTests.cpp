// Restart reports held while the session was not live apply once a
// reconnect has joined its drains; the source-mutation turn's token wraps
// from its largest value to 0 on a claim and on a forced hand-over.

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;
using Spool = CaptureSessionTestBundle::Options::Spool;

using Probe = CaptureSessionControllerProbe;

std::optional<int64_t> microphoneEpoch(CaptureSessionTestBundle& bundle,
                                       const std::shared_ptr<CaptureSessionController>& controller) {
    return Probe::laneEpoch(bundle, controller, CaptureSourceKind::microphone);
}

// Counts held reports that were applied, which tells a report applied twice from one applied once;
// the epoch would be 4 either way.
int64_t deferredApplied(CaptureSessionTestBundle& bundle, const std::shared_ptr<CaptureSessionController>& controller) {
    return Probe::laneRepairCounters(bundle, controller, CaptureSourceKind::microphone).deferredRestartsApplied;
}

// Both runs hold the same report for epoch 4 on a lane at epoch 1. Only the reconnect's outcome
// differs, so any move of the lane comes from its success.
TEST(CaptureSessionDeferredRestartTests, AHeldReportAppliesOnlyAfterASuccessfulReconnect) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "the reconnect succeeds" : "the reconnect fails");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        auto controller = bundle.startedController();
        const CaptureSourceRestartEvent report{"mic-1", CaptureSourceKind::microphone, 4, true, "device_changed", false};
        Probe::holdSourceRestart(bundle, controller, report);
        if (!succeeds) {
            // Queued after the session has started, so that the reconnect's handshake meets the
            // refusal and not the one made by the start.
            const CaptureClientError refusal =
                CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("busy"), std::nullopt);
            bundle.transport->handshakes.enqueueError(refusal);
        }
        const size_t handshakesBefore = bundle.transport->handshakes.callCount();
        auto task = bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->reconnect(); });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        // Exactly one more handshake in both runs: a refusal marked retryable still ends this
        // reconnect call with an error, without a second try inside it.
        EXPECT_EQ(bundle.transport->handshakes.callCount(), handshakesBefore + 1);
        if (succeeds) {
            ASSERT_FALSE(task.error());
            EXPECT_EQ(microphoneEpoch(bundle, controller), 4)
                << "the held report moved the lane to its epoch";
            EXPECT_EQ(deferredApplied(bundle, controller), 1);
            // The new epoch has to reach the stored session too, not just the lane in memory.
            EXPECT_EQ(bundle.persistence->stored()->session.sources.front().sourceEpoch, 4);
            // Applied once: a second reconnect finds nothing held.
            auto again = bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->reconnect(); });
            bundle.runtime().runUntilIdle();
            ASSERT_TRUE(again.isFinished());
            EXPECT_EQ(deferredApplied(bundle, controller), 1);
        } else {
            EXPECT_TRUE(task.error());
            EXPECT_EQ(microphoneEpoch(bundle, controller), 1) << "still held";
            EXPECT_EQ(deferredApplied(bundle, controller), 0);
        }
        bundle.finish(controller);
    }
}

// ---- the mutation turn's token ------------------------------------------------------

TEST(CaptureSessionMutationTokenTests, TheTokenWrapsToZeroOnAClaimAndOnAForcedHandOver) {
    constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();
    {
        SCOPED_TRACE("a claim");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        auto controller = bundle.startedController();
        // A claim adds one to the token. Unsigned arithmetic wraps, so the largest value plus one
        // is 0, and 0 must work as an owner's token like any other.
        Probe::setSourceMutationToken(bundle, controller, largest);
        auto task = bundle.runtime().spawn(
            [controller]() -> awaitable<int64_t> { co_return co_await controller->restartSource(CaptureSourceKind::microphone); });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        ASSERT_FALSE(task.error());
        EXPECT_EQ(Probe::sourceMutationToken(bundle, controller), 0u);
        // The wrapped turn was owned and released: the next claim is taken.
        auto next = bundle.runtime().spawn(
            [controller]() -> awaitable<int64_t> { co_return co_await controller->restartSource(CaptureSourceKind::microphone); });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(next.isFinished());
        EXPECT_FALSE(next.error()) << "the wrapped turn ended";
        // The second claim counts on from the wrapped value, 0 to 1.
        EXPECT_EQ(Probe::sourceMutationToken(bundle, controller), 1u);
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("a forced hand-over");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        auto controller = bundle.startedController();
        // A failed restart leaves an automatic retry, which hangs in its stop
        // holding the turn under the largest token.
        bundle.microphone->starts.enqueueError(CaptureFoundation::PlatformError("hal", -50));
        auto failed = bundle.runtime().spawn(
            [controller]() -> awaitable<int64_t> { co_return co_await controller->restartSource(CaptureSourceKind::microphone); });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(failed.isFinished());
        // One below the largest, so that the retry's own claim brings the token to the largest
        // value. It is set after the failed restart, which made a claim too.
        Probe::setSourceMutationToken(bundle, controller, largest - 1);
        // Has to be in place before the clock moves, as the retry stops the microphone as soon as
        // it runs. The delay of 600000 ms far outlasts the 5000 ms given to the user's restart.
        bundle.microphone->delayStops(bundle.runtime(), 600000);
        // Brings the automatic retry due; it claims the turn and then hangs in its stop.
        bundle.clocks.advance(2000);
        EXPECT_EQ(Probe::sourceMutationToken(bundle, controller), largest);
        auto user = bundle.runtime().spawn(
            [controller]() -> awaitable<int64_t> { co_return co_await controller->restartSource(CaptureSourceKind::meetingAudio); });
        bundle.runtime().runUntilIdle();
        // The user's restart waits for the turn the retry holds. Within these 5000 ms the turn is
        // taken from the retry by force, and the restart can finish.
        bundle.clocks.advance(5000);
        ASSERT_TRUE(user.isFinished());
        EXPECT_FALSE(user.error());
        EXPECT_EQ(bundle.diagnostics->details("source_mutation_handoff_forced").size(), 1u);
        // Forced: largest wraps to 0; the user's own claim then takes 1.
        EXPECT_EQ(Probe::sourceMutationToken(bundle, controller), 1u);
        bundle.microphone->delayStops(bundle.runtime(), 0);
        // Lets the hung stop end, so the displaced retry runs on and leaves its turn. It held the
        // largest token, which no longer matches, so the token must stay at 1.
        bundle.clocks.advance(600000);
        EXPECT_EQ(Probe::sourceMutationToken(bundle, controller), 1u)
            << "the displaced mutation leaves its successor's token alone";
        bundle.finish(controller);
    }
}

}  // namespace
