// Connection authority: the one-time fences on authority loss and terminal
// provider failure, the stale-refusal rule, and the reconciliation of a
// consumed session.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"
#include "CaptureClientCore/session/CaptureConnectionAuthoritySupport.h"
#include "CaptureClientCore/session/CaptureReconnectBackoff.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/async/CaptureBoundedAwait.h"

namespace CaptureClientCore {

using namespace SessionSupport;
using namespace AuthoritySupport;

namespace {

// Shuts capture down when the gateway refuses the controller's credential or the provider fails
// for good, and settles a consumed session of which this controller holds nothing. Both fences
// record their outcome before their first suspension, so a second call finds it and leaves. They
// then cancel the background tasks, quiesce the drains, stop the sources and close the transport,
// in that order. Authority loss also journals a stop intent first and ends with finalization still
// pending, while a provider failure stays in error. Reconciliation touches no capture: it makes
// one handshake, one finalize call and one close.
constexpr const char* fenceStage = "authority_fence";

}  // namespace

bool CaptureSessionController::isStaleAuthorityRefusal(const std::optional<std::string>& attemptBearerToken) const {
    // A rotation makes a refusal stale only while its new credential is on
    // its way; a rotation waiting to retry has nothing in flight.
    const std::optional<std::string> current =
        handoff_ ? std::optional<std::string>(handoff_->bearerToken) : std::nullopt;
    // The qualified name is needed, because an unqualified call would find this member and not the
    // free function. The control poll loop passes the same inputs to that function, so both judge
    // a refusal alike.
    return CaptureClientCore::isStaleAuthorityRefusal(credentialRequestInFlight_, current, attemptBearerToken);
}

// ---- what the fences stop ----------------------------------------------------------------

void CaptureSessionController::cancelAuthorityTasks(ControlPollCancellation controlPoll) {
    assertIsolated(__func__);
    // A reconnect or rotation left running could bring the transport up again after a fence has
    // closed it. Nothing here suspends, so the whole set is cancelled in one step.
    retire(reconnectTask_);
    cancelNetworkPathMonitor();
    retire(credentialRotationTask_);
    retire(deliveryWatchdogTask_);
    // With keep, the poll's slot is left alone, for a caller that runs on that very task and still
    // has work to do afterwards. The fences in this file pass cancel.
    if (controlPoll == ControlPollCancellation::cancel) retire(controlPollTask_);
    cancelFreshnessWatchdog();
}

// ---- the fences ---------------------------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::fenceForTerminalProviderFailure(
    std::exception_ptr error, std::optional<std::string> excludingDrainSourceId, DrainWait drainWait) {
    assertIsolated(__func__);
    if (isTerminalLifecycle(lifecycle_)) co_return;
    std::optional<CaptureClientError> clientError = clientErrorOf(error);
    // Only a provider failure that carries details sets the code. Any other error still fences,
    // but leaves the code as it was.
    if (clientError && clientError->is(CaptureClientError::Case::providerFailure) && clientError->failure()) {
        terminalProviderFailureCode_ = clientError->failure()->code;
    }
    // Taken before the first suspension: a second fence finds `error`.
    setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
    streams_.markDeliveryFailure(WholeDeliveryFailure::providerTerminal);
    cancelAuthorityTasks(ControlPollCancellation::cancel);
    co_await quiesceLaneWatchdog();
    // The excluded source matters when its own drain runs this fence: that drain cannot finish
    // before the fence returns, so waiting for it would only use up the deadline.
    const DrainQuiescence quiescence{.excludingSourceId = excludingDrainSourceId,
                                     .deadlineMs = stopPathPolicy_.drainQuiesceDeadlineMs,
                                     .awaitCompletion = drainWait == DrainWait::await,
                                     .reportInTime = false};
    co_await quiesceDrainTasks(quiescence);
    co_await stopSourcesWithinDeadline();
    lanes_.setNotCapturing(sourceKinds(sourcePlan_));
    // Cleared before the close suspends, because a missing token is what the poll loop reads as
    // disconnected.
    gatewaySessionToken_.reset();
    co_await closeTransportWithinDeadline();
    // The session is looked up again, since the waits above let other work run. A failed save is
    // dropped: capture is already stopped and the error state stands in memory.
    if (session_) {
        try {
            persistence_->save(currentRecord(*session_));
        } catch (...) {
        }
    }
}

