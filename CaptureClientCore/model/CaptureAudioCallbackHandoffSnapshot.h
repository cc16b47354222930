#pragma once

// The real-time callback hand-off's counters at one moment. It never
// leaves the process (no JSON form).

#include <cstdint>

namespace CaptureCapability {

struct CaptureAudioCallbackHandoffSnapshot {
    int64_t capacity = 0;                         // packet slots
    int64_t queuedPacketCount = 0;                // slots queued or being processed
    int64_t acceptedPacketCount = 0;              // callbacks accepted since creation
    int64_t droppedPacketCount = 0;               // callbacks dropped since creation
    int64_t droppedFrameCount = 0;                // sample frames of those callbacks
    uint64_t maximumPreWorkerAgeNanoseconds = 0;  // longest wait of a packet before the worker took it
    bool isFenced = false;

    bool operator==(const CaptureAudioCallbackHandoffSnapshot&) const = default;
};

}  // namespace CaptureCapability
