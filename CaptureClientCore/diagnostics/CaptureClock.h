#pragma once

// Injected clocks. Everything in the system that needs the time takes it
// from one of these, so tests can substitute their own (see
// tests/support/ManualCaptureClock.h).
//
// The clocks hold no state and may be read from any thread, real-time audio
// threads included.

#include <cstdint>

namespace CaptureClientCore {

// Wall time.
class CaptureClock {
public:
    virtual ~CaptureClock() = default;
    // Milliseconds since the Unix epoch.
    virtual int64_t nowMilliseconds() const = 0;
};

// Host time.
class CaptureMonotonicClock {
public:
    virtual ~CaptureMonotonicClock() = default;
    // Nanoseconds of host time.
    virtual uint64_t nowNanoseconds() const = 0;
};

// The system's current date (CLOCK_REALTIME) in milliseconds, the fraction
// of a millisecond dropped by truncation toward zero.
struct SystemCaptureClock final : CaptureClock {
    int64_t nowMilliseconds() const override;

    // Seconds and nanoseconds since 1970 (nanoseconds in [0, 1e9), as a
    // timespec holds them) as milliseconds truncated toward zero; saturates
    // at the 64-bit range.
    static int64_t milliseconds(int64_t seconds, int64_t nanoseconds);

    bool operator==(const SystemCaptureClock&) const { return true; }
};

// Host time (CaptureHostTime): stands still while the machine sleeps and is
// the clock of audio host times.
struct SystemCaptureMonotonicClock final : CaptureMonotonicClock {
    uint64_t nowNanoseconds() const override;
    bool operator==(const SystemCaptureMonotonicClock&) const { return true; }
};

// Continuous host time (CLOCK_BOOTTIME), converted like host time: keeps
// counting while the machine sleeps.
struct SystemCaptureContinuousClock final : CaptureMonotonicClock {
    uint64_t nowNanoseconds() const override;
    bool operator==(const SystemCaptureContinuousClock&) const { return true; }
};

}  // namespace CaptureClientCore
