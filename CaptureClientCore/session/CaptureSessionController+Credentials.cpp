// Credential rotation: the task armed toward the credential's expiry, the
// rotation run with its retries, the check of a renewed credential, and the
// gate that holds reconnect() and source replacement while a run works.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureConnectionAuthoritySupport.h"
#include "CaptureClientCore/session/CaptureReconnectBackoff.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "CaptureClientCore/webapi/CaptureClientWebURL.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace SessionSupport;
using namespace AuthoritySupport;

namespace {

// Keeps the gateway credential fresh while a session runs. A timer armed from the expiry starts a
// run that fetches a credential, checks it against the current handoff, adopts it and reconnects
// the transport with it. A credential that only allows stopping ends the rotation and restarts
// control polling instead. Failures are retried until the run succeeds, is cancelled, loses
// authority or finds the lifecycle no longer running. The in-progress flag is the gate other work
// waits on: it is up while a run works and down during its backoff.
constexpr const char* rotationStage = "credential_rotation";

void logRotation(const std::string& detail) { CaptureDiagnostics::event(rotationStage, detail); }

const char* dispositionName(bool stopOnly) { return stopOnly ? "stopOnly" : "active"; }

}  // namespace

void CaptureSessionController::scheduleCredentialRotation() {
    assertIsolated(__func__);
    // Retired before the checks, so a call that arms nothing still removes the old timer.
    retire(credentialRotationTask_);
    if (!credentialRotator_ || !handoff_ || !handoff_->credentialExpiresAtMs || !isRunningLifecycle(lifecycle_) ||
        shutDown_) {
        return;
    }
    const int64_t expiresAt = *handoff_->credentialExpiresAtMs;
    const int64_t delay = credentialRotationDelayMilliseconds(expiresAt, clock_->nowMilliseconds());
    logRotation("phase=scheduled delay_ms=" + std::to_string(delay) + " expires_in_ms=" +
                std::to_string(CaptureFoundation::saturatingSub(expiresAt, clock_->nowMilliseconds())));
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    // The sleeper is held strongly and the controller weakly, so an armed timer does not keep the
    // controller alive for the whole delay.
    std::shared_ptr<CaptureRetrySleeper> sleeper = retrySleeper_;
    credentialRotationTask_.spawn(strand(), [weak, sleeper, delay](int64_t) {
        return [weak, sleeper, delay]() -> boost::asio::awaitable<void> {
            if (weak.expired()) co_return;
            co_await sleeper->sleep(delay);
            // A timer retired during its sleep must not start a rotation, so cancellation is
            // checked before the controller is locked.
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->rotateCredentialAndReconnect();
        };
    });
}

boost::asio::awaitable<void> CaptureSessionController::waitForCredentialRotation() {
    assertIsolated(__func__);
    // The condition is tested again after each wake, because a run that opened the gate for its
    // backoff may have closed it before this waiter got to continue. Shutdown ends the wait too.
    while (credentialRotationInProgress_ && !shutDown_) {
        auto install = [this](CaptureFoundation::CaptureContinuation<void> waiter) {
            credentialRotationWaiters_.push_back(std::move(waiter));
        };
        co_await CaptureFoundation::withContinuation<void>(std::move(install));
    }
}

void CaptureSessionController::endCredentialRotation() {
    assertIsolated(__func__);
    // The flag drops before anyone resumes, or a woken waiter would see the gate closed and park
    // again. The swap lets a waiter that parks during the loop join a fresh list without
    // disturbing the iteration.
    credentialRotationInProgress_ = false;
    std::vector<CaptureFoundation::CaptureContinuation<void>> waiters;
    waiters.swap(credentialRotationWaiters_);
    for (auto& waiter : waiters) waiter.resume();
}

CaptureSessionController::RefreshedCredentialDisposition CaptureSessionController::validateRefreshedCredential(
    const CaptureScopedCredential& credential) const {
    const auto refuse = []() { return CaptureHandoffError::credentialBindingMismatch(); };
    // Changes nothing and refuses with one and the same error, so the caller can keep the current
    // handoff whenever this throws.
    if (!handoff_ || !session_) throw refuse();
    if (credential.sessionId != handoff_->sessionId || credential.meetingId != handoff_->meetingId ||
        credential.installId != session_->installationId || credential.protocolVersion != 1) {
        throw refuse();
    }
    // A credential expiring at this very moment is refused: with the clock at 5000, an expiry of
    // 5000 fails and 5001 passes.
    if (clock_->nowMilliseconds() >= credential.expiresAt) throw refuse();
    // The current token handed back is no renewal. Bearers are told apart by comparing tokens, so
    // a new credential must differ.
    if (credential.accessToken.empty() || credential.accessToken == handoff_->bearerToken) throw refuse();
    // A renewal may neither add nor drop the observer binding, and one that is present must equal
    // the current one.
    if (credential.observerBinding.has_value() != handoff_->observerBinding.has_value()) throw refuse();
    if (credential.observerBinding &&
        (*credential.observerBinding != *handoff_->observerBinding || !credential.observerBinding->isValid())) {
        throw refuse();
    }
    // The set removes order and duplicates, so "stop", "session_read", "stop" still matches the
    // stop-only pair exactly.
    const std::set<std::string> operations(credential.allowedOperations.begin(), credential.allowedOperations.end());
    if (operations.count("stop") == 0) throw refuse();
    if (operations == std::set<std::string>{"session_read", "stop"}) return RefreshedCredentialDisposition::stopOnly;
    // Extra operations are accepted here, unlike in the exact match above. A partial grant such as
    // "stop" with "handshake" fits neither and is refused.
    if (operations.count("handshake") && operations.count("stream") && operations.count("rotate")) {
        return RefreshedCredentialDisposition::active;
    }
    throw refuse();
}

