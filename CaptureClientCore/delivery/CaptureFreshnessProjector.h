#pragma once

#include <cstdint>
#include <optional>

#include "CaptureClientCore/model/CaptureFreshnessProjection.h"
#include "CaptureClientCore/delivery/CaptureLiveTransportPolicy.h"

namespace CaptureClientCore {

// The measurements and flags freshness is projected from. The constructor
// stores a present age below 0 as 0 and keeps an absent age absent.
struct CaptureFreshnessInput {
    // Age of the oldest pending frame the gateway has not accepted yet.
    std::optional<int64_t> liveHeadAgeMilliseconds;
    // Age of the oldest pending frame accepted but not yet durable.
    std::optional<int64_t> acceptedNotDurableAgeMilliseconds;
    bool nativeStalled = false;     // the source's capture has stalled
    bool transportStalled = false;  // delivery to the gateway has stalled
    bool repairing = false;         // the session holds repair records for the source
    bool degraded = false;          // the source or the session runs degraded
    bool terminal = false;          // the session has reached a terminal state

    CaptureFreshnessInput() = default;
    CaptureFreshnessInput(std::optional<int64_t> liveHeadAgeMilliseconds,
                          std::optional<int64_t> acceptedNotDurableAgeMilliseconds, bool nativeStalled,
                          bool transportStalled, bool repairing, bool degraded, bool terminal);

    bool operator==(const CaptureFreshnessInput&) const = default;
};

// Turns an input into one freshness code and an age under a policy's two
// age limits. A pure value; it leaves both time stamps of the projection
// absent.
struct CaptureFreshnessProjector {
    CaptureLiveTransportPolicy policy;

    explicit CaptureFreshnessProjector(CaptureLiveTransportPolicy policy) : policy(policy) {}

    bool operator==(const CaptureFreshnessProjector&) const = default;

    // The first rule that holds: terminal; nativeStalled; transportStalled;
    // repairing; accepted-not-durable age above its limit (repairing);
    // degraded; live-head age above the live limit (degraded); else live.
    // An absent age counts as 0; an age equal to its limit is within it.
    // The age is the larger present age, never below 0.
    CaptureFreshnessProjection project(const CaptureFreshnessInput& input) const;
};

}  // namespace CaptureClientCore