boost::asio::awaitable<void> CaptureSessionController::fenceForAuthorityLoss(std::string origin,
                                                                             std::optional<std::string> excludingDrainSourceId,
                                                                             DrainWait drainWait) {
    assertIsolated(__func__);
    std::string expiresIn = "none";
    // A negative figure means the credential had already expired: expiry at 10000 with the clock
    // at 12500 logs -2500. It stays "none" without a handoff or a known expiry.
    if (handoff_ && handoff_->credentialExpiresAtMs) {
        expiresIn = std::to_string(
            CaptureFoundation::saturatingSub(*handoff_->credentialExpiresAtMs, clock_->nowMilliseconds()));
    }
    CaptureDiagnostics::event(fenceStage, "origin=" + origin + " lifecycle=" + std::string(lifecycleName(lifecycle_)) +
                                              " credential_expires_in_ms=" + expiresIn + " rotation_in_progress=" +
                                              boolText(credentialRotationInProgress_));
    // The error lifecycle is not in this list, so a session in error can still be fenced for lost
    // authority.
    if (authorityLossFenced_ || lifecycle_ == CaptureClientLifecycle::stopping ||
        lifecycle_ == CaptureClientLifecycle::ended || !session_) {
        CaptureDiagnostics::event(fenceStage, "outcome=skipped origin=" + origin);
        co_return;
    }
    // Set before anything suspends, so when the poll and the rotation are both refused, only the
    // first fences. It stays set even if the journal write below fails.
    authorityLossFenced_ = true;
    CaptureStopIntent intent;
    intent.sessionId = session_->sessionId;
    intent.requestedAtMs = clock_->nowMilliseconds();
    intent.reason = CaptureTerminationReason::authorityLoss;
    // The failure is carried out in a flag because co_await is not allowed inside a catch handler.
    bool journaled = true;
    try {
        beginStopIntent(intent, CaptureTerminationReason::authorityLoss);
    } catch (...) {
        journaled = false;
    }
    // Without a journaled intent the session must not be shown as ended. It goes to error with
    // finalization pending, and only the sources are fenced.
    if (!journaled) {
        setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
        finalizationPending_ = true;
        CaptureDiagnostics::event(fenceStage, "outcome=journal_failed origin=" + origin);
        co_await fenceSourcesAfterStopFailure(excludingDrainSourceId, ControlPollCancellation::cancel);
        co_return;
    }
    // Cancelling starts only once the intent is journaled, so an interruption during the waits
    // below still leaves a stop on record.
    cancelAuthorityTasks(ControlPollCancellation::cancel);
    co_await quiesceLaneWatchdog();
    const DrainQuiescence quiescence{.excludingSourceId = excludingDrainSourceId,
                                     .deadlineMs = stopPathPolicy_.drainQuiesceDeadlineMs,
                                     .awaitCompletion = drainWait == DrainWait::await,
                                     .reportInTime = false};
    co_await quiesceDrainTasks(quiescence);
    co_await stopSourcesWithinDeadline();
    lanes_.setNotCapturing(sourceKinds(sourcePlan_));
    lanes_.clearFallbacks();
    streams_.clearDeliveryFailures();
    gatewaySessionToken_.reset();
    co_await closeTransportWithinDeadline();
    if (evidenceCoordinator_) evidenceCoordinator_->finish();
    // The session may have been released during the waits, and then there is nothing to end or
    // save.
    if (!session_) co_return;
    session_->state = CaptureSessionState::ended;
    clearMicrophoneMute();
    setLifecycle(CaptureClientLifecycle::ended);
    emitStartLatencyTerminal("ended");
    // Ended covers the local side only. This fence sends no finalize call, so that work is still
    // owed.
    finalizationPending_ = true;
    CaptureSessionPersistenceRecord record = stoppedRecord(intent, CaptureTerminationReason::authorityLoss);
    // No finalization has been tried on this road, so the record must not carry a first failure
    // time.
    record.finalizationFirstFailureAtMs.reset();
    try {
        persistence_->save(record);
    } catch (...) {
    }
    CaptureDiagnostics::event(fenceStage, "outcome=fenced origin=" + origin);
}

// ---- reconciliation of a consumed session ----------------------------------------------------

