// Reconnect: the single-flight reconnect with its jittered back-off, the
// re-handshake that adopts a new connection, the public reconnect(), and the
// reaction to the network path.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "CaptureClientCore/session/CaptureConnectionAuthoritySupport.h"
#include "CaptureClientCore/session/CaptureReconnectBackoff.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace SessionSupport;
using namespace AuthoritySupport;

namespace {

constexpr const char* reconnectStage = "gateway_reconnect";
constexpr const char* networkPathStage = "network_path";

void logReconnect(const std::string& detail) { CaptureDiagnostics::event(reconnectStage, detail); }

}  // namespace

// Called from inside the task that the slot holds, so that the slot reads empty while that task is
// still finishing. The handle moves to retiredTasks_ rather than being dropped, and a new task can
// be spawned into the slot straight away.
void CaptureSessionController::releaseRunningTask(CaptureTaskSlot<void>& slot) {
    assertIsolated(__func__);
    const std::shared_ptr<CaptureFoundation::CaptureTaskState> running = CaptureFoundation::currentTask();
    // Only the running task may release itself. If the slot is empty or already holds another
    // task, nothing changes.
    if (!slot.task() || slot.task()->state() != running) return;
    // Finished handles are swept on each release, which keeps the list from growing with every
    // reconnect.
    std::erase_if(retiredTasks_, [](const CaptureFoundation::CaptureTask<void>& task) { return task.isFinished(); });
    retiredTasks_.push_back(*slot.task());
    slot.clearIfCurrent(slot.generation());
}

// ---- the public command ---------------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::reconnect() {
    return isolated([this]() -> boost::asio::awaitable<void> { co_await runReconnect(); });
}

// Tries the cheapest remedy first: a journaled stop ends the session, then idle sources are
// replaced, and only when neither applies is the transport reconnected. The checks run after the
// wait for credential rotation because lifecycle, session and handoff can all change while it
// suspends.
boost::asio::awaitable<void> CaptureSessionController::runReconnect() {
    assertIsolated(__func__);
    co_await waitForCredentialRotation();
    if (!isRunningLifecycle(lifecycle_) || !session_ || !handoff_ || sourceMutationInProgress_) {
        throw CaptureClientError::invalidState();
    }
    // A stop already journaled in the spool outranks the reconnect: the session is ended and the
    // caller returns normally.
    if (spool_) {
        std::optional<CaptureStopIntent> journaled;
        try {
            journaled = spool_->stopIntent(session_->sessionId);
        } catch (...) {
            throw mapSpoolError(std::current_exception());
        }
        if (journaled) {
            co_await endSessionForJournaledStop(*journaled);
            co_return;
        }
    }

    // Sources first: while the connection stands, a source that is not
    // capturing is what needs repair.
    if (gatewaySessionToken_ && !transportStalled_) {
        bool replaced = false;
        for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
            // Anything other than an explicit true counts as not capturing and gets the source
            // replaced.
            if (lanes_.captureActivity(kind) == true) continue;
            co_await replaceSource(kind, noRebind, noRetryBaseline, ReplacementInitiator::automatic);
            replaced = true;
        }
        // Having replaced a source is enough for this call, so the transport is left alone. If
        // every source was capturing, control falls through to the transport reconnect even though
        // a token is held.
        if (replaced) {
            for (const auto& [kind, source] : sources_) scheduleDrain(source->sourceId());
            co_return;
        }
    }

    // An explicit reconnect should not sit out the back-off. A parked flight is woken at once;
    // with nothing parked, the flag is left for awaitReconnectBackoff to pass into its next
    // attempt calculation.
    if (!wakeReconnectBackoff()) reconnectBackoffBypassRequested_ = true;
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and the failure paths below suspend.
    std::exception_ptr failure;
    try {
        const ReconnectRequest request{};
        co_await reconnectTransport(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The list is a copy taken before suspending. Deferred source restarts are applied only
        // after these drains have been joined, and drains are then scheduled again for all
        // sources.
        std::vector<CaptureFoundation::CaptureTask<void>> running = streams_.runningDrainTasks();
        for (auto& task : running) co_await task.join();
        applyDeferredSourceRestarts();
        for (const auto& [kind, source] : sources_) scheduleDrain(source->sourceId());
        co_return;
    }
    // With this flag set, the next reconnect() skips the source repair above and goes to the
    // transport, even if a session token is still held.
    if (clientErrorIs(failure, CaptureClientError::Case::gatewayAcknowledgementTimeout)) transportStalled_ = true;
    // This failure ends in a fence and a normal return, whereas a terminal gateway refusal is
    // fenced and then still thrown to the caller. Both fences here wait for the drains; the ones
    // made inside the flight by classifyReconnectFailure skip that wait.
    if (isTerminalProviderError(failure)) {
        co_await fenceForTerminalProviderFailure(failure, noDrainExcluded, DrainWait::await);
        co_return;
    }
    if (clientErrorIs(failure, CaptureClientError::Case::gatewayTerminal)) {
        co_await fenceForAuthorityLoss("drain", noDrainExcluded, DrainWait::await);
    }
    std::rethrow_exception(failure);
}

