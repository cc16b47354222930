// Finalization of a stopped session: the remote stop and the one terminal
// finalization task, the app's finalize and retry commands, one bounded
// attempt, the gateway's finalize (directly or as a job), the stopped
// session's connection and drain, and the retry budget that survives a
// relaunch.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "CaptureClientCore/spool/CaptureRetiredSessionPolicy.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/async/CaptureBoundedAwait.h"

namespace CaptureClientCore {

using namespace SessionSupport;

namespace {

// How long a stopped session keeps retrying its finalization, counted from
// its first failed attempt.
constexpr int64_t finalizationRetryBudgetMs = 120000;
// The waits between those retries: doubling from the first, then the longest.
constexpr int64_t finalizationRetryInitialDelayMs = 2000;
// With the 2000 ms start this gives waits of 2000, 4000, 8000, 16000 and then 30000 ms. If
// attempts cost no time, six of them fit: after the sixth 90000 ms are gone, the next wait brings
// the total to 120000 and nothing is left for a seventh.
constexpr int64_t finalizationRetryMaxDelayMs = 30000;
// An attempt is made only with at least this much of the budget left.
constexpr int64_t finalizationAttemptMinimumMs = 1000;
// How long a terminal finalization owns the stop path: a request for another
// while one runs is dropped until the stop path has run this long, and then
// replaces it.
constexpr int64_t stopPathFinalizationBudgetMs = 120000;
// The most frames one request of the stopped drain carries. It applies only when frame batches are
// negotiated; otherwise the drain sends one frame at a time.
constexpr int64_t stoppedDrainBatchLimit = 32;

// A spool read's failure as the attempt reports it: client errors as they
// are, spool errors mapped, anything else as an unavailable spool.
CaptureClientError attemptSpoolError(const std::exception_ptr& error) {
    if (std::optional<CaptureClientError> clientError = clientErrorOf(error)) return *clientError;
    return mapSpoolError(error);
}

std::string terminationText(CaptureTerminationReason reason) { return std::string(toString(reason)); }

}  // namespace

// ---- the gateway's stop ---------------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::handleRemoteStop(CaptureStopControlMessage control,
                                                                       std::optional<std::string> excludingDrainSourceId,
                                                                       ControlPollCancellation controlPoll) {
    // A stop is validated, then journaled, and only then handed to the terminal finalization task,
    // because a finalization attempt refuses a session whose record holds no stop intent. The
    // session state used here belongs to the strand.
    assertIsolated(__func__);
    const bool capturing = lanes_.anyCapturing();
    // The second half lets a stop in again after its journaling failed: journalRemoteStop then
    // left the lifecycle at error and the owed mark set. Without it the repeated stop would end in
    // invalidState and the session could not be stopped by the gateway. It must not apply while a
    // lane still captures.
    const bool accepted = isRunningLifecycle(lifecycle_) ||
                          (remoteStopAwaitingJournal_ && lifecycle_ == CaptureClientLifecycle::error && !capturing);
    if (accepted && handoff_ && session_) {
        // Validation comes before the stop path's clock and before the journal, so a control that
        // does not fit this handoff or these sources throws while nothing has been changed yet.
        validateStopControl(control, *handoff_, session_->sources, CaptureTerminalFinalization::refused,
                            negotiated_.dualWatermarkVersion);
        // scheduleTerminalFinalization measures from this moment whether a task in flight still
        // owns the stop path, so it has to be set before that call.
        stopPathStartedAt_ = continuousNowNanoseconds();
        CaptureDiagnostics::event("stop_path", "phase=control_received reason=remoteStop");
        CaptureStopIntent intent;
        intent.sessionId = handoff_->sessionId;
        // The gateway's own request time is kept when the control carries one; the local clock
        // only fills in for a missing time.
        intent.requestedAtMs = control.stopRequestedAt ? *control.stopRequestedAt : clock_->nowMilliseconds();
        intent.reason = CaptureTerminationReason::remoteStop;
        const bool journaled = co_await journalRemoteStop(intent, excludingDrainSourceId, controlPoll, "");
        if (!journaled) {
            // The fence took the control poll and the stream with it, and the
            // stream's sender tries its handler twice at most: the recovery
            // polls for this stop in their place, as for a polled stop.
            if (controlPoll == ControlPollCancellation::cancel) scheduleOwedStopRecovery();
            // The throw tells the caller that this stop was not taken. The owed mark stays set, so
            // a later delivery is accepted by the check at the top.
            throw CaptureClientError::stopPersistenceFailed();
        }
        scheduleTerminalFinalization(intent, CaptureTerminationReason::remoteStop, excludingDrainSourceId);
        co_return;
    }
    // A repeated stop that finds the session already stopping or ended has nothing left to do and
    // returns quietly. In other states, or when the handoff or the session is missing, it is
    // refused.
    if (lifecycle_ == CaptureClientLifecycle::stopping || lifecycle_ == CaptureClientLifecycle::ended) co_return;
    throw CaptureClientError::invalidState();
}

// Returns whether the stop reached the journal; a journaling failure becomes false rather than an
// exception. On failure the stop is marked as owed, the session goes to error and its sources are
// fenced. The route only adds a field to the log line: an empty string leaves it out, and it must
// not be null because it is dereferenced.
boost::asio::awaitable<bool> CaptureSessionController::journalRemoteStop(CaptureStopIntent intent,
                                                                        std::optional<std::string> excludingDrainSourceId,
                                                                        ControlPollCancellation controlPoll,
                                                                        const char* route) {
    assertIsolated(__func__);
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and dealt
    // with after the block. The same pattern recurs in the coroutines below; code that waits must
    // stay outside the handlers.
    std::exception_ptr journalFailure;
    try {
        beginStopIntent(intent, CaptureTerminationReason::remoteStop);
    } catch (...) {
        journalFailure = std::current_exception();
    }
    if (!journalFailure) {
        // The debt is paid: with the mark gone, handleRemoteStop no longer accepts a stop in the
        // error state.
        remoteStopAwaitingJournal_.reset();
        co_return true;
    }
    // The stop stays owed: a later remote stop, or the poll's recovery,
    // journals it again.
    remoteStopAwaitingJournal_ = CaptureTerminationReason::remoteStop;
    // The error state and the owed mark are both in place before the fence is awaited, since other
    // work can run on the strand during that wait and a repeated stop must already be recognised.
    setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
    co_await fenceSourcesAfterStopFailure(excludingDrainSourceId, controlPoll);
    const std::string routeField = *route ? std::string(" route=") + route : std::string();
    CaptureDiagnostics::event("stop_path", "phase=stop_journal_owed" + routeField +
                                               " termination=remoteStop code=" + CaptureDiagnostics::code(journalFailure));
    co_return false;
}

// Keeps to one terminal finalization at a time. A request that meets a running task is either
// dropped or, once the stop path's budget is used up, cancels that task and takes its place. The
// replaced task may still be winding down, so the generation number decides whose result counts.
void CaptureSessionController::scheduleTerminalFinalization(const CaptureStopIntent& stopIntent,
                                                            CaptureTerminationReason termination,
                                                            std::optional<std::string> excludingDrainSourceId) {
    assertIsolated(__func__);
    if (terminalFinalizationTask_.isPresent()) {
        // Without a start time the elapsed time counts as 0, so the task in flight keeps the path.
        // With one, a request after 45000 ms is dropped, and one at exactly 120000 ms replaces the
        // task.
        const int64_t elapsed = stopPathStartedAt_ ? millisecondsSince(*stopPathStartedAt_) : 0;
        if (elapsed < stopPathFinalizationBudgetMs) {
            CaptureDiagnostics::event("stop_path", "phase=finalize_dropped reason=in_flight termination=" +
                                                       terminationText(termination) +
                                                       " elapsed_ms=" + std::to_string(elapsed));
            return;
        }
        CaptureDiagnostics::event("stop_path", "phase=finalize_replaced reason=budget_spent termination=" +
                                                   terminationText(termination) +
                                                   " elapsed_ms=" + std::to_string(elapsed));
        if (auto replaced = terminalFinalizationTask_.cancel()) {
            // Shutdown still waits for the replaced task to wind down.
            CaptureFoundation::CaptureTask<TerminalFinalizationOutcome> old = *replaced;
            // The old task yields an outcome, while keepForShutdown is given a task without a
            // result. This small wrapper joins the old one and throws its outcome away.
            auto joinOld = [old]() -> boost::asio::awaitable<void> { co_await old.join(); };
            keepForShutdown(CaptureFoundation::CaptureTask<void>::spawn(strand(), std::move(joinOld)));
        }
        // The new task gets a full budget of its own. With the old start time left in place, the
        // next request would find the budget spent and replace this task at once.
        stopPathStartedAt_ = continuousNowNanoseconds();
    }
    // Raising the number makes an earlier task's result stale: runTerminalFinalization compares
    // its own number with this member before it touches the session's state.
    const int64_t generation = ++terminalFinalizationGeneration_;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    // The parameter is a reference that may be gone by the time the task runs, so the task
    // captures a copy. The controller is captured weakly so that a pending task does not keep it
    // alive.
    const CaptureStopIntent intent = stopIntent;
    // The number the task slot passes in is ignored here. The controller's own
    // terminalFinalizationGeneration_ is used instead, which finalizeStoppedSessionRun raises as
    // well, so both kinds of finalization share one order.
    terminalFinalizationTask_.spawn(strand(), [weak, intent, termination, excludingDrainSourceId, generation](int64_t) {
        return [weak, intent, termination, excludingDrainSourceId,
                generation]() -> boost::asio::awaitable<TerminalFinalizationOutcome> {
            auto self = weak.lock();
            // With the controller gone there is no session state to update and no waiter list to
            // serve, so the task ends without an error.
            if (!self) co_return TerminalFinalizationOutcome::succeeded();
            co_return co_await self->runTerminalFinalization(intent, termination, excludingDrainSourceId, generation);
        };
    });
}

