#pragma once

// The continuous clock: a monotonic clock that keeps counting while the
// computer sleeps (CLOCK_BOOTTIME). The runtime's timers run on it, so that
// a wait of n ms spans n ms of real time also across a suspend; a deadline
// defined in uptime is measured on the monotonic clock instead.
//
// This is the timers' view of the clock that the capture code reads as
// CaptureClientCore::SystemCaptureContinuousClock (unsigned host-time
// nanoseconds, an interface of a higher layer): both read CLOCK_BOOTTIME, so
// their readings compare directly. In tests both come from one virtual time
// (CaptureTestRuntime's, and the clock bundle built on it).

#include <chrono>
#include <cstdint>

namespace CaptureFoundation {

// A reading of the continuous clock in nanoseconds from an unspecified
// origin; only differences are meaningful.
class ContinuousClock {
public:
    virtual ~ContinuousClock() = default;
    virtual int64_t nowNanoseconds() const = 0;
};

// CLOCK_BOOTTIME as a std::chrono clock, for timers that take a clock type.
struct BoottimeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BoottimeClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// The system's continuous clock.
class SystemContinuousClock final : public ContinuousClock {
public:
    int64_t nowNanoseconds() const override;
};

// Whole milliseconds from `startNanoseconds` to `endNanoseconds`, rounded
// down; 0 when the end is not after the start.
int64_t elapsedWholeMilliseconds(int64_t startNanoseconds, int64_t endNanoseconds) noexcept;

}  // namespace CaptureFoundation
