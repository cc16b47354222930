#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureEvidenceHandshake.h"
#include "CaptureClientCore/model/CaptureGatewayCapabilities.h"
#include "CaptureClientCore/model/CaptureSession.h"
#include "CaptureClientCore/model/CaptureStopControlMessage.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The gateway's answer to a handshake. The first six keys are required;
// "stopRequested" missing or null is false; the other optionals fail the
// whole read when present but malformed, except "captureEvidence", which
// reads as absent when it does not decode.
struct CaptureHandshakeResponse {
    int64_t protocolVersion = 0;
    std::string sessionId;
    int64_t writerGeneration = 0;
    std::string sessionToken;                      // the stream credential: never logged
    std::map<std::string, int64_t> acknowledgements;  // source id -> highest acknowledged sequence
    CaptureSessionState state = CaptureSessionState::active;
    bool stopRequested = false;
    std::optional<int64_t> stopRequestedAt;
    std::optional<std::string> stopReason;
    std::optional<CaptureStopControlMessage> control;
    std::optional<CaptureGatewayCapabilities> capabilities;
    std::optional<CaptureEvidenceHandshakeBinding> captureEvidence;

    bool operator==(const CaptureHandshakeResponse&) const = default;

    static CaptureHandshakeResponse fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