// Stops the sources and finalizes, then turns the result into one outcome for the waiters.
// Finalization failures are suppressed in the call and show up in finalizationPending_ or in the
// job's state. An exception that still gets out is treated as a failure to record the stop, and
// puts the session into error.
boost::asio::awaitable<TerminalFinalizationOutcome> CaptureSessionController::runTerminalFinalization(
    CaptureStopIntent stopIntent, CaptureTerminationReason termination, std::optional<std::string> excludingDrainSourceId,
    int64_t generation) {
    assertIsolated(__func__);
    std::exception_ptr failure;
    try {
        co_await stopSourcesAndFinalize(stopIntent, termination, FinalizationFailure::suppress, excludingDrainSourceId);
    } catch (...) {
        failure = std::current_exception();
    }
    // A task replaced meanwhile changes nothing any more.
    if (generation != terminalFinalizationGeneration_) {
        // Only the returned value tells what happened to a replaced task. It leaves the lifecycle,
        // the pending flag and the waiters alone, since those belong to its successor.
        co_return failure ? TerminalFinalizationOutcome::failed(CaptureClientError::finalizationFailed())
                          : TerminalFinalizationOutcome::succeeded();
    }
    TerminalFinalizationOutcome outcome = TerminalFinalizationOutcome::succeeded();
    if (!failure) {
        // A call that did not throw can still have left work behind: a finalization that is owed,
        // or a job the gateway gave up on. Both are reported as a failure to those who wait.
        if (finalizationPending_ || terminalJobFailed()) {
            outcome = TerminalFinalizationOutcome::failed(CaptureClientError::finalizationFailed());
        }
    } else {
        // This has to be set before the retry is scheduled further down, because
        // scheduleFinalizationRetry does nothing while no finalization is pending.
        finalizationPending_ = true;
        setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
        // Here no source is excluded from the fence, whatever drain the caller asked to spare, and
        // the control poll is cancelled too.
        co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
        CaptureDiagnostics::event("finalization", "outcome=journal_failure code=" + CaptureDiagnostics::code(failure) +
                                                      " termination=" + terminationText(termination));
        // Whether a retry follows depends on the reason for the stop. The handoff is looked at
        // after the fence, because it may have been reset while the fence was awaited.
        if (meaningOf(termination).finalizationRetried && handoff_) scheduleFinalizationRetry(*handoff_);
        const std::optional<CaptureClientError> clientError = clientErrorOf(failure);
        outcome = TerminalFinalizationOutcome::failed(clientError ? *clientError : CaptureClientError::finalizationFailed());
    }
    // The generation goes along because other work could run during the fence, so this task may no
    // longer be the current one.
    finishTerminalFinalization(outcome, generation);
    co_return outcome;
}

// A recovery that has no status yet, meaning no job answer was stored, does not count as failed.
// Only an explicit terminalFailure does.
bool CaptureSessionController::terminalJobFailed() const {
    return finalizationJobRecovery_ && finalizationJobRecovery_->status &&
           finalizationJobRecovery_->status->state == CaptureFinalizationJobState::terminalFailure;
}

// Waits for the outcome of the finalization in flight and turns it into a plain return or an
// exception. Several callers can wait at once, each with its own entry in the waiter list.
boost::asio::awaitable<void> CaptureSessionController::joinTerminalFinalization() {
    assertIsolated(__func__);
    auto waiter = std::make_shared<TerminalFinalizationWaiter>();
    terminalFinalizationWaiters_.push_back(waiter);
    // The task's state is taken now, so a waiter cancelled later stops the task it joined and not
    // one that has replaced it since. It is null when no task is present, which the cancel handler
    // allows for.
    std::shared_ptr<CaptureFoundation::CaptureTaskState> task =
        terminalFinalizationTask_.task() ? terminalFinalizationTask_.task()->state() : nullptr;
    // A waiter that gives up asks the terminal task to stop as well; the
    // other waiters still hear its outcome.
    std::function<void()> onCancel = [task]() {
        if (task) task->cancel();
    };
    auto waited = waiter->wait(waiter);
    const TerminalFinalizationWaitResult result =
        co_await CaptureFoundation::withTaskCancellationHandler<TerminalFinalizationWaitResult>(std::move(waited),
                                                                                               std::move(onCancel));
    // The order matters: a cancelled wait has no completed outcome to look into, so it is handled
    // first. Then the task's own failure is thrown. Last, a caller that was cancelled while the
    // task succeeded still gets a cancellation and does not carry on.
    if (result.isCancelled()) throw CaptureFoundation::CancellationError();
    if (result.completed->failure) throw *result.completed->failure;
    if (CaptureFoundation::isCurrentTaskCancelled()) throw CaptureFoundation::CancellationError();
}

// ---- the app's finalization commands -------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::finalizeStoppedSession(CaptureHandoff handoff) {
    return isolated([this, handoff]() -> boost::asio::awaitable<void> {
        // Consulting the persisted budget means that after a relaunch this call can return
        // normally without an attempt, when the earlier retries have used up their time.
        co_await finalizeStoppedSessionRun(handoff, PersistedFinalizationBudget::consult, noAttemptBudget);
    });
}

boost::asio::awaitable<void> CaptureSessionController::retryFinalization(CaptureHandoff handoff) {
    return isolated([this, handoff]() -> boost::asio::awaitable<void> {
        // Checked before the budget is cleared, so that a refused session keeps its record as it
        // was. The run below checks again, since it is also reached by other ways.
        refusePersistedRetiredTwoLaneSession();
        // An explicit retry starts a new budget. The stored first failure is removed and the run
        // is told to ignore the persisted budget, so a spent budget does not make this command
        // return without trying.
        clearFinalizationRetryBudget(handoff);
        co_await finalizeStoppedSessionRun(handoff, PersistedFinalizationBudget::ignore, noAttemptBudget);
    });
}

// Acts only when the controller is set to reject such sessions. No stored record means nothing to
// refuse, and an exception from the load goes through to the caller.
void CaptureSessionController::refusePersistedRetiredTwoLaneSession() {
    assertIsolated(__func__);
    if (!rejectRetiredTwoLaneSessions_) return;
    const std::optional<CaptureSessionPersistenceRecord> record = persistence_->load();
    if (record && record->session.twoLaneVersion) throw CaptureClientError::invalidSourceSet();
}

// The common way in for the app's two commands and the retry loop. It joins a finalization already
// in flight or starts one, and in both cases waits for its outcome through
// joinTerminalFinalization, so an attempt's error reaches its callers in one way.
boost::asio::awaitable<void> CaptureSessionController::finalizeStoppedSessionRun(
    CaptureHandoff handoff, PersistedFinalizationBudget persistedBudget, std::optional<int64_t> attemptBudgetMs) {
    assertIsolated(__func__);
    refusePersistedRetiredTwoLaneSession();
    // A caller that joins takes over the running task's result; its own attempt budget has no
    // effect on that task.
    if (terminalFinalizationTask_.isPresent()) {
        co_await joinTerminalFinalization();
        co_return;
    }
    std::optional<int64_t> budget = attemptBudgetMs;
    // An explicit budget takes precedence. The retry loop passes the time it has left, so for its
    // attempts the stored budget is not read again, even though it asks for consult.
    if (!attemptBudgetMs && persistedBudget == PersistedFinalizationBudget::consult) {
        const RestoredFinalizationBudget restored = restoredFinalizationBudget(handoff);
        // Skipped means the stored budget is spent and the stopped session has been taken over
        // without an attempt. The caller sees a normal return.
        if (restored.skip) co_return;
        budget = restored.budgetMs;
    }
    const int64_t generation = ++terminalFinalizationGeneration_;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    // Nothing is awaited between the check for a running task and this spawn, so two callers on
    // the strand cannot both start one. Keep it so if a step is added between them.
    terminalFinalizationTask_.spawn(strand(), [weak, handoff, budget, generation](int64_t) {
        return [weak, handoff, budget, generation]() -> boost::asio::awaitable<TerminalFinalizationOutcome> {
            auto self = weak.lock();
            if (!self) co_return TerminalFinalizationOutcome::succeeded();
            std::exception_ptr failure;
            try {
                co_await self->performFinalizeStoppedSession(handoff, budget);
            } catch (...) {
                failure = std::current_exception();
            }
            TerminalFinalizationOutcome outcome = TerminalFinalizationOutcome::succeeded();
            if (failure) {
                const std::optional<CaptureClientError> clientError = clientErrorOf(failure);
                outcome = TerminalFinalizationOutcome::failed(clientError ? *clientError
                                                                          : CaptureClientError::finalizationFailed());
            } else if (self->terminalJobFailed()) {
                // A job the gateway gave up on is a failure for everyone
                // waiting, and is not retried.
                outcome = TerminalFinalizationOutcome::failed(CaptureClientError::finalizationFailed());
            }
            // Reports to the waiter list on both ways out, so a joined caller does not hang when
            // the attempt threw.
            self->finishTerminalFinalization(outcome, generation);
            co_return outcome;
        };
    });
    // The caller that started the task waits like one that joined it. If this caller is cancelled,
    // the task is asked to stop as well.
    co_await joinTerminalFinalization();
}

