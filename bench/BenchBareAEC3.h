#pragma once

// The bare canceller the echo-path benchmarks measure against: WebRTC AEC3
// through kelbrin_aec at 48 kHz, in 10 ms blocks, a reference of
// `referenceChannels` channels (each the far end) and a mono capture, 40 ms
// stream delay, the 16-bit conversion of both sides included. One pass over
// `far` and `microphone` (the shorter of the two, whole blocks): the CPU
// seconds of the calling thread. Paced, each block waits for its turn on a
// 10 ms clock (an absolute sleep on CLOCK_MONOTONIC), as a device's cycle
// paces the canceller: the wake-ups and the cold caches after them count.

#include <benchmark/benchmark.h>

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "aec_bridge/kelbrin_aec.h"

namespace CaptureBench {

inline double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline int16_t benchPCM(float value) {
    return static_cast<int16_t>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
}

inline constexpr size_t kBareAEC3Block = 480;  // 10 ms at 48 kHz

// Whole blocks of the pass over `far` and `microphone`.
inline size_t bareAEC3Blocks(std::span<const float> far, std::span<const float> microphone) {
    return std::min(far.size(), microphone.size()) / kBareAEC3Block;
}

enum class BareAEC3Pacing { tightLoop, tenMillisecondClock };

inline double bareAEC3Seconds(std::span<const float> far, std::span<const float> microphone, int32_t referenceChannels = 2,
                              BareAEC3Pacing pacing = BareAEC3Pacing::tightLoop) {
    const size_t channels = static_cast<size_t>(std::max<int32_t>(referenceChannels, 1));
    kelbrin_aec* bare = kelbrin_aec_create(48000);
    kelbrin_aec_set_render_channels(bare, static_cast<int32_t>(channels));
    kelbrin_aec_set_stream_delay_ms(bare, 40);
    std::vector<int16_t> render(kBareAEC3Block * channels), capture(kBareAEC3Block);
    const size_t blocks = bareAEC3Blocks(far, microphone);
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    const double start = threadCpuSeconds();
    for (size_t b = 0; b < blocks; ++b) {
        if (pacing == BareAEC3Pacing::tenMillisecondClock) {
            due.tv_nsec += 10'000'000;
            if (due.tv_nsec >= 1'000'000'000) {
                due.tv_nsec -= 1'000'000'000;
                ++due.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
            }
        }
        for (size_t i = 0; i < kBareAEC3Block; ++i) {
            const int16_t reference = benchPCM(far[b * kBareAEC3Block + i]);
            for (size_t c = 0; c < channels; ++c) render[channels * i + c] = reference;
            capture[i] = benchPCM(microphone[b * kBareAEC3Block + i]);
        }
        kelbrin_aec_process_render(bare, render.data(), static_cast<int32_t>(render.size()));
        kelbrin_aec_process_capture(bare, capture.data(), static_cast<int32_t>(capture.size()));
        benchmark::DoNotOptimize(capture.data());
    }
    const double seconds = threadCpuSeconds() - start;
    kelbrin_aec_destroy(bare);
    return seconds;
}

}  // namespace CaptureBench
