// Restart, rebind and replacement of a running source: the failure table,
// deadlines on the virtual clock, retries, the mutation hand-off and
// cancellation at the awaits.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;
using Spool = CaptureSessionTestBundle::Options::Spool;

// Runs one controller over a fake microphone and a fake application source, with a session already
// started unless the test asks otherwise. Requests are spawned rather than awaited, so a test can
// park one, move the virtual clock, cancel it or add a second request, and then look at the task,
// the snapshot and the fakes. Faults are queued on the fakes after construction, so that the
// session's own start does not use them up.
class ReplacementFixture {
public:
    // Passing false leaves the controller idle, which is how the refusal test reaches a restart
    // with no session. Otherwise the start has run by the time the constructor returns: both
    // sources are at epoch 1 and one handshake is on record, and the tests count from there.
    explicit ReplacementFixture(Spool spool = Spool::gapTracking, bool startSession = true)
        : bundle({CaptureSourcePlan::microphoneAndApplication, spool}) {
        controller = bundle.makeController();
        if (startSession) {
            bundle.run([this]() -> awaitable<void> {
                co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
            });
        }
    }
    // Finishing here rather than in the tests also covers a failed ASSERT, which returns from the
    // test body early. The bundle and the controller are both still alive while a destructor body
    // runs.
    ~ReplacementFixture() { bundle.finish(controller); }

    // Returns the task before the restart has got anywhere; the caller has to run the runtime, and
    // often the clock, before reading a result. The coroutine uses the fixture through this, so
    // the fixture must outlive the task.
    CaptureFoundation::CaptureTask<int64_t> restart(CaptureSourceKind kind) {
        return bundle.runtime().spawn(
            [this, kind]() -> awaitable<int64_t> { co_return co_await controller->restartSource(kind); });
    }

    CaptureClientSnapshot snapshot() {
        return bundle.run([this]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
    }

    // Goes through the probe to read the lane's epoch inside the controller. That epoch can differ
    // from what the source last started with: after a failed replacement the lane is at 2 while
    // nothing captures under 2.
    std::optional<int64_t> epoch(CaptureSourceKind kind) { return Probe::laneEpoch(bundle, controller, kind); }

    // Declared before the controller because the constructor makes the controller from it. Members
    // are destroyed in reverse, so the fixture's reference to the controller goes first and the
    // bundle last.
    CaptureSessionTestBundle bundle;
    std::shared_ptr<CaptureSessionController> controller;
};

TEST(CaptureSessionReplacementTests, RestartAnnouncesTheNewEpochAndRestartsTheSource) {
    ReplacementFixture fixture;
    auto task = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // The request returns the epoch it moved the source to: the start used 1, so the first restart
    // yields 2. The lane, the fake source, the handshake and the stored record are then each
    // checked against that same number.
    EXPECT_EQ(task.result(), 2);
    EXPECT_EQ(fixture.epoch(CaptureSourceKind::microphone), 2);
    EXPECT_EQ(fixture.bundle.microphone->startedEpochs(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(fixture.bundle.microphone->stopCount(), 1u);
    // One handshake belongs to the session start and the second to the restart. It is an ASSERT
    // because the next line dereferences the last call.
    ASSERT_EQ(fixture.bundle.transport->handshakes.callCount(), 2u);
    const auto request = std::get<0>(*fixture.bundle.transport->handshakes.lastCall());
    EXPECT_EQ(request.sources.front(), (CaptureSourceDescriptor{"mic-1", CaptureSourceKind::microphone, 2}));
    const CaptureClientSnapshot snapshot = fixture.snapshot();
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::active);
    EXPECT_EQ(snapshot.capturingSources.size(), 2u);
    // A relaunch resumes on the stored epochs, so a record still at 1 would bring the microphone
    // back under the epoch this restart has just replaced.
    EXPECT_EQ(fixture.bundle.persistence->stored()->session.sources.front().sourceEpoch, 2);
}

// Covers three requests that must be turned down before the old source is touched: no running
// session, a selection of the wrong kind, and a source that cannot be rebound. Each ends in
// invalidState. The stop count and the epoch show that nothing moved, which matters because a
// source stopped first and refused afterwards would leave a silent lane.
TEST(CaptureSessionReplacementTests, RefusalsChangeNothing) {
    {
        ReplacementFixture idle(Spool::gapTracking, false);
        auto task = idle.restart(CaptureSourceKind::microphone);
        idle.bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(task.error()), Case::invalidState);
        // The lane has its epoch before any start, so an idle controller reports 1 and not an
        // empty value. A refusal that had already advanced it would show 2.
        EXPECT_EQ(idle.epoch(CaptureSourceKind::microphone), 1);
        EXPECT_EQ(idle.bundle.microphone->stopCount(), 0u);
    }
    {
        ReplacementFixture fixture;
        const CaptureSourceRebindSelection application =
            CaptureSourceRebindSelection::meetingApplication(CaptureCapability::AudioApplicationIdentity(
                "us.zoom.xos", "Zoom", CaptureCapability::AudioApplicationScope::meetingApplicationProcessGroup));
        // The session runs and the source exists; the one thing wrong is that an application
        // selection is offered for the microphone kind.
        auto wrongKind = fixture.bundle.runtime().spawn([&fixture, application]() -> awaitable<int64_t> {
            co_return co_await fixture.controller->rebindSource(CaptureSourceKind::microphone, application);
        });
        fixture.bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(wrongKind.error()), Case::invalidState);
        EXPECT_EQ(fixture.bundle.microphone->stopCount(), 0u);
    }
    {
        CaptureSessionTestBundle bundle;
        auto plain = std::make_shared<PlainFakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
        // The swap has to come before makeController, which is why this block builds its own
        // bundle: the fixture creates its controller in its constructor, too early to replace a
        // source.
        bundle.configuration.sources[0] = plain;
        auto controller = bundle.makeController();
        bundle.run([&]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        const CaptureSourceRebindSelection usb = CaptureSourceRebindSelection::microphone("usb-mic");
        auto rebind = bundle.runtime().spawn([controller, usb]() -> awaitable<int64_t> {
            co_return co_await controller->rebindSource(CaptureSourceKind::microphone, usb);
        });
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(rebind.error()), Case::invalidState) << "a source without rebinding is not stopped";
        EXPECT_EQ(Probe::laneEpoch(bundle, controller, CaptureSourceKind::microphone), 1);
        // No fixture owns this controller, so the block has to finish it itself.
        bundle.finish(controller);
    }
}

