#pragma once

// The deadlines every wait on the way out of a session runs against, and
// the intervals of control polling, in milliseconds. The controller gets one
// at construction and keeps it unchanged. The operations raced against these
// deadlines go through CaptureBoundedAwait (foundation/async).

#include <cstdint>
#include <optional>

namespace CaptureClientCore {

// A value of this policy as it is used: at least 1 ms. The loops read their
// periods through it even when a field was assigned directly, so that a
// period of 0 never spins without letting time pass.
int64_t atLeastOneMillisecond(int64_t milliseconds);

struct CaptureStopPathPolicy {
    int64_t sourceStopDeadlineMs = 5000;
    int64_t sourceStartDeadlineMs = 10000;
    int64_t drainQuiesceDeadlineMs = 5000;
    int64_t transportCloseDeadlineMs = 3000;
    int64_t identityLoadDeadlineMs = 5000;
    int64_t sourceMutationHandoffDeadlineMs = 5000;
    int64_t finalizationAttemptDeadlineMs = 60000;
    int64_t keepAlivePollIntervalMs = 10000;
    int64_t disconnectedPollInitialIntervalMs = 1000;
    int64_t disconnectedPollMaximumIntervalMs = 10000;
    // Absent: no polling while connected.
    std::optional<int64_t> connectedPollIntervalMs = 60000;

    // The defaults above.
    CaptureStopPathPolicy() = default;
    // Every value given, clamped to at least 1; the largest disconnected
    // interval at least the (clamped) first one; an absent connected interval
    // stays absent. Never fails.
    CaptureStopPathPolicy(int64_t sourceStopDeadlineMs, int64_t sourceStartDeadlineMs, int64_t drainQuiesceDeadlineMs,
                          int64_t transportCloseDeadlineMs, int64_t identityLoadDeadlineMs,
                          int64_t sourceMutationHandoffDeadlineMs, int64_t finalizationAttemptDeadlineMs,
                          int64_t keepAlivePollIntervalMs, int64_t disconnectedPollInitialIntervalMs,
                          int64_t disconnectedPollMaximumIntervalMs, std::optional<int64_t> connectedPollIntervalMs);

    static const CaptureStopPathPolicy& defaultPolicy();

    bool operator==(const CaptureStopPathPolicy&) const = default;
};

}  // namespace CaptureClientCore
