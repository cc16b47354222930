#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Why a session must stop. The wire strings are the case names.
enum class CaptureTerminationReason { crash, intentionalQuit, explicitStop, remoteStop, authorityLoss };

std::string_view toString(CaptureTerminationReason reason);
std::optional<CaptureTerminationReason> fromString(std::string_view text, CaptureTerminationReason*);

// The durable record that a session must stop. JSON: exactly the three
// field names, all required; unknown keys are ignored on read.
struct CaptureStopIntent {
    std::string sessionId;
    int64_t requestedAtMs = 0;
    CaptureTerminationReason reason = CaptureTerminationReason::crash;

    bool operator==(const CaptureStopIntent&) const = default;

    static CaptureStopIntent fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureTerminationReason);
