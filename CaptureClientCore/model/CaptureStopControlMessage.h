#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureIngestAck.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// How far the gateway's own finalization of a stopped session has gone.
enum class CaptureStopFinalization { awaitingClientStop, complete, pending };

std::string_view toString(CaptureStopFinalization finalization);
std::optional<CaptureStopFinalization> fromString(std::string_view text, CaptureStopFinalization*);

// The gateway's stop control ("control"). Decoding compares nothing: a
// control of another type or command decodes, and the session controller
// refuses it.
struct CaptureStopControlMessage {
    std::string type = "control";
    int64_t protocolVersion = 1;
    std::string command = "stop";
    std::string sessionId;
    std::optional<int64_t> stopRequestedAt;
    std::optional<std::string> stopReason;  // carried, never interpreted
    std::optional<CaptureIngestAck> acknowledgement;
    CaptureStopFinalization finalization = CaptureStopFinalization::awaitingClientStop;

    bool operator==(const CaptureStopControlMessage&) const = default;

    static CaptureStopControlMessage fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureStopFinalization);
