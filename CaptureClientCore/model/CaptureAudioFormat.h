#pragma once

// The audio format stamped on every frame sent to the gateway.

#include <cstdint>
#include <string>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct CaptureAudioFormat {
    std::string encoding;         // "pcm_s16le"
    int64_t sampleRateHz = 0;     // 16000
    int64_t channels = 0;         // 1
    int64_t frameDurationMs = 0;  // 100

    bool operator==(const CaptureAudioFormat&) const = default;

    // The format the engine sends: 16-bit little-endian PCM, 16000 Hz, one
    // channel, 100 ms frames.
    static CaptureAudioFormat engineFormat();

    // All four keys required on reading; unknown keys ignored.
    static CaptureAudioFormat fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
