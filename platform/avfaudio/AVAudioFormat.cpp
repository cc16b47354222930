/*
 * Describes PCM formats and allocates the sample buffers that go with them. Both make functions
 * refuse unusable arguments with an empty result instead of throwing. A buffer's capacity is fixed
 * when it is built, its memory starts as silence, and the channel accessors return tables of
 * pointers into that memory.
 */
#include "platform/avfaudio/AVAudioFormat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace CapturePlatform {

std::optional<AVAudioFormat> AVAudioFormat::make(AVAudioCommonFormat commonFormat, double sampleRate,
                                                 AVAudioChannelCount channels, bool interleaved) {
    // The finiteness test is needed for NaN, which would pass the `<= 0` comparison.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0) return std::nullopt;
    // A single channel is never interleaved.
    return AVAudioFormat(commonFormat, sampleRate, channels, interleaved && channels > 1);
}

uint32_t AVAudioFormat::bytesPerSample() const {
    switch (commonFormat_) {
        case AVAudioCommonFormat::pcmFormatFloat32: return 4;
        case AVAudioCommonFormat::pcmFormatFloat64: return 8;
        case AVAudioCommonFormat::pcmFormatInt16: return 2;
        case AVAudioCommonFormat::pcmFormatInt32: return 4;
        // The zero size makes AVAudioPCMBuffer::make answer null for this format.
        case AVAudioCommonFormat::otherFormat: return 0;
    }
    return 0;
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(const AVAudioFormat& format, AVAudioFrameCount frameCapacity) {
    if (frameCapacity == 0 || format.bytesPerSample() == 0) return nullptr;
    return std::shared_ptr<AVAudioPCMBuffer>(new AVAudioPCMBuffer(format, frameCapacity));
}

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // Interleaved samples share one block; otherwise each channel has its own.
    const uint32_t buffers = format.isInterleaved() ? 1 : format.channelCount();
    const size_t bytes = static_cast<size_t>(frameCapacity) * stride() * format.bytesPerSample();
    for (uint32_t b = 0; b < buffers; ++b) {
        auto block = std::make_unique<std::byte[]>(bytes);
        std::memset(block.get(), 0, bytes);
        if (format.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32) {
            // The pointer stays valid when the block is moved into storage_ below, because only
            // its ownership moves. Float64 and Int32 buffers get storage but no pointer table.
            floatPointers_.push_back(reinterpret_cast<float*>(block.get()));
        } else if (format.commonFormat() == AVAudioCommonFormat::pcmFormatInt16) {
            int16Pointers_.push_back(reinterpret_cast<int16_t*>(block.get()));
        }
        storage_.push_back(std::move(block));
    }
}

// Clamps silently: with a capacity of 480, asking for 512 sets 480.
void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount length) { frameLength_ = std::min(length, frameCapacity_); }

// Null tells the caller that the samples are not 32-bit float.
float* const* AVAudioPCMBuffer::floatChannelData() { return floatPointers_.empty() ? nullptr : floatPointers_.data(); }

const float* const* AVAudioPCMBuffer::floatChannelData() const {
    return floatPointers_.empty() ? nullptr : floatPointers_.data();
}

int16_t* const* AVAudioPCMBuffer::int16ChannelData() { return int16Pointers_.empty() ? nullptr : int16Pointers_.data(); }

}  // namespace CapturePlatform