// Takes the session to ended locally, in a fixed order: capture work stops, the token is dropped,
// the transport closes, and only then does the lifecycle become ended. The final record is saved
// last.
boost::asio::awaitable<void> CaptureSessionController::endSessionForJournaledStop(CaptureStopIntent intent) {
    assertIsolated(__func__);
    // Decided before the first suspension: nothing streams any more.
    setLifecycleAndSessionState(CaptureClientLifecycle::stopping, CaptureSessionState::stopping);
    co_await stopCaptureWork(noDrainExcluded, ControlPollCancellation::cancel);
    gatewaySessionToken_.reset();
    co_await closeTransportWithinDeadline();
    clearMicrophoneMute();
    setLifecycle(CaptureClientLifecycle::ended);
    emitStartLatencyTerminal("ended");
    // The session may have gone away during the suspensions above, in which case there is no
    // record to write.
    if (!session_) co_return;
    session_->state = CaptureSessionState::ended;
    finalizationPending_ = true;
    // A failed save is only logged. The in-memory session is already ended and
    // finalizationPending_ is already set, so neither depends on the write.
    try {
        persistence_->save(stoppedRecord(intent, intent.reason));
    } catch (...) {
        CaptureDiagnostics::failure("stop_path", std::current_exception());
    }
}

// ---- the single flight ------------------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::reconnectTransport(ReconnectRequest request) {
    // One flight at a time: a caller that finds the slot occupied awaits the same task and gets
    // its result or its exception. Otherwise a recent success may absorb the request, and failing
    // that a new flight is spawned and awaited.
    assertIsolated(__func__);
    if (reconnectTask_.task()) {
        logReconnect("phase=coalesced reason=in_flight flight=" + std::to_string(reconnectFlightSerial_) +
                     " source=" + orNone(request.excludingDrainSourceId));
        // The handle is copied because the flight empties the slot through releaseRunningTask
        // before it completes, so the slot cannot be relied on across the await.
        CaptureFoundation::CaptureTask<void> joined = *reconnectTask_.task();
        co_await joined.value();
        co_return;
    }
    if (request.coalescingRecentReconnect && absorbsRecentReconnect()) co_return;
    std::shared_ptr<CaptureNativeEvidenceObserver> observer = evidenceObserver_;
    std::optional<CaptureEvidenceReconnectAttempt> attempt;
    if (observer) attempt = observer->beginReconnect();
    // The serial names this flight. After each suspension a flight compares it with the current
    // value, and one that has been superseded leaves the slot and the success time alone.
    const int64_t flight = ++reconnectFlightSerial_;
    // The pending task holds only a weak reference, so it does not keep the controller alive
    // before it starts. Once locked, self keeps the controller alive until the flight ends.
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    reconnectTask_.spawn(strand(), [weak, flight, observer, attempt, request](int64_t) {
        return [weak, flight, observer, attempt, request]() -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) throw CaptureFoundation::CancellationError();
            co_await self->runReconnectFlight(flight, observer, attempt, request.excludingDrainSourceId,
                                              request.drainGeneration);
        };
    });
    CaptureFoundation::CaptureTask<void> started = *reconnectTask_.task();
    co_await started.value();
}

