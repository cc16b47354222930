#pragma once

#include <cstdint>
#include <optional>

#include "CaptureClientCore/delivery/CaptureFreshnessProjector.h"

namespace CaptureClientCore {

// A projector that remembers the last code, so that it can stamp when the
// code last changed and when it last came back to live. A value the caller
// keeps and updates in place; it reads no clock. No operation resets it: a
// new history needs a new tracker.
class CaptureFreshnessTracker {
public:
    explicit CaptureFreshnessTracker(CaptureLiveTransportPolicy policy) : projector_(policy) {}

    // Projects the input. When the code differs from the last one (or is the
    // first), stamps transitionedAtMs with `nowMilliseconds`, and when it
    // returns to live from another code, recoveredAtMs as well. Returns the
    // code and age with both stamps as they now stand.
    CaptureFreshnessProjection project(const CaptureFreshnessInput& input, int64_t nowMilliseconds);

    const CaptureFreshnessProjector& projector() const { return projector_; }
    std::optional<CaptureFreshnessCode> currentCode() const { return currentCode_; }
    std::optional<int64_t> transitionedAtMs() const { return transitionedAtMs_; }
    std::optional<int64_t> recoveredAtMs() const { return recoveredAtMs_; }

    bool operator==(const CaptureFreshnessTracker&) const = default;

private:
    CaptureFreshnessProjector projector_;
    std::optional<CaptureFreshnessCode> currentCode_;
    std::optional<int64_t> transitionedAtMs_;
    std::optional<int64_t> recoveredAtMs_;
};

}  // namespace CaptureClientCore
