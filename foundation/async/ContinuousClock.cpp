/*
 * Reads CLOCK_BOOTTIME as signed 64-bit nanoseconds and turns two such readings into whole
 * milliseconds.
 */
#include "foundation/async/ContinuousClock.h"

#include <time.h>

namespace CaptureFoundation {

BoottimeClock::time_point BoottimeClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

int64_t SystemContinuousClock::nowNanoseconds() const {
    return BoottimeClock::now().time_since_epoch().count();
}

int64_t elapsedWholeMilliseconds(int64_t startNanoseconds, int64_t endNanoseconds) noexcept {
    if (endNanoseconds <= startNanoseconds) return 0;
    // end > start, so the unsigned difference is exact.
    uint64_t difference = static_cast<uint64_t>(endNanoseconds) - static_cast<uint64_t>(startNanoseconds);
    // Truncates: readings 2,999,999 ns apart give 2. Even the widest difference, about 1.8e19 ns,
    // gives about 1.8e13, which fits the signed result.
    return static_cast<int64_t>(difference / 1'000'000u);
}

}  // namespace CaptureFoundation
