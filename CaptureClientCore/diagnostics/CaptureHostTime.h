#pragma once

// Host time: the machine's absolute tick counter, which stops while the
// computer sleeps, converted to nanoseconds. Audio host times reported by
// the capture sources are on this same scale.
//
// On Linux the tick counter is CLOCK_MONOTONIC (which also stands still in
// suspend) and its ticks already are nanoseconds, so the system timebase is
// 1/1; the conversion keeps the general timebase formula so that a platform
// with another tick rate, and tests, get the same arithmetic.

#include <cstdint>
#include <optional>

namespace CaptureCapability {

// The ratio that turns ticks into nanoseconds: ns = ticks × numerator ÷ denominator.
struct CaptureHostTimebase {
    uint32_t numerator = 1;
    uint32_t denominator = 1;
    bool operator==(const CaptureHostTimebase&) const = default;
};

class CaptureHostTime {
public:
    CaptureHostTime() = delete;

    // Nanoseconds of the host clock now. Never fails.
    static uint64_t nowNanoseconds();

    // Ticks of the host clock converted with the system timebase.
    static uint64_t nanoseconds(uint64_t machAbsoluteTime);

    // Ticks converted with a given timebase:
    //   numerator × (ticks ÷ denominator) + (numerator × (ticks mod denominator)) ÷ denominator
    // which never forms the full product ticks × numerator. The ticks come back
    // unchanged when no timebase could be read or its denominator is 0. A result
    // beyond the 64-bit range saturates at UINT64_MAX.
    static uint64_t nanoseconds(uint64_t machAbsoluteTime, std::optional<CaptureHostTimebase> timebase);

    // The system's timebase, or nothing when it cannot be read.
    static std::optional<CaptureHostTimebase> systemTimebase();

    // Raw tick counters: the absolute one stops in sleep, the continuous one
    // keeps counting through it.
    static uint64_t machAbsoluteTime();
    static uint64_t machContinuousTime();
};

}  // namespace CaptureCapability
