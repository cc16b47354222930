#pragma once

// A rectangle of the screen coordinate space in points, y growing upwards
// (maxY is the top edge).

namespace CaptureClientCore {

struct CaptureScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width / 2; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }

    // Area of the overlap with `other`; 0 when they do not overlap or only
    // touch at an edge.
    double intersectionArea(const CaptureScreenRect& other) const;

    bool operator==(const CaptureScreenRect&) const = default;
};

}  // namespace CaptureClientCore
