/*
 * Reads the continuous tick counter and turns it into fractional milliseconds, with the conversion
 * kept apart from the clock reading so that it can run on chosen ticks and timebases.
 */
#include "CaptureClientCore/evidence/CaptureEvidenceMonotonicClock.h"

#include <cmath>

namespace CaptureClientCore {

using CaptureCapability::CaptureHostTime;
using CaptureCapability::CaptureHostTimebase;

std::optional<double> SystemCaptureEvidenceClock::milliseconds(uint64_t ticks,
                                                               std::optional<CaptureHostTimebase> timebase) {
    if (!timebase || timebase->denominator == 0) return std::nullopt;
    // Doubles avoid integer overflow and keep the fraction: 1,500,000 ticks at 1/1 give 1.5 ms.
    const double nanoseconds =
        static_cast<double>(timebase->numerator) * static_cast<double>(ticks) / static_cast<double>(timebase->denominator);
    const double result = nanoseconds / 1'000'000.0;
    if (!std::isfinite(result)) return std::nullopt;
    return result;
}

std::optional<double> SystemCaptureEvidenceClock::evidenceMonotonicMilliseconds() const {
    // Initialised on the first call, thread-safely by the language's rules, then shared by all
    // instances.
    static const std::optional<CaptureHostTimebase> timebase = CaptureHostTime::systemTimebase();
    return milliseconds(CaptureHostTime::machContinuousTime(), timebase);
}

}  // namespace CaptureClientCore
