#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureSession.h"
#include "CaptureClientCore/model/CaptureStopControlMessage.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The gateway's view of a session, polled over HTTP. "stopRequested" is
// always written; missing or null reads as false.
struct CaptureSessionControlSnapshot {
    int64_t protocolVersion = 1;
    std::string sessionId;
    std::string meetingId;
    CaptureSessionState state = CaptureSessionState::active;
    int64_t controlPollAfterMs = 0;
    bool stopRequested = false;
    std::optional<int64_t> stopRequestedAt;
    std::optional<std::string> stopReason;
    std::optional<CaptureStopControlMessage> control;

    bool operator==(const CaptureSessionControlSnapshot&) const = default;

    static CaptureSessionControlSnapshot fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
