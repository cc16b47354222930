#pragma once

#include <cstdint>
#include <optional>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The optional features the gateway grants on a connection. Every key is
// optional on reading (missing or null is absent) and written only when
// present.
struct CaptureGatewayCapabilities {
    std::optional<int64_t> gapReconciliationVersion;
    std::optional<int64_t> frameBatchVersion;
    std::optional<int64_t> dualWatermarkVersion;
    std::optional<bool> durableIngress;
    std::optional<int64_t> sourceFreshnessVersion;
    std::optional<int64_t> finalizationJobVersion;
    std::optional<int64_t> meetingMixVersion;
    std::optional<int64_t> microphoneOnlyVersion;
    std::optional<int64_t> replayMarkVersion;
    std::optional<int64_t> replayLiveTailMs;
    std::optional<int64_t> speakerEvidenceVersion;
    std::optional<int64_t> finalizationCallerGenerationVersion;
    std::optional<int64_t> platformEvidenceVersion;
    std::optional<int64_t> twoLaneVersion;

    bool operator==(const CaptureGatewayCapabilities&) const = default;

    // The live tail to use: replayLiveTailMs when it lies within 500...3000,
    // otherwise (and when absent) the default 2000.
    int64_t effectiveReplayLiveTailMs() const;

    static CaptureGatewayCapabilities fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
