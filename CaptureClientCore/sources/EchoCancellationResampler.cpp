/*
 * Resamples float audio to 16-bit samples by linear interpolation, and estimates the small rate
 * correction this needs from two clocks. append carries unread input and a fractional read
 * position from block to block, so interpolation continues across their boundaries. Each tracker's
 * observe keeps a baseline and a latest pair of host time and sample position;
 * updatedDriftCorrection compares the pairs of two trackers and returns a smoothed value in the
 * unit append takes.
 */
#include "CaptureClientCore/sources/EchoCancellationResampler.h"

#include <algorithm>
#include <cmath>

namespace CaptureClientCore {

namespace {

constexpr double kRateTolerance = 0.001;
constexpr double kCorrectionLimitPPM = 100;

}  // namespace

std::vector<int16_t> EchoCancellationResampler::append(std::span<const float> block, double rate, double correctionPPM) {
    std::vector<int16_t> out;
    append(block, rate, correctionPPM, out);
    return out;
}

void EchoCancellationResampler::append(std::span<const float> block, double rate, double correctionPPM,
                                       std::vector<int16_t>& out) {
    if (block.empty() || !(rate > 0) || !std::isfinite(rate)) {
        return;
    }
    // Samples carried over at the old rate cannot be interpolated with new ones, so they are
    // dropped together with the read position.
    if (std::abs(rate - inputSampleRate) > kRateTolerance) {
        input.clear();
        sourcePosition = 0;
        inputSampleRate = rate;
    }
    // A sample that is not finite interpolates as 0; replacing it once on
    // the way in is the same as replacing it at every read.
    const size_t previous = input.size();
    input.resize(previous + block.size());
    for (size_t k = 0; k < block.size(); ++k) {
        input[previous + k] = std::isfinite(block[k]) ? block[k] : 0.0f;
    }

    if (!std::isfinite(correctionPPM)) {
        correctionPPM = 0;
    }
    // 0.9999 is 1 - 100/1,000,000, so the correction is limited to 100 ppm in both directions.
    const double factor = correctionPPM <= -kCorrectionLimitPPM ? 0.9999
                                                                : 1.0 + std::min(correctionPPM, kCorrectionLimitPPM) / 1'000'000.0;
    // Input samples advanced per output sample: an uncorrected input at three times
    // kOutputSampleRate gives 3.
    const double step = rate * factor / kOutputSampleRate;
    // An estimate with some room to spare; the loop also stops at this size, and the unused tail
    // is trimmed afterwards.
    const size_t capacity = static_cast<size_t>(static_cast<double>(block.size()) / std::max(step, 0.000001)) + 2;
    const size_t first = out.size();
    out.resize(first + capacity);
    size_t written = first;

    const auto count = static_cast<double>(input.size());
    const float* carry = input.data();
    // Interpolation reads samples i and i + 1, so the last sample waits until a following block
    // supplies its neighbour.
    while (count > sourcePosition + 1 && written < out.size()) {
        const auto i = static_cast<size_t>(sourcePosition);
        const float a = carry[i];
        const float b = carry[i + 1];
        const float fraction = static_cast<float>(sourcePosition - static_cast<double>(i));
        // With a = 0.2, b = 0.6 and fraction 0.25 the result is 0.3.
        const float value = a + (b - a) * fraction;
        out[written++] = toPCM16(value);
        sourcePosition += step;
    }
    out.resize(written);

    // At least the last sample is kept. With 480 samples and a step of 3 the position ends at 480;
    // 479 samples are erased and the position becomes 1, the first sample of the next block.
    const double consumed = std::min(count - 1, std::floor(sourcePosition));
    if (consumed > 0) {
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(consumed));
        sourcePosition -= consumed;
    }
}

