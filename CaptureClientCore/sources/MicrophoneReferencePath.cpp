/*
 * Keeps the health record of the echo reference and turns logged transitions into lines for the
 * owner to write. markUnhealthy and noteUncancelledOutput start the trouble clock, which
 * noteBypassSignal and rebuildReason measure against 0.5 s and 1.5 s. beginRebuild leaves a
 * running clock alone, so time spent rebuilding counts towards bypass; startHealthy, resume and
 * finishForStop clear it. All times passed in must come from the same clock.
 */
#include "CaptureClientCore/sources/MicrophoneReferencePath.h"

#include <algorithm>

namespace CaptureClientCore {

std::string ReferencePathLogLine::detail() const {
    return "state=" + std::string(toString(state)) + " reason=" + std::string(toString(reason)) +
           " attempt=" + std::to_string(attempt) + " bypass=" + (bypass ? "1" : "0");
}

ReferencePathLogLine MicrophoneReferencePath::startHealthy(uint64_t now) {
    // Read before state is overwritten, since it decides between start and restart in the line.
    const bool fromStopped = state == ReferencePathState::stopped;
    // Stands in for a first packet, so a new tap gets the full 1.5 s before it counts as starved.
    lastReferenceFrameNanoseconds = now;
    unhealthySinceNanoseconds.reset();
    state = ReferencePathState::healthy;
    reason.reset();
    attempt = 0;
    bypass = false;
    return {ReferencePathState::healthy, fromStopped ? ReferencePathReason::start : ReferencePathReason::restart, 0, false};
}

std::optional<ReferencePathLogLine> MicrophoneReferencePath::markUnhealthy(ReferencePathReason cause, uint64_t since,
                                                                           uint64_t now, bool rebuildActive) {
    // A since later than now is cut to now, so the trouble never begins in the future.
    const uint64_t earliest = std::min(since, now);
    if (rebuildActive || state == ReferencePathState::rebuilding) {
        if (!unhealthySinceNanoseconds) unhealthySinceNanoseconds = earliest;
        return std::nullopt;
    }
    if (!unhealthySinceNanoseconds) {
        unhealthySinceNanoseconds = earliest;
        // Trouble is logged as attempt 1 or higher; a higher number already reached is kept.
        attempt = std::max<int64_t>(attempt, 1);
    } else if (reason == cause) {
        // A different cause goes on to be logged, but the start time stays, so changing causes
        // cannot postpone bypass or rebuild.
        return std::nullopt;
    }
    state = ReferencePathState::rewarming;
    reason = cause;
    return ReferencePathLogLine{ReferencePathState::rewarming, cause, attempt, bypass};
}

std::optional<ReferencePathReason> MicrophoneReferencePath::rebuildReason(uint64_t now, bool rebuildInFlight) const {
    if (rebuildInFlight) return std::nullopt;
    // The order test keeps the unsigned subtraction from wrapping. Missing packets are checked
    // first, so starved wins over the stored reason.
    if (lastReferenceFrameNanoseconds && now >= *lastReferenceFrameNanoseconds &&
        now - *lastReferenceFrameNanoseconds >= rebuildAfterNanoseconds) {
        return ReferencePathReason::starved;
    }
    if (unhealthySinceNanoseconds && now >= *unhealthySinceNanoseconds &&
        now - *unhealthySinceNanoseconds >= rebuildAfterNanoseconds) {
        // The reason can be empty when markUnhealthy first noted the trouble during an active
        // rebuild.
        return reason.value_or(ReferencePathReason::starved);
    }
    return std::nullopt;
}

ReferencePathLogLine MicrophoneReferencePath::beginRebuild(ReferencePathReason cause, int64_t rung, uint64_t now) {
    state = ReferencePathState::rebuilding;
    reason = cause;
    attempt = rung;
    if (!unhealthySinceNanoseconds) unhealthySinceNanoseconds = now;
    return {ReferencePathState::rebuilding, cause, rung, bypass};
}

std::optional<ReferencePathLogLine> MicrophoneReferencePath::noteBypassSignal(uint64_t now) {
    if (!unhealthySinceNanoseconds || bypass || now < *unhealthySinceNanoseconds ||
        now - *unhealthySinceNanoseconds < bypassAfterNanoseconds) {
        return std::nullopt;
    }
    bypass = true;
    // Only the bypass flag changes; the line shows rewarming for any state other than rebuilding.
    return ReferencePathLogLine{state == ReferencePathState::rebuilding ? ReferencePathState::rebuilding
                                                                        : ReferencePathState::rewarming,
                                reason.value_or(ReferencePathReason::starved), attempt, true};
}

std::optional<ReferencePathLogLine> MicrophoneReferencePath::noteUncancelledOutput(uint64_t now) {
    // Trouble already running keeps its earlier start.
    if (unhealthySinceNanoseconds) return std::nullopt;
    unhealthySinceNanoseconds = now;
    attempt = std::max<int64_t>(attempt, 1);
    if (reason) return std::nullopt;
    state = ReferencePathState::rewarming;
    reason = ReferencePathReason::warming;
    return ReferencePathLogLine{ReferencePathState::rewarming, ReferencePathReason::warming, attempt, false};
}

std::optional<MicrophoneReferencePath::Resumed> MicrophoneReferencePath::resume() {
    if (!reason) return std::nullopt;
    // Built before the fields are cleared, so the healthy line names the reason and attempt just
    // overcome, for example attempt 2 after rung 2.
    Resumed resumed{bypass, {ReferencePathState::healthy, *reason, attempt, false}};
    if (bypass) bypassResetCount += 1;
    unhealthySinceNanoseconds.reset();
    bypass = false;
    state = ReferencePathState::healthy;
    reason.reset();
    attempt = 0;
    return resumed;
}

std::optional<ReferencePathLogLine> MicrophoneReferencePath::finishForStop() {
    if (state == ReferencePathState::stopped) return std::nullopt;
    // Saved so that the stopped line still shows how far the attempts had got.
    const int64_t oldAttempt = attempt;
    state = ReferencePathState::stopped;
    reason.reset();
    bypass = false;
    unhealthySinceNanoseconds.reset();
    attempt = 0;
    return ReferencePathLogLine{ReferencePathState::stopped, ReferencePathReason::stop, oldAttempt, false};
}

}  // namespace CaptureClientCore
