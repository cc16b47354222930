/*
 * Adds a history to the stateless projector by comparing each new code with the last and stamping
 * changes with the caller's time.
 */
#include "CaptureClientCore/delivery/CaptureFreshnessTracker.h"

namespace CaptureClientCore {

CaptureFreshnessProjection CaptureFreshnessTracker::project(const CaptureFreshnessInput& input,
                                                            int64_t nowMilliseconds) {
    const CaptureFreshnessProjection projected = projector_.project(input);
    if (!currentCode_ || projected.code != *currentCode_) {
        // The first projection never counts as a recovery, even when live.
        if (projected.code == CaptureFreshnessCode::live && currentCode_) recoveredAtMs_ = nowMilliseconds;
        currentCode_ = projected.code;
        transitionedAtMs_ = nowMilliseconds;
    }
    // Stamps outlive later changes: degraded at 200, live at 300 and degraded at 400 leaves
    // transitionedAtMs 400 and recoveredAtMs 300.
    return CaptureFreshnessProjection(projected.code, projected.freshnessAgeMilliseconds, transitionedAtMs_,
                                      recoveredAtMs_);
}

}  // namespace CaptureClientCore
