/*
 * Parses and writes the gateway's error message and turns it into the client error that callers
 * act on. The code is the main input to that choice: two predicates group the codes, and
 * clientError tries them in a fixed order, with the retry flag, the provider failure and the
 * recovery flag refining the result. A retry delay passes through one filter on both ways of
 * building a message from values, the full constructor and fromJson.
 */
#include "CaptureClientCore/model/CaptureGatewayErrorMessage.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {
// Zero and negative delays become absent, so 0 and -5 both give nothing while 1 is kept.
std::optional<int64_t> positiveOnly(std::optional<int64_t> value) {
    if (value && *value > 0) return value;
    return std::nullopt;
}
}  // namespace

// The parameters hide the members of the same name inside the initializers, so each std::move
// takes from the argument and not from the member being built.
CaptureGatewayErrorMessage::CaptureGatewayErrorMessage(std::string type, CaptureGatewayWireErrorCode code,
                                                       std::optional<std::string> message, bool retryable,
                                                       std::optional<int64_t> retryAfterMs,
                                                       std::optional<CaptureProviderFailure> providerFailure,
                                                       bool recoveryAdmitted)
    : type(std::move(type)),
      code(std::move(code)),
      message(std::move(message)),
      retryable(retryable),
      retryAfterMs(positiveOnly(retryAfterMs)),
      providerFailure(std::move(providerFailure)),
      recoveryAdmitted(recoveryAdmitted) {}

// Looks only at the code; the retryable flag does not soften these three.
bool CaptureGatewayErrorMessage::isTerminalAuthorityLoss() const {
    return code == CaptureGatewayWireErrorCode::unauthorized() || code == CaptureGatewayWireErrorCode::scopeMismatch() ||
           code == CaptureGatewayWireErrorCode::operationNotAllowed();
}

// Both conditions are needed: a listed code without the flag is not retryable, and neither is the
// flag with any other code.
bool CaptureGatewayErrorMessage::isRetryableHandshakeFailure() const {
    if (!retryable) return false;
    return code == CaptureGatewayWireErrorCode::providerCapacity() ||
           code == CaptureGatewayWireErrorCode::writerClaimUnavailable() ||
           code == CaptureGatewayWireErrorCode::handshakeTimeout() ||
           code == CaptureGatewayWireErrorCode::gatewayDraining() ||
           code == CaptureGatewayWireErrorCode::gatewayStarting() ||
           code == CaptureGatewayWireErrorCode::gatewayMisrouted();
}

// The order of the tests sets the priority. Loss of authority wins over everything, so an
// unauthorized message that is also marked retryable and carries a provider failure still gives
// gatewayTerminal. With the provider policy off, a provider failure is passed over and the code
// decides: providerCapacity with retryable set then gives gatewayRetryable with its delay, and
// without the flag gatewayProtocol.
CaptureClientError CaptureGatewayErrorMessage::clientError(bool providerPolicyEnabled) const {
    if (isTerminalAuthorityLoss()) return CaptureClientError::gatewayTerminal(code);
    if (code == CaptureGatewayWireErrorCode::transcriptRecoveryRequired()) {
        return CaptureClientError::transcriptRecoveryRequired(recoveryAdmitted);
    }
    if (providerPolicyEnabled && providerFailure) return CaptureClientError::providerFailure(*providerFailure);
    if (isRetryableHandshakeFailure()) return CaptureClientError::gatewayRetryable(code, retryAfterMs);
    return CaptureClientError::gatewayProtocol(code);
}

CaptureGatewayErrorMessage CaptureGatewayErrorMessage::fromJson(const JsonValue& json) {
    json::requireObject(json);
    CaptureGatewayErrorMessage result;
    result.type = json::optional<std::string>(json, "type").value_or("error");
    // The only key that must be there; each of the others has a default or may be absent.
    result.code = json::required<CaptureGatewayWireErrorCode>(json, "error");
    result.message = json::optional<std::string>(json, "message");
    result.retryable = json::optional<bool>(json, "retryable").value_or(false);
    // Read leniently: anything but a positive integer is absent.
    result.retryAfterMs = positiveOnly(json::lenient<int64_t>(json, "retryAfterMs"));
    result.providerFailure = json::optional<CaptureProviderFailure>(json, "providerFailure");
    result.recoveryAdmitted = json::lenient<bool>(json, "recoveryAdmitted").value_or(false);
    return result;
}

JsonValue CaptureGatewayErrorMessage::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "type", type);
    json::put(json, "error", code);
    json::putIfPresent(json, "message", message);
    // The two flags are written only when true, because fromJson reads a missing one as false and
    // the value survives the round trip.
    if (retryable) json::put(json, "retryable", true);
    json::putIfPresent(json, "retryAfterMs", retryAfterMs);
    json::putIfPresent(json, "providerFailure", providerFailure);
    if (recoveryAdmitted) json::put(json, "recoveryAdmitted", true);
    return json;
}

}  // namespace CaptureClientCore