bool CaptureSessionController::hasNoLocalOwnershipForSourceFreeReconciliation(const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    // Memory is checked first, then the persisted record, then the spool; a single hit is enough
    // to answer false.
    if (session_ || handoff_ || gatewaySessionToken_ || finalizationPending_ || pendingRestorationSession_ ||
        sourceMutationInProgress_) {
        return false;
    }
    if (lanes_.anyCapturing()) {
        return false;
    }
    if (streams_.anyDrainRunning()) return false;
    if (terminalFinalizationTask_.isPresent() || reconnectTask_.isPresent() || credentialRotationTask_.isPresent() ||
        controlPollTask_.isPresent()) {
        return false;
    }
    // A persisted record of any session blocks, while the spool below is asked only about this
    // handoff's session. Having no spool counts as holding nothing there.
    if (persistence_->load()) return false;
    if (spool_) {
        if (!spool_->pending(handoff.sessionId, std::nullopt).empty()) return false;
        if (!spool_->gaps(handoff.sessionId).empty()) return false;
        if (spool_->stopIntent(handoff.sessionId)) return false;
    }
    return true;
}

boost::asio::awaitable<void> CaptureSessionController::reconcileConsumedSession(CaptureHandoff handoff) {
    return isolated([this, handoff]() -> boost::asio::awaitable<void> { co_await runReconcileConsumedSession(handoff); });
}

boost::asio::awaitable<void> CaptureSessionController::runReconcileConsumedSession(CaptureHandoff handoff) {
    assertIsolated(__func__);
    // A persisted session of the retired two-lane kind is refused before
    // anything is sent, whether or not its stopped history is still readable
    // and whether or not there is a spool, as the finalization commands do.
    refusePersistedRetiredTwoLaneSession();
    if (!handoff.isValid() || handoff.allowedOperations.count("stop") == 0) throw CaptureClientError::invalidState();
    // Idle is let through directly. Error passes only when nothing of a session is held here, and
    // other lifecycles are refused before anything is sent.
    if (lifecycle_ == CaptureClientLifecycle::error) {
        if (!hasNoLocalOwnershipForSourceFreeReconciliation(handoff)) throw CaptureClientError::invalidState();
    } else if (lifecycle_ != CaptureClientLifecycle::idle) {
        throw CaptureClientError::invalidState();
    }
    std::vector<CaptureSourceDescriptor> descriptors;
    for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
        auto source = sources_.find(kind);
        // A planned kind without a registered source is left out, and a lane without an epoch is
        // described with epoch 1.
        if (source == sources_.end()) continue;
        descriptors.push_back(CaptureSourceDescriptor{source->second->sourceId(), kind, lanes_.epoch(kind).value_or(1)});
    }
    CaptureHandshakeRequest request = makeHandshakeRequest(handoff, descriptors);
    request.hasPendingLocalAudio.reset();
    request.zeroAudioTerminalReconciliation = true;

    std::exception_ptr failure;
    try {
        CaptureHandshakeResponse response = co_await transport_->handshake(std::move(request), handoff.bearerToken);
        const CaptureHandshakeDisposition disposition =
            validate(response, handoff, descriptors);
        // An active answer means the session was not consumed after all, so it is refused before
        // the finalize call could end it.
        if (disposition == CaptureHandshakeDisposition::active) throw CaptureClientError::transportProtocolMismatch();
        const int64_t endedAtMs = clock_->nowMilliseconds();
        co_await transport_->finalizeSession(handoff.sessionId, handoff.bearerToken, endedAtMs);
    } catch (...) {
        failure = std::current_exception();
    }
    // The transport is closed on success and failure alike, before the outcome is decided.
    co_await transport_->close();
    if (!failure) co_return;
    // Ownership is checked again because the calls above suspended and the controller may have
    // taken something on meanwhile. A cancelled task still gets the error.
    if (clientErrorIs(failure, CaptureClientError::Case::transcriptRecoveryRequired) &&
        !CaptureFoundation::isCurrentTaskCancelled()) {
        // The gateway owns the finalization: nothing is left to release
        // when the controller still holds nothing of the session.
        if (hasNoLocalOwnershipForSourceFreeReconciliation(handoff)) co_return;
    }
    std::rethrow_exception(failure);
}

}  // namespace CaptureClientCore