// The helper is given whether a token is held, the time of the last success and the current time.
// An empty age means the request has to go ahead; a value means that success answers it and no
// flight starts.
bool CaptureSessionController::absorbsRecentReconnect() {
    assertIsolated(__func__);
    const std::optional<int64_t> age = recentReconnectAbsorptionAge(gatewaySessionToken_.has_value(),
                                                                    lastReconnectSuccessAtMs_, clock_->nowMilliseconds());
    if (!age) return false;
    logReconnect("phase=coalesced reason=recent_success age_ms=" + std::to_string(*age) +
                 " flight=" + std::to_string(reconnectFlightSerial_));
    return true;
}

// Waits out the back-off, performs the handshake, then settles the slot, the success time and the
// evidence attempt. Failures go through classifyReconnectFailure, and what that returns is what
// every waiting caller sees.
boost::asio::awaitable<void> CaptureSessionController::runReconnectFlight(
    int64_t flight, std::shared_ptr<CaptureNativeEvidenceObserver> evidenceObserver,
    std::optional<CaptureEvidenceReconnectAttempt> evidenceAttempt, std::optional<std::string> excludingDrainSourceId,
    std::optional<int64_t> drainGeneration) {
    assertIsolated(__func__);
    co_await awaitReconnectBackoff(flight, excludingDrainSourceId);
    // Read after the back-off, so a bearer rotated during the wait is the one this attempt is
    // judged by. The same value later decides whether the answer may be adopted and whether a
    // refusal is stale.
    const std::optional<std::string> attemptBearerToken =
        handoff_ ? std::optional<std::string>(handoff_->bearerToken) : std::nullopt;
    std::exception_ptr failure;
    try {
        // The back-off wait also ends when the task is cancelled, and the lifecycle can change
        // during it, so both are checked before any handshake is sent.
        if (CaptureFoundation::isCurrentTaskCancelled()) throw CaptureFoundation::CancellationError();
        if (!isRunningLifecycle(lifecycle_)) throw CaptureClientError::invalidState();
        const ReconnectAttempt reconnectAttempt{.excludingDrainSourceId = excludingDrainSourceId,
                                                .flight = flight,
                                                .attemptBearerToken = attemptBearerToken};
        co_await performReconnectTransport(reconnectAttempt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Releasing the slot before returning lets a later request start its own flight. The
        // success time feeds both absorbsRecentReconnect and the back-off calculation.
        if (reconnectFlightSerial_ == flight) {
            releaseRunningTask(reconnectTask_);
            lastReconnectSuccessAtMs_ = clock_->nowMilliseconds();
            networkReturnedSinceLastReconnect_ = false;
        }
        logReconnect("outcome=success flight=" + std::to_string(flight) + " source=" + orNone(excludingDrainSourceId));
        if (evidenceObserver && evidenceAttempt) evidenceObserver->finishReconnect(*evidenceAttempt, true);
        co_return;
    }
    // The slot is freed before classification, which can suspend while fencing, so new requests do
    // not join a flight that has already failed.
    if (reconnectFlightSerial_ == flight) releaseRunningTask(reconnectTask_);
    if (evidenceObserver && evidenceAttempt) evidenceObserver->finishReconnect(*evidenceAttempt, false);
    std::exception_ptr classified = co_await classifyReconnectFailure(failure, flight, attemptBearerToken,
                                                                      excludingDrainSourceId, drainGeneration);
    // If the network returned while this flight was running, handleNetworkPathChange set the flag
    // but left the drains alone because a flight occupied the slot. They are restarted here
    // instead, unless a newer flight has taken over.
    if (reconnectFlightSerial_ == flight && networkReturnedSinceLastReconnect_) restartDrainsWithPendingDelivery();
    std::rethrow_exception(classified);
}

// Returns the error to throw rather than throwing it, so the flight can finish its own steps
// first. Terminal provider failures and current terminal refusals fence the session without
// waiting for drains; other errors pass through unchanged.
boost::asio::awaitable<std::exception_ptr> CaptureSessionController::classifyReconnectFailure(
    std::exception_ptr error, int64_t flight, std::optional<std::string> attemptBearerToken,
    std::optional<std::string> excludingDrainSourceId, std::optional<int64_t> drainGeneration) {
    assertIsolated(__func__);
    logReconnect("outcome=failure code=" + CaptureDiagnostics::code(error) +
                 " lifecycle=" + std::string(lifecycleName(lifecycle_)) + " flight=" + std::to_string(flight) +
                 " source=" + orNone(excludingDrainSourceId) + " drain=" + orNone(drainGeneration));
    if (isTerminalProviderError(error)) {
        co_await fenceForTerminalProviderFailure(error, excludingDrainSourceId, DrainWait::skip);
        co_return error;
    }
    std::optional<CaptureClientError> clientError = clientErrorOf(error);
    if (clientError && clientError->is(CaptureClientError::Case::gatewayTerminal)) {
        // A refusal judged stale against the bearer this attempt used says nothing about the
        // present credentials, so it must not fence the session.
        if (!isStaleAuthorityRefusal(attemptBearerToken)) {
            co_await fenceForAuthorityLoss("reconnect", excludingDrainSourceId, DrainWait::skip);
            co_return error;
        }
        logReconnect(std::string("outcome=stale_authority rotation_in_progress=") +
                     boolText(credentialRotationInProgress_) + " flight=" + std::to_string(flight));
        // The wire code is kept but the case becomes retryable, so callers testing for
        // gatewayTerminal, such as runReconnect, do not fence on it either.
        if (clientError->wireErrorCode()) {
            co_return std::make_exception_ptr(CaptureClientError::gatewayRetryable(*clientError->wireErrorCode()));
        }
    }
    co_return error;
}

// ---- the back-off -------------------------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::parkOnWaiter(std::shared_ptr<CaptureReconnectBackoffWaiter> waiter,
                                                                   int64_t delayMs) {
    assertIsolated(__func__);
    std::shared_ptr<CaptureRetrySleeper> sleeper = retrySleeper_;
    auto sleepBody = [sleeper, waiter, delayMs]() -> boost::asio::awaitable<void> {
        co_await sleeper->sleep(delayMs);
        waiter->resume();
    };
    CaptureFoundation::CaptureTask<void> sleepTask = CaptureFoundation::CaptureTask<void>::spawn(strand(), std::move(sleepBody));
    auto install = [waiter](CaptureFoundation::CaptureContinuation<void> continuation) {
        waiter->install(std::move(continuation));
    };
    std::function<void()> onCancel = [waiter]() { waiter->resume(); };
    boost::asio::awaitable<void> parked = CaptureFoundation::withContinuation<void>(std::move(install));
    co_await CaptureFoundation::withTaskCancellationHandler<void>(std::move(parked), std::move(onCancel));
    // After an early wake the sleep is still pending. It is cancelled, and its handle is kept in
    // retiredTasks_ if it has not finished unwinding.
    sleepTask.cancel();
    std::erase_if(retiredTasks_, [](const CaptureFoundation::CaptureTask<void>& task) { return task.isFinished(); });
    if (!sleepTask.isFinished()) retiredTasks_.push_back(sleepTask);
}

