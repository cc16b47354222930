#pragma once

// The evidence clock: milliseconds of a monotonic clock that keeps
// counting while the computer sleeps. Every evidence time is on it.

#include <cstdint>
#include <optional>

#include "CaptureClientCore/diagnostics/CaptureHostTime.h"

namespace CaptureClientCore {

class CaptureEvidenceMonotonicClock {
public:
    virtual ~CaptureEvidenceMonotonicClock() = default;
    // The current time in milliseconds; absent when no finite reading is
    // available. Safe from any thread.
    virtual std::optional<double> evidenceMonotonicMilliseconds() const = 0;
};

// The system's continuous tick counter (the clock-sync domain
// "macos_continuous"), converted with the system timebase, which is read
// once per process.
struct SystemCaptureEvidenceClock final : CaptureEvidenceMonotonicClock {
    std::optional<double> evidenceMonotonicMilliseconds() const override;

    // The conversion, in doubles and in this order: numerator × ticks ÷
    // denominator ÷ 1,000,000. Nothing without a timebase or for a result
    // that is not finite.
    static std::optional<double> milliseconds(uint64_t ticks,
                                              std::optional<CaptureCapability::CaptureHostTimebase> timebase);

    bool operator==(const SystemCaptureEvidenceClock&) const { return true; }
};

}  // namespace CaptureClientCore
