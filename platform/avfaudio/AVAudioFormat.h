#pragma once

// AVFAudio's PCM formats and buffers as the capture path uses them: a
// common sample format at a rate with a channel count, interleaved or one
// buffer per channel, and a buffer of such frames with a capacity and a
// valid length.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace CapturePlatform {

using AVAudioFrameCount = uint32_t;
using AVAudioPacketCount = uint32_t;
using AVAudioChannelCount = uint32_t;

enum class AVAudioCommonFormat {
    otherFormat,
    pcmFormatFloat32,
    pcmFormatFloat64,
    pcmFormatInt16,
    pcmFormatInt32,
};

class AVAudioFormat {
public:
    // None for a rate that is not a positive finite number and for no channels.
    static std::optional<AVAudioFormat> make(AVAudioCommonFormat commonFormat, double sampleRate,
                                             AVAudioChannelCount channels, bool interleaved);

    AVAudioCommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    AVAudioChannelCount channelCount() const { return channels_; }
    bool isInterleaved() const { return interleaved_; }
    // Bytes of one sample of one channel.
    uint32_t bytesPerSample() const;

    bool operator==(const AVAudioFormat&) const = default;

private:
    AVAudioFormat(AVAudioCommonFormat commonFormat, double sampleRate, AVAudioChannelCount channels, bool interleaved)
        : commonFormat_(commonFormat), sampleRate_(sampleRate), channels_(channels), interleaved_(interleaved) {}

    AVAudioCommonFormat commonFormat_;
    double sampleRate_;
    AVAudioChannelCount channels_;
    bool interleaved_;
};

class AVAudioPCMBuffer {
public:
    // None for a capacity of 0 and for a format without a common PCM format.
    static std::shared_ptr<AVAudioPCMBuffer> make(const AVAudioFormat& format, AVAudioFrameCount frameCapacity);

    const AVAudioFormat& format() const { return format_; }
    AVAudioFrameCount frameCapacity() const { return frameCapacity_; }
    AVAudioFrameCount frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(AVAudioFrameCount length);

    // One pointer per buffer (per channel when not interleaved, else one),
    // or null when the format's samples are of another kind.
    float* const* floatChannelData();
    const float* const* floatChannelData() const;
    int16_t* const* int16ChannelData();
    AVAudioFrameCount stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

private:
    AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity);

    AVAudioFormat format_;
    AVAudioFrameCount frameCapacity_;
    AVAudioFrameCount frameLength_ = 0;
    std::vector<std::unique_ptr<std::byte[]>> storage_;
    std::vector<float*> floatPointers_;
    std::vector<int16_t*> int16Pointers_;
};

}  // namespace CapturePlatform
