#include "CaptureClientCore/sources/EchoCancellationResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using CaptureCapability::CaptureAudioCallbackPacket;
using CaptureClientCore::EchoCancellationClockRateTracker;
using CaptureClientCore::EchoCancellationResampler;
using CaptureClientCore::updatedDriftCorrection;

TEST(EchoCancellationResampler, SameRateHoldsBackOneSampleUntilItsSuccessorArrives) {
    EchoCancellationResampler resampler;
    std::vector<float> block(480, 0.25f);
    EXPECT_EQ(resampler.append(block, 48000, 0).size(), 479u);
    EXPECT_EQ(resampler.append(block, 48000, 0).size(), 480u);
    EXPECT_EQ(resampler.append(block, 48000, 0).size(), 480u);
    EXPECT_EQ(resampler.input.size(), 1u);
    EXPECT_EQ(resampler.append({}, 48000, 0).size(), 0u);
    EXPECT_EQ(resampler.append(block, 0, 0).size(), 0u);
    EXPECT_EQ(resampler.append(block, -5, 0).size(), 0u);
    EXPECT_EQ(resampler.input.size(), 1u) << "refused blocks change nothing";
}

TEST(EchoCancellationResampler, UpsamplesSixteenKilohertzByThreeWithLinearInterpolation) {
    EchoCancellationResampler resampler;
    std::vector<float> ramp = {0.0f, 0.3f, 0.6f};
    auto out = resampler.append(ramp, 16000, 0);
    ASSERT_EQ(out.size(), 6u);
    const double expected[] = {0, 0.1, 0.2, 0.3, 0.4, 0.5};
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], std::lround(expected[i] * 32767), 1) << i;
    }
    // The fractional position carries across blocks: 100 blocks of 3 give
    // three outputs per input, none lost or doubled at the block edges.
    EchoCancellationResampler streaming;
    size_t total = 0;
    int16_t previous = 0;
    for (int b = 0; b < 100; ++b) {
        std::vector<float> block;
        for (int k = 0; k < 3; ++k) block.push_back(static_cast<float>(b * 3 + k) / 1000.0f);
        for (auto v : streaming.append(block, 16000, 0)) {
            EXPECT_GE(v, previous) << "a ramp stays monotonic";
            EXPECT_LE(v - previous, 12) << "no skipped step";
            previous = v;
            ++total;
        }
    }
    EXPECT_GE(total, 3u * 299);
    EXPECT_LE(total, 3u * 300);
}

TEST(EchoCancellationResampler, ConversionAndCorrectionLimits) {
    struct Case {
        float value;
        int16_t expected;
    };
    for (auto [value, expected] : std::vector<Case>{{1.5f, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {-3.0f, -32767},
                                                   {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0}}) {
        EXPECT_EQ(EchoCancellationResampler::toPCM16(value), expected) << value;
    }
    // A NaN sample interpolates as 0.
    EchoCancellationResampler nan;
    auto out = nan.append(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f}, 48000, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 16384);

    // +250 ppm acts as +100, -250 as -100: count the outputs of 10 s of input.
    auto produced = [](double ppm) {
        EchoCancellationResampler r;
        std::vector<float> block(48000, 0.1f);
        size_t total = 0;
        for (int i = 0; i < 10; ++i) total += r.append(block, 48000, ppm).size();
        return total;
    };
    EXPECT_EQ(produced(250), produced(100));
    EXPECT_EQ(produced(-250), produced(-100));
    EXPECT_LT(produced(100), produced(0));
    EXPECT_GT(produced(-100), produced(0));
    EXPECT_NEAR(static_cast<double>(produced(0)) - static_cast<double>(produced(100)), 48, 1);
}

CaptureAudioCallbackPacket packet(double rate, int64_t frames, std::optional<uint64_t> host, std::optional<double> sampleTime) {
    CaptureAudioCallbackPacket p;
    p.sampleRate = rate;
    p.frameCount = frames;
    p.samples.assign(static_cast<size_t>(frames), 0.0f);
    p.timing.hostTimeNanoseconds = host;
    p.timing.sampleTime = sampleTime;
    return p;
}

