// Session-control polling: the poll loop and its schedule, the check of a
// control snapshot, the recovery of a polled stop whose journal failed, and
// the adoption of a terminal state the gateway reports.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"
#include "CaptureClientCore/session/CaptureConnectionAuthoritySupport.h"
#include "CaptureClientCore/session/CaptureReconnectBackoff.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "CaptureClientCore/session/CaptureSessionPolicies.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace SessionSupport;
using namespace AuthoritySupport;

namespace {

constexpr const char* pollStage = "control_poll";
constexpr const char* stopPathStage = "stop_path";
// How long, in waits between polls, the polls for a stop whose journal write
// failed go on before they give up.
constexpr int64_t owedStopRecoveryWaitBudgetMs = 120000;

void logPoll(const std::string& detail) { CaptureDiagnostics::event(pollStage, detail); }

int64_t doubled(int64_t interval, int64_t maximum) {
    return std::min(CaptureFoundation::saturatingMul(interval, int64_t{2}), maximum);
}

CaptureStopIntent polledStopIntent(const CaptureSessionControlSnapshot& snapshot, const CaptureHandoff& handoff,
                                   int64_t nowMs) {
    CaptureStopIntent intent;
    intent.sessionId = handoff.sessionId;
    intent.requestedAtMs = nowMs;
    if (snapshot.stopRequestedAt) {
        intent.requestedAtMs = *snapshot.stopRequestedAt;
    } else if (snapshot.control && snapshot.control->stopRequestedAt) {
        intent.requestedAtMs = *snapshot.control->stopRequestedAt;
    }
    intent.reason = CaptureTerminationReason::remoteStop;
    return intent;
}

// A task body for the control poll's slot: `run` on the controller, held
// weakly (a controller already gone ends the task at once).
template <class Run>
auto heldWeakly(std::weak_ptr<CaptureSessionController> weak, Run run) {
    return [weak, run](int64_t) {
        return [weak, run]() -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            co_await run(*self);
        };
    };
}

}  // namespace

void CaptureSessionController::scheduleControlPolling() {
    assertIsolated(__func__);
    retire(controlPollTask_);
    if (!controlPoller_ || !isRunningLifecycle(lifecycle_) || shutDown_) return;
    controlPollTask_.spawn(strand(), heldWeakly(weak_from_this(), [](CaptureSessionController& self) {
                               return self.runControlPollLoop();
                           }));
}

void CaptureSessionController::validateControlSnapshot(const CaptureSessionControlSnapshot& snapshot,
                                                       const CaptureHandoff& handoff) const {
    const auto mismatch = []() { return CaptureClientError::transportProtocolMismatch(); };
    if (snapshot.protocolVersion != 1 || snapshot.sessionId != handoff.sessionId ||
        snapshot.meetingId != handoff.meetingId || snapshot.controlPollAfterMs <= 0) {
        throw mismatch();
    }
    if (snapshot.stopRequested) {
        if (!snapshot.control || snapshot.control->acknowledgement) throw mismatch();
        const std::vector<CaptureSourceDescriptor> sources = session_ ? session_->sources : std::vector<CaptureSourceDescriptor>{};
        validateStopControl(*snapshot.control, handoff, sources, CaptureTerminalFinalization::allowed,
                            negotiated_.dualWatermarkVersion);
        if (snapshot.stopRequestedAt && snapshot.control->stopRequestedAt &&
            *snapshot.stopRequestedAt != *snapshot.control->stopRequestedAt) {
            throw mismatch();
        }
        const bool awaitingClient = snapshot.control->finalization == CaptureStopFinalization::awaitingClientStop;
        const bool stateFits = snapshot.state == CaptureSessionState::stopping ||
                               (!awaitingClient && snapshot.state == CaptureSessionState::ended);
        if (!stateFits) throw mismatch();
        return;
    }
    if (snapshot.control) throw mismatch();
    if (snapshot.state != CaptureSessionState::active && snapshot.state != CaptureSessionState::degraded &&
        snapshot.state != CaptureSessionState::reconnecting) {
        throw mismatch();
    }
}

