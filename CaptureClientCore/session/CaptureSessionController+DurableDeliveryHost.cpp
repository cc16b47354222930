// The controller as the host of the durable half of delivery
// (CaptureDurableDeliveryHost.h): what the component reaches of the
// controller's state, each member on the strand. The members the host
// shares with the rest of the controller (the save, the delivery windows,
// the gap drain, the pending records, the gap prefixes) live with their
// concern's other members.

#include "CaptureClientCore/session/CaptureSessionController.h"

namespace CaptureClientCore {

CaptureSession* CaptureSessionController::liveSession() {
    assertIsolated(__func__);
    return session_ ? &*session_ : nullptr;
}

void CaptureSessionController::adoptLiveSession(const CaptureSession& session) {
    assertIsolated(__func__);
    session_ = session;
}

const CaptureNegotiatedVersions& CaptureSessionController::negotiatedVersions() const {
    return negotiated_;
}

const CaptureHandoff* CaptureSessionController::currentHandoff() const {
    return handoff_ ? &*handoff_ : nullptr;
}

const std::optional<std::string>& CaptureSessionController::gatewaySessionToken() const {
    return gatewaySessionToken_;
}

void CaptureSessionController::refreshDeliveryHealth() {
    assertIsolated(__func__);
    transportStalled_ = false;
    setLifecycleFromHealth();
}

void CaptureSessionController::wakeDurableProgressWaiter(const std::string& sourceId) {
    resumeDurableProgressWaiter(sourceId, DurableProgressOutcome::progressed);
}

CaptureNativeEvidenceObserver* CaptureSessionController::evidenceObserver() {
    return evidenceObserver_.get();
}

CaptureAudioSpool* CaptureSessionController::spool() {
    return spool_.get();
}

CaptureAudioGapTracking* CaptureSessionController::gapTracking() {
    return spoolFeatures_.gapTracking;
}

}  // namespace CaptureClientCore
