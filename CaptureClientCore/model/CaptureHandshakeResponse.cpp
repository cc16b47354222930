/*
 * Reads and writes the gateway's handshake answer. A required key that fails stops the read by
 * exception, so no half-filled response is returned. When called through the wire codec, such a
 * failure reaches the caller as a client error.
 */
#include "CaptureClientCore/model/CaptureHandshakeResponse.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

CaptureHandshakeResponse CaptureHandshakeResponse::fromJson(const JsonValue& json) {
    CaptureHandshakeResponse response;
    response.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    response.sessionId = json::required<std::string>(json, "sessionId");
    response.writerGeneration = json::required<int64_t>(json, "writerGeneration");
    response.sessionToken = json::required<std::string>(json, "sessionToken");
    response.acknowledgements = json::required<std::map<std::string, int64_t>>(json, "acknowledgements");
    response.state = json::required<CaptureSessionState>(json, "state");
    // Missing and null collapse to false here, so toJson later writes an explicit "stopRequested":
    // false that the input may not have had.
    response.stopRequested = json::optional<bool>(json, "stopRequested").value_or(false);
    response.stopRequestedAt = json::optional<int64_t>(json, "stopRequestedAt");
    response.stopReason = json::optional<std::string>(json, "stopReason");
    response.control = json::optional<CaptureStopControlMessage>(json, "control");
    response.capabilities = json::optional<CaptureGatewayCapabilities>(json, "capabilities");
    // Read leniently so that malformed evidence does not cost the whole handshake. By contrast, a
    // "stopReason" of 5 fails the read. Evidence dropped here is also left out by toJson.
    response.captureEvidence = json::lenient<CaptureEvidenceHandshakeBinding>(json, "captureEvidence");
    return response;
}

JsonValue CaptureHandshakeResponse::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "sessionId", sessionId);
    json::put(json, "writerGeneration", writerGeneration);
    json::put(json, "sessionToken", sessionToken);
    json::put(json, "acknowledgements", acknowledgements);
    json::put(json, "state", state);
    json::put(json, "stopRequested", stopRequested);
    json::putIfPresent(json, "stopRequestedAt", stopRequestedAt);
    json::putIfPresent(json, "stopReason", stopReason);
    json::putIfPresent(json, "control", control);
    json::putIfPresent(json, "capabilities", capabilities);
    json::putIfPresent(json, "captureEvidence", captureEvidence);
    return json;
}

}  // namespace CaptureClientCore