boost::asio::awaitable<void> CaptureSessionController::runControlPollLoop() {
    assertIsolated(__func__);
    if (!controlPoller_) co_return;
    std::shared_ptr<CaptureGatewayControlPolling> poller = controlPoller_;
    std::shared_ptr<CaptureRetrySleeper> sleeper = controlPollSleeper_;
    const int64_t initial = std::max<int64_t>(1, stopPathPolicy_.disconnectedPollInitialIntervalMs);
    const int64_t maximum = std::max(initial, stopPathPolicy_.disconnectedPollMaximumIntervalMs);
    std::optional<int64_t> connected = stopPathPolicy_.connectedPollIntervalMs;
    if (connected) connected = atLeastOneMillisecond(*connected);
    logPoll("phase=start interval_ms=" + std::to_string(initial) + " max_interval_ms=" + std::to_string(maximum) +
            " connected_interval_ms=" + orNone(connected));
    TaskCaptureRetrySleeper continuousSleeper(runtime_);
    int64_t interval = initial;
    int64_t attempt = 1;
    int64_t polls = 0;
    bool firstIteration = true;
    for (;;) {
        if (!isRunningLifecycle(lifecycle_)) break;
        if (!firstIteration && CaptureFoundation::isCurrentTaskCancelled()) break;
        firstIteration = false;
        int64_t pollAttempt = 1;
        int64_t successInterval = initial;
        if (!gatewaySessionToken_) {
            co_await sleeper->sleep(interval);
            pollAttempt = attempt;
            successInterval = doubled(interval, maximum);
        } else if (!connected) {
            co_await continuousSleeper.sleep(maximum);
            attempt = 1;
            interval = initial;
            continue;
        } else {
            int64_t remaining = std::max<int64_t>(0, *connected);
            const int64_t slice = std::max<int64_t>(1, std::min(initial, *connected));
            bool lost = false;
            bool cancelled = false;
            while (remaining > 0) {
                const int64_t step = std::min(remaining, slice);
                co_await sleeper->sleep(step);
                remaining -= step;
                if (CaptureFoundation::isCurrentTaskCancelled()) {
                    cancelled = true;
                    break;
                }
                if (!gatewaySessionToken_) {
                    lost = true;
                    break;
                }
            }
            if (cancelled) break;
            if (lost) {
                if (!isRunningLifecycle(lifecycle_)) break;
                attempt = 1;
                interval = initial;
                continue;
            }
        }
        if (CaptureFoundation::isCurrentTaskCancelled() || !isRunningLifecycle(lifecycle_) || !handoff_) break;
        polls += 1;
        const CaptureHandoff polled = *handoff_;
        std::optional<CaptureSessionControlSnapshot> snapshot;
        std::exception_ptr failure;
        try {
            snapshot = co_await poller->pollSessionControl(polled.sessionId, polled.bearerToken);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            if (CaptureFoundation::isCurrentTaskCancelled() || !isRunningLifecycle(lifecycle_)) break;
            try {
                validateControlSnapshot(*snapshot, polled);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (!failure) {
            if (snapshot->stopRequested && snapshot->control) {
                // A stop the gateway recorded while we could not hear it.
                const CaptureStopIntent intent = polledStopIntent(*snapshot, polled, clock_->nowMilliseconds());
                const bool journaled =
                    co_await journalRemoteStop(intent, noDrainExcluded, ControlPollCancellation::keep, "poll");
                if (!journaled) {
                    co_await recoverOwedRemoteStopByPolling(polled);
                    break;
                }
                const CaptureStopFinalization finalization = snapshot->control->finalization;
                if (finalization == CaptureStopFinalization::awaitingClientStop) {
                    scheduleTerminalFinalization(intent, CaptureTerminationReason::remoteStop, noDrainExcluded);
                } else {
                    scheduleObservedTerminalState(intent, finalization);
                }
                break;
            }
            attempt = 1;
            interval = successInterval;
            continue;
        }

        if (isTerminalLifecycle(lifecycle_)) break;
        const bool bearerCurrent = handoff_ && handoff_->bearerToken == polled.bearerToken;
        const bool stale = CaptureClientCore::isStaleAuthorityRefusal(
            credentialRequestInFlight_, handoff_ ? std::optional<std::string>(handoff_->bearerToken) : std::nullopt,
            polled.bearerToken);
        logPoll("outcome=failure code=" + CaptureDiagnostics::code(failure) + " bearer_current=" +
                boolText(bearerCurrent) + " rotation_in_progress=" + boolText(credentialRotationInProgress_) +
                " lifecycle=" + std::string(lifecycleName(lifecycle_)));
        if (clientErrorIs(failure, CaptureClientError::Case::gatewayTerminal) && !stale) {
            co_await fenceForAuthorityLoss("poll", noDrainExcluded, DrainWait::await);
            break;
        }
        const int64_t delay = retryPolicy_.delayMilliseconds(std::min(pollAttempt, retryPolicy_.maxAttempts()));
        attempt = CaptureFoundation::saturatingAdd(pollAttempt, int64_t{1});
        interval = std::min(std::max(successInterval, delay), maximum);
        if (!isRunningLifecycle(lifecycle_)) break;
    }
    logPoll("phase=stop polls=" + std::to_string(polls));
}

void CaptureSessionController::scheduleOwedStopRecovery() {
    assertIsolated(__func__);
    retire(controlPollTask_);
    if (!controlPoller_ || !remoteStopAwaitingJournal_ || !handoff_ || shutDown_) return;
    controlPollTask_.spawn(strand(), heldWeakly(weak_from_this(), [handoff = *handoff_](CaptureSessionController& self) {
                               return self.recoverOwedRemoteStopByPolling(handoff);
                           }));
}

boost::asio::awaitable<void> CaptureSessionController::recoverOwedRemoteStopByPolling(CaptureHandoff handoff) {
    assertIsolated(__func__);
    if (!controlPoller_ || !remoteStopAwaitingJournal_) co_return;
    std::shared_ptr<CaptureGatewayControlPolling> poller = controlPoller_;
    std::shared_ptr<CaptureRetrySleeper> sleeper = controlPollSleeper_;
    const int64_t initial = std::max<int64_t>(1, stopPathPolicy_.disconnectedPollInitialIntervalMs);
    const int64_t maximum = std::max(initial, stopPathPolicy_.disconnectedPollMaximumIntervalMs);
    // The stop is owed while the failed journal's state holds: still
    // marked owed and the controller still in error.
    auto stillOwed = [this]() {
        return !CaptureFoundation::isCurrentTaskCancelled() && remoteStopAwaitingJournal_ &&
               lifecycle_ == CaptureClientLifecycle::error;
    };
    int64_t elapsed = 0;
    int64_t delay = initial;
    for (;;) {
        co_await sleeper->sleep(delay);
        elapsed = CaptureFoundation::saturatingAdd(elapsed, delay);
        const int64_t next = doubled(delay, maximum);
        if (!stillOwed()) co_return;
        std::exception_ptr failure;
        try {
            CaptureSessionControlSnapshot snapshot = co_await poller->pollSessionControl(handoff.sessionId, handoff.bearerToken);
            // Another road may have taken the stop while the poll was out:
            // the stream's stop control (whose stop path cancels this task,
            // though the answer can still come back), the app's stop, or a
            // finalization that took the stopped session over. Its answer
            // is then not acted on: journaling again would move that road's
            // session back to stopping and lose its first failure time.
            if (!stillOwed()) co_return;
            validateControlSnapshot(snapshot, handoff);
            if (snapshot.stopRequested && snapshot.control) {
                const CaptureStopFinalization finalization = snapshot.control->finalization;
                if (finalization == CaptureStopFinalization::awaitingClientStop) {
                    // The owed stop is taken as the gateway's stop: its stop
                    // path starts now (the failed attempt's start would count
                    // against the finalization about to run) and is logged
                    // as received. This task is the poll's own, so the fence
                    // of a journal that fails again leaves it running.
                    const CaptureStopControlMessage control = *snapshot.control;
                    co_await handleRemoteStop(control, noDrainExcluded, ControlPollCancellation::keep);
                } else {
                    // The gateway has ended the session itself: its end is
                    // adopted, which the stop control's own road refuses.
                    const CaptureStopIntent intent = polledStopIntent(snapshot, handoff, clock_->nowMilliseconds());
                    beginStopIntent(intent, CaptureTerminationReason::remoteStop);
                    remoteStopAwaitingJournal_.reset();
                    scheduleObservedTerminalState(intent, finalization);
                }
                CaptureDiagnostics::event(stopPathStage,
                                          "phase=stop_journal_recovered route=poll elapsed_ms=" + std::to_string(elapsed));
                co_return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            CaptureDiagnostics::event(stopPathStage, "phase=stop_journal_retry outcome=failure route=poll code=" +
                                                         CaptureDiagnostics::code(failure) +
                                                         " elapsed_ms=" + std::to_string(elapsed));
            if (clientErrorIs(failure, CaptureClientError::Case::gatewayTerminal)) co_return;
        }
        delay = next;
        if (!remoteStopAwaitingJournal_ || elapsed >= owedStopRecoveryWaitBudgetMs) co_return;
    }
}

void CaptureSessionController::scheduleObservedTerminalState(const CaptureStopIntent& stopIntent,
                                                             CaptureStopFinalization finalization) {
    assertIsolated(__func__);
    if (terminalFinalizationTask_.isPresent()) {
        // A poll's stop is journaled before it gets here, so the lifecycle
        // is no longer live and no stop path can start after it: the
        // finalization already running was started before, while the session
        // was live or owed its stop, by the app's finalizeStoppedSession or
        // retryFinalization. No second task runs beside it. The end observed
        // here is held until it finishes: then applied when that finalization
        // refused the session (its attempt read the record before this
        // journal), or reduced to stopping what still captures when it took
        // the stopped session over.
        CaptureDiagnostics::event(stopPathStage, "phase=finalize_dropped reason=observed_terminal_in_flight");
        heldObservedTerminalState_ = HeldObservedTerminalState{stopIntent, finalization};
        return;
    }
    const int64_t generation = ++terminalFinalizationGeneration_;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    terminalFinalizationTask_.spawn(strand(), [weak, stopIntent, finalization, generation](int64_t) {
        return [weak, stopIntent, finalization, generation]() -> boost::asio::awaitable<TerminalFinalizationOutcome> {
            auto self = weak.lock();
            if (!self) co_return TerminalFinalizationOutcome::succeeded();
            co_await self->applyObservedTerminalState(stopIntent, finalization);
            const TerminalFinalizationOutcome outcome =
                finalization == CaptureStopFinalization::pending
                    ? TerminalFinalizationOutcome::failed(CaptureClientError::finalizationFailed())
                    : TerminalFinalizationOutcome::succeeded();
            self->finishTerminalFinalization(outcome, generation);
            co_return outcome;
        };
    });
}

void CaptureSessionController::applyHeldObservedTerminalState() {
    assertIsolated(__func__);
    if (!heldObservedTerminalState_ || terminalFinalizationTask_.isPresent() || shutDown_) return;
    const HeldObservedTerminalState held = *heldObservedTerminalState_;
    heldObservedTerminalState_.reset();
    // The journal left the session stopping and nothing carried it further:
    // the observed end is applied now.
    if (lifecycle_ == CaptureClientLifecycle::stopping) {
        scheduleObservedTerminalState(held.stopIntent, held.finalization);
        return;
    }
    // A finalization took the stopped session over and ended it; its record
    // and outcome stand. Taking a session over stops nothing, so what still
    // captures is stopped as the observed end would have.
    const bool capturing = lanes_.anyCapturing();
    if (!capturing) return;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    auto stopCapture = [weak]() -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->stopCaptureWork(noDrainExcluded, ControlPollCancellation::cancel);
    };
    keepForShutdown(CaptureFoundation::CaptureTask<void>::spawn(strand(), std::move(stopCapture)));
}

boost::asio::awaitable<void> CaptureSessionController::applyObservedTerminalState(CaptureStopIntent stopIntent,
                                                                                 CaptureStopFinalization finalization) {
    assertIsolated(__func__);
    co_await stopCaptureWork(noDrainExcluded, ControlPollCancellation::cancel);
    gatewaySessionToken_.reset();
    co_await closeTransportWithinDeadline();
    clearMicrophoneMute();
    if (session_) session_->state = CaptureSessionState::ended;
    setLifecycle(CaptureClientLifecycle::ended);
    emitStartLatencyTerminal("ended");
    finalizationPending_ = finalization == CaptureStopFinalization::pending;
    if (evidenceCoordinator_) evidenceCoordinator_->finish();
    if (!session_) co_return;
    try {
        persistence_->save(stoppedRecord(stopIntent, CaptureTerminationReason::remoteStop));
    } catch (...) {
    }
}

}  // namespace CaptureClientCore
