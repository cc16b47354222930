#pragma once

// The lane facts of one chunk as its source delivered it, passed with every
// mixer append.

#include <cstdint>
#include <optional>

#include "CaptureClientCore/model/EchoCancellationEvidenceRefusal.h"

namespace CaptureClientCore {

struct MixLaneProvenance {
    // The chunk's echo-cancellation verified mark.
    bool echoCancellationVerified = false;
    // The chunk's own source timestamp before the caller placed it on the
    // lane timeline; absent when the source gave none or only a fallback one.
    std::optional<int64_t> rawSourceTimestampMs;
    // Why echo cancellation could not be verified.
    std::optional<CaptureCapability::EchoCancellationEvidenceRefusal> echoCancellationRefusal;
    // The samples were replaced by silence because the microphone is muted.
    bool microphoneSilenced = false;

    bool operator==(const MixLaneProvenance&) const = default;
};

}  // namespace CaptureClientCore
