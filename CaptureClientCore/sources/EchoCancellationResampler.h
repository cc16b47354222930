#pragma once

// What brings the far-end reference and the microphone, each at
// its own device rate and on its own device clock, to the canceller's
// 48000 Hz: a streaming linear-interpolation resampler with a small rate
// correction, a tracker of how fast one stream's clock really runs against
// host time, and the smoothed drift correction between the two. Plain
// values, used under the pipeline's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture_capability/CaptureAudioCallbackEvent.h"

namespace CaptureClientCore {

struct EchoCancellationResampler {
    static constexpr double kOutputSampleRate = 48000;

    double inputSampleRate = 0;
    std::vector<float> input;   // samples not yet fully consumed
    double sourcePosition = 0;  // read position of the next output sample, in `input`

    // The 48 kHz samples that `block` (one channel at `rate`) makes available
    // now; `correctionPPM` is limited to +-100.
    std::vector<int16_t> append(std::span<const float> block, double rate, double correctionPPM);
    // As above, appending to `out` (no allocation once `out` has room).
    void append(std::span<const float> block, double rate, double correctionPPM, std::vector<int16_t>& out);

    // The 16-bit value of one sample: -1 and below give -32767, the rest is
    // limited to 1, scaled by 32767 and rounded with halves away from zero
    // (the product of a float and 32767 has at most 39 significant bits, so
    // adding 0.5 is exact).
    static int16_t toPCM16(float value) {
        if (value <= -1.0f) {
            return -32767;
        }
        const double scaled = static_cast<double>(value < 1.0f ? value : 1.0f) * 32767.0;
        return static_cast<int16_t>(scaled >= 0 ? static_cast<int32_t>(scaled + 0.5) : -static_cast<int32_t>(0.5 - scaled));
    }
};

class EchoCancellationClockRateTracker {
public:
    void observe(const CaptureCapability::CaptureAudioCallbackPacket& packet);
    void reset() { *this = EchoCancellationClockRateTracker(); }

    double nominalSampleRate = 0;
    double cumulativeFramePosition = 0;
    std::optional<uint64_t> baselineHostTimeNanoseconds;
    std::optional<double> baselineSamplePosition;
    std::optional<uint64_t> latestHostTimeNanoseconds;
    std::optional<double> latestSamplePosition;
    std::optional<double> lastHardwareSamplePosition;
    std::optional<bool> usesHardwareSampleTime;
};

// The smoothed correction of the reference against the microphone, in ppm:
// unchanged until both trackers span at least 5 s, then moved 2 % of the way
// towards the measured drift (limited to +-100 ppm).
double updatedDriftCorrection(const EchoCancellationClockRateTracker& reference,
                              const EchoCancellationClockRateTracker& microphone,
                              double currentCorrectionPPM);

}  // namespace CaptureClientCore
