/*
 * Decides from a window list whether a meeting window can be seen, taking a lower index to mean
 * further in front. Both public health checks run the same search for the first window of the
 * process that matches the frame, then measure how much of it the windows before it cover. When a
 * normal window finds no match, the Stage Manager strip is tried instead; a floating one is hidden
 * at once. A missing list or a frame without area is hidden too.
 */
#include "CaptureClientCore/cues/PlatformWindowVisibility.h"

#include <algorithm>
#include <cmath>

namespace CaptureClientCore {

namespace {

// The occluders among windows[0 .. end) of `target`, clipped to it: in
// front, visible, not the Dock at the Dock's level, overlapping with an
// area.
std::vector<ScreenRect> occluders(const std::vector<PlatformWindowInfo>& windows, std::size_t end,
                                  const ScreenRect& target) {
    std::vector<ScreenRect> rects;
    for (std::size_t i = 0; i < end; ++i) {
        const auto& w = windows[i];
        // Written as a negation so that a NaN alpha is skipped as well.
        if (!(w.alpha > 0)) continue;
        if (w.ownedByDock && w.layer == CapturePlatform::kDockWindowLevel) continue;
        ScreenRect clipped = w.bounds.intersection(target);
        if (clipped.width > 0 && clipped.height > 0) rects.push_back(clipped);
    }
    return rects;
}

PlatformCueHealth visibilityOf(const ScreenRect& meetingFrame, int32_t pid,
                               const std::optional<std::vector<PlatformWindowInfo>>& windows, bool floating) {
    if (!windows) return PlatformCueHealth::hidden;
    if (!(meetingFrame.width > 0 && meetingFrame.height > 0)) return PlatformCueHealth::hidden;
    const auto& list = *windows;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& w = list[i];
        bool layerOk = floating ? w.layer >= 0 : w.layer == 0;
        if (w.ownerPID != pid || !layerOk || !(w.alpha > 0) || !PlatformWindowVisibility::matches(w.bounds, meetingFrame)) {
            continue;
        }
        // Passing i as the end leaves out the window itself and whatever lies behind it. Coverage
        // of exactly 0.5 already counts as hidden.
        double covered = PlatformWindowVisibility::occludedFraction(w.bounds, occluders(list, i, w.bounds));
        return covered < PlatformWindowVisibility::occludedLimit ? PlatformCueHealth::ok : PlatformCueHealth::hidden;
    }
    if (floating) return PlatformCueHealth::hidden;
    return PlatformWindowVisibility::stageManagerStripHealth(meetingFrame, pid, list);
}

}  // namespace

bool PlatformWindowVisibility::matches(const ScreenRect& a, const ScreenRect& b) {
    // Sizes are compared by magnitude, so widths of 800 and -800 are equal here.
    return std::fabs(a.minX() - b.minX()) <= matchTolerance && std::fabs(a.minY() - b.minY()) <= matchTolerance &&
           std::fabs(std::fabs(a.width) - std::fabs(b.width)) <= matchTolerance &&
           std::fabs(std::fabs(a.height) - std::fabs(b.height)) <= matchTolerance;
}

double PlatformWindowVisibility::occludedFraction(const ScreenRect& frame, const std::vector<ScreenRect>& rects) {
    double area = frame.width * frame.height;
    if (!(area > 0) || rects.empty()) return 0;
    // The rectangle edges cut the plane into a grid in which no edge crosses a cell, so testing a
    // cell's midpoint settles the whole cell and overlaps count once. In a 100 by 100 frame,
    // rectangles spanning x 0 to 60 and 40 to 80 at full height cover 8000, giving 0.8 and not
    // 1.0. Nothing is clipped here: parts outside the frame would be counted, so callers clip
    // first.
    std::vector<double> xs, ys;
    for (const auto& r : rects) {
        xs.push_back(r.minX());
        xs.push_back(r.maxX());
        ys.push_back(r.minY());
        ys.push_back(r.maxY());
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    double covered = 0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
            double cx = (xs[i] + xs[i + 1]) / 2, cy = (ys[j] + ys[j + 1]) / 2;
            if (std::any_of(rects.begin(), rects.end(), [&](const ScreenRect& r) { return r.contains(cx, cy); })) {
                covered += (xs[i + 1] - xs[i]) * (ys[j + 1] - ys[j]);
            }
        }
    }
    return covered / area;
}

PlatformCueHealth PlatformWindowVisibility::health(const ScreenRect& meetingFrame, int32_t pid,
                                                   const std::optional<std::vector<PlatformWindowInfo>>& windows) {
    return visibilityOf(meetingFrame, pid, windows, false);
}

PlatformCueHealth PlatformWindowVisibility::floatingHealth(const ScreenRect& meetingFrame, int32_t pid,
                                                           const std::optional<std::vector<PlatformWindowInfo>>& windows) {
    return visibilityOf(meetingFrame, pid, windows, true);
}

PlatformCueHealth PlatformWindowVisibility::stageManagerStripHealth(const ScreenRect& meetingFrame, int32_t pid,
                                                                    const std::vector<PlatformWindowInfo>& windows) {
    bool anyCandidate = false;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        if (w.ownerPID != pid || w.layer != 0 || !(w.alpha > 0)) continue;
        anyCandidate = true;
        // A thumbnail needs an overlay directly in front of it, which the first window cannot
        // have. This also keeps i - 1 below from wrapping around.
        if (i == 0) return PlatformCueHealth::hidden;
        if (!(w.bounds.width < meetingFrame.width && w.bounds.height < meetingFrame.height)) {
            return PlatformCueHealth::hidden;
        }
        const auto& overlay = windows[i - 1];
        // The window just ahead must belong to the window manager and have nearly the same bounds.
        if (!overlay.ownedByWindowManager || overlay.layer != 0 || !(overlay.alpha > 0) ||
            !matches(overlay.bounds, w.bounds)) {
            return PlatformCueHealth::hidden;
        }
        // Stops before i - 1 because the overlay matches the thumbnail's bounds and would
        // otherwise count as covering it.
        if (occludedFraction(w.bounds, occluders(windows, i - 1, w.bounds)) >= occludedLimit) {
            return PlatformCueHealth::hidden;
        }
    }
    // Reached when no candidate failed: one bad window of the process hides the meeting, and so
    // does having no candidate.
    return anyCandidate ? PlatformCueHealth::ok : PlatformCueHealth::hidden;
}

}  // namespace CaptureClientCore
