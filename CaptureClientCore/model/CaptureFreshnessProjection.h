#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// How close to live a source's delivered audio is. Wire strings are snake
// case ("native_stalled"); the cases match the freshness report's wire codes
// one for one.
enum class CaptureFreshnessCode { live, degraded, repairing, nativeStalled, transportStalled, terminal };

std::string_view toString(CaptureFreshnessCode code);
std::optional<CaptureFreshnessCode> fromString(std::string_view text, CaptureFreshnessCode*);

// The delivery policy's view of one source's freshness. The constructor
// stores a negative age as 0; decoding keeps the value as written.
struct CaptureFreshnessProjection {
    CaptureFreshnessCode code = CaptureFreshnessCode::live;
    int64_t freshnessAgeMilliseconds = 0;
    std::optional<int64_t> transitionedAtMs;
    std::optional<int64_t> recoveredAtMs;

    CaptureFreshnessProjection() = default;
    CaptureFreshnessProjection(CaptureFreshnessCode code, int64_t freshnessAgeMilliseconds,
                               std::optional<int64_t> transitionedAtMs = std::nullopt,
                               std::optional<int64_t> recoveredAtMs = std::nullopt);

    bool operator==(const CaptureFreshnessProjection&) const = default;

    static CaptureFreshnessProjection fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureFreshnessCode);
