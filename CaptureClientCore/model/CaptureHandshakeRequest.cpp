/*
 * Maps the handshake request to and from a JSON object, key by key. The two functions must stay in
 * step: a field added to one and not the other would be lost on a round trip.
 */
#include "CaptureClientCore/model/CaptureHandshakeRequest.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

CaptureHandshakeRequest CaptureHandshakeRequest::fromJson(const JsonValue& json) {
    CaptureHandshakeRequest request;
    // Replaces the default of 1 with whatever integer was sent; the version is not compared with a
    // supported one here.
    request.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    request.sessionId = json::required<std::string>(json, "sessionId");
    request.meetingId = json::required<std::string>(json, "meetingId");
    request.sources = json::required<std::vector<CaptureSourceDescriptor>>(json, "sources");
    request.hasPendingLocalAudio = json::optional<bool>(json, "hasPendingLocalAudio");
    request.zeroAudioTerminalReconciliation = json::optional<bool>(json, "zeroAudioTerminalReconciliation");
    request.captureEvidence = json::optional<CaptureEvidenceHandshakeRequest>(json, "captureEvidence");
    request.capabilities = json::optional<CaptureClientCapabilities>(json, "capabilities");
    return request;
}

JsonValue CaptureHandshakeRequest::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "sessionId", sessionId);
    json::put(json, "meetingId", meetingId);
    json::put(json, "sources", sources);
    // Absent and false stay distinct: an unset flag writes no key, while a flag set to false is
    // written as false.
    json::putIfPresent(json, "hasPendingLocalAudio", hasPendingLocalAudio);
    json::putIfPresent(json, "zeroAudioTerminalReconciliation", zeroAudioTerminalReconciliation);
    json::putIfPresent(json, "captureEvidence", captureEvidence);
    json::putIfPresent(json, "capabilities", capabilities);
    return json;
}

}  // namespace CaptureClientCore
