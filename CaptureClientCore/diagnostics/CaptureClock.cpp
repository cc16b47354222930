#include "CaptureClientCore/diagnostics/CaptureClock.h"

#include <ctime>
#include <limits>

#include "CaptureClientCore/diagnostics/CaptureHostTime.h"

namespace CaptureClientCore {

int64_t SystemCaptureClock::milliseconds(int64_t seconds, int64_t nanoseconds) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
    // Normalise the nanoseconds into [0, 1e9) so the sign lives in seconds.
    seconds += nanoseconds / 1'000'000'000;
    nanoseconds %= 1'000'000'000;
    if (nanoseconds < 0) {
        nanoseconds += 1'000'000'000;
        seconds -= 1;
    }
    if (seconds > kMax / 1000) return kMax;
    if (seconds < kMin / 1000) return kMin;
    const int64_t whole = seconds * 1000;
    // The instant is whole + nanoseconds/1e6 ms. Toward zero: round the
    // fraction down for instants at or after the epoch, up before it.
    int64_t fraction = nanoseconds / kNanosecondsPerMillisecond;
    if (seconds < 0 && nanoseconds % kNanosecondsPerMillisecond != 0) fraction += 1;
    if (whole > kMax - fraction) return kMax;
    return whole + fraction;
}

int64_t SystemCaptureClock::nowMilliseconds() const {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return milliseconds(static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec));
}

uint64_t SystemCaptureMonotonicClock::nowNanoseconds() const {
    return CaptureCapability::CaptureHostTime::nowNanoseconds();
}

uint64_t SystemCaptureContinuousClock::nowNanoseconds() const {
    return CaptureCapability::CaptureHostTime::nanoseconds(CaptureCapability::CaptureHostTime::machContinuousTime());
}

}  // namespace CaptureClientCore
