/*
 * Checks the figures computed for one block of samples: runs of silence, dropouts between sounds,
 * peak and RMS level, and the level at chosen marker frequencies. Each test passes a small block
 * to the static analyze function and compares the result with values that can be worked out by
 * hand. No state is carried from one call to the next in these expectations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "capture_capability/PCMAnalyzer.h"

using namespace CaptureCapability;

TEST(PCMAnalyzerTest, EmptyBlockGivesZerosAndNoLevels) {
    auto analysis = PCMAnalyzer::analyze({}, 16000, {440, 1000}, 20);
    PCMAnalysis expected;
    // Asked-for markers still get an entry when there are no samples, at -120 dB; the other fields
    // keep their defaults.
    expected.markerEnergyDb = {{440, -120.0}, {1000, -120.0}};
    EXPECT_EQ(analysis, expected);
}

TEST(PCMAnalyzerTest, SilentRunsAndMidSignalDropouts) {
    struct Case {
        const char* what;
        std::vector<float> samples;
        int64_t rate;
        int64_t minimumMs;
        int64_t runs;
        int64_t longest;
        int64_t dropouts;
        int64_t nonZero;
    };
    // A dropout is a silent run with sound on both sides that lasts at least the minimum. In the
    // first case the runs are 2, 3 and 1 samples long and 2 ms at 1000 Hz is 2 samples, so there
    // are three runs but only the middle one is a dropout. At 100 Hz, 5 ms is half a sample, which
    // is raised to one.
    const Case cases[] = {
        {"runs at both ends and one inside", {0, 0, 0.5f, 0, 0, 0, 0.5f, 0}, 1000, 2, 3, 3, 1, 2},
        {"inside run shorter than the minimum", {0.5f, 0, 0.5f, 0, 0, 0.5f}, 1000, 2, 2, 2, 1, 3},
        {"any inside run with a minimum of 0", {0.5f, 0, 0.5f, 0, 0, 0.5f}, 1000, 0, 2, 2, 2, 3},
        {"negative minimum counts as 0", {0.5f, 0, 0.5f}, 1000, -5, 1, 1, 1, 2},
        {"minimum below one sample is one sample", {0.5f, 0, 0.5f}, 100, 5, 1, 1, 1, 2},
        {"NaN and tiny values are silent", {0.5f, NAN, 0.0000005f, 0.5f}, 1000, 2, 1, 2, 1, 2},
        {"no silence", {0.5f, -0.5f}, 1000, 1, 0, 0, 0, 2},
        {"all silent", {0, 0, 0}, 1000, 1, 1, 3, 0, 0},
    };
    for (const auto& c : cases) {
        auto analysis = PCMAnalyzer::analyze(c.samples, c.rate, {}, c.minimumMs);
        EXPECT_EQ(analysis.sampleCount, static_cast<int64_t>(c.samples.size())) << c.what;
        EXPECT_EQ(analysis.zeroRunCount, c.runs) << c.what;
        EXPECT_EQ(analysis.longestZeroRunSamples, c.longest) << c.what;
        EXPECT_EQ(analysis.midSignalDropoutCount, c.dropouts) << c.what;
        EXPECT_EQ(analysis.nonZeroSampleCount, c.nonZero) << c.what;
    }
}

TEST(PCMAnalyzerTest, LevelsOfTheBlock) {
    auto analysis = PCMAnalyzer::analyze(std::vector<float>{0.5f, -0.5f}, 16000, {}, 0);
    EXPECT_DOUBLE_EQ(analysis.peak, 0.5);
    EXPECT_DOUBLE_EQ(analysis.rms, 0.5);
    auto mixed = PCMAnalyzer::analyze(std::vector<float>{0.0f, -0.8f, 0.6f, 0.0f}, 16000, {}, 0);
    // 0.8f widened to double is not exactly 0.8, so the expected value is widened in the same way.
    // The RMS is sqrt((0.64 + 0.36) / 4) = 0.5.
    EXPECT_DOUBLE_EQ(mixed.peak, static_cast<double>(0.8f));
    EXPECT_NEAR(mixed.rms, 0.5, 1e-7);
}

TEST(PCMAnalyzerTest, MarkerLevels) {
    // 1600 samples at 16000 Hz hold exactly 100 cycles of 1000 Hz and would hold 300 of 3000 Hz.
    // Whole cycles keep the tone from leaking into the 3000 Hz reading. A full-scale sine reads 0
    // dB.
    std::vector<float> tone(1600);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 16000));
    }
    auto analysis = PCMAnalyzer::analyze(tone, 16000, {1000, 3000, 8000, 0, -440, 1000}, 0);
    ASSERT_EQ(analysis.markerEnergyDb.size(), 5u);  // 1000 listed twice: one entry
    EXPECT_NEAR(analysis.markerEnergyDb.at(1000), 0.0, 0.01);
    EXPECT_LT(analysis.markerEnergyDb.at(3000), -100.0);
    EXPECT_EQ(analysis.markerEnergyDb.at(8000), -120.0);  // not below half the rate
    EXPECT_EQ(analysis.markerEnergyDb.at(0), -120.0);
    EXPECT_EQ(analysis.markerEnergyDb.at(-440), -120.0);
    auto silent = PCMAnalyzer::analyze(std::vector<float>(160, 0.0f), 16000, {440, 7999, 8000}, 0);
    // There are two floors: silence at a measurable frequency gives -240 dB, while a frequency
    // that can't be measured, such as 8000 at this rate, gives -120 dB.
    EXPECT_DOUBLE_EQ(silent.markerEnergyDb.at(440), -240.0);
    EXPECT_DOUBLE_EQ(silent.markerEnergyDb.at(7999), -240.0);
    EXPECT_EQ(silent.markerEnergyDb.at(8000), -120.0);
    // Half the amplitude is 6 dB less.
    for (auto& s : tone) s *= 0.5f;
    EXPECT_NEAR(PCMAnalyzer::analyze(tone, 16000, {1000}, 0).markerEnergyDb.at(1000), -6.0206, 0.01);
}