boost::asio::awaitable<void> CaptureSessionController::awaitReconnectBackoff(int64_t flight,
                                                                            std::optional<std::string> source) {
    assertIsolated(__func__);
    // The four back-off fields are lent to the calculation as one value and all written back
    // before anything suspends, so another method never sees them half updated.
    CaptureReconnectBackoffState state{reconnectBackoffBypassRequested_, networkReturnedSinceLastReconnect_,
                                       lastReconnectSuccessAtMs_, reconnectBackoffAttempt_};
    const int64_t attempt = takeReconnectBackoffAttempt(state, clock_->nowMilliseconds());
    reconnectBackoffBypassRequested_ = state.bypassRequested;
    networkReturnedSinceLastReconnect_ = state.networkReturned;
    lastReconnectSuccessAtMs_ = state.lastSuccessAtMs;
    reconnectBackoffAttempt_ = state.attempt;
    // An attempt number of zero or less means no delay at all.
    if (attempt <= 0) co_return;
    const int64_t delay = reconnectBackoffDelayMilliseconds(attempt, reconnectJitter_);
    logReconnect("phase=backoff delay_ms=" + std::to_string(delay) + " attempt=" + std::to_string(attempt) +
                 " flight=" + std::to_string(flight) + " source=" + orNone(source));
    auto waiter = std::make_shared<CaptureReconnectBackoffWaiter>();
    // The waiter is published before parking, otherwise wakeReconnectBackoff would have nothing to
    // resume.
    reconnectBackoffWaiter_ = waiter;
    reconnectParkedInBackoff_ = true;
    co_await parkOnWaiter(waiter, delay);
    reconnectParkedInBackoff_ = false;
    // wakeReconnectBackoff may already have taken the waiter, and another may have been installed
    // since, so only this flight's own waiter is cleared.
    if (reconnectBackoffWaiter_ == waiter) reconnectBackoffWaiter_.reset();
}

