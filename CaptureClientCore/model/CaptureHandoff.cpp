/*
 * Builds the authorization for a session and answers what it allows. The constructor filters the
 * two observer bindings; the predicates read the stored fields on demand, so later changes to
 * those public fields alter their answers.
 */
#include "CaptureClientCore/model/CaptureHandoff.h"

namespace CaptureClientCore {

CaptureHandoff::CaptureHandoff(std::string sessionId_, std::string meetingId_, std::string bearerToken_,
                               std::optional<std::string> meetingTitle_,
                               std::optional<int64_t> credentialExpiresAtMs_,
                               std::set<std::string> allowedOperations_,
                               std::optional<std::string> companionPanelURL_,
                               std::optional<CaptureMeetingObserverBinding> observerBinding_,
                               std::optional<MeetingObserverDocumentBinding> observerDocumentBinding_)
    : sessionId(std::move(sessionId_)),
      meetingId(std::move(meetingId_)),
      bearerToken(std::move(bearerToken_)),
      meetingTitle(std::move(meetingTitle_)),
      credentialExpiresAtMs(credentialExpiresAtMs_),
      allowedOperations(std::move(allowedOperations_)),
      companionPanelURL(std::move(companionPanelURL_)) {
    if (!observerBinding_ || !observerBinding_->isValid()) return;
    // Must come before the document check, which compares against the stored member because the
    // parameter has been moved from.
    observerBinding = std::move(observerBinding_);
    if (observerDocumentBinding_ && observerDocumentBinding_->belongs(*observerBinding)) {
        observerDocumentBinding = std::move(observerDocumentBinding_);
    }
}

bool CaptureHandoff::isValid() const { return !sessionId.empty() && !meetingId.empty() && !bearerToken.empty(); }

bool CaptureHandoff::permitsCapture() const {
    return allowedOperations.contains("handshake") && allowedOperations.contains("stream");
}

bool CaptureHandoff::permitsStopOnlyRecovery() const {
    // Extra operations disqualify here, unlike in permitsCapture: {"session_read", "stop",
    // "stream"} gives false. Both predicates can therefore never be true for one handoff.
    return allowedOperations == std::set<std::string>{"session_read", "stop"};
}

}  // namespace CaptureClientCore