void EchoCancellationClockRateTracker::observe(const CaptureCapability::CaptureAudioCallbackPacket& packet) {
    const auto frames = static_cast<double>(std::max<int64_t>(packet.frameCount, 0));
    if (!(packet.sampleRate > 0) || !packet.timing.hostTimeNanoseconds) {
        // The frames still count, so positions of later packets include them.
        cumulativeFramePosition += frames;
        return;
    }
    const uint64_t hostTime = *packet.timing.hostTimeNanoseconds;
    if (std::abs(packet.sampleRate - nominalSampleRate) > kRateTolerance) {
        cumulativeFramePosition = 0;
        baselineHostTimeNanoseconds.reset();
        baselineSamplePosition.reset();
        lastHardwareSamplePosition.reset();
        usesHardwareSampleTime.reset();
        nominalSampleRate = packet.sampleRate;
    }
    const auto& sampleTime = packet.timing.sampleTime;
    const bool usable = sampleTime && std::isfinite(*sampleTime) && *sampleTime >= 0;
    // The first packet with a rate and host time after a reset decides whether positions come from
    // the hardware or from counted frames.
    if (!usesHardwareSampleTime) {
        usesHardwareSampleTime = usable;
    }

    double position = cumulativeFramePosition;
    if (*usesHardwareSampleTime) {
        if (usable && !(lastHardwareSamplePosition && *lastHardwareSamplePosition >= *sampleTime)) {
            position = *sampleTime;
            lastHardwareSamplePosition = *sampleTime;
        } else {
            // Hardware time went back, stood still or vanished: count frames from now on.
            baselineHostTimeNanoseconds.reset();
            baselineSamplePosition.reset();
            if (usable) {
                latestHostTimeNanoseconds.reset();
            }
            // Hardware time is not used again until the sample rate changes. The two position
            // scales are unrelated, hence the new baseline.
            usesHardwareSampleTime = false;
            position = cumulativeFramePosition;
        }
    }
    // Added after the position is taken, so a counted position marks the start of its packet.
    cumulativeFramePosition += frames;

    // Host time or position that fails to move forward from the baseline restarts the measurement
    // here.
    if (!baselineHostTimeNanoseconds || !baselineSamplePosition || *baselineHostTimeNanoseconds >= hostTime ||
        position < *baselineSamplePosition) {
        baselineHostTimeNanoseconds = hostTime;
        baselineSamplePosition = position;
    }
    latestHostTimeNanoseconds = hostTime;
    latestSamplePosition = position;
}

double updatedDriftCorrection(const EchoCancellationClockRateTracker& reference,
                              const EchoCancellationClockRateTracker& microphone,
                              double currentCorrectionPPM) {
    auto measuredRatio = [](const EchoCancellationClockRateTracker& tracker) -> std::optional<double> {
        if (!(tracker.nominalSampleRate > 0) || !tracker.baselineHostTimeNanoseconds || !tracker.latestHostTimeNanoseconds ||
            !tracker.baselineSamplePosition || !tracker.latestSamplePosition ||
            *tracker.baselineHostTimeNanoseconds >= *tracker.latestHostTimeNanoseconds) {
            return std::nullopt;
        }
        const double elapsed =
            static_cast<double>(*tracker.latestHostTimeNanoseconds - *tracker.baselineHostTimeNanoseconds) / 1e9;
        const double advanced = *tracker.latestSamplePosition - *tracker.baselineSamplePosition;
        // Timing jitter weighs too much over short spans: 1 ms in 5 s is already 200 ppm.
        if (elapsed < 5 || !(advanced > 0)) {
            return std::nullopt;
        }
        // The measured rate relative to the nominal one: 480048 frames in 10 s at 48000 Hz give
        // 1.0001.
        return advanced / tracker.nominalSampleRate / elapsed;
    };
    const auto r = measuredRatio(reference);
    const auto m = measuredRatio(microphone);
    if (!r || !m) {
        return currentCorrectionPPM;
    }
    // A reference at 1.0001 and a microphone at 1.0 give 100 ppm; a positive value means the
    // reference clock runs faster.
    const double ppm = (*r / *m - 1.0) * 1'000'000.0;
    if (!std::isfinite(ppm)) {
        return currentCorrectionPPM;
    }
    const double clamped = std::clamp(ppm, -kCorrectionLimitPPM, kCorrectionLimitPPM);
    // Each call moves 2% of the way to the new measurement: from 0, a steady 100 ppm gives 2, then
    // 3.96.
    return 0.02 * clamped + 0.98 * currentCorrectionPPM;
}

}  // namespace CaptureClientCore