// Returns true only if this call is what resumed the flight. With no waiter, or one already
// resumed by its timer, it returns false and callers record the request in a flag instead.
bool CaptureSessionController::wakeReconnectBackoff() {
    assertIsolated(__func__);
    if (!reconnectBackoffWaiter_) return false;
    std::shared_ptr<CaptureReconnectBackoffWaiter> waiter = std::move(reconnectBackoffWaiter_);
    reconnectBackoffWaiter_.reset();
    if (!waiter->resume()) return false;
    // The wake has used up both reasons for skipping a delay. Left set, they would carry over to
    // the next back-off as well.
    reconnectBackoffBypassRequested_ = false;
    networkReturnedSinceLastReconnect_ = false;
    return true;
}

// ---- the re-handshake ----------------------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::performReconnectTransport(ReconnectAttempt attempt) {
    assertIsolated(__func__);
    if (!handoff_ || !session_) throw CaptureClientError::invalidState();
    // These copies outlive the handshake's suspension, during which handoff_ and session_ may be
    // replaced or reset.
    const CaptureHandoff handoff = *handoff_;
    const std::string sessionId = session_->sessionId;
    const std::vector<CaptureSourceDescriptor> live = session_->sources;
    // Run before the handshake and again after it, because a stop can be journaled while the
    // exchange is in flight. A failed spool read also aborts the reconnect, as a mapped error.
    const auto refuseJournaledStop = [this, &sessionId]() {
        if (!spool_) return;
        std::optional<CaptureStopIntent> journaled;
        try {
            journaled = spool_->stopIntent(sessionId);
        } catch (...) {
            throw mapSpoolError(std::current_exception());
        }
        if (journaled) throw CaptureClientError::invalidState();
    };
    refuseJournaledStop();
    setLifecycleAndSessionState(CaptureClientLifecycle::reconnecting, CaptureSessionState::reconnecting);

    HandshakeSend send = transportHandshakeSend(handoff);
    std::vector<CaptureSourceDescriptor> advertised = advertisedDescriptors(live, sessionId);
    // The exchange hands back the descriptors that belong to this answer. Validation and the
    // acknowledgement step use those, not the live list copied earlier.
    std::pair<CaptureHandshakeResponse, std::vector<CaptureSourceDescriptor>> exchanged =
        co_await handshakeAdvertisingOwedEpochs(std::move(advertised), live, std::move(send));
    const CaptureHandshakeResponse& response = exchanged.first;
    const std::vector<CaptureSourceDescriptor>& sent = exchanged.second;

    // Decided again after the handshake, before anything of it is adopted.
    if (attempt.flight) {
        // For example, if the attempt began with bearer A and handoff_ holds B when the answer
        // arrives, the flight ends as cancelled and neither token nor acknowledgements are taken
        // from it. A newer flight serial has the same effect.
        const std::optional<std::string> currentBearer =
            handoff_ ? std::optional<std::string>(handoff_->bearerToken) : std::nullopt;
        if (CaptureFoundation::isCurrentTaskCancelled() || reconnectFlightSerial_ != *attempt.flight ||
            currentBearer != attempt.attemptBearerToken) {
            throw CaptureFoundation::CancellationError();
        }
    }
    if (!isRunningLifecycle(lifecycle_)) throw CaptureClientError::invalidState();
    refuseJournaledStop();
    if (!handoff_ || !session_) throw CaptureClientError::invalidState();

    // From here to the end nothing suspends but the failure paths.
    const CaptureHandshakeDisposition disposition = validate(response, *handoff_, sent);
    applyEvidenceBinding(response);
    std::optional<CaptureStopIntent> remoteStop;
    if (disposition != CaptureHandshakeDisposition::active) remoteStop = remoteStopIntent(response, handoff.sessionId);
    const std::optional<CaptureTerminationReason> termination =
        remoteStop ? std::optional<CaptureTerminationReason>(CaptureTerminationReason::remoteStop) : std::nullopt;
    // The new token counts only once the gateway's capabilities fit: a
    // connection whose capabilities are refused is closed, not kept.
    std::exception_ptr capabilityFailure;
    try {
        applyGatewayCapabilities(response, disposition == CaptureHandshakeDisposition::active
                                               ? GatewayConnectionUse::liveSession
                                               : GatewayConnectionUse::stoppedSession);
    } catch (...) {
        capabilityFailure = std::current_exception();
    }
    if (capabilityFailure) {
        gatewaySessionToken_.reset();
        co_await closeTransportWithinDeadline();
        std::rethrow_exception(capabilityFailure);
    }
    // An empty token is stored as none, so later checks do not take the connection for a standing
    // one.
    gatewaySessionToken_ =
        response.sessionToken.empty() ? std::nullopt : std::optional<std::string>(response.sessionToken);
    // A generation of zero or less leaves the session's existing number in place.
    if (response.writerGeneration > 0) session_->writerGeneration = response.writerGeneration;

    std::exception_ptr acknowledgementFailure;
    try {
        const AcknowledgedStop acknowledgedStop{.intent = remoteStop, .termination = termination};
        durableDelivery_.applyHandshakeAnswer(response, sent, acknowledgedStop);
    } catch (...) {
        acknowledgementFailure = std::current_exception();
    }
    if (acknowledgementFailure) {
        // Without a remote stop the original error is enough. With one, the failure means the stop
        // could not be recorded, so it is failed explicitly and reported as a persistence failure.
        if (!remoteStop) std::rethrow_exception(acknowledgementFailure);
        co_await failRemoteStop(*remoteStop);
        throw CaptureClientError::stopPersistenceFailed();
    }

    // The stop is journaled before its finalization is scheduled, and the return keeps a stopped
    // session from reaching the lifecycle and heartbeat steps below.
    if (remoteStop) {
        co_await journalStopOrFence(*remoteStop, CaptureTerminationReason::remoteStop);
        scheduleTerminalFinalization(*remoteStop, CaptureTerminationReason::remoteStop, attempt.excludingDrainSourceId);
        co_return;
    }

    setLifecycleFromHealth();
    if (negotiated_.sourceFreshnessVersion == 1) {
        scheduleFreshnessHeartbeat();
        sendCurrentFreshnessUpdate();
    }
    // Only an active answer gets here, so any stop intent, termination or finalization failure
    // time is cleared before the record is saved.
    CaptureSessionPersistenceRecord record = currentRecord(*session_);
    record.stopIntent.reset();
    record.termination.reset();
    record.finalizationFirstFailureAtMs.reset();
    persistence_->save(record);
}

