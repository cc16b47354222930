#pragma once

// Where the floating panel goes: first near the top centre of the preferred
// screen, afterwards where it was with its top edge kept; always on the
// screen it mostly overlaps and at least `screenInset` points inside that
// screen's visible frame.

#include <optional>
#include <vector>

#include "CaptureClientCore/presentation/CaptureScreenRect.h"

namespace CaptureClientCore {

struct CaptureScreenSize {
    double width = 0;
    double height = 0;
    bool operator==(const CaptureScreenSize&) const = default;
};

class CaptureFloatingPanelPlacement {
public:
    CaptureFloatingPanelPlacement() = delete;

    static constexpr double screenInset = 8;
    static constexpr double initialTopInset = 18;

    // The panel's frame, always of exactly `targetSize`.
    static CaptureScreenRect frame(const std::optional<CaptureScreenRect>& previousFrame, CaptureScreenSize targetSize,
                                   const std::vector<CaptureScreenRect>& visibleFrames,
                                   const CaptureScreenRect& preferredVisibleFrame);

    // The visible frame the candidate overlaps most (the earlier one on a
    // tie); the fallback when it overlaps none.
    static CaptureScreenRect bestVisibleFrame(const CaptureScreenRect& candidate,
                                              const std::vector<CaptureScreenRect>& visibleFrames,
                                              const CaptureScreenRect& fallback);
    // The rectangle moved, each axis by itself, to lie within the bounds;
    // centred on an axis where it does not fit.
    static CaptureScreenRect clamp(const CaptureScreenRect& rect, const CaptureScreenRect& bounds);
};

}  // namespace CaptureClientCore
