#pragma once

// A timing fact a running source reports: how long audio waited before its
// worker took it, or a hole in its audio.

#include <cstdint>
#include <optional>
#include <string_view>

#include "CaptureClientCore/model/CaptureAudioCallbackHandoffSnapshot.h"

namespace CaptureClientCore {

struct CaptureSourceTimingObservation {
    enum class Kind {
        workerAdmission,  // "worker_admission"
        gap,              // "gap"
    };

    Kind kind = Kind::workerAdmission;
    // workerAdmission: wait between the real-time callback and the worker.
    std::optional<uint64_t> preWorkerAgeNanoseconds;
    // gap: length of the hole.
    std::optional<uint64_t> gapDurationNanoseconds;
    // The hand-off's counters at the time of the report.
    std::optional<CaptureCapability::CaptureAudioCallbackHandoffSnapshot> handoffSnapshot;
    // gap: callback packets lost in the hole.
    std::optional<int64_t> droppedPacketCount;
    // gap: audio frames (samples per channel) lost in the hole.
    std::optional<int64_t> droppedFrameCount;

    bool operator==(const CaptureSourceTimingObservation&) const = default;
};

std::string_view toString(CaptureSourceTimingObservation::Kind kind);
std::optional<CaptureSourceTimingObservation::Kind> fromString(std::string_view text,
                                                               CaptureSourceTimingObservation::Kind*);

}  // namespace CaptureClientCore
