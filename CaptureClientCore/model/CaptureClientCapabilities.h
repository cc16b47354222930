#pragma once

#include <cstdint>
#include <optional>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The optional protocol features the client advertises on a connection; an
// offered feature carries 1, one not offered is absent. Only present fields
// are written; every key is optional on reading.
struct CaptureClientCapabilities {
    std::optional<int64_t> dualWatermarkVersion;
    std::optional<int64_t> sourceFreshnessVersion;
    std::optional<int64_t> finalizationJobVersion;
    std::optional<int64_t> meetingMixVersion;
    std::optional<int64_t> microphoneOnlyVersion;
    std::optional<int64_t> twoLaneVersion;
    std::optional<int64_t> replayMarkVersion;
    std::optional<int64_t> speakerEvidenceVersion;
    std::optional<int64_t> platformEvidenceVersion;

    CaptureClientCapabilities() = default;
    // Argument order as the protocol's initializer has it: twoLaneVersion last.
    CaptureClientCapabilities(std::optional<int64_t> dualWatermarkVersion, std::optional<int64_t> sourceFreshnessVersion,
                              std::optional<int64_t> finalizationJobVersion, std::optional<int64_t> meetingMixVersion,
                              std::optional<int64_t> microphoneOnlyVersion, std::optional<int64_t> replayMarkVersion,
                              std::optional<int64_t> speakerEvidenceVersion,
                              std::optional<int64_t> platformEvidenceVersion, std::optional<int64_t> twoLaneVersion)
        : dualWatermarkVersion(dualWatermarkVersion),
          sourceFreshnessVersion(sourceFreshnessVersion),
          finalizationJobVersion(finalizationJobVersion),
          meetingMixVersion(meetingMixVersion),
          microphoneOnlyVersion(microphoneOnlyVersion),
          twoLaneVersion(twoLaneVersion),
          replayMarkVersion(replayMarkVersion),
          speakerEvidenceVersion(speakerEvidenceVersion),
          platformEvidenceVersion(platformEvidenceVersion) {}

    bool operator==(const CaptureClientCapabilities&) const = default;

    // True when no feature is advertised (the request then leaves the key out).
    bool isEmpty() const { return *this == CaptureClientCapabilities{}; }

    static CaptureClientCapabilities fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
