#pragma once

// Turns the mono 32-bit float samples a source receives at its device's
// rate into the engine's frames (CapturePCMContract): resampled to 16000 Hz
// (or passed through when already at 16000 Hz), cut into 1600-sample frames
// of 3200 bytes of signed 16-bit little-endian PCM. Samples that do not yet
// fill a frame are kept for the next call. The normalizer does not fold
// channels: callers pass one channel.
//
// The platform's sample-rate converter is fed 100 ms chunks and must give
// exactly one frame (1600 samples) per chunk; at its first failure the
// normalizer falls back to linear interpolation for good, without losing
// the failed chunk.
//
// A value type: copies are independent (the converter is copied with its
// state). Used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/avfaudio/AVAudioConverter.h"

namespace CaptureCapability {

// How a normalizer converts.
enum class PCMConversionEngine {
    passthrough,       // "passthrough": the input is at 16000 Hz and used unchanged
    avAudioConverter,  // "av_audio_converter": the platform converter resamples 100 ms chunks
    linearFallback,    // "linear_fallback": linear interpolation
};

std::string_view toString(PCMConversionEngine engine);
// Exactly the three raw values; anything else gives nothing.
std::optional<PCMConversionEngine> fromString(std::string_view text, PCMConversionEngine*);

class PCMFrameNormalizer {
public:
    // Mono float input at `inputSampleRate` (at least 1 Hz). The factory
    // makes the platform converter (none: the converter cannot be made).
    explicit PCMFrameNormalizer(double inputSampleRate,
                                const CapturePlatform::AVAudioConverterFactory& converterFactory = CapturePlatform::AVAudioConverter::make);
    PCMFrameNormalizer(const PCMFrameNormalizer& other);
    PCMFrameNormalizer& operator=(const PCMFrameNormalizer& other);
    PCMFrameNormalizer(PCMFrameNormalizer&&) noexcept = default;
    PCMFrameNormalizer& operator=(PCMFrameNormalizer&&) noexcept = default;
    ~PCMFrameNormalizer();

    // Every frame completed by these samples, oldest first, 3200 bytes each.
    std::vector<std::vector<uint8_t>> append(std::span<const float> samples);

    // Forgets all pending input and output; the engine stays as it is.
    void reset();

    double inputSampleRate() const { return inputSampleRate_; }
    PCMConversionEngine conversionEngine() const { return conversionEngine_; }

private:
    void appendWithLinearFallback(std::span<const float> samples);
    // The 1600 samples of one converted chunk (valid until the next call),
    // or null on failure.
    const float* convert(std::span<const float> chunk);
    void drainFrames(std::vector<std::vector<uint8_t>>& frames);
    static std::vector<uint8_t> encode(const float* samples);

    double inputSampleRate_;
    PCMConversionEngine conversionEngine_;
    std::vector<float> inputBuffer_;
    double sourcePosition_ = 0;
    std::vector<float> outputBuffer_;
    std::optional<CapturePlatform::AVAudioFormat> inputFormat_;
    std::optional<CapturePlatform::AVAudioFormat> outputFormat_;
    std::unique_ptr<CapturePlatform::AVAudioConverter> converter_;
    // The converter's buffers, reused call after call (a copy makes its own):
    // the output, and the inputs handed over within one call, each kept
    // until that call has ended.
    std::shared_ptr<CapturePlatform::AVAudioPCMBuffer> convertedBuffer_;
    std::vector<std::shared_ptr<CapturePlatform::AVAudioPCMBuffer>> converterInputs_;
};

}  // namespace CaptureCapability
