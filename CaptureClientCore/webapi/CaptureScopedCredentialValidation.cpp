/*
 * Ties a credential to the handoff challenge it answers by reducing the challenge to the fields
 * that matter and letting the credential judge the fit.
 */
#include "CaptureClientCore/webapi/CaptureScopedCredentialValidation.h"

#include "CaptureClientCore/webapi/CaptureHandoffError.h"

namespace CaptureClientCore {

CaptureScopedCredentialChallenge credentialChallenge(const CaptureHandoffChallenge& challenge) {
    // Filled by position, so the order must follow the member order of
    // CaptureScopedCredentialChallenge.
    return {challenge.hostId,          challenge.meetingId,         challenge.sessionId,      challenge.installId,
            challenge.protocolVersion, challenge.companionPanelUrl, challenge.observerBinding};
}

void validate(const CaptureScopedCredential& credential, const CaptureHandoffChallenge& challenge,
              std::string_view installationId, int64_t nowMilliseconds) {
    if (!credential.fits(credentialChallenge(challenge), installationId, nowMilliseconds)) {
        throw CaptureHandoffError::credentialBindingMismatch();
    }
}

}  // namespace CaptureClientCore
