// Connection authority: reconnect, the network path, credential rotation,
// control polling, the fences and reconciliation.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"

namespace CaptureClientCore {

using namespace SessionSupport;

void CaptureSessionController::scheduleCredentialRotation() {
    assertIsolated(__func__);
    credentialRotationTask_.cancel();
    if (!credentialRotator_ || !handoff_ || !handoff_->credentialExpiresAtMs) return;
    throw CaptureSessionNotBuiltError("scheduleCredentialRotation()");
}

boost::asio::awaitable<void> CaptureSessionController::waitForCredentialRotation() {
    assertIsolated(__func__);
    while (credentialRotationInProgress_ && !shutDown_) {
        auto install = [this](CaptureFoundation::CaptureContinuation<void> waiter) {
            credentialRotationWaiters_.push_back(std::move(waiter));
        };
        co_await CaptureFoundation::withContinuation<void>(std::move(install));
    }
}

void CaptureSessionController::scheduleControlPolling() {
    assertIsolated(__func__);
    controlPollTask_.cancel();
    if (!controlPoller_ || !handoff_) return;
    throw CaptureSessionNotBuiltError("scheduleControlPolling()");
}

void CaptureSessionController::startNetworkPathMonitor() {
    assertIsolated(__func__);
    if (!networkPathMonitor_) return;
    throw CaptureSessionNotBuiltError("startNetworkPathMonitor()");
}

boost::asio::awaitable<void> CaptureSessionController::reconnect() {
    return isolated([this]() -> boost::asio::awaitable<void> { co_await runReconnect(); });
}

boost::asio::awaitable<void> CaptureSessionController::runReconnect() {
    throw CaptureSessionNotBuiltError("reconnect()");
    co_return;
}

boost::asio::awaitable<void> CaptureSessionController::reconnectTransport(std::optional<std::string>, bool,
                                                                         std::optional<int64_t>) {
    throw CaptureSessionNotBuiltError("reconnectTransport(excludingDrainSourceId:coalescingRecentReconnect:drainGeneration:)");
    co_return;
}

boost::asio::awaitable<void> CaptureSessionController::fenceForTerminalProviderFailure(std::exception_ptr,
                                                                                      std::optional<std::string>, bool) {
    throw CaptureSessionNotBuiltError("fenceForTerminalProviderFailure(_:excludingDrainSourceId:awaitDrains:)");
    co_return;
}

boost::asio::awaitable<void> CaptureSessionController::fenceForAuthorityLoss(std::string, std::optional<std::string>,
                                                                             bool) {
    throw CaptureSessionNotBuiltError("fenceForAuthorityLoss(origin:excludingDrainSourceId:awaitDrains:)");
    co_return;
}

boost::asio::awaitable<void> CaptureSessionController::reconcileConsumedSession(CaptureHandoff) {
    return isolated([]() -> boost::asio::awaitable<void> {
        throw CaptureSessionNotBuiltError("reconcileConsumedSession(handoff:)");
        co_return;
    });
}

}  // namespace CaptureClientCore