// Fails one restart at three points and checks what is left behind: the error, the lifecycle, the
// gap, the diagnostic line and whether a retry is waiting. In each row the microphone drops out
// while meeting audio goes on capturing, and the lane stays at the new epoch.
TEST(CaptureSessionReplacementTests, FailureTable) {
    struct Row {
        const char* name;
        std::function<void(ReplacementFixture&)> arrange;
        // Empty when the failure is not a CaptureClientError, as with the platform error of a
        // failed start. The loop then checks just that the restart failed with something, and
        // leaves the case uncompared.
        std::optional<Case> error;
        CaptureClientLifecycle lifecycle;
        size_t gapsInSession;
        // The epoch the gap is filed under depends on how far the restart came. A refused
        // handshake means the gateway never accepted epoch 2, so the gap goes to 1; once the
        // handshake has passed and the start fails, it goes to 2. The 0 in the last row is not
        // read, because that row expects no gap.
        int64_t gapEpoch;
        const char* stranded;
        bool retryScheduled;
    };
    const Row rows[] = {
        {"handshake refused, retryable",
         [](auto& f) {
             // The session's handshake has already been answered when arrange runs, so this error
             // meets the restart's handshake.
             f.bundle.transport->handshakes.enqueueError(
                 CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")));
         },
         Case::gatewayRetryable, CaptureClientLifecycle::degraded, 1, 1,
         "kind=microphone attemptedEpoch=2 strandedEpoch=1 type=CaptureClientError", true},
        {"start fails", [](auto& f) { f.bundle.microphone->starts.enqueueError(CaptureFoundation::PlatformError("hal", -50)); },
         std::nullopt, CaptureClientLifecycle::degraded, 1, 2, "kind=microphone attemptedEpoch=2 strandedEpoch=1 type=PlatformError",
         true},
        {"spool refuses the gap",
         [](auto& f) {
             f.bundle.microphone->starts.enqueueError(CaptureFoundation::PlatformError("hal", -50));
             // The second fault hits the handling of the first: the start fails, and the gap that
             // should account for the lost audio cannot be written either. The session then goes
             // to error instead of degraded, holds no gap, and no retry is scheduled.
             f.bundle.spool->failNext(InMemorySpoolState::Operation::recordGap, CaptureSpoolError::diskFull());
         },
         std::nullopt, CaptureClientLifecycle::error, 0, 0, "kind=microphone attemptedEpoch=2 strandedEpoch=1 type=PlatformError",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fixture for each row keeps queued errors, epochs and diagnostics from one row out
        // of the next.
        ReplacementFixture fixture;
        row.arrange(fixture);
        auto task = fixture.restart(CaptureSourceKind::microphone);
        fixture.bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        ASSERT_TRUE(task.error());
        if (row.error) {
            EXPECT_EQ(clientErrorCase(task.error()), row.error);
        }
        const CaptureClientSnapshot snapshot = fixture.snapshot();
        EXPECT_EQ(snapshot.lifecycle, row.lifecycle);
        EXPECT_EQ(snapshot.capturingSources, std::set<CaptureSourceKind>{CaptureSourceKind::meetingAudio});
        ASSERT_TRUE(snapshot.session.has_value());
        EXPECT_EQ(snapshot.session->gaps.size(), row.gapsInSession);
        if (row.gapsInSession == 1) {
            const CaptureSessionGap& gap = snapshot.session->gaps.front();
            // No chunk was delivered before the restart, so the gap takes the first sequence
            // number. It covers a single frame, 1 to 1, and that frame spans 100 ms, which the
            // time check below confirms.
            EXPECT_EQ(gap.startSequence, 1);
            EXPECT_EQ(gap.endSequence, 1);
            EXPECT_EQ(gap.sourceEpoch, row.gapEpoch) << "the epoch the gateway knows";
            EXPECT_EQ(gap.endedAtMs - gap.startedAtMs, 100);
            EXPECT_EQ(gap.reason, CaptureGapReason::sourceInterrupted);
        }
        EXPECT_EQ(fixture.epoch(CaptureSourceKind::microphone), 2) << "the new epoch stays after a failure";
        EXPECT_EQ(fixture.bundle.diagnostics->details("source_replacement_stranded"), std::vector<std::string>{row.stranded});
        // The clock has not moved, so a scheduled retry is still in its pause and appears as one
        // wait. No retry has run yet, which is why the epoch above is 2 and not 3.
        EXPECT_EQ(fixture.bundle.retrySleeper->waits().size(), row.retryScheduled ? 1u : 0u);
    }
}

// Stopping the old source has 5000 ms and starting the new one 10000 ms. In both blocks the fake
// outlasts its limit by a little, so the request fails on time and the late completion arrives
// afterwards, when it must be reported and must not bring the source back.
TEST(CaptureSessionReplacementTests, UserStopAndStartDeadlines) {
    {
        ReplacementFixture fixture;
        fixture.bundle.microphone->delayStops(fixture.bundle.runtime(), 6000);
        auto task = fixture.restart(CaptureSourceKind::microphone);
        fixture.bundle.runtime().runUntilIdle();
        // The runtime was run first so that the stop and its deadline are both pending before time
        // moves. Advancing the clock also runs what falls due, as the task is finished right after
        // it.
        fixture.bundle.clocks.advance(5000);
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(clientErrorCase(task.error()), Case::sourceNotResponding);
        EXPECT_EQ(fixture.snapshot().lifecycle, CaptureClientLifecycle::degraded);
        // 5000 + 1000 reaches the 6000 ms at which the abandoned stop really ends. That adds the
        // second line, whose duration counts from the start of the stop and not from the deadline.
        // The retry pause of 2000 ms, begun at 5000, is not over yet.
        fixture.bundle.clocks.advance(1000);
        const auto lines = fixture.bundle.diagnostics->details("source_mutation_timeout");
        ASSERT_EQ(lines.size(), 2u);
        // The epoch is still 1 because the deadline struck while the old source was being stopped;
        // the start phase further down reports 2. The lifecycle reads active in both, as the line
        // is written before the session degrades.
        EXPECT_EQ(lines[0], "kind=microphone phase=stop deadline_ms=5000 epoch=1 lifecycle=active");
        EXPECT_EQ(lines[1], "kind=microphone phase=stop_late duration_ms=6000");
        EXPECT_EQ(fixture.snapshot().session->gaps.size(), 1u);
        EXPECT_EQ(fixture.bundle.retrySleeper->waits().size(), 1u) << "a plain restart is retried";
        fixture.bundle.microphone->delayStops(fixture.bundle.runtime(), 0);
    }
    {
        // A rebind is not retried, so the late start meets no newer instance.
        ReplacementFixture fixture;
        fixture.bundle.microphone->delayStarts(fixture.bundle.runtime(), 12000);
        const CaptureSourceRebindSelection usb = CaptureSourceRebindSelection::microphone("usb-mic");
        auto task = fixture.bundle.runtime().spawn([&fixture, usb]() -> awaitable<int64_t> {
            co_return co_await fixture.controller->rebindSource(CaptureSourceKind::microphone, usb);
        });
        fixture.bundle.runtime().runUntilIdle();
        fixture.bundle.clocks.advance(10000);
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(clientErrorCase(task.error()), Case::sourceNotResponding);
        EXPECT_TRUE(fixture.bundle.diagnostics->details("source_replacement_stranded").empty());
        EXPECT_EQ(fixture.bundle.retrySleeper->waits().size(), 0u);
        // Clears the delay for starts still to come. The one in flight keeps its 12000 ms, as its
        // late arrival below shows.
        fixture.bundle.microphone->delayStarts(fixture.bundle.runtime(), 0);
        // Taken after the deadline has been handled, so the difference of one further down belongs
        // to the late start alone.
        const size_t stopsBefore = fixture.bundle.microphone->stopCount();
        // 10000 + 2000 is the moment the delayed start succeeds. By then the request has failed,
        // so the new instance is stopped again and the rebind to usb-mic is undone; no selection
        // had been committed before it, hence the empty value.
        fixture.bundle.clocks.advance(2000);
        EXPECT_EQ(fixture.bundle.microphone->stopCount(), stopsBefore + 1) << "the late start is fenced";
        EXPECT_FALSE(fixture.bundle.microphone->isCapturing());
        EXPECT_EQ(fixture.bundle.microphone->committedSelection(), std::nullopt) << "the previous choice is back";
        EXPECT_FALSE(fixture.snapshot().capturingSources.count(CaptureSourceKind::microphone));
        const auto lines = fixture.bundle.diagnostics->details("source_mutation_timeout");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "kind=microphone phase=start deadline_ms=10000 epoch=2 lifecycle=active");
        EXPECT_EQ(lines[1], "kind=microphone phase=start_late instance=3 outcome=fenced selection=restored lifecycle=degraded");
    }
}

// A restart whose old source's stop outlives its deadline degrades the lane
// with a one-frame gap; the record on disk follows the session whether the
// spool takes the gap (degraded, the gap kept) or refuses it (error, no gap).
TEST(CaptureSessionReplacementTests, ALateStopSavesTheSessionWhetherOrNotItsGapIsRecorded) {
    struct Row {
        const char* name;
        // Arms the spool to refuse the next gap. It is the one difference in setup between the
        // rows; the lifecycle, the stored state and the gap count all follow from it.
        bool gapRefused;
        CaptureClientLifecycle lifecycle;
        CaptureSessionState state;
        size_t gaps;
    };
    const Row rows[] = {
        {"the gap is recorded", false, CaptureClientLifecycle::degraded, CaptureSessionState::degraded, 1},
        {"the spool refuses the gap", true, CaptureClientLifecycle::error, CaptureSessionState::error, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplacementFixture fixture;
        fixture.bundle.microphone->delayStops(fixture.bundle.runtime(), 6000);
        if (row.gapRefused) {
            fixture.bundle.spool->failNext(InMemorySpoolState::Operation::recordGap, CaptureSpoolError::diskFull());
        }
        auto task = fixture.restart(CaptureSourceKind::microphone);
        fixture.bundle.runtime().runUntilIdle();
        fixture.bundle.clocks.advance(5000);
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(clientErrorCase(task.error()), Case::sourceNotResponding);
        // Read at 5000 ms, while the old stop is still running: the session and its record must
        // already agree at the deadline, without waiting for the late stop.
        const CaptureClientSnapshot snapshot = fixture.snapshot();
        EXPECT_EQ(snapshot.lifecycle, row.lifecycle);
        ASSERT_TRUE(snapshot.session);
        EXPECT_EQ(snapshot.session->gaps.size(), row.gaps);
        ASSERT_TRUE(fixture.bundle.persistence->stored());
        const CaptureSession stored = fixture.bundle.persistence->stored()->session;
        EXPECT_EQ(stored.state, row.state) << "the record on disk holds the session's state";
        EXPECT_EQ(stored.gaps.size(), row.gaps);
        // Gives the stop its last 1000 ms, 6000 in all, so that it ends before the fixture is torn
        // down. The delay is then cleared for later stops.
        fixture.bundle.clocks.advance(1000);
        fixture.bundle.microphone->delayStops(fixture.bundle.runtime(), 0);
    }
}

// Unlike a slow start, this one has no end of its own: it returns when the test resolves it. That
// shows the deadline alone frees the caller, and that a success arriving long afterwards is still
// fenced.
TEST(CaptureSessionReplacementTests, StartThatNeverReturnsMeetsItsDeadlineAndALateSuccessIsFenced) {
    ReplacementFixture fixture;
    // Queued after the session has started, so the rebind's start is the one that takes it. The
    // handle lets the test see that the start is waiting and decide when it succeeds.
    auto hung = fixture.bundle.microphone->starts.enqueueSuspended();
    const CaptureSourceRebindSelection usb = CaptureSourceRebindSelection::microphone("usb-mic");
    auto task = fixture.bundle.runtime().spawn([&fixture, usb]() -> awaitable<int64_t> {
        co_return co_await fixture.controller->rebindSource(CaptureSourceKind::microphone, usb);
    });
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(hung.isWaiting()) << "the start is parked";
    // Stopping one millisecond short and then adding it pins the limit at exactly 10000 ms; a
    // single larger step would also pass with a shorter deadline.
    fixture.bundle.clocks.advance(9999);
    EXPECT_FALSE(task.isFinished());
    fixture.bundle.clocks.advance(1);
    ASSERT_TRUE(task.isFinished()) << "the request returns by its deadline";
    EXPECT_EQ(clientErrorCase(task.error()), Case::sourceNotResponding);

    // A minute on the start has still not returned; then it succeeds.
    fixture.bundle.clocks.advance(60'000);
    const size_t stopsBefore = fixture.bundle.microphone->stopCount();
    hung.resolve();
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(fixture.bundle.microphone->stopCount(), stopsBefore + 1) << "the late start is stopped at once";
    EXPECT_FALSE(fixture.bundle.microphone->isCapturing());
    // Filled with real bytes, so a refused delivery means the handler is gone and not that the
    // chunk was empty.
    CaptureAudioChunk late;
    late.data = std::vector<uint8_t>(3200, 5);
    EXPECT_FALSE(fixture.bundle.microphone->deliver(late)) << "its chunks reach no handler";
    const CaptureClientSnapshot snapshot = fixture.snapshot();
    EXPECT_FALSE(snapshot.capturingSources.count(CaptureSourceKind::microphone));
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::degraded);
}

// The final save comes after the new source is already running, so its failure must reach the
// caller without being handled as a failed replacement. Doing that would degrade a working lane
// and record a gap over audio that is in fact being captured.
TEST(CaptureSessionReplacementTests, SaveFailureAfterASuccessfulReplacementKeepsCapturing) {
    ReplacementFixture fixture;
    fixture.bundle.persistence->failSavesAfter(1);  // the handshake's acknowledgements are saved first
    auto task = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_TRUE(task.error()) << "the save error is reported";
    // The error is not a CaptureClientError, so it has no case. This separates the save failure
    // from a refusal or a missed deadline, which do carry one.
    EXPECT_FALSE(clientErrorCase(task.error()).has_value());
    const CaptureClientSnapshot snapshot = fixture.snapshot();
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::active) << "not degraded";
    EXPECT_TRUE(snapshot.session->gaps.empty()) << "no gap over audio being captured";
    EXPECT_EQ(snapshot.capturingSources.size(), 2u);
    // Gaps live both in the session and in the spool, so both are checked: one written to the
    // spool alone would not show in the snapshot.
    EXPECT_TRUE(fixture.bundle.spool->recordedGaps.empty());
}

TEST(CaptureSessionReplacementTests, RetriesAreBoundedAndGiveWayToTheUser) {
    ReplacementFixture fixture;
    // Four errors cover the user's restart and its three automatic retries. The fifth start finds
    // the queue empty and succeeds.
    for (int i = 0; i < 4; ++i) fixture.bundle.microphone->starts.enqueueError(CaptureFoundation::PlatformError("hal", -50));
    auto task = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // Three automatic retries, each after a pause of 2000 ms, then none.
    fixture.bundle.clocks.advance(2000);
    fixture.bundle.clocks.advance(2000);
    fixture.bundle.clocks.advance(2000);
    // Far more than another pause, so a fourth retry would have run here and shown up as a fourth
    // wait and as epoch 6.
    fixture.bundle.clocks.advance(60000);
    EXPECT_EQ(fixture.bundle.retrySleeper->waits(), (std::vector<int64_t>{2000, 2000, 2000}));
    // Each attempt takes a new epoch even when it fails: the restart takes 2 and the retries 3, 4
    // and 5. The user's restart below therefore gets 6.
    EXPECT_EQ(fixture.epoch(CaptureSourceKind::microphone), 5);
    EXPECT_EQ(Probe::laneRepairCounters(fixture.bundle, fixture.controller, CaptureSourceKind::microphone)
                  .replacementRetries,
              3);

    // A user restart succeeds and resets the count.
    auto user = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(user.isFinished());
    EXPECT_EQ(user.result(), 6);
    EXPECT_EQ(fixture.snapshot().lifecycle, CaptureClientLifecycle::active);
}

// The claim to change a source is shared by both kinds, so a meeting-audio restart has to wait for
// a microphone retry. The wait is bounded: after 5000 ms the claim is taken over, and a source
// that hangs in its stop cannot block the user for longer.
TEST(CaptureSessionReplacementTests, UserClaimWaitsThenForcesTheHandOver) {
    ReplacementFixture fixture;
    // A failed restart leaves an automatic retry of the microphone that hangs in its stop.
    fixture.bundle.microphone->starts.enqueueError(CaptureFoundation::PlatformError("hal", -50));
    auto failed = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(failed.isFinished());
    // Set after the first restart has failed, so the retry's stop is the one that hangs.
    fixture.bundle.microphone->delayStops(fixture.bundle.runtime(), 600000);
    fixture.bundle.clocks.advance(2000);  // the retry starts and waits on the stop
    auto user = fixture.restart(CaptureSourceKind::meetingAudio);
    fixture.bundle.runtime().runUntilIdle();
    // The user's wait starts at 2000 on the clock. At 6999 the request is still pending and at
    // 7000 it has the claim and completes, which fixes the limit at exactly 5000 ms.
    fixture.bundle.clocks.advance(4999);
    EXPECT_FALSE(user.isFinished());
    fixture.bundle.clocks.advance(1);
    ASSERT_TRUE(user.isFinished());
    EXPECT_EQ(user.result(), 2);
    const auto forced = fixture.bundle.diagnostics->details("source_mutation_handoff_forced");
    ASSERT_EQ(forced.size(), 1u);
    // The kind is that of the request taking the claim, not of the retry that held it. The
    // lifecycle is degraded from the earlier failed restart.
    EXPECT_EQ(forced[0], "kind=meeting_audio deadline_ms=5000 lifecycle=degraded");
    // The displaced retry gives way when its stop ends, without ending the newer claim.
    fixture.bundle.microphone->delayStops(fixture.bundle.runtime(), 0);
    // The hung stop began at 2000 and ends at 602000; the clock goes from 7000 to 607000 here, so
    // the displaced retry does wake up and gets its chance to disturb the newer result.
    fixture.bundle.clocks.advance(600000);
    const auto yielded = fixture.bundle.diagnostics->details("source_replacement_retry_yielded");
    EXPECT_TRUE(yielded.empty()) << "the retry's baseline is the microphone's: a meeting-audio request does not move it";
    EXPECT_EQ(fixture.epoch(CaptureSourceKind::meetingAudio), 2);
}

// Here both requests concern the microphone and the retry's stop takes 3000 ms, inside the 5000 ms
// limit. The retry therefore hands the claim over by itself once its stop ends, and no forced
// hand-over is logged.
TEST(CaptureSessionReplacementTests, AutomaticRetryYieldsToAUserRequestOfItsKind) {
    ReplacementFixture fixture;
    fixture.bundle.microphone->starts.enqueueError(CaptureFoundation::PlatformError("hal", -50));
    auto failed = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    fixture.bundle.microphone->delayStops(fixture.bundle.runtime(), 3000);
    fixture.bundle.clocks.advance(2000);  // the retry stops the source for 3000 ms
    auto user = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    // The retry's stop is already running with its 3000 ms; clearing the delay now lets the user's
    // restart go through without a wait of its own.
    fixture.bundle.microphone->delayStops(fixture.bundle.runtime(), 0);
    fixture.bundle.clocks.advance(3000);
    ASSERT_TRUE(user.isFinished());
    // The failed restart used epoch 2 and the retry gave way before taking one, so the user gets
    // 3. A retry that had gone on would have pushed this to 4.
    EXPECT_EQ(user.result(), 3);
    const auto yielded = fixture.bundle.diagnostics->details("source_replacement_retry_yielded");
    ASSERT_EQ(yielded.size(), 1u);
    EXPECT_EQ(yielded[0], "kind=microphone phase=lock epoch=2 lifecycle=degraded");
    EXPECT_TRUE(fixture.bundle.diagnostics->details("source_mutation_handoff_forced").empty());
}

TEST(CaptureSessionReplacementTests, CancelledAtTheAwaits) {
    struct Row {
        const char* name;
        CaptureSourceKind kind;
        std::function<void(ReplacementFixture&)> suspend;
        // Empty where cancelling is enough to end the await, as in the handshake. A source's stop
        // runs on after the cancellation, so those rows must let it finish before the task can
        // return.
        std::function<void(ReplacementFixture&)> release;
        std::optional<Case> error;  // none: a cancellation error
        bool capturingAfter;
    };
    const Row rows[] = {
        {"microphone, in the handshake", CaptureSourceKind::microphone,
         [](auto& f) { f.bundle.transport->handshakes.enqueueSuspended(); }, {}, std::nullopt, false},
        {"microphone, in its stop", CaptureSourceKind::microphone,
         [](auto& f) { f.bundle.microphone->delayStops(f.bundle.runtime(), 1000); },
         [](auto& f) {
             // The delay is cleared before the clock moves, so that stops made later, such as
             // those of the second restart, do not inherit it. The pending one still needs its
             // 1000 ms.
             f.bundle.microphone->delayStops(f.bundle.runtime(), 0);
             f.bundle.clocks.advance(1000);
         },
         Case::invalidState, false},
        {"meeting audio, in its stop: cancellation does not take its authority", CaptureSourceKind::meetingAudio,
         [](auto& f) { f.bundle.meetingAudio->delayStops(f.bundle.runtime(), 1000); },
         [](auto& f) {
             f.bundle.meetingAudio->delayStops(f.bundle.runtime(), 0);
             f.bundle.clocks.advance(1000);
         },
         std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplacementFixture fixture;
        row.suspend(fixture);
        auto task = fixture.restart(row.kind);
        fixture.bundle.runtime().runUntilIdle();
        // The task must still be parked at the await; a finished one would make the cancellation
        // below meaningless and let the row pass for nothing.
        ASSERT_FALSE(task.isFinished());
        task.cancel();
        // Lets the cancellation arrive while the stop is still pending; releasing the stop first
        // could let the restart get past the await being tested.
        fixture.bundle.runtime().runUntilIdle();
        if (row.release) row.release(fixture);
        ASSERT_TRUE(task.isFinished());
        // An empty error has two meanings, told apart by capturingAfter: with capture going on the
        // restart must have succeeded despite the cancellation, and without it the task must end
        // in a cancellation error.
        if (row.error) {
            EXPECT_EQ(clientErrorCase(task.error()), row.error);
        } else if (row.capturingAfter) {
            EXPECT_FALSE(task.error());
        } else {
            EXPECT_TRUE(CaptureFoundation::isCancellation(task.error()));
        }
        EXPECT_EQ(fixture.snapshot().capturingSources.count(row.kind) == 1, row.capturingAfter);
        // The claim is free again: a later restart runs.
        auto again = fixture.restart(row.kind);
        fixture.bundle.runtime().runUntilIdle();
        ASSERT_TRUE(again.isFinished());
        EXPECT_FALSE(again.error());
    }
}

// Restores a session with a stop-only handoff, which starts no source and connects to nothing, and
// then restarts the microphone. The replacement must still advance the epoch and start the source,
// with no gateway to announce it to.
TEST(CaptureSessionReplacementTests, NotConnectedReplacementSkipsTheHandshake) {
    CaptureSessionTestBundle bundle;
    CaptureSessionPersistenceRecord record;
    // The identifiers have to match the handoff and the installation: a restoration ignores a
    // handoff of another session and refuses a record of another installation.
    record.session.sessionId = "session-1";
    record.session.meetingId = "meeting-1";
    record.session.installationId = "installation-1";
    record.session.writerGeneration = 2;
    record.session.sources = {{"mic-1", CaptureSourceKind::microphone, 1}, {"meeting-1", CaptureSourceKind::meetingAudio, 1}};
    record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
    bundle.persistence->store(record);
    auto controller = bundle.makeController();
    CaptureHandoff stopOnly = CaptureSessionTestBundle::handoff();
    // Exactly these two operations make the handoff stop-only; with stream added, the same
    // restoration is refused as an invalid handoff.
    stopOnly.allowedOperations = {"session_read", "stop"};
    bundle.run([&]() -> awaitable<void> { co_await controller->restoreOnAppLaunch(stopOnly); });
    const int64_t epoch = bundle.run([&]() -> awaitable<int64_t> {
        co_return co_await controller->restartSource(CaptureSourceKind::microphone);
    });
    EXPECT_EQ(epoch, 2);
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 0u) << "no session token: no handshake";
    const auto snapshot = bundle.run([&]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::degraded) << "health: the terminal-control failure remains";
    // The restoration itself started nothing, so the set holds just the source that was restarted;
    // meeting audio stays off.
    EXPECT_EQ(snapshot.capturingSources, std::set<CaptureSourceKind>{CaptureSourceKind::microphone});
    bundle.finish(controller);
}

}  // namespace

