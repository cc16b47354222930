#pragma once

// The lane silence watchdog's pure rules: when a lane counts as silent, how
// long a restart may stay in flight, the wait before the next attempt, and
// the decision for one lane. Times are liveness-clock milliseconds.

#include <cstdint>
#include <optional>

#include "CaptureClientCore/session/CaptureLaneRecords.h"

namespace CaptureClientCore {

struct CaptureLaneWatchdogDecision {
    bool fire = false;
    std::optional<int64_t> nextDeadlineMs;
    bool operator==(const CaptureLaneWatchdogDecision&) const = default;
};

namespace CaptureLaneWatchdogPolicy {

// A lane without a sign of life for this long is silent.
inline constexpr int64_t silenceMs = 5000;
// The longest a requested restart counts as in flight.
inline constexpr int64_t restartInFlightMs = 10000;
// How long a quiesce waits for restart requests still running.
inline constexpr int64_t quiesceBoundMs = 2000;

// The wait after the last attempt before the next one of a silent lane.
int64_t nextAttemptWaitMs(int64_t restarts, bool restartInFlight);

// Whether the lane's restart is due now and, when not, its next deadline.
CaptureLaneWatchdogDecision decide(int64_t nowMs, std::optional<int64_t> lastFrameAtMs,
                                   const CaptureLaneWatchdogEntry& entry);

}  // namespace CaptureLaneWatchdogPolicy

}  // namespace CaptureClientCore
