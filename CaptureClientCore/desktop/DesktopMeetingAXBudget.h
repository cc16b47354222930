#pragma once

// The time-outs, intervals and scan limits that bound every Accessibility
// conversation with a meeting application. A value: the adapters, the scan
// engine and every observer hold their own copy.

#include <cstdint>
#include <optional>

namespace CaptureClientCore {

struct DesktopMeetingAXBudget {
    float messagingTimeoutSeconds = 0.1f;
    int64_t pollIntervalMs = 250;
    int64_t heartbeatIntervalMs = 2000;
    int64_t scanTimeoutMs = 1500;
    int64_t scanNodeLimit = 2000;
    int64_t scanDepthLimit = 60;
    int64_t scanChildrenLimit = 256;
    int64_t verifyIntervalMs = 100;
    int64_t verifyTimeoutMs = 2500;
    int64_t verifyStabilityMs = 250;
    int64_t rescanIntervalMs = 2000;
    int64_t boundRescanIntervalMs = 500;

    // Every field in order; a missing `verifyStabilityMs` takes `pollIntervalMs`.
    static DesktopMeetingAXBudget make(float messagingTimeoutSeconds, int64_t pollIntervalMs,
                                       int64_t heartbeatIntervalMs, int64_t scanTimeoutMs, int64_t scanNodeLimit,
                                       int64_t scanDepthLimit, int64_t scanChildrenLimit, int64_t verifyIntervalMs,
                                       int64_t verifyTimeoutMs, std::optional<int64_t> verifyStabilityMs,
                                       int64_t rescanIntervalMs, int64_t boundRescanIntervalMs) {
        return DesktopMeetingAXBudget{messagingTimeoutSeconds, pollIntervalMs,   heartbeatIntervalMs,
                                      scanTimeoutMs,           scanNodeLimit,    scanDepthLimit,
                                      scanChildrenLimit,       verifyIntervalMs, verifyTimeoutMs,
                                      verifyStabilityMs.value_or(pollIntervalMs),
                                      rescanIntervalMs,        boundRescanIntervalMs};
    }

    static DesktopMeetingAXBudget defaultBudget() { return DesktopMeetingAXBudget{}; }

    bool operator==(const DesktopMeetingAXBudget&) const = default;
};

}  // namespace CaptureClientCore
