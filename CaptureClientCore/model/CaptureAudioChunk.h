#pragma once

// One chunk of audio as a source hands it to its chunk callback.

#include <cstdint>
#include <optional>
#include <vector>

#include "CaptureClientCore/model/EchoCancellationEvidenceRefusal.h"

namespace CaptureClientCore {

struct CaptureAudioChunk {
    // 16-bit signed little-endian PCM, one channel, 16000 Hz.
    std::vector<uint8_t> data;
    // Start of the chunk in milliseconds since the session started, when known.
    std::optional<int64_t> sourceTimestampMs;
    // Host time of the first sample (the monotonic host clock), when known.
    std::optional<uint64_t> sourceHostTimeNanoseconds;
    // The timestamp was derived from the callback's arrival, not the audio clock.
    bool sourceTimestampIsFallback = false;
    // The source vouches for this chunk's echo cancellation.
    bool echoCancellationVerified = false;
    std::optional<CaptureCapability::EchoCancellationEvidenceRefusal> echoCancellationRefusal;
    // The samples were replaced by silence because the microphone was muted.
    bool microphoneSilenced = false;

    bool operator==(const CaptureAudioChunk&) const = default;
};

}  // namespace CaptureClientCore
