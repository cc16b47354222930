#pragma once

// Maps the mixer's placement timeline (millisecond positions at which audio
// is placed into 100 ms frames) to wall-clock milliseconds, so that a
// frame's cues can be found by wall time. A value without a lock: the
// session controller keeps it in its actor state.

#include <cstdint>
#include <optional>
#include <vector>

namespace CaptureClientCore {

class PlatformFrameClock {
public:
    static constexpr int64_t toleranceMs = 20;
    static constexpr std::size_t maximumAnchors = 32;

    PlatformFrameClock() = default;

    void reset() { anchors_.clear(); }
    // The audio placed at `placementMs` was captured at `wallMs`. Ignored
    // when earlier than the last anchor, or when the last anchor is trusted
    // and agrees within `toleranceMs`.
    void record(int64_t placementMs, int64_t wallMs);
    // From this placement on the mapping is unknown until the next trusted
    // anchor.
    void markUntrusted(int64_t fromPlacementMs);
    // The wall start of the frame that starts at `placementMs`, or none.
    std::optional<int64_t> wallStart(int64_t placementMs) const;

    std::size_t anchorCount() const { return anchors_.size(); }

    bool operator==(const PlatformFrameClock&) const = default;

private:
    struct Anchor {
        int64_t placementMs = 0;
        std::optional<int64_t> wallMinusPlacementMs;  // none: untrusted
        bool operator==(const Anchor&) const = default;
    };
    void append(Anchor anchor);

    std::vector<Anchor> anchors_;
};

}  // namespace CaptureClientCore
