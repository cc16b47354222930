#pragma once

// What decides whether a frame of the meeting page's audio may enter the
// capture engine, and at what host time it starts: a bracketed reading of
// the host and continuous clocks, the correlation between the browser's
// clock and them, and the per-binding admission rules. Frames come from a
// web page, so every field is checked and all arithmetic on them is checked;
// nothing here allocates beyond one accepted frame's fixed 3200 bytes.
// Plain values without locks.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "foundation/Uuid.h"

namespace CaptureClientCore {

struct BrowserAudioNativeClockSample {
    uint64_t hostTimeNanoseconds = 0;
    uint64_t continuousTimeNanoseconds = 0;  // midpoint of the bracketing readings
    uint64_t uncertaintyNanoseconds = 0;     // half the bracket, rounded up

    // None when the bracket is reversed or wider than 1 ms.
    static std::optional<BrowserAudioNativeClockSample> make(uint64_t hostTimeNanoseconds, uint64_t continuousBeforeNanoseconds,
                                                             uint64_t continuousAfterNanoseconds);
    // Reads continuous, host, continuous.
    static std::optional<BrowserAudioNativeClockSample> capture(const CaptureMonotonicClock& host,
                                                                const CaptureMonotonicClock& continuous);

    bool operator==(const BrowserAudioNativeClockSample&) const = default;
};

struct BrowserAudioClockCorrelation {
    uint64_t browserTimeMicroseconds = 0;
    uint64_t nativeTimeNanoseconds = 0;
    uint64_t uncertaintyNanoseconds = 0;
    std::optional<uint64_t> nativeContinuousTimeNanoseconds;  // none: host-only
    uint64_t nativeContinuityUncertaintyNanoseconds = 0;
    uint64_t baseContinuityUncertaintyNanoseconds = 0;

    // Host-only, from host readings before and after the browser read its clock.
    static std::optional<BrowserAudioClockCorrelation> make(uint64_t browserTimeMicroseconds, uint64_t nativeSentAtNanoseconds,
                                                            uint64_t nativeReceivedAtNanoseconds);
    // Full, from two clock samples around the browser's reading.
    static std::optional<BrowserAudioClockCorrelation> make(uint64_t browserTimeMicroseconds,
                                                            const BrowserAudioNativeClockSample& nativeSent,
                                                            const BrowserAudioNativeClockSample& nativeReceived);

    // False after a sleep since the anchor (or without a continuous anchor).
    bool hasSameSleepEpoch(const BrowserAudioNativeClockSample& sample) const;
    // Browser microseconds to host nanoseconds at a fixed offset; none on overflow or below 0.
    std::optional<uint64_t> nativeTime(uint64_t browserMicroseconds) const;

    bool operator==(const BrowserAudioClockCorrelation&) const = default;
};

enum class BrowserAudioFrameRejection {
    revoked, wrongBinding, invalidFrame, outOfOrder, invalidTimestamp, overlappingTimestamp, future, stale,
};
std::string_view toString(BrowserAudioFrameRejection rejection);

struct BrowserAudioAcceptedFrame {
    std::vector<uint8_t> pcm16;
    uint64_t sourceHostTimeNanoseconds = 0;
    uint64_t skippedFrameCount = 0;
    uint64_t gapDurationNanoseconds = 0;
    uint64_t completedFrameAgeNanoseconds = 0;

    bool operator==(const BrowserAudioAcceptedFrame&) const = default;
};

using BrowserAudioAdmissionResult = std::variant<BrowserAudioAcceptedFrame, BrowserAudioFrameRejection>;

struct BrowserAudioFrameAdmission {
    static constexpr int64_t sampleRate = 16000;
    static constexpr uint64_t samplesPerFrame = 1600;
    static constexpr int64_t bytesPerFrame = 3200;
    static constexpr uint64_t maximumCompletedFrameAgeNanoseconds = 500'000'000;
    static constexpr uint64_t frameDurationNanoseconds = 100'000'000;
    static constexpr uint64_t contiguityToleranceNanoseconds = 100'000;
    static constexpr uint64_t futureSlackNanoseconds = 200'000;

    // None when the stream start cannot be mapped to host time.
    static std::optional<BrowserAudioFrameAdmission> make(CaptureFoundation::Uuid bindingId, uint64_t browserStreamStartMicroseconds,
                                                          BrowserAudioClockCorrelation clock);

    BrowserAudioAdmissionResult admit(const CaptureFoundation::Uuid& bindingId, uint64_t firstSampleIndex,
                                      uint64_t capturedAtMicroseconds, std::span<const uint8_t> pcm16,
                                      uint64_t receivedAtNanoseconds);
    void revoke() { revoked = true; }
    void fence(uint64_t beforeHostTimeNanoseconds) {
        if (beforeHostTimeNanoseconds > streamStartHostTimeNanoseconds) streamStartHostTimeNanoseconds = beforeHostTimeNanoseconds;
    }

    CaptureFoundation::Uuid bindingId;
    BrowserAudioClockCorrelation clock;
    uint64_t streamStartHostTimeNanoseconds = 0;
    uint64_t clockUncertaintyNanoseconds = 0;
    std::optional<uint64_t> lastAdmittedFrameIndex;
    std::optional<uint64_t> lastAdmittedExpectedEndNanoseconds;
    bool revoked = false;
};

}  // namespace CaptureClientCore
