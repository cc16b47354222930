/*
 * Resamples float audio and cuts it into encoded frames through two queues. append feeds the
 * active engine, which moves samples from inputBuffer_ (bypassed in passthrough) to outputBuffer_,
 * and drainFrames then encodes each full frame and leaves the remainder. The engine is chosen in
 * the constructor and can change once more, from the platform converter to linear interpolation,
 * when convert returns null. Both of these engines share inputBuffer_, so the switch must hand
 * over its unread samples exactly once.
 */
#include "capture_capability/PCMFrameNormalizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "CaptureClientCore/model/CapturePCMContract.h"

namespace CaptureCapability {

using namespace CapturePlatform;

namespace {

constexpr auto kSamplesPerFrame = static_cast<size_t>(CapturePCMContract::samplesPerFrame);
constexpr double kOutputRate = static_cast<double>(CapturePCMContract::sampleRate);

constexpr std::array<std::pair<PCMConversionEngine, std::string_view>, 3> engineNames{{
    {PCMConversionEngine::passthrough, "passthrough"},
    {PCMConversionEngine::avAudioConverter, "av_audio_converter"},
    {PCMConversionEngine::linearFallback, "linear_fallback"},
}};

}  // namespace

std::string_view toString(PCMConversionEngine engine) {
    for (const auto& [value, name] : engineNames) {
        if (value == engine) return name;
    }
    return "";
}

// The pointer parameter is never read; its type lets calls pick this overload among other
// fromString functions.
std::optional<PCMConversionEngine> fromString(std::string_view text, PCMConversionEngine*) {
    for (const auto& [value, name] : engineNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// The engine starts as linearFallback and is raised only once something better is certain, so a
// missing format, factory or converter simply leaves interpolation in place.
PCMFrameNormalizer::PCMFrameNormalizer(double inputSampleRate, const AVAudioConverterFactory& converterFactory)
    : inputSampleRate_(std::max(inputSampleRate, 1.0)), conversionEngine_(PCMConversionEngine::linearFallback) {
    outputBuffer_.reserve(kSamplesPerFrame);
    if (std::fabs(inputSampleRate_ - kOutputRate) < 0.0001) {
        conversionEngine_ = PCMConversionEngine::passthrough;
        return;
    }
    inputFormat_ = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, inputSampleRate_, 1, false);
    outputFormat_ = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, kOutputRate, 1, false);
    if (inputFormat_ && outputFormat_ && converterFactory) {
        converter_ = converterFactory(*inputFormat_, *outputFormat_);
        if (converter_) {
            // Without priming the converter does not call for extra leading frames. That matters
            // because convert accepts a chunk only if it yields exactly kSamplesPerFrame samples.
            converter_->setPrimeMethod(AVAudioConverterPrimeMethod::none);
            converter_->setSampleRateConverterQuality(AVAudioQualityMax);
            conversionEngine_ = PCMConversionEngine::avAudioConverter;
        }
    }
}

// convertedBuffer_ and converterInputs_ are left out deliberately: they are shared pointers, and
// copying them would make two normalizers write into the same audio buffers. Copying a vector does
// not carry over its spare capacity, so the reservation is made again.
PCMFrameNormalizer::PCMFrameNormalizer(const PCMFrameNormalizer& other)
    : inputSampleRate_(other.inputSampleRate_),
      conversionEngine_(other.conversionEngine_),
      inputBuffer_(other.inputBuffer_),
      sourcePosition_(other.sourcePosition_),
      outputBuffer_(other.outputBuffer_),
      inputFormat_(other.inputFormat_),
      outputFormat_(other.outputFormat_),
      converter_(other.converter_ ? other.converter_->clone() : nullptr) {
    outputBuffer_.reserve(kSamplesPerFrame);
}

PCMFrameNormalizer& PCMFrameNormalizer::operator=(const PCMFrameNormalizer& other) {
    if (this != &other) {
        // The copy is completed before anything here changes, so an exception while copying leaves
        // this object as it was; the move that follows cannot throw.
        PCMFrameNormalizer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PCMFrameNormalizer::~PCMFrameNormalizer() = default;

std::vector<std::vector<uint8_t>> PCMFrameNormalizer::append(std::span<const float> samples) {
    std::vector<std::vector<uint8_t>> frames;
    if (samples.empty()) return frames;
    switch (conversionEngine_) {
        case PCMConversionEngine::passthrough:
            outputBuffer_.insert(outputBuffer_.end(), samples.begin(), samples.end());
            break;
        case PCMConversionEngine::linearFallback:
            appendWithLinearFallback(samples);
            break;
        case PCMConversionEngine::avAudioConverter: {
            inputBuffer_.insert(inputBuffer_.end(), samples.begin(), samples.end());
            // 100 ms of input: 4800 samples at 48000 Hz, 4410 at 44100 Hz. At very low rates the
            // rounding can give 0, which would keep the loop below from ever advancing, hence the
            // minimum of 1.
            const auto chunkSize = static_cast<size_t>(std::max<long>(1, std::lround(inputSampleRate_ * 100.0 / 1000.0)));
            size_t consumed = 0;
            // consumed never exceeds the buffer size, so the unsigned subtraction cannot wrap.
            // Used samples are erased once after the loop rather than chunk by chunk.
            while (inputBuffer_.size() - consumed >= chunkSize) {
                std::span<const float> chunk(inputBuffer_.data() + consumed, chunkSize);
                if (const float* converted = convert(chunk)) {
                    outputBuffer_.insert(outputBuffer_.end(), converted, converted + kSamplesPerFrame);
                    consumed += chunkSize;
                    continue;
                }
                // The converter failed: linear interpolation from here on,
                // starting with the failed chunk.
                conversionEngine_ = PCMConversionEngine::linearFallback;
                if (converter_) converter_->reset();
                // The unread samples are moved to a separate vector and inputBuffer_ is emptied
                // first, because appendWithLinearFallback appends its argument to that same
                // buffer; otherwise they would be in it twice.
                std::vector<float> rest(inputBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed), inputBuffer_.end());
                inputBuffer_.clear();
                // inputBuffer_ now holds what the interpolator kept, so the erase after the loop
                // must not run on it.
                consumed = 0;
                appendWithLinearFallback(rest);
                break;
            }
            if (consumed > 0) inputBuffer_.erase(inputBuffer_.begin(), inputBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
            break;
        }
    }
    drainFrames(frames);
    return frames;
}

// sourcePosition_ is the fractional index in inputBuffer_ of the next output sample, and it
// carries over between calls so that block borders leave no seam. At 48000 Hz the step is 3: ten
// samples give outputs at 0, 3 and 6, and the position stops at 9. Nine samples are then dropped,
// leaving one sample and position 0.
void PCMFrameNormalizer::appendWithLinearFallback(std::span<const float> samples) {
    inputBuffer_.insert(inputBuffer_.end(), samples.begin(), samples.end());
    double p = sourcePosition_;
    const auto n = static_cast<double>(inputBuffer_.size());
    const double step = inputSampleRate_ / kOutputRate;
    // Interpolation reads index i + 1, so the position must lie more than one sample before the
    // end.
    while (n > p + 1) {
        const auto i = static_cast<size_t>(std::floor(p));
        const float current = inputBuffer_[i];
        const float next = inputBuffer_[i + 1];
        const auto fraction = static_cast<float>(p - static_cast<double>(i));
        outputBuffer_.push_back(current + (next - current) * fraction);
        p += step;
    }
    sourcePosition_ = p;
    // At least the last sample stays, as a possible left neighbour for the next block. When the
    // position has run past it, the excess is kept: nine samples at step 3 end at position 9,
    // eight are dropped, and the next call starts at 1.
    const auto keepFrom = static_cast<size_t>(std::min(std::max(n - 1, 0.0), std::floor(p)));
    if (keepFrom > 0) {
        inputBuffer_.erase(inputBuffer_.begin(), inputBuffer_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
        sourcePosition_ -= static_cast<double>(keepFrom);
    }
}

const float* PCMFrameNormalizer::convert(std::span<const float> chunk) {
    if (!converter_ || !inputFormat_ || !outputFormat_) return nullptr;
    if (!convertedBuffer_) convertedBuffer_ = AVAudioPCMBuffer::make(*outputFormat_, static_cast<AVAudioFrameCount>(kSamplesPerFrame));
    const std::shared_ptr<AVAudioPCMBuffer> output = convertedBuffer_;
    if (!output) return nullptr;
    // The buffer is reused, so its old length is cleared; a leftover full length could otherwise
    // pass the check at the end.
    output->setFrameLength(0);
    // The input side of this call: the chunk, handed over as asked for, and
    // the buffers given to the converter (the n-th of this call in the n-th
    // slot), none of them filled again before the call ends.
    struct InputState {
        std::span<const float> samples;
        size_t offset = 0;
        size_t used = 0;
    } state{chunk, 0, 0};
    auto& inputs = converterInputs_;
    const AVAudioFormat& format = *inputFormat_;
    std::optional<CaptureFoundation::PlatformError> error;
    // One pointer of capture: the block fits the function's own storage.
    struct InputContext {
        InputState& state;
        std::vector<std::shared_ptr<AVAudioPCMBuffer>>& inputs;
        const AVAudioFormat& format;
    } context{state, inputs, format};
    const AVAudioConverterOutputStatus status = converter_->convert(
        *output, &error, [context = &context](AVAudioPacketCount requested, AVAudioConverterInputStatus* inputStatus) {
            auto& [state, inputs, format] = *context;
            // The converter may ask several times within one call, and each time it gets at most
            // what is left of the chunk.
            const size_t count = std::min<size_t>(requested, state.samples.size() - state.offset);
            std::shared_ptr<AVAudioPCMBuffer> buffer;
            if (count > 0) {
                if (state.used < inputs.size() && inputs[state.used] && inputs[state.used]->frameCapacity() >= count) {
                    buffer = inputs[state.used];
                } else {
                    // Room for the whole chunk, so that later calls reuse it.
                    const size_t capacity = std::max(count, state.samples.size());
                    buffer = AVAudioPCMBuffer::make(format, static_cast<AVAudioFrameCount>(capacity));
                    if (buffer) {
                        if (state.used < inputs.size()) {
                            inputs[state.used] = buffer;
                        } else {
                            inputs.push_back(buffer);
                        }
                    }
                }
            }
            // Once the chunk is used up, count is 0 and no buffer is set. The answer is "no data
            // now" rather than end of stream, because the next chunk continues the same stream. A
            // buffer that could not be made ends the same way, and the short output is then
            // rejected below.
            if (!buffer || !buffer->floatChannelData()) {
                *inputStatus = AVAudioConverterInputStatus::noDataNow;
                return std::shared_ptr<AVAudioPCMBuffer>();
            }
            std::copy_n(state.samples.data() + state.offset, count, buffer->floatChannelData()[0]);
            buffer->setFrameLength(static_cast<AVAudioFrameCount>(count));
            state.offset += count;
            ++state.used;
            *inputStatus = AVAudioConverterInputStatus::haveData;
            return buffer;
        });
    // Apart from an error, the status does not decide: the frame count does. A short result counts
    // as failure, and append then hands the whole chunk to the interpolator.
    if (error || status == AVAudioConverterOutputStatus::error || output->frameLength() != kSamplesPerFrame ||
        !output->floatChannelData()) {
        return nullptr;
    }
    return output->floatChannelData()[0];
}

// Frames are cut from the front and the rest stays queued: 4000 pending samples give two frames
// and leave 800.
void PCMFrameNormalizer::drainFrames(std::vector<std::vector<uint8_t>>& frames) {
    size_t start = 0;
    while (outputBuffer_.size() - start >= kSamplesPerFrame) {
        frames.push_back(encode(outputBuffer_.data() + start));
        start += kSamplesPerFrame;
    }
    if (start > 0) outputBuffer_.erase(outputBuffer_.begin(), outputBuffer_.begin() + static_cast<std::ptrdiff_t>(start));
}

// Scales by 32767 on both sides, so -1.0 gives -32767 and -32768 never occurs. 0.5 becomes
// 16383.5, rounds away from zero to 16384 (0x4000) and is stored as 00 40.
std::vector<uint8_t> PCMFrameNormalizer::encode(const float* samples) {
    std::vector<uint8_t> frame(static_cast<size_t>(CapturePCMContract::bytesPerFrame));
    for (size_t i = 0; i < kSamplesPerFrame; ++i) {
        float value = samples[i];
        float scaled = 0.0f;
        // NaN and both infinities become silence; converting a NaN to an integer would be
        // undefined.
        if (!std::isfinite(value)) {
            scaled = 0.0f;
        } else if (value <= -1.0f) {
            scaled = -32767.0f;
        } else {
            scaled = std::min(value, 1.0f) * 32767.0f;
        }
        const auto sample = static_cast<int16_t>(std::roundf(scaled));
        const auto bits = static_cast<uint16_t>(sample);
        frame[2 * i] = static_cast<uint8_t>(bits & 0xFF);
        frame[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
    return frame;
}

void PCMFrameNormalizer::reset() {
    inputBuffer_.clear();
    outputBuffer_.clear();
    sourcePosition_ = 0;
    // The converter holds history from earlier samples, which would otherwise bleed into the next
    // stream.
    if (converter_) converter_->reset();
}

}  // namespace CaptureCapability