namespace {

// Builds the next handoff from the credential and fills its gaps from the current one. A missing
// title, or a panel address that is absent or fails validation, falls back to the current value,
// so an odd optional field does not fail the rotation.
CaptureHandoff renewedHandoff(const CaptureScopedCredential& credential, const CaptureHandoff& current) {
    std::optional<std::string> panel = current.companionPanelURL;
    if (credential.companionPanelUrl) {
        std::optional<CaptureFoundation::Url> validated =
            CaptureClientWebURL::validatedCompanionPanelURL(credential.companionPanelUrl, credential.meetingId);
        if (validated) panel = validated->toString();
    }
    std::optional<CaptureMeetingObserverBinding> binding =
        credential.observerBinding ? credential.observerBinding : current.observerBinding;
    if (binding && !binding->isValid()) binding.reset();
    return CaptureHandoff(credential.sessionId, credential.meetingId, credential.accessToken,
                          credential.meetingTitle ? credential.meetingTitle : current.meetingTitle,
                          credential.expiresAt,
                          std::set<std::string>(credential.allowedOperations.begin(), credential.allowedOperations.end()),
                          panel, binding, std::nullopt);
}

}  // namespace

boost::asio::awaitable<void> CaptureSessionController::rotateCredentialAndReconnect() {
    assertIsolated(__func__);
    if (!credentialRotator_) co_return;
    std::shared_ptr<CaptureCredentialRotating> rotator = credentialRotator_;
    // The gate closes before the wait for a source mutation, so no new reconnect or replacement
    // slips in while the one under way finishes.
    credentialRotationInProgress_ = true;
    co_await waitForSourceMutation();
    int64_t attempt = 1;
    for (;;) {
        if (!isRunningLifecycle(lifecycle_)) break;
        if (CaptureFoundation::isCurrentTaskCancelled()) {
            logRotation("phase=exit reason=cancelled lifecycle=" + std::string(lifecycleName(lifecycle_)));
            break;
        }
        logRotation("phase=begin attempt=" + std::to_string(attempt));
        bool ended = false;
        std::exception_ptr failure;
        try {
            // True after a credential was adopted but its reconnect failed. The retry then goes
            // straight to the reconnect and does not ask for another credential.
            if (!rotatedCredentialNeedsReconnect_) {
                // 1. A credential: the rotator, else the recoverer.
                std::optional<CaptureScopedCredential> credential;
                std::exception_ptr rotateFailure;
                // Up from the request until the credential is adopted or given up, since it
                // decides whether a refusal of the old token counts as stale. Each way out below
                // lowers it.
                credentialRequestInFlight_ = true;
                try {
                    credential = co_await rotator->rotate();
                } catch (...) {
                    rotateFailure = std::current_exception();
                }
                if (rotateFailure) {
                    // Without a recoverer or a session the rotator's error stands. When the
                    // recoverer fails as well, its error replaces the first and decides whether
                    // authority is lost.
                    if (!credentialRecoverer_ || !session_) {
                        credentialRequestInFlight_ = false;
                        std::rethrow_exception(rotateFailure);
                    }
                    // Copied because the session may change while the refresh is suspended.
                    const std::string sessionId = session_->sessionId;
                    std::exception_ptr refreshFailure;
                    try {
                        credential = co_await credentialRecoverer_->refresh(sessionId);
                    } catch (...) {
                        refreshFailure = std::current_exception();
                    }
                    if (refreshFailure) {
                        credentialRequestInFlight_ = false;
                        std::rethrow_exception(refreshFailure);
                    }
                }
                // 2 to 4. Checked, then adopted.
                RefreshedCredentialDisposition disposition = RefreshedCredentialDisposition::active;
                try {
                    disposition = validateRefreshedCredential(*credential);
                } catch (...) {
                    credentialRequestInFlight_ = false;
                    throw;
                }
                const bool stopOnly = disposition == RefreshedCredentialDisposition::stopOnly;
                logRotation(std::string("phase=rotated disposition=") + dispositionName(stopOnly) + " expires_in_ms=" +
                            std::to_string(CaptureFoundation::saturatingSub(credential->expiresAt,
                                                                            clock_->nowMilliseconds())));
                // Nothing suspends between lowering the flag and swapping the handoff, so a poll
                // sees either the request in flight or the new token.
                credentialRequestInFlight_ = false;
                if (!handoff_) throw CaptureClientError::invalidState();
                handoff_ = renewedHandoff(*credential, *handoff_);
                if (stopOnly) {
                    rotatedCredentialNeedsReconnect_ = false;
                    // This code runs on the task in that slot, so the slot is released and not
                    // retired. No reconnect follows, as the credential does not allow a handshake.
                    releaseRunningTask(credentialRotationTask_);
                    scheduleControlPolling();
                    logRotation("phase=exit reason=stop_only lifecycle=" + std::string(lifecycleName(lifecycle_)));
                    ended = true;
                } else {
                    rotatedCredentialNeedsReconnect_ = true;
                }
            }
            if (!ended) {
                // 5. Reconnect with the handoff as it now stands.
                const DrainQuiescence quiescence{.deadlineMs = stopPathPolicy_.drainQuiesceDeadlineMs,
                                                 .reportInTime = false};
                if (reconnectTask_.task()) {
                    // The handle is copied so the join still has its task if the slot changes
                    // during the waits.
                    CaptureFoundation::CaptureTask<void> flight = *reconnectTask_.task();
                    flight.cancel();
                    co_await quiesceDrainTasks(quiescence);
                    co_await flight.join();
                }
                gatewaySessionToken_.reset();
                co_await transport_->close();
                // Drains are quiesced once more, because the join and the close suspended and one
                // may have started meanwhile.
                co_await quiesceDrainTasks(quiescence);
                const ReconnectAttempt outsideAnyFlight{};
                co_await performReconnectTransport(outsideAnyFlight);
                // 6. Success.
                networkReturnedSinceLastReconnect_ = false;
                logRotation("phase=reconnect outcome=success");
                // A stop can arrive while the reconnect is suspended. Then no drain is started and
                // no new timer is armed.
                if (lifecycle_ == CaptureClientLifecycle::stopping || lifecycle_ == CaptureClientLifecycle::ended) {
                    logRotation("phase=exit reason=terminal lifecycle=" + std::string(lifecycleName(lifecycle_)));
                } else {
                    rotatedCredentialNeedsReconnect_ = false;
                    streams_.clearDeliveryFailure(WholeDeliveryFailure::credential);
                    // The drains were quiesced for the reconnect, so each source needs its own
                    // started again.
                    for (const auto& [kind, source] : sources_) scheduleDrain(source->sourceId());
                    // The slot must be released first: scheduleCredentialRotation retires whatever
                    // it holds, which would otherwise be this running task.
                    releaseRunningTask(credentialRotationTask_);
                    scheduleCredentialRotation();
                }
                ended = true;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        credentialRequestInFlight_ = false;
        if (!failure) break;

        // 7. Failure.
        logRotation("phase=reconnect outcome=failure code=" + CaptureDiagnostics::code(failure) +
                    " rotated=" + boolText(rotatedCredentialNeedsReconnect_));
        // Something else ended the session during the attempt, so its outcome stands and is not
        // overwritten with degraded.
        if (isTerminalLifecycle(lifecycle_)) {
            logRotation("phase=exit reason=terminal lifecycle=" + std::string(lifecycleName(lifecycle_)));
            break;
        }
        // The gateway's refusal and the web API's answer that the session is
        // over are both a loss of authority.
        if (clientErrorIs(failure, CaptureClientError::Case::gatewayTerminal) || isHandoffSessionTerminal(failure)) {
            co_await fenceForAuthorityLoss("rotation", noDrainExcluded, DrainWait::await);
            break;
        }
        streams_.markDeliveryFailure(WholeDeliveryFailure::credential);
        setLifecycle(CaptureClientLifecycle::degraded);
        if (session_) {
            session_->state = CaptureSessionState::degraded;
            try {
                persistence_->save(currentRecord(*session_));
            } catch (...) {
            }
        }
        // The cap only picks the delay and does not end the run: if the policy allowed 5 attempts,
        // the ninth would wait as long as the fifth.
        const int64_t delay = retryPolicy_.delayMilliseconds(std::min(attempt, retryPolicy_.maxAttempts()));
        // The network came back during the attempt, so the next one starts at once. The mark is
        // used up here, and another failure then waits normally.
        if (networkReturnedSinceLastReconnect_) {
            networkReturnedSinceLastReconnect_ = false;
        } else {
            // reconnect() and source replacement are not held while the run
            // only waits: the gate opens for the wait and closes after it.
            endCredentialRotation();
            auto waiter = std::make_shared<CaptureReconnectBackoffWaiter>();
            credentialRotationRetryWaiter_ = waiter;
            co_await parkOnWaiter(waiter, delay);
            // Cleared only if it is still this run's waiter, since another may have been put there
            // during the wait.
            if (credentialRotationRetryWaiter_ == waiter) credentialRotationRetryWaiter_.reset();
            // Closed again before the wait below, because a source replacement may have begun
            // while the gate was open and has to finish first.
            credentialRotationInProgress_ = true;
            co_await waitForSourceMutation();
        }
        attempt += 1;
    }
    // Each break of the loop arrives here, so waiters are released after success, cancellation and
    // fencing alike.
    endCredentialRotation();
}

}  // namespace CaptureClientCore
