/*
 * Builds the error values of the handoff family, each with a text such as
 * "CaptureHandoffError.requestRefused" and just the payload its case needs. The factories go
 * through one private constructor, which takes the case name from toString, so the switch there
 * has to grow with the enum in the header.
 */
#include "CaptureClientCore/webapi/CaptureHandoffError.h"

namespace CaptureClientCore {

CaptureHandoffError::CaptureHandoffError(Case value, std::string sessionId, int64_t statusCode)
    : CaptureError("CaptureHandoffError." + std::string(toString(value))),
      case_(value),
      sessionId_(std::move(sessionId)),
      statusCode_(statusCode) {}

CaptureHandoffError CaptureHandoffError::credentialPersistenceFailed(std::string sessionId) {
    return CaptureHandoffError(Case::credentialPersistenceFailed, std::move(sessionId));
}

CaptureHandoffError CaptureHandoffError::sessionTerminal(std::string sessionId) {
    return CaptureHandoffError(Case::sessionTerminal, std::move(sessionId));
}

CaptureHandoffError CaptureHandoffError::requestRefused(int64_t statusCode) {
    // The session id stays empty, so equality rests on the status: two refusals with 403 are
    // equal, 403 and 409 are not.
    return CaptureHandoffError(Case::requestRefused, {}, statusCode);
}

std::string_view toString(CaptureHandoffError::Case value) {
    using Case = CaptureHandoffError::Case;
    switch (value) {
        case Case::credentialPersistenceFailed: return "credentialPersistenceFailed";
        case Case::sessionTerminal: return "sessionTerminal";
        case Case::requestRefused: return "requestRefused";
        case Case::invalidURL: return "invalidURL";
        case Case::unsupportedProtocol: return "unsupportedProtocol";
        case Case::challengeBindingMismatch: return "challengeBindingMismatch";
        case Case::credentialBindingMismatch: return "credentialBindingMismatch";
        case Case::transportFailure: return "transportFailure";
        case Case::signatureUnavailable: return "signatureUnavailable";
    }
    // Reached only by a number outside the enum. With no default label above, a compiler can still
    // warn about a case left out.
    return "unknown";
}

// The base class is initialised before field_, so the message reads the name before it is moved
// away.
CaptureSigningPayloadError::CaptureSigningPayloadError(std::string field)
    : CaptureError("signing payload field holds a line break: " + field), field_(std::move(field)) {}

}  // namespace CaptureClientCore