// Puts one attempt under a deadline and surrounds it with the keep-alive, the count of attempts in
// flight and the log lines. The work itself is in performFinalizeStoppedSessionAttempt; this
// method adds a retry when the attempt ended as finalizationFailed, and passes the error on.
boost::asio::awaitable<void> CaptureSessionController::performFinalizeStoppedSession(CaptureHandoff handoff,
                                                                                    std::optional<int64_t> attemptBudgetMs) {
    assertIsolated(__func__);
    // When the stop's start is known, the logged duration covers the whole path since the stop,
    // not just this attempt.
    const int64_t start = stopPathStartedAt_ ? *stopPathStartedAt_ : continuousNowNanoseconds();
    // The count and the keep-alive are started as a pair and must be ended as a pair, the count
    // first, on the success and the failure path below. A further way out needs the same two
    // calls.
    ++finalizationAttemptsInFlight_;
    startStopKeepAlive();
    CaptureDiagnostics::event("stop_path", "phase=finalize_begin");
    const int64_t policyDeadline = stopPathPolicy_.finalizationAttemptDeadlineMs;
    // A given budget can shorten the policy's deadline but not extend it. With a policy of 15000
    // ms, a budget of 5000 gives 5000, while a budget of 60000 or none gives 15000.
    const int64_t deadline = attemptBudgetMs && *attemptBudgetMs < policyDeadline ? *attemptBudgetMs : policyDeadline;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    CaptureFoundation::CaptureBoundedAwait::Operation<void> attempt = [weak, handoff]() -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        // Known to shutdown, which cancels it rather than wait out its deadline.
        const std::shared_ptr<CaptureFoundation::CaptureTaskState> running = CaptureFoundation::currentTask();
        self->finalizationAttemptOperations_.push_back(running);
        std::exception_ptr failure;
        try {
            co_await self->performFinalizeStoppedSessionAttempt(handoff);
        } catch (...) {
            failure = std::current_exception();
        }
        // Removed before the error is thrown on, so that the list cancelFinalizationAttempts walks
        // does not keep attempts that have ended.
        std::erase(self->finalizationAttemptOperations_, running);
        if (failure) std::rethrow_exception(failure);
    };
    std::exception_ptr failure;
    try {
        // The finalizationFailed given here is the error for a missed deadline, which is why the
        // code below looks for exactly that case.
        co_await CaptureFoundation::CaptureBoundedAwait::value<void>(runtime_, deadline,
                                                                    CaptureClientError::finalizationFailed(), attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    const int64_t duration = millisecondsSince(start);
    if (!failure) {
        CaptureDiagnostics::event("stop_path",
                                  "phase=finalize_end outcome=success code=none duration_ms=" + std::to_string(duration));
        --finalizationAttemptsInFlight_;
        stopStopKeepAlive();
        co_return;
    }
    CaptureDiagnostics::event("stop_path", "phase=finalize_end outcome=failure code=" + CaptureDiagnostics::code(failure) +
                                               " duration_ms=" + std::to_string(duration));
    // An attempt cut off by the deadline may not have come to its own retry scheduling, so it is
    // done here. If a retry task already exists, because the attempt scheduled one or because this
    // runs inside the retry loop, the request has no effect.
    if (finalizationPending_ && clientErrorIs(failure, CaptureClientError::Case::finalizationFailed)) {
        scheduleFinalizationRetry(handoff);
    }
    --finalizationAttemptsInFlight_;
    stopStopKeepAlive();
    std::rethrow_exception(failure);
}

// Only asks the attempts to stop. Each one removes itself from the list as it unwinds.
void CaptureSessionController::cancelFinalizationAttempts() {
    assertIsolated(__func__);
    for (const auto& operation : finalizationAttemptOperations_) {
        if (operation) operation->cancel();
    }
}

// Decides, for a controller that has just been restored, how the stored first failure limits the
// next attempt. There are three answers: no limit, a limit of the time left, or skip the attempt
// because the time is spent. It can also throw when the record cannot be read.
CaptureSessionController::RestoredFinalizationBudget CaptureSessionController::restoredFinalizationBudget(
    const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    // Only an idle controller depends on the stored budget; once it has moved on, its own members
    // hold the current state. An invalid handoff is left for the attempt to refuse.
    if (lifecycle_ != CaptureClientLifecycle::idle || !handoff.isValid()) return {};
    std::optional<CaptureSessionPersistenceRecord> record;
    try {
        record = persistence_->load();
    } catch (...) {
        CaptureDiagnostics::failure("finalization_retry", std::current_exception());
        // A failed load is tried once more. If that fails too, the call is refused as
        // stopPersistenceFailed, because nothing is known about the session. If it succeeds, the
        // record is still not used to work out a budget.
        bool unreadable = false;
        try {
            record = persistence_->load();
        } catch (...) {
            unreadable = true;
        }
        if (unreadable) {
            CaptureDiagnostics::event("finalization_retry", "outcome=budget_unreadable phase=restore_refused attempts=0",
                                      CaptureDiagnostics::Level::error);
            throw CaptureClientError::stopPersistenceFailed();
        }
        if (!record) return {};
        // A record that could only be read the second time and proves a stop is taken over and the
        // attempt skipped, as with a spent budget. One that proves no stop leads to a run without
        // a limit.
        if (adoptRestoredTerminalOwnership(*record, handoff)) {
            CaptureDiagnostics::event("finalization_retry", "outcome=budget_unreadable phase=restore_skipped attempts=0",
                                      CaptureDiagnostics::Level::error);
            return {true, std::nullopt};
        }
        return {};
    }
    if (!record) return {};
    // A record of another session or meeting says nothing about this handoff, and without a first
    // failure no budget has started to run.
    if (record->session.sessionId != handoff.sessionId || record->session.meetingId != handoff.meetingId ||
        !record->finalizationFirstFailureAtMs) {
        return {};
    }
    const int64_t elapsed = CaptureFoundation::saturatingSub(clock_->nowMilliseconds(), *record->finalizationFirstFailureAtMs);
    // The wall clock may have been set back since the failure, which makes the difference
    // negative. It then counts as 0 and the full 120000 ms are left.
    const int64_t clamped = std::max<int64_t>(0, elapsed);
    // An elapsed time of 45000 leaves 75000; 120000 or more leaves 0, so the result is not
    // negative. With 119500 elapsed the 500 ms left are below the minimum for an attempt, and the
    // budget counts as spent.
    const int64_t remaining = elapsed < finalizationRetryBudgetMs + 1 ? finalizationRetryBudgetMs - clamped : 0;
    if (remaining >= finalizationAttemptMinimumMs) {
        CaptureDiagnostics::event("finalization_retry", "phase=restore_bounded attempts=0 elapsed_ms=" +
                                                            std::to_string(clamped) +
                                                            " remaining_ms=" + std::to_string(remaining));
        return {false, remaining};
    }
    // Skipping needs proof that the stored session is a stopped one of this handoff. Without it
    // the run goes on without a limit, and the attempt's own ownership checks decide.
    if (adoptRestoredTerminalOwnership(*record, handoff)) {
        // Worked out again after the takeover, from the controller's member and not from the
        // record. It is used only in the log line.
        const int64_t spent =
            finalizationFirstFailureAtMs_
                ? std::max<int64_t>(0, CaptureFoundation::saturatingSub(clock_->nowMilliseconds(), *finalizationFirstFailureAtMs_))
                : 0;
        CaptureDiagnostics::event("finalization_retry",
                                  "outcome=budget_spent phase=restore_skipped attempts=0 elapsed_ms=" + std::to_string(spent));
        return {true, std::nullopt};
    }
    return {};
}

// Takes over a stopped session without finalizing it. False means the stop is not proven and
// nothing was adopted; true means ownership is in place, even if saving the promoted record or
// pruning the spool failed afterwards.
bool CaptureSessionController::adoptRestoredTerminalOwnership(const CaptureSessionPersistenceRecord& record,
                                                              const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    if (record.session.sessionId != handoff.sessionId || record.session.meetingId != handoff.meetingId) return false;
    std::optional<CaptureSessionPersistenceRecord> promoted;
    try {
        promoted = promoteDurableSpoolStop(record, handoff.sessionId);
    } catch (...) {
        return false;
    }
    // The stop intent must name the very session it is stored with, and the state must be stopping
    // or ended. The attempt makes the same demands before it adopts.
    if (!promoted || !promoted->stopIntent || promoted->stopIntent->sessionId != promoted->session.sessionId) return false;
    if (promoted->session.state != CaptureSessionState::stopping && promoted->session.state != CaptureSessionState::ended) {
        return false;
    }
    adoptTerminalOwnership(*promoted, handoff);
    // Written only if the promotion changed the record. A failed save does not undo the takeover
    // here, whereas in an attempt it is thrown to the caller.
    if (!(*promoted == record)) {
        try {
            persistence_->save(*promoted);
        } catch (...) {
        }
    }
    try {
        pruneExpiredSpool();
    } catch (...) {
    }
    return true;
}

// Resets the budget in memory first and then on disk, so the command can go ahead with a fresh
// budget in memory even if the record cannot be read or written. The record is saved only if it
// belongs to this session and holds a first failure.
void CaptureSessionController::clearFinalizationRetryBudget(const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    finalizationFirstFailureAtMs_.reset();
    // A write still owed for the old first failure is dropped too, as that time no longer applies.
    finalizationBudgetPersistPending_ = false;
    try {
        std::optional<CaptureSessionPersistenceRecord> record = persistence_->load();
        if (record && record->session.sessionId == handoff.sessionId && record->finalizationFirstFailureAtMs) {
            record->finalizationFirstFailureAtMs.reset();
            persistence_->save(*record);
        }
    } catch (...) {
    }
}

// ---- one attempt ------------------------------------------------------------------------

CaptureSessionPersistenceRecord CaptureSessionController::attemptRecord(
    const CaptureSession& session, const CaptureSessionPersistenceRecord& promoted) const {
    // Joins three sources: the session chosen by the caller, the stop from the promoted record,
    // and the job and first failure from the members.
    CaptureSessionPersistenceRecord record;
    record.session = session;
    record.restorePolicy = restorationPolicy_;
    record.stopIntent = promoted.stopIntent;
    record.termination = promoted.termination;
    // Read at the moment of the call. A record built after performRemoteFinalization therefore
    // holds the job status just received, and one built after the first failure was reset holds
    // none.
    record.finalizationJob = finalizationJobRecovery_;
    record.finalizationFirstFailureAtMs = finalizationFirstFailureAtMs_;
    return record;
}

// Builds the session to be stored as ended from the controller's current session and the snapshot
// taken before the drain. The snapshot is the base only if the controller has no session or holds
// a different one.
CaptureSession CaptureSessionController::finalizedSession(const CaptureSession& snapshot) const {
    // The stopped drain applied every acknowledgement the gateway answered
    // to the controller's session and retired the repair records of audio
    // that became durable; the snapshot taken before it still holds the
    // older acknowledgements and those records. Saving the snapshot would
    // tell a relaunch that the gateway holds less than it does, and that
    // durable audio still waits for repair.
    CaptureSession session = session_ && session_->sessionId == snapshot.sessionId ? *session_ : snapshot;
    for (const auto& [sourceId, acknowledged] : snapshot.acknowledgements) {
        // Indexing creates an entry for a source the current session has no acknowledgement for,
        // so what the snapshot knows about that source is carried over and not lost.
        CaptureStreamCursors::raise(session.acknowledgements[sourceId], acknowledged);
    }
    session.state = CaptureSessionState::ended;
    session.microphoneIsMuted = false;
    return session;
}

// One attempt has two parts. The first proves that the stored session is this handoff's, that it
// was stopped and that it belongs to this installation; an error there goes to the caller with no
// retry recorded. The second drains what is pending, asks the gateway to finalize, and records any
// failure for a later retry, except when the gateway takes the rest over itself.
boost::asio::awaitable<void> CaptureSessionController::performFinalizeStoppedSessionAttempt(CaptureHandoff handoff) {
    assertIsolated(__func__);
    // Proof of ownership and what is owed; a failure here is the caller's.
    if (!handoff.isValid()) throw CaptureClientError::invalidState();
    const std::optional<CaptureSessionPersistenceRecord> loaded = persistence_->load();
    // Both the session and the meeting must match. Finalizing under a foreign handoff would use
    // its bearer token for another session's audio.
    if (!loaded || loaded->session.sessionId != handoff.sessionId || loaded->session.meetingId != handoff.meetingId) {
        throw CaptureClientError::invalidState();
    }
    validateStoredSourcePlan(loaded->session);
    const std::optional<CaptureSessionPersistenceRecord> promotedRecord = promoteDurableSpoolStop(*loaded, handoff.sessionId);
    if (!promotedRecord) throw CaptureClientError::invalidState();
    const CaptureSessionPersistenceRecord promoted = *promotedRecord;
    if (!promoted.stopIntent || promoted.stopIntent->sessionId != promoted.session.sessionId ||
        (promoted.session.state != CaptureSessionState::stopping && promoted.session.state != CaptureSessionState::ended)) {
        throw CaptureClientError::invalidState();
    }
    const CaptureStopIntent stopIntent = *promoted.stopIntent;
    // Ownership is adopted before the changed record is saved. Unlike in the restore path, an
    // exception from that save ends the attempt.
    adoptTerminalOwnership(promoted, handoff);
    if (!(promoted == *loaded)) persistence_->save(promoted);
    // session_ is dereferenced without a check, so adoptTerminalOwnership has to leave it set.
    // This copy is from before the drain; finalizedSession later merges it with what the drain
    // learned.
    const CaptureSession snapshot = *session_;
    pruneExpiredSpool();
    if (spool_) {
        std::optional<CaptureStopIntent> journaled;
        try {
            journaled = spool_->stopIntent(promoted.session.sessionId);
        } catch (...) {
            throw attemptSpoolError(std::current_exception());
        }
        if (!journaled) {
            // The record holds a stop the spool lost (its journal was reset
            // or rebuilt): the stop is journaled there again rather than
            // left unfinalizable.
            try {
                spool_->markStop(stopIntent);
            } catch (...) {
                throw attemptSpoolError(std::current_exception());
            }
            CaptureDiagnostics::event("finalization", "phase=stop_rejournaled termination=" + terminationText(stopIntent.reason));
        } else if (!(*journaled == stopIntent)) {
            // The record and the spool hold two different stops for one session. The attempt
            // refuses rather than choose between them.
            throw CaptureClientError::invalidState();
        }
    }
    std::shared_ptr<CaptureInstallationIdentityStore> store = identityStore_;
    // The operation holds its own reference to the store and none to the controller, so it does
    // not depend on this frame if the load outlasts its deadline.
    CaptureFoundation::CaptureBoundedAwait::Operation<CaptureInstallationIdentity> loadIdentity =
        [store]() -> boost::asio::awaitable<CaptureInstallationIdentity> { co_return store->loadOrCreate(); };
    std::optional<CaptureInstallationIdentity> identity;
    try {
        identity = co_await CaptureFoundation::CaptureBoundedAwait::value<CaptureInstallationIdentity>(
            runtime_, stopPathPolicy_.identityLoadDeadlineMs, CaptureClientError::identityUnavailable(), loadIdentity);
    } catch (...) {
    }
    // The cause of a failed load is dropped above: a timeout, a store error and a cancellation all
    // end as identityUnavailable.
    if (!identity) throw CaptureClientError::identityUnavailable();
    if (identity->installationId != promoted.session.installationId) throw CaptureClientError::invalidState();
    std::vector<CaptureSpoolRecord> pendingRecords;
    std::vector<CaptureSessionGap> pendingGaps;
    if (spool_) {
        try {
            // Passing no source asks for the pending records of the whole session. Each is
            // validated before the gateway is contacted, so one record that does not fit ends the
            // attempt before any audio is sent.
            pendingRecords = spool_->pending(snapshot.sessionId, std::nullopt);
        } catch (...) {
            throw attemptSpoolError(std::current_exception());
        }
        for (const CaptureSpoolRecord& record : pendingRecords) validateSpoolRecord(record, snapshot);
        if (spoolFeatures_.gapTracking) {
            try {
                pendingGaps = spoolFeatures_.gapTracking->pendingGaps(snapshot.sessionId, std::nullopt);
            } catch (...) {
                throw attemptSpoolError(std::current_exception());
            }
        }
    }
    // The job recovery with its request key is on disk before the gateway is asked, so an attempt
    // after a relaunch can ask with the same key. This save is the last step whose failure goes
    // straight to the caller.
    persistence_->save(attemptRecord(snapshot, promoted));

    // From here on a failure is recorded and retried.
    std::exception_ptr failure;
    try {
        // The handshake and drain are needed only when audio or gaps are left. Otherwise the
        // gateway is asked to finalize right away.
        if (!pendingRecords.empty() || !pendingGaps.empty()) {
            // An old token and connection are dropped first, so a token found after the handshake
            // must come from that handshake.
            gatewaySessionToken_.reset();
            co_await closeTransportWithinDeadline();
            co_await prepareStoppedFinalizationTransport(handoff, stopIntent, promoted.termination);
            if (!gatewaySessionToken_) throw CaptureClientError::transportProtocolMismatch();
            // The sources are drained one after another, each until nothing of it is pending.
            // Finalization is asked for only after the last one, since it would otherwise close
            // the session ahead of audio still held here.
            for (const CaptureSourceDescriptor& descriptor : snapshot.sources) {
                co_await drainStoppedSource(descriptor.sourceId, handoff, stopIntent, promoted.termination);
            }
        }
        const std::optional<CaptureFinalizationJobStatus> status =
            co_await performRemoteFinalization(snapshot.sessionId, handoff.bearerToken);
        // Cleared before the record is built, because attemptRecord copies this member. In the
        // other order a finished session would be stored with a retry budget still running.
        finalizationFirstFailureAtMs_.reset();
        finalizationBudgetPersistPending_ = false;
        persistence_->save(attemptRecord(finalizedSession(snapshot), promoted));
        co_await closeTransportWithinDeadline();
        gatewaySessionToken_.reset();
        clearMicrophoneMute();
        setLifecycle(CaptureClientLifecycle::ended);
        emitStartLatencyTerminal("ended");
        if (session_) session_->state = CaptureSessionState::ended;
        // A direct finalization returns no status and counts as finished. A job that is queued,
        // running or retryable is still open.
        const bool jobOpen = status && (status->state == CaptureFinalizationJobState::queued ||
                                        status->state == CaptureFinalizationJobState::running ||
                                        status->state == CaptureFinalizationJobState::retryableFailure);
        // While the job is open the flag and the handoff stay, and the retry loop uses both to ask
        // for the job's status again. Once it is closed the handoff is no longer needed.
        finalizationPending_ = jobOpen;
        if (!jobOpen) handoff_.reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // Here the gateway says it will complete the transcript itself, so this is an end of the local
    // work and not a failure to retry. A missing answer on admission is read as not admitted,
    // which keeps the local audio.
    if (const std::optional<CaptureClientError> clientError = clientErrorOf(failure);
        clientError && clientError->is(CaptureClientError::Case::transcriptRecoveryRequired)) {
        // The session the app is shown is the one the stopped drain brought up
        // to date, as on success.
        co_await finishServerOwnedFinalization(finalizedSession(snapshot), stopIntent.reason,
                                               clientError->admitted().value_or(false));
        co_return;
    }
    finalizationPending_ = true;
    clearMicrophoneMute();
    setLifecycle(CaptureClientLifecycle::ended);
    emitStartLatencyTerminal("ended");
    if (session_) session_->state = CaptureSessionState::ended;
    // Set only by the first failure. Later ones keep the time, so that the budget runs from the
    // start of the trouble and is not renewed by each attempt.
    if (!finalizationFirstFailureAtMs_) finalizationFirstFailureAtMs_ = clock_->nowMilliseconds();
    co_await closeTransportWithinDeadline();
    gatewaySessionToken_.reset();
    // Taken after the connection has been closed, and from the current session where there is one,
    // so acknowledgements gained by a partly successful drain are stored. The first failure must
    // already be set for the record to include it.
    const CaptureSessionPersistenceRecord failureRecord = attemptRecord(session_ ? *session_ : snapshot, promoted);
    co_await saveFinalizationFailureRecord(failureRecord);
    CaptureDiagnostics::event("finalization", "outcome=failure code=" + CaptureDiagnostics::code(failure) +
                                                  " termination=" + terminationText(stopIntent.reason));
    // There is no retry when the reason for the stop rules it out, when the attempt was cancelled,
    // or when the gateway gave a terminal answer. The failure is still recorded and thrown.
    const bool retried = meaningOf(stopIntent.reason).finalizationRetried &&
                         !CaptureFoundation::isCancellation(failure) &&
                         !clientErrorIs(failure, CaptureClientError::Case::gatewayTerminal);
    if (retried) scheduleFinalizationRetry(handoff);
    std::rethrow_exception(failure);
}

// Asks the gateway to finalize and returns the job's status, or nothing when the direct call was
// used. Draining has to be over by then.
boost::asio::awaitable<std::optional<CaptureFinalizationJobStatus>> CaptureSessionController::performRemoteFinalization(
    std::string sessionId, std::string bearerToken) {
    assertIsolated(__func__);
    // Jobs are used only when the stored recovery, the configuration, the request budget and the
    // transport all allow it. If one is missing, the session is finalized directly.
    const bool useJobs = finalizationJobRecovery_ && finalizationJobRecovery_->finalizationJobVersion == 1 &&
                         configuredFinalizationJobVersion() == 1 && finalizationJobRequestBudgetMilliseconds_ &&
                         transportFeatures_.finalizationJobs;
    if (!useJobs) {
        const int64_t endedAtMs = clock_->nowMilliseconds();
        co_await transport_->finalizeSession(sessionId, bearerToken, endedAtMs);
        co_return std::nullopt;
    }
    const CaptureFinalizationJobRecovery recovery = *finalizationJobRecovery_;
    const int64_t budget = *finalizationJobRequestBudgetMilliseconds_;
    CaptureFinalizationJobStatus status;
    // Three cases: without a status a job is created under the stored request key; a final status
    // is used again with no request; an open one is asked about by its job id.
    if (!recovery.status) {
        status = co_await transportFeatures_.finalizationJobs->createFinalizationJob(
            sessionId, bearerToken, recovery.requestKey, negotiated_.finalizationCallerGeneration, budget);
    } else if (isFinal(recovery.status->state)) {
        status = *recovery.status;
    } else {
        // The job id reaches the status URL only once it passed validation.
        if (!CaptureFinalizationJobStatus::isValidJobId(recovery.status->jobId)) {
            throw CaptureClientError::transportProtocolMismatch();
        }
        status = co_await transportFeatures_.finalizationJobs->finalizationJobStatus(recovery.status->jobId, bearerToken,
                                                                                    budget);
    }
    // A status that does not fit this session is refused before it is stored, so the recovery
    // keeps its earlier value for the next attempt.
    if (!status.isAcceptable(sessionId, std::nullopt)) throw CaptureClientError::transportProtocolMismatch();
    CaptureFinalizationJobRecovery updated;
    updated.finalizationJobVersion = 1;
    // The key is kept, and the stored status makes the next attempt ask about this job and not
    // create another. The caller writes the recovery to disk.
    updated.requestKey = recovery.requestKey;
    updated.status = status;
    finalizationJobRecovery_ = updated;
    co_return status;
}

// Opens the connection of a stopped session: handlers, handshake, checks, then the answer applied
// to the session and saved. It is called by the attempt before the drain and again by the drain
// whenever the token was dropped.
boost::asio::awaitable<void> CaptureSessionController::prepareStoppedFinalizationTransport(
    CaptureHandoff handoff, CaptureStopIntent stopIntent, std::optional<CaptureTerminationReason> termination) {
    assertIsolated(__func__);
    if (!session_) throw CaptureClientError::invalidState();
    // A copy, because the handshake is awaited and session_ may change meanwhile. The update
    // further down starts from it.
    const CaptureSession stopped = *session_;
    // Both handlers are in place before the handshake, so progress or control messages that follow
    // the answer at once find a receiver.
    co_await installDurableProgressHandler();
    co_await installControlHandler();
    const std::vector<CaptureSourceDescriptor> advertised = advertisedDescriptors(stopped.sources, handoff.sessionId);
    HandshakeSend send = [this, handoff](std::vector<CaptureSourceDescriptor> descriptors)
        -> boost::asio::awaitable<CaptureHandshakeResponse> {
        CaptureHandshakeRequest request = makeHandshakeRequest(handoff, std::move(descriptors));
        // This connection is opened only to deliver audio or gaps that are still held locally, so
        // the flag is set without looking.
        request.hasPendingLocalAudio = true;
        co_return co_await transport_->handshake(std::move(request), handoff.bearerToken);
    };
    auto [response, accepted] = co_await handshakeAdvertisingOwedEpochs(advertised, stopped.sources, send);
    const CaptureHandshakeDisposition disposition =
        validate(response, handoff, stopped.sources);
    // The comparison is exact: a handoff that allows only these two operations cannot resume a
    // live session, so an answer of active contradicts it.
    const bool stopOnly = handoff.allowedOperations == std::set<std::string>{"session_read", "stop"};
    if (stopOnly && disposition == CaptureHandshakeDisposition::active) {
        throw CaptureClientError::transportProtocolMismatch();
    }
    // An empty token becomes no token, since the drain tests only whether one is present. It is
    // set before the remaining steps, so it stays even if one of them throws.
    gatewaySessionToken_ = response.sessionToken.empty() ? std::nullopt : std::optional<std::string>(response.sessionToken);
    applyGatewayCapabilities(response, GatewayConnectionUse::stoppedSession);
    CaptureSession updated = stopped;
    // Zero or less means the answer carries no generation, and the known one stays.
    if (response.writerGeneration > 0) updated.writerGeneration = response.writerGeneration;
    updated.state = CaptureSessionState::ended;
    // The updated session is put in place before the handshake answer is applied, because the
    // delivery component works on the controller's live session. The record below is then built
    // from the result.
    session_ = updated;
    const AcknowledgedStop acknowledgedStop{.intent = stopIntent, .termination = termination};
    durableDelivery_.applyHandshakeAnswer(response, accepted, acknowledgedStop);
    CaptureSessionPersistenceRecord record = currentRecord(*session_);
    record.stopIntent = stopIntent;
    record.termination = termination;
    record.finalizationJob = finalizationJobRecovery_;
    record.finalizationFirstFailureAtMs = finalizationFirstFailureAtMs_;
    persistence_->save(record);
}

// ---- the stopped session's drain ------------------------------------------------------

boost::asio::awaitable<bool> CaptureSessionController::waitForDurableProgress(std::string sourceId) {
    assertIsolated(__func__);
    // The wait ends with true on durable progress and with false on the timeout, on cancellation
    // or when a newer wait for the same source replaces it. Without a live transport policy the
    // timeout is 10000 ms.
    const int64_t timeout =
        liveTransportPolicy_ ? liveTransportPolicy_->acknowledgementDeadlineMilliseconds() : int64_t{10000};
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    CaptureFoundation::CaptureTimerService* timers = &runtime_.timers();
    auto timerBody = [weak, sourceId, timeout, timers]() -> boost::asio::awaitable<void> {
        co_await timers->sleepFor(timeout);
        // The sleep can also end because the timer was cancelled. Going on would then give up a
        // waiter that belongs to a later wait.
        if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        self->resumeDurableProgressWaiter(sourceId, DurableProgressOutcome::givenUp);
    };
    CaptureFoundation::CaptureTask<void> timer = CaptureFoundation::CaptureTask<void>::spawn(strand(), std::move(timerBody));
    keepForShutdown(timer);
    // A source has room for one waiter. An earlier one is released with a negative result before
    // it is overwritten, as it would otherwise stay suspended for good.
    resumeDurableProgressWaiter(sourceId, DurableProgressOutcome::givenUp);
    auto install = [this, sourceId](CaptureFoundation::CaptureContinuation<bool> continuation) {
        streams_.stream(sourceId).durableProgressWaiter = std::move(continuation);
    };
    CaptureFoundation::CaptureStrand actorStrand = strand();
    // The handler itself does not touch the waiter. It starts a task on the strand that does,
    // since resumeDurableProgressWaiter must run there.
    std::function<void()> onCancel = [weak, sourceId, actorStrand]() {
        auto remove = [weak, sourceId]() -> boost::asio::awaitable<void> {
            if (auto self = weak.lock()) self->resumeDurableProgressWaiter(sourceId, DurableProgressOutcome::givenUp);
            co_return;
        };
        CaptureFoundation::CaptureTask<void>::spawn(actorStrand, std::move(remove));
    };
    auto parked = CaptureFoundation::withContinuation<bool>(std::move(install));
    const bool progressed =
        co_await CaptureFoundation::withTaskCancellationHandler<bool>(std::move(parked), std::move(onCancel));
    // The wait is over, so its timer is stopped before it can end the next wait for this source.
    timer.cancel();
    co_return progressed;
}

// Releases the waiter at most once. Without a stream or a waiter it does nothing, so a timer, a
// cancellation and an acknowledgement may all arrive in whatever order.
void CaptureSessionController::resumeDurableProgressWaiter(const std::string& sourceId,
                                                           DurableProgressOutcome outcome) {
    assertIsolated(__func__);
    CaptureDeliveredStream* stream = streams_.find(sourceId);
    if (!stream || !stream->durableProgressWaiter) return;
    // Moved out and cleared before the resume, so that resumed code which waits again can install
    // a new waiter without having it wiped here.
    CaptureFoundation::CaptureContinuation<bool> continuation = std::move(*stream->durableProgressWaiter);
    stream->durableProgressWaiter.reset();
    continuation.resume(outcome == DurableProgressOutcome::progressed);
}

// Delivers what is pending for one source in passes, each reading the spool anew: a sendable gap
// goes first, then one batch of frames, and when everything has been accepted it waits for it to
// become durable. It returns once no record and no gap boundary is left, and throws when the
// attempts run out.
boost::asio::awaitable<void> CaptureSessionController::drainStoppedSource(std::string sourceId, CaptureHandoff handoff,
                                                                         CaptureStopIntent stopIntent,
                                                                         std::optional<CaptureTerminationReason> termination) {
    assertIsolated(__func__);
    if (!spool_) throw CaptureClientError::invalidState();
    const std::string& sessionId = handoff.sessionId;
    // At least one attempt is made, whatever the policy says.
    const int64_t maxAttempts = std::max<int64_t>(1, retryPolicy_.maxAttempts());
    // This count lasts across passes and stops a source that keeps shaking hands and gets nowhere.
    // The one below counts waits that timed out and is reset only by durable progress.
    int64_t handshakesWithoutProgress = 0;
    int64_t durableWaitTimeouts = 0;
    const auto durable = [this, &sourceId]() { return streams_.cursors(sourceId).durable().value_or(0); };
    const auto accepted = [this, &sourceId]() { return streams_.cursors(sourceId).accepted().value_or(0); };
    const auto pendingCount = [this, &sessionId, &sourceId]() -> std::optional<size_t> {
        try {
            return spool_->pending(sessionId, sourceId).size();
        } catch (...) {
            // An unreadable spool gives no count, so it cannot pass for progress.
            return std::nullopt;
        }
    };
    // After a re-handshake that left a token: whether the source moved on.
    const auto recordProgress = [&](int64_t durableBefore, size_t pendingBefore) {
        // With durable at 40 before and 55 after, the count returns to 0. With durable unchanged,
        // pending records falling from 12 to 9 are progress as well; if neither moved, the count
        // rises by one.
        bool progressed = durable() > durableBefore;
        if (!progressed) {
            const std::optional<size_t> now = pendingCount();
            progressed = now && *now < pendingBefore;
        }
        handshakesWithoutProgress = progressed ? 0 : handshakesWithoutProgress + 1;
    };
    // One handshake of the stopped session's connection; a failure is logged
    // and returned.
    const auto handshakeOnce = [&](int64_t attempt) -> boost::asio::awaitable<std::exception_ptr> {
        std::exception_ptr failure;
        try {
            co_await prepareStoppedFinalizationTransport(handoff, stopIntent, termination);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            CaptureDiagnostics::event("stopped_drain", "phase=handshake outcome=failure attempt=" + std::to_string(attempt) +
                                                           " code=" + CaptureDiagnostics::code(failure));
        }
        co_return failure;
    };
    // A re-handshake inside an attempt loop: true when a new pass begins.
    enum class Rehandshake { nextPass, backOff };
    const auto rehandshake = [&](int64_t attempt, size_t pendingBefore,
                                 std::exception_ptr& lastError) -> boost::asio::awaitable<Rehandshake> {
        // The limit is tested before another handshake is made, and the error thrown is the last
        // real failure seen, not a general one.
        if (handshakesWithoutProgress >= maxAttempts) std::rethrow_exception(lastError);
        const int64_t durableBefore = durable();
        const std::exception_ptr failure = co_await handshakeOnce(attempt);
        // The token decides, not the failure: the handshake may have been accepted and a later
        // step, such as saving the record, have failed. The drain then goes on with the token it
        // has.
        if (gatewaySessionToken_) {
            recordProgress(durableBefore, pendingBefore);
            co_return Rehandshake::nextPass;
        }
        if (failure) lastError = failure;
        co_return Rehandshake::backOff;
    };

    for (;;) {
        // One pass: at most one gap or one batch, against a fresh read.
        const std::optional<CaptureSessionGap> gap = pendingGap(sessionId, sourceId);
        if (gap) {
            // A start value, so there is always an exception to throw even if no attempt recorded
            // one.
            std::exception_ptr lastError = std::make_exception_ptr(CaptureClientError::recoveryExhausted());
            bool nextPass = false;
            for (int64_t attempt = 1; attempt <= maxAttempts && !nextPass; ++attempt) {
                if (gatewaySessionToken_) {
                    // Copied because the member can be reset while the send is awaited.
                    const std::string token = *gatewaySessionToken_;
                    std::exception_ptr failure;
                    try {
                        const AcknowledgedStop stop{.intent = stopIntent, .termination = termination};
                        co_await sendGap(*gap, token, stop);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    if (!failure) {
                        handshakesWithoutProgress = 0;
                        nextPass = true;
                        break;
                    }
                    // Dropping the token turns the next attempt into a handshake, so a failed send
                    // is not repeated over the same session token.
                    gatewaySessionToken_.reset();
                    CaptureDiagnostics::event("stopped_drain", "phase=gap outcome=failure attempt=" + std::to_string(attempt) +
                                                                   " code=" + CaptureDiagnostics::code(failure));
                    lastError = failure;
                } else {
                    // An unreadable count becomes 0. No later count can be below that, so only
                    // durable progress counts in this case.
                    const size_t pendingBefore = pendingCount().value_or(0);
                    const Rehandshake step = co_await rehandshake(attempt, pendingBefore, lastError);
                    if (step == Rehandshake::nextPass) {
                        nextPass = true;
                        break;
                    }
                }
                // Sends and handshakes share this limit. The last attempt throws without a further
                // wait, so the loop is left only by success or by an exception.
                if (attempt >= maxAttempts) std::rethrow_exception(lastError);
                co_await retrySleeper_->sleep(retryPolicy_.delayMilliseconds(attempt));
            }
            continue;
        }
        const std::optional<int64_t> boundary = gapBoundary(sessionId, sourceId);
        std::vector<CaptureSpoolRecord> passRecords = spool_->pending(sessionId, sourceId);
        if (boundary) {
            // Records at or past the boundary have to wait for the gap. With a boundary of 30,
            // records 28 and 29 stay in this pass, and 30 and later are left for another.
            std::erase_if(passRecords, [&](const CaptureSpoolRecord& record) { return record.sequence >= *boundary; });
        }
        // Being empty is not enough: a boundary means a gap is still owed although it could not be
        // sent in this pass. The code then goes on to wait for durable progress.
        if (passRecords.empty() && !boundary) co_return;
        std::vector<CaptureSpoolRecord> unsent = passRecords;
        if (negotiated_.dualWatermarkVersion == 1) {
            const int64_t acceptedThrough = accepted();
            // With separate marks, accepted audio stays pending until it is durable and must not
            // be sent twice. Of pending records 5 to 10 with 8 accepted, only 9 and 10 are sent;
            // with 10 accepted nothing is, and the drain waits.
            std::erase_if(unsent, [&](const CaptureSpoolRecord& record) { return record.sequence <= acceptedThrough; });
            if (unsent.size() < passRecords.size()) {
                CaptureDiagnostics::event("stopped_drain", "phase=rebase accepted=" + std::to_string(acceptedThrough) +
                                                               " pending=" + std::to_string(passRecords.size()) +
                                                               " unsent=" + std::to_string(unsent.size()));
            }
        }
        if (unsent.empty()) {
            const bool progressed = co_await waitForDurableProgress(sourceId);
            if (progressed) {
                durableWaitTimeouts = 0;
                handshakesWithoutProgress = 0;
                continue;
            }
            ++durableWaitTimeouts;
            CaptureDiagnostics::event("stopped_drain", "phase=durable_wait outcome=timeout waits=" +
                                                           std::to_string(durableWaitTimeouts) +
                                                           " accepted=" + std::to_string(accepted()) +
                                                           " durable=" + std::to_string(durable()) +
                                                           " pending=" + std::to_string(passRecords.size()));
            // Two limits end the waiting: too many timeouts in a row, or too many handshakes that
            // changed nothing. Below them the connection is renewed, so the gateway's answer can
            // bring its current marks.
            if (durableWaitTimeouts >= maxAttempts) throw CaptureClientError::gatewayAcknowledgementTimeout();
            if (handshakesWithoutProgress >= maxAttempts) throw CaptureClientError::recoveryExhausted();
            const int64_t durableBefore = durable();
            gatewaySessionToken_.reset();
            co_await transport_->close();
            const std::exception_ptr failure = co_await handshakeOnce(durableWaitTimeouts);
            // A failed handshake ends the drain here at once; unlike in the send loops it is not
            // tried again.
            if (failure) std::rethrow_exception(failure);
            recordProgress(durableBefore, passRecords.size());
            continue;
        }
        // Frame delivery.
        std::exception_ptr lastError = std::make_exception_ptr(CaptureClientError::recoveryExhausted());
        // The loop has no end condition of its own: it is left by a break after a delivery or a
        // new handshake, or by the exception at the attempt limit.
        for (int64_t attempt = 1;; ++attempt) {
            bool nextPass = false;
            if (!gatewaySessionToken_) {
                const Rehandshake step = co_await rehandshake(attempt, passRecords.size(), lastError);
                nextPass = step == Rehandshake::nextPass;
            } else if (session_) {
                // Both the negotiated version and the transport must support batches. The form is
                // passed on to the acknowledgement, which is checked as a batch or a single
                // answer.
                const bool batched = negotiated_.frameBatchVersion == 1 && transportFeatures_.frameBatches;
                const AcknowledgementForm form = batched ? AcknowledgementForm::batch : AcknowledgementForm::single;
                // A view into unsent, which must not change while the attempt runs. A batch is the
                // unbroken run at the front: from 10, 11, 12 and 15 it takes the first three, and
                // 15 goes in a later pass.
                const std::span<const CaptureSpoolRecord> batch(
                    unsent.data(), batched ? contiguousFrameBatchSize(unsent, stoppedDrainBatchLimit) : 1);
                const std::set<int64_t> replay = replayMarkedSequences(unsent, 0);
                std::vector<CaptureIngestFrame> frames;
                for (const CaptureSpoolRecord& record : batch) {
                    // The frames are built in the attempt itself, so they carry the writer
                    // generation the session holds now, which a handshake may have raised.
                    frames.push_back(ingestFrame(record, session_->writerGeneration, replay.count(record.sequence) != 0));
                }
                const std::string token = *gatewaySessionToken_;
                const int64_t startedAt = continuousNowNanoseconds();
                std::exception_ptr failure;
                try {
                    CaptureGatewayMessage reply;
                    if (batched) {
                        reply = co_await sendSerializedBatch(frames, token);
                    } else {
                        reply = co_await sendSerialized(frames.front(), token);
                    }
                    // Applied inside the try block, so a reply that does not match the frames
                    // counts as a failed send and drops the token like a transport error.
                    applyStoppedDrainReply(reply, frames, form, handoff, stopIntent, termination);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!failure) {
                    recordDelivery(frames.front().sessionId, frames.front().sourceId,
                                   static_cast<int64_t>(frames.size()), startedAt);
                    handshakesWithoutProgress = 0;
                    // A delivered batch ends the pass. The next one reads the spool again, as the
                    // acknowledgement may have removed or rebased records.
                    break;
                }
                gatewaySessionToken_.reset();
                CaptureDiagnostics::event("stopped_drain", "phase=send outcome=failure attempt=" + std::to_string(attempt) +
                                                               " batch_size=" + std::to_string(frames.size()) +
                                                               " first=" + std::to_string(frames.front().sequence) +
                                                               " code=" + CaptureDiagnostics::code(failure));
                lastError = failure;
            }
            if (nextPass) break;
            // If the session is missing, neither branch above runs and the attempts run out here
            // with recoveryExhausted.
            if (attempt >= maxAttempts) std::rethrow_exception(lastError);
            co_await retrySleeper_->sleep(retryPolicy_.delayMilliseconds(attempt));
        }
    }
}

// Accepts the two replies that can confirm the frames sent: an acknowledgement, or a stop control
// that contains one. Everything else throws, which drainStoppedSource treats as a failed send.
void CaptureSessionController::applyStoppedDrainReply(const CaptureGatewayMessage& reply,
                                                      const std::vector<CaptureIngestFrame>& frames,
                                                      AcknowledgementForm form,
                                                      const CaptureHandoff& handoff, const CaptureStopIntent& stopIntent,
                                                      std::optional<CaptureTerminationReason> termination) {
    assertIsolated(__func__);
    if (const CaptureIngestAck* ack = reply.asAcknowledgement()) {
        durableDelivery_.applyAcknowledgement(*ack, frames, form, {.intent = stopIntent, .termination = termination});
        return;
    }
    if (const CaptureStopControlMessage* control = reply.asControl()) {
        if (!session_) throw CaptureClientError::invalidState();
        // The session is already stopped, so a control that speaks of terminal finalization is
        // allowed here, while handleRemoteStop refuses it.
        validateStopControl(*control, handoff, session_->sources, CaptureTerminalFinalization::allowed,
                            negotiated_.dualWatermarkVersion);
        // A control without an acknowledgement says nothing about the frames just sent, so they
        // cannot be taken as delivered.
        if (!control->acknowledgement) throw CaptureClientError::acknowledgementMismatch();
        durableDelivery_.applyAcknowledgement(*control->acknowledgement, frames, form,
                                              {.intent = stopIntent, .termination = termination});
        return;
    }
    if (const CaptureGatewayErrorMessage* error = reply.asError()) throw error->clientError(liveTransportPolicy_.has_value());
    throw CaptureClientError::acknowledgementMismatch();
}

// ---- retries within the budget ---------------------------------------------------------

void CaptureSessionController::scheduleFinalizationRetry(const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    // There is one retry task at a time, and none when nothing is owed. Callers rely on this and
    // may ask without checking first.
    if (finalizationRetryTask_.isPresent() || !finalizationPending_) return;
    // Without a first failure the budget has not begun and the loop starts with all of it. At
    // exactly 120000 ms it is spent.
    if (finalizationFirstFailureAtMs_) {
        const int64_t elapsed = CaptureFoundation::saturatingSub(clock_->nowMilliseconds(), *finalizationFirstFailureAtMs_);
        if (elapsed >= finalizationRetryBudgetMs) {
            CaptureDiagnostics::event("finalization_retry",
                                      "outcome=budget_spent attempts=0 elapsed_ms=" + std::to_string(elapsed));
            return;
        }
    }
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    finalizationRetryTask_.spawn(strand(), [weak, handoff](int64_t generation) {
        return [weak, handoff, generation]() -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->runFinalizationRetries(handoff);
            // The slot is cleared only if it still holds this task, so a newer one is not removed
            // by an older one finishing.
            self->finalizationRetryTask_.clearIfCurrent(generation);
        };
    });
}

// Repeats the finalization with growing waits until nothing is owed, the budget is spent or an
// answer rules out another try. The elapsed time starts from the wall clock once and is then added
// up from waits and measured attempts, so a later clock change does not stretch or shorten the
// budget.
boost::asio::awaitable<void> CaptureSessionController::runFinalizationRetries(CaptureHandoff handoff) {
    assertIsolated(__func__);
    int64_t elapsed = finalizationFirstFailureAtMs_
                          ? std::max<int64_t>(0, CaptureFoundation::saturatingSub(clock_->nowMilliseconds(),
                                                                                  *finalizationFirstFailureAtMs_))
                          : 0;
    int64_t attempts = 0;
    const auto budgetSpent = [&]() {
        CaptureDiagnostics::event("finalization_retry", "outcome=budget_spent attempts=" + std::to_string(attempts) +
                                                            " elapsed_ms=" + std::to_string(elapsed));
    };
    for (;;) {
        if (!finalizationPending_ || CaptureFoundation::isCurrentTaskCancelled()) co_return;
        // The loop serves the handoff it was started with. If the controller has dropped it or
        // moved to another session, it ends.
        if (!handoff_ || handoff_->sessionId != handoff.sessionId) co_return;
        // If the first failure could not be saved earlier, each round tries again, so that a
        // relaunch would find the budget.
        rewritePendingFinalizationBudget();
        if (elapsed >= finalizationRetryBudgetMs) {
            budgetSpent();
            co_return;
        }
        const int64_t left = finalizationRetryBudgetMs - elapsed;
        const int64_t step =
            exponentialBackoffMilliseconds(attempts + 1, finalizationRetryInitialDelayMs, finalizationRetryMaxDelayMs);
        // The wait is cut to what is left of the budget. At 110000 ms elapsed a step of 30000
        // becomes 10000, and with nothing left after it the loop ends without an attempt.
        const int64_t delay = std::min(step, left);
        co_await retrySleeper_->sleep(delay);
        elapsed = CaptureFoundation::saturatingAdd(elapsed, delay);
        // Looked at again because the finalization may have been completed or this task cancelled
        // during the sleep.
        if (!finalizationPending_ || CaptureFoundation::isCurrentTaskCancelled()) co_return;
        const int64_t remaining = finalizationRetryBudgetMs - elapsed;
        if (remaining < finalizationAttemptMinimumMs) {
            budgetSpent();
            co_return;
        }
        ++attempts;
        CaptureDiagnostics::event("finalization_retry", "attempt=" + std::to_string(attempts) +
                                                            " delay_ms=" + std::to_string(delay) +
                                                            " elapsed_ms=" + std::to_string(elapsed) +
                                                            " remaining_ms=" + std::to_string(remaining));
        const int64_t attemptStart = continuousNowNanoseconds();
        std::exception_ptr failure;
        try {
            // Starting from 0, a first wait of 2000 gives the attempt 118000 ms. If it takes 5000,
            // the elapsed time is 7000, and after the next wait of 4000 the following attempt gets
            // 109000.
            co_await finalizeStoppedSessionRun(handoff, PersistedFinalizationBudget::consult, remaining);
        } catch (...) {
            failure = std::current_exception();
        }
        elapsed = CaptureFoundation::saturatingAdd(elapsed, millisecondsSince(attemptStart));
        // Success does not yet mean the end: with a job still open finalizationPending_ stays set
        // and the loop asks again after the next wait. Otherwise the check at the top ends it.
        if (!failure) continue;
        if (CaptureFoundation::isCancellation(failure)) co_return;
        const std::optional<CaptureClientError> clientError = clientErrorOf(failure);
        // finishServerOwnedFinalization has already settled the session in this case, so only the
        // outcome is logged.
        if (clientError && clientError->is(CaptureClientError::Case::transcriptRecoveryRequired)) {
            CaptureDiagnostics::event("finalization_retry", std::string("outcome=server_owned admitted=") +
                                                                boolText(clientError->admitted().value_or(false)) +
                                                                " attempts=" + std::to_string(attempts));
            co_return;
        }
        // The loop uses the same handoff for each attempt, so a terminal answer or an expired
        // credential would be repeated. Other failures go on to the next wait.
        const bool refused =
            clientError && (clientError->is(CaptureClientError::Case::gatewayTerminal) ||
                            (clientError->is(CaptureClientError::Case::gatewayProtocol) && clientError->wireErrorCode() &&
                             *clientError->wireErrorCode() == CaptureGatewayWireErrorCode::credentialExpired()));
        if (refused) {
            CaptureDiagnostics::event("finalization_retry", "outcome=credential_refused attempts=" + std::to_string(attempts) +
                                                                " code=" + CaptureDiagnostics::code(failure));
            co_return;
        }
    }
}

// Tries the save three times, 20 ms apart, and does not throw, so the finalization's own error
// stays the one the caller sees. If all three fail, the flag leaves the write to the retry loop.
boost::asio::awaitable<void> CaptureSessionController::saveFinalizationFailureRecord(CaptureSessionPersistenceRecord record) {
    assertIsolated(__func__);
    for (int save = 1; save <= 3; ++save) {
        std::exception_ptr failure;
        try {
            persistence_->save(record);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            finalizationBudgetPersistPending_ = false;
            co_return;
        }
        CaptureDiagnostics::failure("finalization_budget_persist", failure);
        if (save < 3) co_await runtime_.timers().sleepFor(20);
    }
    finalizationBudgetPersistPending_ = true;
    CaptureDiagnostics::event("finalization", "outcome=failure persist=failed", CaptureDiagnostics::Level::error);
}

// Makes up for a failed save by putting the first failure into the record as it is now on disk,
// leaving its other fields alone. If reading or writing fails, the flag stays set and the next
// round tries again.
void CaptureSessionController::rewritePendingFinalizationBudget() {
    assertIsolated(__func__);
    if (!finalizationBudgetPersistPending_ || !finalizationFirstFailureAtMs_) return;
    std::optional<CaptureSessionPersistenceRecord> record;
    try {
        record = persistence_->load();
    } catch (...) {
        return;
    }
    // The stored record may belong to another session by now, and this session's failure time must
    // not be written into that.
    if (!record || !session_ || session_->sessionId != record->session.sessionId) return;
    // The time already got there with another save, so only the flag is cleared.
    if (record->finalizationFirstFailureAtMs == finalizationFirstFailureAtMs_) {
        finalizationBudgetPersistPending_ = false;
        return;
    }
    record->finalizationFirstFailureAtMs = finalizationFirstFailureAtMs_;
    try {
        persistence_->save(*record);
    } catch (...) {
        CaptureDiagnostics::failure("finalization_budget_persist", std::current_exception());
        return;
    }
    finalizationBudgetPersistPending_ = false;
    CaptureDiagnostics::event(
        "finalization_retry",
        "phase=budget_persisted elapsed_ms=" +
            std::to_string(std::max<int64_t>(
                0, CaptureFoundation::saturatingSub(clock_->nowMilliseconds(), *finalizationFirstFailureAtMs_))));
}

// Ends the session locally because the gateway completes it. Retries, budget and job recovery are
// dropped, the session becomes ended, and stored state is released.
boost::asio::awaitable<void> CaptureSessionController::finishServerOwnedFinalization(CaptureSession session,
                                                                                    CaptureTerminationReason termination,
                                                                                    bool recoveryAdmitted) {
    assertIsolated(__func__);
    retire(finalizationRetryTask_);
    finalizationFirstFailureAtMs_.reset();
    finalizationBudgetPersistPending_ = false;
    finalizationJobRecovery_.reset();
    session.state = CaptureSessionState::ended;
    session.microphoneIsMuted = false;
    session_ = session;
    clearMicrophoneMute();
    setLifecycle(CaptureClientLifecycle::ended);
    emitStartLatencyTerminal("ended");
    // The flags get their final values before the connection's close is awaited, so work that runs
    // on the strand meanwhile sees nothing owed and starts no retry.
    finalizationPending_ = false;
    finalizationCompletedByServer_ = true;
    finalizationServerRecoveryAdmitted_ = recoveryAdmitted;
    co_await closeTransportWithinDeadline();
    gatewaySessionToken_.reset();
    handoff_.reset();
    try {
        // A failure to release is only logged: the session has already ended here, and the caller
        // could not undo that.
        releaseLocalSessionState(session.sessionId, recoveryAdmitted);
    } catch (...) {
        CaptureDiagnostics::failure("finalization", std::current_exception());
    }
    CaptureDiagnostics::event("finalization", std::string("outcome=server_owned admitted=") + boolText(recoveryAdmitted) +
                                                  " code=transcript_recovery_required termination=" +
                                                  terminationText(termination));
}

// Clears the stored record in every case, but discards audio only when the gateway admitted the
// recovery and the spool can dispose of records. Otherwise the audio stays. The record goes first,
// so if clearing throws, no audio has been discarded.
void CaptureSessionController::releaseLocalSessionState(const std::string& sessionId, bool releasingAudio) {
    assertIsolated(__func__);
    persistence_->clear();
    if (!releasingAudio || !spool_ || !spoolFeatures_.disposition) return;
    std::set<std::string> sourceIds;
    for (const CaptureSpoolRecord& record : spool_->pending(sessionId, std::nullopt)) sourceIds.insert(record.sourceId);
    for (const std::string& sourceId : sourceIds) {
        for (;;) {
            // Read again after each discard, so the next run starts from what is really left.
            // Sequences 5, 6, 7 and 9 of one epoch are released as the gap 5 to 7 and then the gap
            // 9 to 9.
            const std::vector<CaptureSpoolRecord> pending = spool_->pending(sessionId, sourceId);
            if (pending.empty()) break;
            // The front run, released as one gap: one epoch in sequence order.
            const size_t end = contiguousFrameBatchSize(pending, pending.size());
            int64_t earliest = pending[0].sourceTimestampMs;
            int64_t latest = pending[0].sourceTimestampMs;
            // The earliest and latest times are searched for, because records in sequence order
            // need not have rising timestamps.
            for (size_t at = 0; at < end; ++at) {
                earliest = std::min(earliest, pending[at].sourceTimestampMs);
                latest = std::max(latest, pending[at].sourceTimestampMs);
            }
            CaptureSessionGap gap;
            gap.sessionId = sessionId;
            gap.sourceId = sourceId;
            gap.sourceKind = pending[0].sourceKind;
            gap.sourceEpoch = pending[0].sourceEpoch;
            gap.startSequence = pending[0].sequence;
            gap.endSequence = pending[end - 1].sequence;
            gap.startedAtMs = earliest;
            // The gap ends 100 ms after the latest timestamp, so 5000 becomes 5100, and the sum
            // stays at the largest value where it would overflow.
            gap.endedAtMs = CaptureFoundation::saturatingAdd(latest, int64_t{100});
            gap.reason = CaptureGapReason::acceptedNotDurableExpired;
            // The discard has to shorten the pending list. The check that follows compares the
            // counts and throws if it did not, which ends the loop over this source.
            spoolFeatures_.disposition->discard(gap);
            // A discard that released nothing would loop for ever.
            if (spool_->pending(sessionId, sourceId).size() >= pending.size()) throw CaptureClientError::spoolCorrupt();
        }
    }
}

}  // namespace CaptureClientCore
