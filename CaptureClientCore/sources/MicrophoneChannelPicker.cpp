/*
 * Reduces interleaved samples to one value per frame, either a chosen channel or the mean of the
 * channels.
 */
#include "CaptureClientCore/sources/MicrophoneChannelPicker.h"

#include <algorithm>
#include <cmath>

namespace CaptureClientCore {

std::vector<float> MicrophoneChannelPicker::select(const std::vector<float>& samples, int64_t channelCount,
                                                   std::optional<int64_t> channelIndex) {
    const int64_t n = std::max<int64_t>(channelCount, 1);
    const auto count = static_cast<int64_t>(samples.size());
    if (count < n) return {};
    // Integer division drops the partial frame: 7 samples in 2 channels give 3 frames.
    const int64_t frames = count / n;
    auto finite = [](float value) { return std::isfinite(value) ? value : 0.0f; };
    std::vector<float> out;
    if (!channelIndex) {
        out.reserve(static_cast<size_t>(frames));
        const auto divisor = static_cast<float>(n);
        for (int64_t f = 0; f < frames; ++f) {
            float sum = 0;
            // Dividing before adding keeps the sum of large finite samples from overflowing. A
            // stereo frame of 1.0 and NaN gives 0.5, as the divisor stays 2.
            for (int64_t c = 0; c < n; ++c) sum += finite(samples[static_cast<size_t>(f * n + c)]) / divisor;
            out.push_back(sum);
        }
        return out;
    }
    if (*channelIndex < 0 || *channelIndex >= n) return {};
    out.reserve(static_cast<size_t>(frames));
    // With 2 channels, index 1 reads samples 1, 3, 5 and so on.
    for (int64_t f = 0; f < frames; ++f) out.push_back(finite(samples[static_cast<size_t>(f * n + *channelIndex)]));
    return out;
}

}  // namespace CaptureClientCore
