/*
 * Checks the audio format, buffer and sample-rate converter types by feeding generated signals
 * through them and measuring what comes out. Tests that look at the signal build a converter to 16
 * kHz mono float and run chunks through pull, whose input block serves a single convert call. The
 * converter keeps filter history between calls, so chunks of one signal must go through the same
 * converter in time order. The usual output capacity of 1600 frames is 100 ms at 16 kHz, which
 * sets the usual input size of a tenth of a second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/avfaudio/InProcessAVAudioConverter.h"

using namespace CapturePlatform;

namespace {

// Dereferences the result of make without a check, so rate must be one that make accepts; zero and
// NaN are refused, as the first test shows.
AVAudioFormat monoFloat(double rate) {
    return *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
}

struct PullResult {
    AVAudioConverterOutputStatus status;
    std::vector<float> samples;
    std::vector<AVAudioPacketCount> requests;
    size_t handedOver = 0;
};

// Converts one chunk the way the frame normalizer does: the block hands over
// what is asked for, up to what is left, and then reports no data now.
PullResult pull(AVAudioConverter& converter, const std::vector<float>& chunk, AVAudioFrameCount capacity = 1600) {
    PullResult result;
    auto output = AVAudioPCMBuffer::make(converter.outputFormat(), capacity);
    // Captured by reference, so it carries the read position across repeated calls of the block
    // within one convert. It starts at zero in each pull, so input left over from an earlier chunk
    // is not offered again.
    size_t offset = 0;
    std::optional<CaptureFoundation::PlatformError> error;
    result.status = converter.convert(*output, &error, [&](AVAudioPacketCount requested, AVAudioConverterInputStatus* status) {
        result.requests.push_back(requested);
        const size_t count = std::min<size_t>(requested, chunk.size() - offset);
        if (count == 0) {
            *status = AVAudioConverterInputStatus::noDataNow;
            // The null pointer is spelled as a shared_ptr because the lambda declares no return
            // type, and both returns must deduce the same one.
            return std::shared_ptr<AVAudioPCMBuffer>();
        }
        auto buffer = AVAudioPCMBuffer::make(converter.inputFormat(), static_cast<AVAudioFrameCount>(count));
        std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(offset),
                  chunk.begin() + static_cast<std::ptrdiff_t>(offset + count), buffer->floatChannelData()[0]);
        buffer->setFrameLength(static_cast<AVAudioFrameCount>(count));
        offset += count;
        *status = AVAudioConverterInputStatus::haveData;
        return buffer;
    });
    result.handedOver = offset;
    result.samples.assign(output->floatChannelData()[0], output->floatChannelData()[0] + output->frameLength());
    return result;
}

// first is the absolute frame index of the chunk, which keeps the phase continuous from one chunk
// to the next. At 48 kHz the second 4800-frame chunk starts at first = 4800, which is t = 0.1 s.
std::vector<float> sine(double frequency, double rate, int64_t first, size_t count, float amplitude = 0.5f) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                            static_cast<double>(first + static_cast<int64_t>(i)) / rate));
    }
    return samples;
}

// Turns priming off before any conversion, so 100 ms of input can yield a full 1600 frames even on
// the first call. faults is shared with the caller, who can read its counter afterwards.
std::unique_ptr<AVAudioConverter> makeConverter(double rate, std::shared_ptr<AVAudioConverterFaults> faults = nullptr) {
    auto converter = InProcessAVAudioConverter::make(monoFloat(rate), monoFloat(16000), std::move(faults));
    converter->setPrimeMethod(AVAudioConverterPrimeMethod::none);
    converter->setSampleRateConverterQuality(AVAudioQualityMax);
    return converter;
}

}  // namespace

TEST(AVFAudioFormatTest, RefusesImpossibleFormatsAndBuffers) {
    EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 0, 1, false));
    EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, NAN, 1, false));
    EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 48000, 0, false));
    EXPECT_FALSE(AVAudioPCMBuffer::make(monoFloat(48000), 0));
    auto buffer = AVAudioPCMBuffer::make(monoFloat(48000), 16);
    ASSERT_TRUE(buffer);
    buffer->setFrameLength(99);
    EXPECT_EQ(buffer->frameLength(), 16u);  // clamped to the capacity
}

TEST(AVFAudioConverterTest, MakesOnlyFloatConvertersOfOneChannelCount) {
    auto int16 = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 48000, 1, false);
    auto stereo = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000, 2, false);
    EXPECT_FALSE(AVAudioConverter::make(int16, monoFloat(16000)));
    EXPECT_FALSE(AVAudioConverter::make(monoFloat(48000), stereo));
    EXPECT_TRUE(AVAudioConverter::make(monoFloat(48000), monoFloat(16000)));
}

TEST(AVFAudioConverterTest, EveryHundredMillisecondChunkGivesExactlyOneFrame) {
    struct Case {
        double rate;
        size_t chunk;
    };
    // Each chunk is rate / 10 frames, so every case supplies 100 ms and must give 16000 / 10 =
    // 1600. 44100 and 22050 have no simple ratio to 16000, so thirty chunks in a row would expose
    // a position that drifts through rounding.
    const Case cases[] = {{48000, 4800}, {44100, 4410}, {96000, 9600}, {32000, 3200}, {22050, 2205}, {8000, 800}, {24000, 2400}};
    for (const auto& c : cases) {
        auto converter = makeConverter(c.rate);
        for (int64_t chunk = 0; chunk < 30; ++chunk) {
            auto result = pull(*converter, sine(440, c.rate, chunk * static_cast<int64_t>(c.chunk), c.chunk));
            ASSERT_EQ(result.samples.size(), 1600u) << c.rate << " chunk " << chunk;
            EXPECT_EQ(result.status, AVAudioConverterOutputStatus::haveData);
            // Everything handed over is read in the same call: nothing is dropped.
            EXPECT_EQ(result.handedOver, c.chunk) << c.rate << " chunk " << chunk;
        }
    }
}

TEST(AVFAudioConverterTest, OutputFollowsTheInputDelayedByHalfTheFilter) {
    auto converter = InProcessAVAudioConverter::make(monoFloat(48000), monoFloat(16000));
    converter->setSampleRateConverterQuality(AVAudioQualityMax);
    // The half length is counted in input frames, so it is divided by the input rate to get a time
    // that can be subtracted from output time.
    const double delaySeconds = static_cast<double>(converter->halfLengthInputFrames()) / 48000;
    std::vector<float> output;
    for (int64_t chunk = 0; chunk < 5; ++chunk) {
        auto result = pull(*converter, sine(1000, 48000, chunk * 4800, 4800));
        output.insert(output.end(), result.samples.begin(), result.samples.end());
    }
    double worst = 0;
    // Starts 200 outputs, or 12.5 ms, in: the earliest outputs reach back before the first input
    // frame, where the endless sine of expected does not hold.
    for (size_t k = 200; k < output.size(); ++k) {
        const double t = static_cast<double>(k) / 16000 - delaySeconds;
        const double expected = 0.5 * std::sin(2 * std::numbers::pi * 1000 * t);
        worst = std::max(worst, std::fabs(output[k] - expected));
    }
    EXPECT_LT(worst, 2e-3);
}

TEST(AVFAudioConverterTest, TonesAboveTheOutputNyquistAreRemoved) {
    auto converter = makeConverter(48000);
    double energy = 0;
    size_t count = 0;
    for (int64_t chunk = 0; chunk < 5; ++chunk) {
        auto result = pull(*converter, sine(12000, 48000, chunk * 4800, 4800, 1.0f));
        // Only the first chunk has a start-up part to skip; later chunks continue from its
        // history. That leaves 1400 + 4 * 1600 = 7800 samples in the mean.
        for (size_t k = (chunk == 0 ? 200 : 0); k < result.samples.size(); ++k, ++count) {
            energy += result.samples[k] * result.samples[k];
        }
    }
    const double rms = std::sqrt(energy / static_cast<double>(count));
    // The divisor is the RMS of the unit sine fed in, so the figure is relative to the input: -60
    // dB means an RMS of about 0.0007.
    EXPECT_LT(20 * std::log10(rms / std::sqrt(0.5)), -60.0);  // a 12 kHz tone would alias to 4 kHz
}

TEST(AVFAudioConverterTest, ConstantInputKeepsItsLevel) {
    auto converter = makeConverter(44100);
    std::vector<float> constant(4410, 0.25f);
    // The first result is thrown away because it contains the step from silence to 0.25. By the
    // second call the filter history is filled with the constant.
    pull(*converter, constant);
    auto result = pull(*converter, constant);
    for (float value : result.samples) ASSERT_NEAR(value, 0.25f, 1e-5f);
}

TEST(AVFAudioConverterTest, NormalPrimingHoldsBackTheFirstFrames) {
    auto converter = makeConverter(48000);
    // Replaces the setting made by makeConverter, before the first conversion. The bounds below
    // allow 1 to 99 outputs to be held back, which is at most 297 input frames.
    converter->setPrimeMethod(AVAudioConverterPrimeMethod::normal);
    auto result = pull(*converter, sine(440, 48000, 0, 4800));
    EXPECT_EQ(result.status, AVAudioConverterOutputStatus::inputRanDry);
    EXPECT_LT(result.samples.size(), 1600u);
    EXPECT_GT(result.samples.size(), 1500u);
}

TEST(AVFAudioConverterTest, TooLittleInputRunsDry) {
    auto converter = makeConverter(48000);
    auto result = pull(*converter, sine(440, 48000, 0, 3000));
    EXPECT_EQ(result.status, AVAudioConverterOutputStatus::inputRanDry);
    // Outputs at positions 0, 3, ..., 3000: each reads only frames before its position.
    EXPECT_EQ(result.samples.size(), 1001u);
}

TEST(AVFAudioConverterTest, InjectedFaults) {
    struct Case {
        const char* what;
        AVAudioConverterFaults faults;
        AVAudioConverterOutputStatus status;
        size_t frames;
        bool error;
    };
    AVAudioConverterFaults limited;
    // One below the 1600 that the chunk can fill, so the short output comes from the limit and not
    // from a lack of input.
    limited.maximumOutputFrames = 1599;
    AVAudioConverterFaults failing;
    failing.errorCode = -10868;
    AVAudioConverterFaults silent;
    silent.errorStatusWithoutError = true;
    AVAudioConverterFaults late = failing;
    // Copies failing with its error code, but lets one conversion through first. As each case
    // converts once, the fault is not reached and the result is a normal one.
    late.conversionsBeforeFault = 1;
    const Case cases[] = {
        {"an output limit", limited, AVAudioConverterOutputStatus::inputRanDry, 1599, false},
        {"an error", failing, AVAudioConverterOutputStatus::error, 0, true},
        {"an error status alone", silent, AVAudioConverterOutputStatus::error, 0, false},
        {"a fault after the first call", late, AVAudioConverterOutputStatus::haveData, 1600, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own copy, so the conversions count checked at the end belongs to this
        // converter alone. It must be 1 even when the call ended in an error.
        auto faults = std::make_shared<AVAudioConverterFaults>(c.faults);
        auto converter = makeConverter(48000, faults);
        auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 1600);
        std::vector<float> chunk = sine(440, 48000, 0, 4800);
        size_t offset = 0;
        std::optional<CaptureFoundation::PlatformError> error;
        // Hands over input the way pull does, but is written out here because pull keeps its error
        // to itself and this test has to inspect it.
        auto status = converter->convert(*output, &error, [&](AVAudioPacketCount requested, AVAudioConverterInputStatus* s) {
            const size_t count = std::min<size_t>(requested, chunk.size() - offset);
            if (count == 0) {
                *s = AVAudioConverterInputStatus::noDataNow;
                return std::shared_ptr<AVAudioPCMBuffer>();
            }
            auto buffer = AVAudioPCMBuffer::make(converter->inputFormat(), static_cast<AVAudioFrameCount>(count));
            std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer->floatChannelData()[0]);
            buffer->setFrameLength(static_cast<AVAudioFrameCount>(count));
            offset += count;
            *s = AVAudioConverterInputStatus::haveData;
            return buffer;
        });
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(output->frameLength(), c.frames) << c.what;
        EXPECT_EQ(error.has_value(), c.error) << c.what;
        if (error) {
            EXPECT_EQ(error->domain(), "NSOSStatusErrorDomain");
            EXPECT_EQ(error->code(), -10868);
        }
        EXPECT_EQ(faults->conversions, 1);
    }
}

TEST(AVFAudioConverterTest, ResetDiscardsStateAndClonesAreIndependent) {
    auto converter = makeConverter(48000);
    auto firstChunk = sine(700, 48000, 0, 4800);
    auto secondChunk = sine(700, 48000, 4800, 4800);
    auto fresh = pull(*converter, firstChunk).samples;
    // The clone has to be taken between the two chunks: it must hold the history of the first and
    // nothing of the second.
    auto clone = converter->clone();
    auto continued = pull(*converter, secondChunk).samples;
    // The clone carries the same history: it continues the same way.
    EXPECT_EQ(pull(*clone, secondChunk).samples, continued);
    // ... and did not move the original on.
    converter->reset();
    EXPECT_EQ(pull(*converter, firstChunk).samples, fresh);
}
