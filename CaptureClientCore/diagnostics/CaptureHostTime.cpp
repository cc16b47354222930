/*
 * Reads two kernel clocks as nanosecond counts and scales ticks by a numerator/denominator pair.
 * nowNanoseconds samples the monotonic clock and passes it to the one-argument conversion, which
 * adds the system timebase and leaves the arithmetic to the two-argument one. Nothing is stored
 * between calls, so they need no order.
 */
#include "CaptureClientCore/diagnostics/CaptureHostTime.h"

#include <ctime>
#include <limits>

namespace CaptureCapability {

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000ULL;

uint64_t readTicks(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0 || now.tv_sec < 0) return 0;
    const auto seconds = static_cast<uint64_t>(now.tv_sec);
    const auto nanoseconds = static_cast<uint64_t>(now.tv_nsec);
    // Checked by division before the multiplication below, because unsigned overflow would wrap
    // silently to a small, plausible time.
    if (seconds > (std::numeric_limits<uint64_t>::max() - nanoseconds) / kNanosecondsPerSecond) {
        return std::numeric_limits<uint64_t>::max();
    }
    return seconds * kNanosecondsPerSecond + nanoseconds;
}

}  // namespace

uint64_t CaptureHostTime::nowNanoseconds() { return nanoseconds(machAbsoluteTime()); }

uint64_t CaptureHostTime::nanoseconds(uint64_t machAbsoluteTime) {
    return nanoseconds(machAbsoluteTime, systemTimebase());
}

uint64_t CaptureHostTime::nanoseconds(uint64_t machAbsoluteTime, std::optional<CaptureHostTimebase> timebase) {
    if (!timebase || timebase->denominator == 0) return machAbsoluteTime;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t numerator = timebase->numerator;
    const uint64_t denominator = timebase->denominator;
    // With 10 ticks at 125/3, whole is 3 and remainder 1, giving 125 × 3 + 125 / 3 = 375 + 41 =
    // 416, the same as 1250 / 3 rounded down.
    const uint64_t whole = machAbsoluteTime / denominator;
    const uint64_t remainder = machAbsoluteTime % denominator;
    // numerator and remainder are both below 2^32: this product always fits.
    const uint64_t fraction = (numerator * remainder) / denominator;
    // The zero test keeps the division defined.
    if (numerator != 0 && whole > kMax / numerator) return kMax;
    const uint64_t scaled = numerator * whole;
    if (scaled > kMax - fraction) return kMax;
    return scaled + fraction;
}

std::optional<CaptureHostTimebase> CaptureHostTime::systemTimebase() {
    // CLOCK_MONOTONIC and CLOCK_BOOTTIME count in nanoseconds.
    return CaptureHostTimebase{1, 1};
}

uint64_t CaptureHostTime::machAbsoluteTime() { return readTicks(CLOCK_MONOTONIC); }

uint64_t CaptureHostTime::machContinuousTime() { return readTicks(CLOCK_BOOTTIME); }

}  // namespace CaptureCapability
