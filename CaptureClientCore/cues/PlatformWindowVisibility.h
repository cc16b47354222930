#pragma once

// Whether a meeting window counts as visible: not covered on half or more
// of its area by windows in front of it, or shown as a thumbnail in Stage
// Manager's strip. The answer is ok or hidden.

#include <cstdint>
#include <optional>
#include <vector>

#include "CaptureClientCore/model/PlatformSurface.h"
#include "platform/windowlist/PlatformWindowListing.h"

namespace CaptureClientCore {

using CapturePlatform::PlatformWindowInfo;
using CapturePlatform::PlatformWindowListing;
using CapturePlatform::ScreenRect;

struct PlatformWindowVisibility {
    PlatformWindowVisibility() = delete;

    static constexpr double occludedLimit = 0.5;
    // Two rectangles match when origin and size each differ by at most this.
    static constexpr double matchTolerance = 2.0;

    // A normal meeting window (layer 0), with the Stage Manager fallback.
    static PlatformCueHealth health(const ScreenRect& meetingFrame, int32_t pid,
                                    const std::optional<std::vector<PlatformWindowInfo>>& windows);
    // A floating call window, which may sit on any layer of 0 or above.
    static PlatformCueHealth floatingHealth(const ScreenRect& meetingFrame, int32_t pid,
                                            const std::optional<std::vector<PlatformWindowInfo>>& windows);
    // The share of `frame`'s area covered by the union of `rects`.
    static double occludedFraction(const ScreenRect& frame, const std::vector<ScreenRect>& rects);

    static bool matches(const ScreenRect& a, const ScreenRect& b);
    static PlatformCueHealth stageManagerStripHealth(const ScreenRect& meetingFrame, int32_t pid,
                                                     const std::vector<PlatformWindowInfo>& windows);
};

}  // namespace CaptureClientCore
