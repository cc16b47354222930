/*
 * Computes the panel's frame by building a candidate, choosing the screen it overlaps most and
 * clamping it to that screen's inset bounds. Y grows upward, so the top edge is `maxY`. No state
 * is kept; the caller passes the previous frame back in to hold the panel's position.
 */
#include "CaptureClientCore/presentation/CaptureFloatingPanelPlacement.h"

#include <algorithm>

namespace CaptureClientCore {

namespace {

// When the length fits, the origin stops where the far end meets the bounds: bounds from 8 with
// length 1904 limit a 300-wide panel to 1612. When it does not fit, the centres are aligned: 300
// in bounds from 8 to 208 starts at -42.
double clampAxis(double origin, double length, double boundsMin, double boundsLength) {
    if (boundsLength >= length) return std::min(std::max(origin, boundsMin), boundsMin + boundsLength - length);
    return boundsMin + boundsLength / 2 - length / 2;
}

}  // namespace

CaptureScreenRect CaptureFloatingPanelPlacement::frame(const std::optional<CaptureScreenRect>& previousFrame,
                                                       CaptureScreenSize targetSize,
                                                       const std::vector<CaptureScreenRect>& visibleFrames,
                                                       const CaptureScreenRect& preferredVisibleFrame) {
    CaptureScreenRect candidate{0, 0, targetSize.width, targetSize.height};
    if (previousFrame) {
        candidate.x = previousFrame->minX();
        // Subtracting the new height from the old top makes a panel that grows from 60 to 100
        // extend downward by 40.
        candidate.y = previousFrame->maxY() - targetSize.height;
    } else {
        candidate.x = preferredVisibleFrame.midX() - targetSize.width / 2;
        candidate.y = preferredVisibleFrame.maxY() - targetSize.height - initialTopInset;
    }
    const CaptureScreenRect screen = bestVisibleFrame(candidate, visibleFrames, preferredVisibleFrame);
    // The size turns negative on a screen under 16 points; `clampAxis` then still centres the
    // panel on that screen.
    const CaptureScreenRect bounds{screen.x + screenInset, screen.y + screenInset, screen.width - 2 * screenInset,
                                   screen.height - 2 * screenInset};
    return clamp(candidate, bounds);
}

CaptureScreenRect CaptureFloatingPanelPlacement::bestVisibleFrame(const CaptureScreenRect& candidate,
                                                                  const std::vector<CaptureScreenRect>& visibleFrames,
                                                                  const CaptureScreenRect& fallback) {
    if (visibleFrames.empty()) return fallback;
    const CaptureScreenRect* best = &visibleFrames.front();
    double bestArea = best->intersectionArea(candidate);
    for (size_t i = 1; i < visibleFrames.size(); ++i) {
        const double area = visibleFrames[i].intersectionArea(candidate);
        if (area > bestArea) {
            best = &visibleFrames[i];
            bestArea = area;
        }
    }
    return bestArea > 0 ? *best : fallback;
}

CaptureScreenRect CaptureFloatingPanelPlacement::clamp(const CaptureScreenRect& rect, const CaptureScreenRect& bounds) {
    return CaptureScreenRect{clampAxis(rect.x, rect.width, bounds.x, bounds.width),
                             clampAxis(rect.y, rect.height, bounds.y, bounds.height), rect.width, rect.height};
}

}  // namespace CaptureClientCore