namespace {

// The spool still holds audio of epoch 1 when the microphone moves to 2. The restart first offers
// the gateway the old epoch, so that this audio can be delivered, and turns to the live one when
// the old is refused as stale. The refusal costs one more handshake and does not fail the restart.
TEST(CaptureSessionReplacementTests, HandshakeAdvertisesTheOwedEpochThenTheLiveOne) {
    ReplacementFixture fixture;
    CaptureSpoolRecord owed;
    owed.sessionId = "session-1";
    owed.meetingId = "meeting-1";
    owed.sourceId = "mic-1";
    owed.sourceKind = CaptureSourceKind::microphone;
    owed.sourceEpoch = 1;
    owed.sequence = 3;
    // Built from the fields above: session, source, then epoch 1 and sequence 3.
    owed.eventId = "session-1:mic-1:e1:s3";
    fixture.bundle.spool->records.push_back(owed);
    // One error for the first of the restart's two handshakes; the second gets the fake's normal
    // answer.
    fixture.bundle.transport->handshakes.enqueueError(
        CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode("stale_source_epoch")));
    auto task = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), 2);
    const auto calls = fixture.bundle.transport->handshakes.calls();
    // The session start made call 0, the owed epoch call 1 and the live epoch call 2.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(std::get<0>(calls[1]).sources.front().sourceEpoch, 1) << "the epoch that still owes audio first";
    EXPECT_EQ(std::get<0>(calls[2]).sources.front().sourceEpoch, 2) << "then the live epoch";
    EXPECT_EQ(fixture.bundle.diagnostics->details("handshake_epoch"),
              std::vector<std::string>{"outcome=owed_epoch_refused attempt=1"});
}

}  // namespace

namespace {

// A terminal refusal ends the whole session, unlike a retryable one, which degrades the lane and
// schedules a retry.
TEST(CaptureSessionReplacementTests, GatewayTerminalRefusalReleasesTheClaim) {
    ReplacementFixture fixture;
    fixture.bundle.transport->handshakes.enqueueError(
        CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode("scope_mismatch")));
    auto task = fixture.restart(CaptureSourceKind::microphone);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(clientErrorCase(task.error()), Case::gatewayTerminal);
    // The refusal fenced the session for authority loss: it is ended, and a
    // next mutation is refused because nothing runs any more.
    EXPECT_EQ(fixture.bundle.diagnostics->details("authority_fence").back(), "outcome=fenced origin=drain");
    auto next = fixture.restart(CaptureSourceKind::meetingAudio);
    fixture.bundle.runtime().runUntilIdle();
    // The clock has not moved, so the second request was turned down at once. Had the first one
    // kept the claim, this one would still be waiting out the hand-over limit.
    ASSERT_TRUE(next.isFinished());
    EXPECT_EQ(clientErrorCase(next.error()), Case::invalidState);
}

}  // namespace