// Feeds `seconds` of 10 ms packets whose clock runs `ppm` fast against host time.
void feed(EchoCancellationClockRateTracker& tracker, double rate, double ppm, double seconds, bool hardwareTime) {
    const auto frames = static_cast<int64_t>(rate / 100);
    const int count = static_cast<int>(seconds * 100);
    const double scale = 1 + ppm / 1e6;
    for (int i = 0; i < count; ++i) {
        const auto host = static_cast<uint64_t>(1'000'000'000 + static_cast<double>(i) * 10'000'000 / scale);
        tracker.observe(packet(rate, frames, host, hardwareTime ? std::optional<double>(static_cast<double>(i * frames)) : std::nullopt));
    }
}

TEST(EchoCancellationClockRateTracker, FollowsHardwareTimeAndFallsBackForGood) {
    EchoCancellationClockRateTracker tracker;
    tracker.observe(packet(48000, 480, std::nullopt, 0.0));
    EXPECT_FALSE(tracker.baselineHostTimeNanoseconds) << "no host time: only frames counted";
    EXPECT_EQ(tracker.cumulativeFramePosition, 480);

    tracker.observe(packet(48000, 480, 1000, 100.0));
    EXPECT_EQ(tracker.usesHardwareSampleTime, true);
    EXPECT_EQ(tracker.latestSamplePosition, 100.0);
    tracker.observe(packet(48000, 480, 2000, 580.0));
    EXPECT_EQ(tracker.baselineHostTimeNanoseconds, 1000u);
    // Hardware time goes back: frame counting from now on, re-baselined.
    tracker.observe(packet(48000, 480, 3000, 50.0));
    EXPECT_EQ(tracker.usesHardwareSampleTime, false);
    EXPECT_EQ(tracker.baselineHostTimeNanoseconds, 3000u);
    EXPECT_EQ(tracker.baselineSamplePosition, 960.0);
    tracker.observe(packet(48000, 480, 4000, 5000.0));
    EXPECT_EQ(tracker.latestSamplePosition, 1440.0) << "hardware time is not taken up again";
    // A new nominal rate starts over.
    tracker.observe(packet(44100, 441, 5000, 10.0));
    EXPECT_EQ(tracker.usesHardwareSampleTime, true);
    EXPECT_EQ(tracker.baselineSamplePosition, 10.0);
}

TEST(EchoCancellationDriftCorrection, NeedsFiveSecondsAndMovesTwoPercentTowardsTheDrift) {
    EchoCancellationClockRateTracker reference, microphone;
    feed(reference, 48000, 50, 4.9, true);
    feed(microphone, 48000, 0, 4.9, true);
    EXPECT_EQ(updatedDriftCorrection(reference, microphone, 0), 0) << "under 5 s";

    EchoCancellationClockRateTracker fastReference, steadyMicrophone;
    feed(fastReference, 48000, 50, 6, true);
    feed(steadyMicrophone, 48000, 0, 6, false);
    double correction = 0;
    correction = updatedDriftCorrection(fastReference, steadyMicrophone, correction);
    EXPECT_NEAR(correction, 1.0, 0.05);
    correction = updatedDriftCorrection(fastReference, steadyMicrophone, correction);
    EXPECT_NEAR(correction, 1.0 + 0.02 * (50 - 1.0), 0.05);

    EchoCancellationClockRateTracker wild;
    feed(wild, 48000, 5000, 6, true);
    EXPECT_NEAR(updatedDriftCorrection(wild, steadyMicrophone, 0), 2.0, 0.01) << "limited to 100 ppm";

    EchoCancellationClockRateTracker noHost;
    for (int i = 0; i < 1000; ++i) noHost.observe(packet(48000, 480, std::nullopt, std::nullopt));
    EXPECT_EQ(updatedDriftCorrection(noHost, steadyMicrophone, 7.5), 7.5);
}

}  // namespace
