/*
 * Checks the conversion of float samples at some input rate into frames of 1600 signed 16-bit
 * samples at 16000 Hz, or 3200 bytes. The normalizer takes one of three routes: passthrough, a
 * converter, or linear interpolation when no converter can be had or one has failed. Samples that
 * don't fill a frame wait for the next append, so many tests split their input and count the
 * frames after each call. The factory helpers decide which route a normalizer starts on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "capture_capability/PCMFrameNormalizer.h"
#include "platform/avfaudio/InProcessAVAudioConverter.h"

using namespace CaptureCapability;
using namespace CapturePlatform;

namespace {

// A factory that returns null stands for a system without a converter and puts the normalizer on
// linear interpolation from the start.
AVAudioConverterFactory noConverter() {
    return [](const AVAudioFormat&, const AVAudioFormat&) { return std::unique_ptr<AVAudioConverter>(); };
}

// The faults object is shared with every converter made here, so a test can read the conversion
// count after the normalizer has taken the factory.
AVAudioConverterFactory faultyConverter(std::shared_ptr<AVAudioConverterFaults> faults) {
    return [faults](const AVAudioFormat& from, const AVAudioFormat& to) -> std::unique_ptr<AVAudioConverter> {
        return InProcessAVAudioConverter::make(from, to, faults);
    };
}

std::vector<float> constant(size_t count, float value) { return std::vector<float>(count, value); }

// The low byte comes first. Both bytes are joined as unsigned values before the cast to signed, so
// 0x00 0xc0 gives -16384.
int16_t sampleOf(const std::vector<uint8_t>& frame, size_t index) {
    return static_cast<int16_t>(static_cast<uint16_t>(frame[2 * index]) | (static_cast<uint16_t>(frame[2 * index + 1]) << 8));
}

// Repeats the expected encoding for the interpolation test. It has no lower limit because the ramp
// there is never negative.
int16_t encoded(float value) { return static_cast<int16_t>(std::roundf(std::min(value, 1.0f) * 32767.0f)); }

size_t total(const std::vector<std::vector<uint8_t>>& frames) { return frames.size(); }

}  // namespace

TEST(PCMFrameNormalizerTest, ChoosesItsEngineFromTheRate) {
    struct Case {
        double rate;
        bool withConverter;
        PCMConversionEngine engine;
        double storedRate;
    };
    // A rate within a tiny distance of 16000 passes through, while 15999.9 is already converted.
    // The rate is stored as given, except that zero and negative rates become 1, which keeps later
    // divisions and steps meaningful.
    const Case cases[] = {
        {16000.00005, true, PCMConversionEngine::passthrough, 16000.00005},
        {16000, true, PCMConversionEngine::passthrough, 16000},
        {15999.9, true, PCMConversionEngine::avAudioConverter, 15999.9},
        {48000, true, PCMConversionEngine::avAudioConverter, 48000},
        {48000, false, PCMConversionEngine::linearFallback, 48000},
        {0, true, PCMConversionEngine::avAudioConverter, 1},
        {-44100, false, PCMConversionEngine::linearFallback, 1},
    };
    for (const auto& c : cases) {
        PCMFrameNormalizer normalizer(c.rate, c.withConverter ? AVAudioConverterFactory(AVAudioConverter::make) : noConverter());
        EXPECT_EQ(normalizer.conversionEngine(), c.engine) << c.rate;
        EXPECT_EQ(normalizer.inputSampleRate(), c.storedRate) << c.rate;
    }
    // The pointer is null and serves only to select the fromString overload by its type.
    PCMConversionEngine* tag = nullptr;
    EXPECT_EQ(fromString("av_audio_converter", tag), PCMConversionEngine::avAudioConverter);
    EXPECT_EQ(toString(PCMConversionEngine::linearFallback), "linear_fallback");
    EXPECT_FALSE(fromString("avAudioConverter", tag));
}

TEST(PCMFrameNormalizerTest, ConverterFramesEveryHundredMilliseconds) {
    PCMFrameNormalizer normalizer(48000);
    ASSERT_EQ(normalizer.conversionEngine(), PCMConversionEngine::avAudioConverter);
    EXPECT_TRUE(normalizer.append(std::vector<float>{}).empty());
    // 100 ms at 48000 Hz is 4800 samples, so 4799 give nothing and one more completes the frame.
    EXPECT_EQ(total(normalizer.append(constant(4799, 0.1f))), 0u);
    auto one = normalizer.append(constant(1, 0.1f));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 3200u);
    EXPECT_EQ(total(normalizer.append(constant(9600, 0.1f))), 2u);
    // Over a minute of audio the converter never falls behind.
    size_t frames = 3;
    // 600 chunks of 100 ms must give exactly 600 frames on top of the first 3. A converter that
    // held back even a few samples would fall short or trigger the fallback.
    for (int i = 0; i < 600; ++i) frames += normalizer.append(constant(4800, 0.1f)).size();
    EXPECT_EQ(frames, 603u);
    EXPECT_EQ(normalizer.conversionEngine(), PCMConversionEngine::avAudioConverter);
}

TEST(PCMFrameNormalizerTest, PassthroughCutsFramesAndKeepsTheRest) {
    PCMFrameNormalizer normalizer(16000);
    EXPECT_EQ(total(normalizer.append(constant(1599, 0.5f))), 0u);
    // 1599 + 3201 = 4800 samples, which is exactly three frames.
    EXPECT_EQ(total(normalizer.append(constant(3201, 0.5f))), 3u);
    // Nothing was kept: the next frame needs a full 1600 samples.
    EXPECT_EQ(total(normalizer.append(constant(1599, 0.5f))), 0u);
    EXPECT_EQ(total(normalizer.append(constant(1, 0.5f))), 1u);
}

TEST(PCMFrameNormalizerTest, EncodesSixteenBitLittleEndianAtFullScale32767) {
    struct Case {
        float value;
        uint8_t low;
        uint8_t high;
    };
    // Finite values are limited to the range -1 to 1, so -3 encodes like -1, as -32767 (0x8001).
    // NaN and both infinities become 0 instead of being limited. Halves round away from zero: 0.5
    // * 32767 = 16383.5 gives 16384, or 0x4000.
    const Case cases[] = {
        {1.0f, 0xff, 0x7f},  {-1.0f, 0x01, 0x80}, {-3.0f, 0x01, 0x80}, {0.5f, 0x00, 0x40},  {-0.5f, 0x00, 0xc0},
        {0.1f, 0xcd, 0x0c},  {2.0f, 0xff, 0x7f},  {NAN, 0x00, 0x00},   {INFINITY, 0x00, 0x00}, {-INFINITY, 0x00, 0x00},
        {0.0f, 0x00, 0x00},
    };
    // Filled up with silence to 1600 samples, because fewer would give no frame to inspect.
    std::vector<float> samples(1600, 0.0f);
    for (size_t i = 0; i < std::size(cases); ++i) samples[i] = cases[i].value;
    PCMFrameNormalizer normalizer(16000);
    auto frames = normalizer.append(samples);
    ASSERT_EQ(frames.size(), 1u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(frames[0][2 * i], cases[i].low) << cases[i].value;
        EXPECT_EQ(frames[0][2 * i + 1], cases[i].high) << cases[i].value;
    }
    EXPECT_EQ(sampleOf(frames[0], 5), 3277);    // 0.1
    EXPECT_EQ(sampleOf(frames[0], 4), -16384);  // -0.5
}

TEST(PCMFrameNormalizerTest, LinearInterpolationCarriesItsTailAcrossCalls) {
    struct Case {
        double rate;
        std::vector<size_t> splits;  // input sizes of the calls
        size_t outputs;
    };
    // A ramp of 1e-4 per input sample; the frame holds the interpolated ramp.
    const Case cases[] = {
        {48000, {9, 6, 4785}, 1600},  // step 3: 0..8 give 0, 3, 6; 9..14 give 9, 12
        {8000, {3, 798}, 1600},       // step 0.5: 0, 1, 2 give 0, 0.5, 1, 1.5
        {44100, {1000, 1, 3409}, 1600},
    };
    for (const auto& c : cases) {
        PCMFrameNormalizer normalizer(c.rate, noConverter());
        ASSERT_EQ(normalizer.conversionEngine(), PCMConversionEngine::linearFallback);
        std::vector<std::vector<uint8_t>> frames;
        size_t next = 0;
        for (size_t size : c.splits) {
            std::vector<float> input(size);
            // The ramp runs on through all calls, so a position lost or repeated at a split shows
            // up as a wrong value in the frame.
            for (size_t i = 0; i < size; ++i) input[i] = static_cast<float>(static_cast<double>(next + i) * 1e-4);
            next += size;
            for (auto& frame : normalizer.append(input)) frames.push_back(std::move(frame));
        }
        ASSERT_EQ(frames.size(), 1u) << c.rate;
        const double step = c.rate / 16000;
        for (size_t k = 0; k < c.outputs; ++k) {
            // The position is computed afresh from k, not summed up, so drift in the normalizer's
            // own position would show. The samples must match exactly, which makes the mix of
            // float and double below part of the expectation.
            const double p = static_cast<double>(k) * step;
            const auto i = static_cast<size_t>(std::floor(p));
            const auto current = static_cast<float>(static_cast<double>(i) * 1e-4);
            const auto following = static_cast<float>(static_cast<double>(i + 1) * 1e-4);
            const float value = current + (following - current) * static_cast<float>(p - static_cast<double>(i));
            ASSERT_EQ(sampleOf(frames[0], k), encoded(value)) << c.rate << " output " << k;
        }
    }
}

TEST(PCMFrameNormalizerTest, AConverterFailureFallsBackForGoodWithoutLosingTheChunk) {
    struct Case {
        const char* what;
        AVAudioConverterFaults faults;
    };
    AVAudioConverterFaults shortOutput;
    // A 4800-sample chunk should give 1600 frames, so an output just one short already counts as a
    // failure.
    shortOutput.maximumOutputFrames = 1599;
    AVAudioConverterFaults error;
    error.errorCode = -50;
    AVAudioConverterFaults errorStatus;
    errorStatus.errorStatusWithoutError = true;
    AVAudioConverterFaults later = shortOutput;
    // The first two chunks convert normally and the third fails, so two frames come from the
    // converter and two from linear interpolation.
    later.conversionsBeforeFault = 2;
    const Case cases[] = {{"1599 frames", shortOutput}, {"an error", error}, {"an error status", errorStatus},
                          {"after two good chunks", later}};
    for (const auto& c : cases) {
        // Each case gets its own copy, so its conversion count starts afresh.
        auto faults = std::make_shared<AVAudioConverterFaults>(c.faults);
        PCMFrameNormalizer normalizer(48000, faultyConverter(faults));
        ASSERT_EQ(normalizer.conversionEngine(), PCMConversionEngine::avAudioConverter);
        size_t frames = 0;
        for (int i = 0; i < 4; ++i) frames += normalizer.append(constant(4800, 0.25f)).size();
        // Every 100 ms still gives a frame: the failed chunk went through
        // linear interpolation.
        EXPECT_EQ(frames, 4u) << c.what;
        EXPECT_EQ(normalizer.conversionEngine(), PCMConversionEngine::linearFallback) << c.what;
        // Taken once the fallback is in place. reset() clears samples but must not bring the
        // converter back, so the count has to stay the same after another chunk.
        const int64_t conversions = faults->conversions;
        normalizer.reset();
        EXPECT_EQ(normalizer.conversionEngine(), PCMConversionEngine::linearFallback) << c.what;
        EXPECT_EQ(normalizer.append(constant(4800, 0.25f)).size(), 1u) << c.what;
        EXPECT_EQ(faults->conversions, conversions) << c.what;  // the converter is not asked again
    }
}

TEST(PCMFrameNormalizerTest, ResetForgetsPendingSamples) {
    PCMFrameNormalizer normalizer(16000);
    normalizer.append(constant(1000, 0.5f));
    normalizer.reset();
    // Had the first 1000 samples survived the reset, this call would reach 2000 and give a frame.
    // The 600 that follow complete exactly 1600.
    EXPECT_EQ(total(normalizer.append(constant(1000, 0.5f))), 0u);
    EXPECT_EQ(total(normalizer.append(constant(600, 0.5f))), 1u);
    // The same check for the converter route, where a frame takes 4800 input samples: 3000 + 1800.
    PCMFrameNormalizer converting(48000);
    converting.append(constant(3000, 0.5f));
    converting.reset();
    EXPECT_EQ(total(converting.append(constant(3000, 0.5f))), 0u);
    EXPECT_EQ(total(converting.append(constant(1800, 0.5f))), 1u);
}

TEST(PCMFrameNormalizerTest, CopiesAreIndependent) {
    std::vector<float> tone(4800);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000));
    PCMFrameNormalizer original(48000);
    // The copy is made while 2000 samples are pending. Each object then needs just 2800 more for a
    // frame, and equal bytes show that the copy took over the same pending samples. If the two
    // shared them, the original's frame would use them up and the copy would give none.
    original.append(std::span<const float>(tone.data(), 2000));
    PCMFrameNormalizer copy = original;
    auto fromOriginal = original.append(std::span<const float>(tone.data() + 2000, 2800));
    auto fromCopy = copy.append(std::span<const float>(tone.data() + 2000, 2800));
    ASSERT_EQ(fromOriginal.size(), 1u);
    EXPECT_EQ(fromOriginal, fromCopy);
    original.append(constant(4800, 0.0f));
    // The copy did not move on with the original.
    EXPECT_EQ(copy.append(constant(4799, 0.0f)).size(), 0u);
}