// Schedules a drain for each source that owes records or gaps. The set merges both, so a source
// with three pending records and one gap is scheduled once. The two reads fail independently: an
// error in one is swallowed and whatever was collected still gets its drain.
void CaptureSessionController::restartDrainsWithPendingDelivery() {
    assertIsolated(__func__);
    if (!isRunningLifecycle(lifecycle_) || !session_) return;
    std::set<std::string> owing;
    try {
        CaptureSpoolPendingView pending = pendingView(session_->sessionId);
        for (size_t at = 0; at < pending.size(); ++at) owing.insert(pending[at].sourceId);
    } catch (...) {
    }
    if (spoolFeatures_.gapTracking) {
        try {
            for (const CaptureSessionGap& gap : spoolFeatures_.gapTracking->pendingGaps(session_->sessionId, std::nullopt)) {
                owing.insert(gap.sourceId);
            }
        } catch (...) {
        }
    }
    for (const std::string& sourceId : owing) scheduleDrain(sourceId);
}

// ---- the network path ------------------------------------------------------------------------

void CaptureSessionController::startNetworkPathMonitor() {
    assertIsolated(__func__);
    if (!networkPathMonitor_ || networkPathMonitorStarted_) return;
    networkPathMonitorStarted_ = true;
    const int64_t generation = ++networkPathMonitorGeneration_;
    pathWasUnsatisfied_ = false;
    auto stream = std::make_shared<CaptureNetworkPathEventStream>();
    networkPathEventStream_ = stream;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    networkPathEventTask_.spawn(strand(), [weak, stream, generation](int64_t) {
        return [weak, stream, generation]() -> boost::asio::awaitable<void> {
            for (;;) {
                std::optional<bool> report = co_await stream->next();
                // An empty report means the stream was finished, which ends the loop.
                if (!report) co_return;
                // The controller is locked per report, so the loop does not keep it alive while
                // waiting for the next one.
                if (auto self = weak.lock()) self->handleNetworkPathChange(*report, generation);
            }
        };
    });
    // The callback captures just the stream, so the monitor holds no reference to the controller.
    networkPathEventContinuation_ = [stream](bool satisfied) { stream->push(satisfied); };
    networkPathMonitor_->start(networkPathEventContinuation_);
}

