/*
 * Reduces a source's ages and flags to one code and one age. The code comes from a ladder of tests
 * in which the first match wins, and the age is worked out apart from it, so a terminal or stalled
 * source still reports how old its audio is. Nothing is kept between calls.
 */
#include "CaptureClientCore/delivery/CaptureFreshnessProjector.h"

#include <algorithm>

namespace CaptureClientCore {

namespace {
// An age of -50 becomes 0, while an absent age stays absent and so remains distinct from a
// measured 0.
std::optional<int64_t> notNegative(std::optional<int64_t> age) {
    if (age && *age < 0) return 0;
    return age;
}
}  // namespace

CaptureFreshnessInput::CaptureFreshnessInput(std::optional<int64_t> liveHeadAgeMilliseconds,
                                             std::optional<int64_t> acceptedNotDurableAgeMilliseconds,
                                             bool nativeStalled, bool transportStalled, bool repairing,
                                             bool degraded, bool terminal)
    : liveHeadAgeMilliseconds(notNegative(liveHeadAgeMilliseconds)),
      acceptedNotDurableAgeMilliseconds(notNegative(acceptedNotDurableAgeMilliseconds)),
      nativeStalled(nativeStalled),
      transportStalled(transportStalled),
      repairing(repairing),
      degraded(degraded),
      terminal(terminal) {}

CaptureFreshnessProjection CaptureFreshnessProjector::project(const CaptureFreshnessInput& input) const {
    const int64_t liveHeadAge = input.liveHeadAgeMilliseconds.value_or(0);
    const int64_t acceptedNotDurableAge = input.acceptedNotDurableAgeMilliseconds.value_or(0);

    CaptureFreshnessCode code = CaptureFreshnessCode::live;
    if (input.terminal) {
        code = CaptureFreshnessCode::terminal;
    } else if (input.nativeStalled) {
        code = CaptureFreshnessCode::nativeStalled;
    } else if (input.transportStalled) {
        code = CaptureFreshnessCode::transportStalled;
    } else if (input.repairing || acceptedNotDurableAge > policy.maximumAcceptedNotDurableAgeMilliseconds()) {
        // Tested before degraded, so a source with both ages above their limits reports repairing.
        code = CaptureFreshnessCode::repairing;
    } else if (input.degraded || liveHeadAge > policy.maximumLiveAgeMilliseconds()) {
        code = CaptureFreshnessCode::degraded;
    }

    // Starting from 0 keeps the result from going negative even if the public fields were set
    // without the constructor. Ages 300 and 1200 give 1200; two absent ages give 0.
    int64_t age = 0;
    if (input.liveHeadAgeMilliseconds) age = std::max(age, *input.liveHeadAgeMilliseconds);
    if (input.acceptedNotDurableAgeMilliseconds) age = std::max(age, *input.acceptedNotDurableAgeMilliseconds);
    return CaptureFreshnessProjection(code, age);
}

}  // namespace CaptureClientCore
