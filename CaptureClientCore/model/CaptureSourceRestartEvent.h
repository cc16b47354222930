#pragma once

// What a running source reports about its own restarts, and why the
// controller asks a source to restart itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureSourceKind.h"

namespace CaptureClientCore {

struct CaptureSourceRestartEvent {
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    // The epoch the source runs under after the event.
    int64_t sourceEpoch = 0;
    // Capturing (again) after the event; false while it has no input.
    bool isAvailable = false;
    // A short snake-case word naming the cause ("device_changed", ...).
    std::string reason;
    // Now capturing from the system default device instead of the chosen one.
    bool usedDefaultFallback = false;

    bool operator==(const CaptureSourceRestartEvent&) const = default;
};

enum class CaptureSourceSelfRestartReason {
    watchdogStall,  // "watchdog_stall": the lane watchdog saw no audio
};

std::string_view toString(CaptureSourceSelfRestartReason reason);
std::optional<CaptureSourceSelfRestartReason> fromString(std::string_view text, CaptureSourceSelfRestartReason*);

}  // namespace CaptureClientCore
