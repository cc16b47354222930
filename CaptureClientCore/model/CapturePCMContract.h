#pragma once

// The engine's one audio frame: 100 ms of one channel at 16000 Hz as 1600
// signed 16-bit little-endian samples, 3200 bytes.

#include <cstdint>
#include <string_view>

namespace CaptureCapability {

struct CapturePCMContract {
    CapturePCMContract() = delete;

    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t channels = 1;
    static constexpr int64_t frameDurationMilliseconds = 100;
    static constexpr int64_t samplesPerFrame = 1600;
    static constexpr int64_t bytesPerFrame = 3200;

    // The gateway's name of the sample encoding of such frames.
    static constexpr std::string_view encoding = "pcm_s16le";
};

static_assert(CapturePCMContract::samplesPerFrame ==
              CapturePCMContract::sampleRate * CapturePCMContract::frameDurationMilliseconds / 1000);
static_assert(CapturePCMContract::bytesPerFrame ==
              CapturePCMContract::samplesPerFrame * CapturePCMContract::channels * 2);

}  // namespace CaptureCapability
