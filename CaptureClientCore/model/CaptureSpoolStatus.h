#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// How full the spool is. Wire strings are the case names.
enum class CaptureSpoolCapacityState { normal, warning, full };

std::string_view toString(CaptureSpoolCapacityState state);
std::optional<CaptureSpoolCapacityState> fromString(std::string_view text, CaptureSpoolCapacityState*);

// What the app and the controller's snapshot show about the spool. It has
// no JSON form.
struct CaptureSpoolStatus {
    int64_t byteCount = 0;
    int64_t maxBytes = 0;
    int64_t pendingRecordCount = 0;
    int64_t oldestPendingAgeMs = 0;
    int64_t gapCount = 0;
    CaptureSpoolCapacityState capacityState = CaptureSpoolCapacityState::normal;

    bool operator==(const CaptureSpoolStatus&) const = default;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureSpoolCapacityState);
