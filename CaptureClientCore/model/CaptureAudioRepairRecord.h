#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Why audio is set aside for repair. Wire strings are snake case.
enum class CaptureAudioRepairReason { acceptedNotDurable, liveAgeExceeded, ambiguousProviderConsumption };

std::string_view toString(CaptureAudioRepairReason reason);
std::optional<CaptureAudioRepairReason> fromString(std::string_view text, CaptureAudioRepairReason*);

// A run of one source's audio set aside to be repaired later; the same
// fields as CaptureSessionGap with its own reason. JSON: the nine field
// names, all required.
struct CaptureAudioRepairRecord {
    std::string sessionId;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    int64_t startSequence = 0;
    int64_t endSequence = 0;
    int64_t startedAtMs = 0;
    int64_t endedAtMs = 0;
    CaptureAudioRepairReason reason = CaptureAudioRepairReason::acceptedNotDurable;

    bool operator==(const CaptureAudioRepairRecord&) const = default;

    static CaptureAudioRepairRecord fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureAudioRepairReason);