void CaptureSessionController::cancelNetworkPathMonitor() {
    assertIsolated(__func__);
    // Raising the generation first makes handleNetworkPathChange drop reports that were queued
    // under the old monitor.
    ++networkPathMonitorGeneration_;
    networkPathMonitorStarted_ = false;
    pathWasUnsatisfied_ = false;
    networkReturnedSinceLastReconnect_ = false;
    if (networkPathEventStream_) networkPathEventStream_->finish();
    networkPathEventStream_.reset();
    networkPathEventContinuation_ = nullptr;
    retire(networkPathEventTask_);
    if (networkPathMonitor_) networkPathMonitor_->cancel();
}

// Acts only when the path returns after having been lost. For the reports satisfied, unsatisfied,
// satisfied, satisfied, only the third resets the back-off and wakes waiting work.
void CaptureSessionController::handleNetworkPathChange(bool satisfied, int64_t generation) {
    assertIsolated(__func__);
    if (generation != networkPathMonitorGeneration_ || !networkPathMonitorStarted_) return;
    CaptureDiagnostics::event(networkPathStage, std::string("satisfied=") + boolText(satisfied));
    if (!satisfied) {
        pathWasUnsatisfied_ = true;
        networkReturnedSinceLastReconnect_ = false;
        return;
    }
    if (!pathWasUnsatisfied_) return;
    pathWasUnsatisfied_ = false;
    reconnectBackoffAttempt_ = 0;
    // A rotation parked in its retry wait counts as in progress here even
    // though it lets reconnect() through while it waits.
    if (credentialRotationInProgress_ || credentialRotationRetryWaiter_) {
        // Waking the rotation's retry uses up the network's return. If nothing could be woken, the
        // flag keeps it for a later reconnect.
        if (credentialRotationRetryWaiter_ && credentialRotationRetryWaiter_->resume()) {
            credentialRotationRetryWaiter_.reset();
            networkReturnedSinceLastReconnect_ = false;
        } else {
            networkReturnedSinceLastReconnect_ = true;
        }
        return;
    }
    if (!wakeReconnectBackoff()) networkReturnedSinceLastReconnect_ = true;
    // With a flight in the slot the drains are left to it, and with a token held there is no lost
    // connection to recover, so neither case restarts them here.
    if (!reconnectTask_.task() && !gatewaySessionToken_) restartDrainsWithPendingDelivery();
}

}  // namespace CaptureClientCore
