/*
 * Measures a sample block in one pass for level and silence, then makes one further pass per
 * distinct marker frequency in range. The first pass also collects the silent runs, which are
 * judged only afterwards, since whether a run is a dropout depends on where it ends. Nothing is
 * kept between calls.
 */
#include "capture_capability/PCMAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "foundation/CheckedArithmetic.h"

namespace CaptureCapability {

namespace {
constexpr double kNoLevelDb = -120.0;
constexpr float kSilence = 0.000001f;
}  // namespace

PCMAnalysis PCMAnalyzer::analyze(std::span<const float> samples, int64_t sampleRate,
                                 const std::vector<int64_t>& markerFrequencies, int64_t minimumDropoutMilliseconds) {
    PCMAnalysis analysis;
    if (samples.empty()) {
        for (int64_t frequency : markerFrequencies) analysis.markerEnergyDb[frequency] = kNoLevelDb;
        return analysis;
    }
    const auto count = static_cast<int64_t>(samples.size());
    analysis.sampleCount = count;

    struct Run {
        int64_t start;
        int64_t end;
    };
    std::vector<Run> runs;
    double sumOfSquares = 0;
    std::optional<int64_t> runStart;
    for (int64_t i = 0; i < count; ++i) {
        const float sample = samples[static_cast<size_t>(i)];
        const double wide = sample;
        // The running peak is the first argument on purpose: std::max returns it when the
        // comparison with a NaN is false, so a NaN sample leaves the peak as it was.
        analysis.peak = std::max(analysis.peak, std::fabs(wide));
        sumOfSquares += wide * wide;
        // A NaN is never greater than the threshold: it counts as silent.
        const bool silent = !(std::fabs(sample) > kSilence);
        if (silent) {
            if (!runStart) runStart = i;
        } else {
            ++analysis.nonZeroSampleCount;
            if (runStart) {
                runs.push_back({*runStart, i});
                runStart.reset();
            }
        }
    }
    // A block that ends in silence leaves its run open; it is closed at count, which marks it as
    // touching the end.
    if (runStart) runs.push_back({*runStart, count});
    analysis.rms = std::sqrt(sumOfSquares / static_cast<double>(count));
    analysis.zeroRunCount = static_cast<int64_t>(runs.size());

    const int64_t m = CaptureFoundation::saturatingMul(std::max<int64_t>(minimumDropoutMilliseconds, 0), sampleRate);
    // Milliseconds times rate gives thousandths of a sample: 10 ms at 16000 Hz is 160000, so 160
    // samples. Results below one sample become 1, so a minimum of 0 counts every inner run.
    const int64_t minimumLength = m < 1000 ? 1 : m / 1000;
    for (const Run& run : runs) {
        analysis.longestZeroRunSamples = std::max(analysis.longestZeroRunSamples, run.end - run.start);
        if (run.start > 0 && run.end < count && run.end - run.start >= minimumLength) ++analysis.midSignalDropoutCount;
    }

    for (int64_t frequency : markerFrequencies) {
        // A frequency requested twice is computed once.
        if (analysis.markerEnergyDb.count(frequency)) continue;
        if (frequency <= 0 || sampleRate <= 0 || frequency >= sampleRate / 2) {
            analysis.markerEnergyDb[frequency] = kNoLevelDb;
            continue;
        }
        // The recurrence needs only this factor and two past values per tone. For 4000 Hz at 16000
        // Hz the angle is a quarter turn and the coefficient is about 0.
        const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * static_cast<double>(frequency) /
                                                  static_cast<double>(sampleRate));
        double s1 = 0;
        double s2 = 0;
        for (float x : samples) {
            const double s = static_cast<double>(x) + coefficient * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        // Rounding can push the power slightly below zero, hence the clamp before the root.
        // Scaling by 2/count makes a sine of amplitude 0.1 over whole cycles read 0.1, or -20 dB;
        // the floor in the next line keeps log10 away from zero.
        const double amplitude = 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
        analysis.markerEnergyDb[frequency] = 20.0 * std::log10(std::max(amplitude, 0.000000000001));
    }
    return analysis;
}

}  // namespace CaptureCapability
