#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureClientCapabilities.h"
#include "CaptureClientCore/model/CaptureEvidenceHandshake.h"
#include "CaptureClientCore/model/CaptureSourceDescriptor.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The body of the handshake POST that begins every connection.
// "protocolVersion", "sessionId", "meetingId" and "sources" are always
// written and required on reading; the four optionals are left out when
// absent and read as absent when missing or null.
struct CaptureHandshakeRequest {
    int64_t protocolVersion = 1;
    std::string sessionId;
    std::string meetingId;
    std::vector<CaptureSourceDescriptor> sources;
    std::optional<bool> hasPendingLocalAudio;
    std::optional<bool> zeroAudioTerminalReconciliation;
    std::optional<CaptureEvidenceHandshakeRequest> captureEvidence;
    std::optional<CaptureClientCapabilities> capabilities;

    bool operator==(const CaptureHandshakeRequest&) const = default;

    static CaptureHandshakeRequest fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
