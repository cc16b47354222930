#pragma once

// Picks one channel out of interleaved microphone samples, or averages
// them, for an embedding application that captured with channels kept.

#include <cstdint>
#include <optional>
#include <vector>

namespace CaptureClientCore {

class MicrophoneChannelPicker {
public:
    MicrophoneChannelPicker() = delete;

    // `channelCount` below 1 counts as 1; a trailing partial frame is
    // ignored; non-finite samples count as 0. Without an index: each
    // frame's mean (sample ÷ n added channel by channel). With an index
    // outside 0..n-1, or fewer samples than channels: nothing.
    static std::vector<float> select(const std::vector<float>& samples, int64_t channelCount,
                                     std::optional<int64_t> channelIndex);
};

}  // namespace CaptureClientCore
