/*
 * Measures how far two screen rectangles overlap.
 */
#include "CaptureClientCore/presentation/CaptureScreenRect.h"

#include <algorithm>

namespace CaptureClientCore {

double CaptureScreenRect::intersectionArea(const CaptureScreenRect& other) const {
    const double width = std::min(maxX(), other.maxX()) - std::max(minX(), other.minX());
    const double height = std::min(maxY(), other.maxY()) - std::max(minY(), other.minY());
    // Two negative extents would multiply to a positive area, so each is tested; a NaN extent also
    // gives 0.
    if (!(width > 0) || !(height > 0)) return 0;
    return width * height;
}

}  // namespace CaptureClientCore
