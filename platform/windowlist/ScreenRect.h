#pragma once

// A rectangle in global screen points: origin at the top left of the main
// display, y growing downward. Window bounds and Accessibility frames share
// this space.

#include <algorithm>

namespace CapturePlatform {

struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return std::min(x, x + width); }
    double minY() const { return std::min(y, y + height); }
    double maxX() const { return std::max(x, x + width); }
    double maxY() const { return std::max(y, y + height); }
    double midX() const { return (minX() + maxX()) / 2; }
    double midY() const { return (minY() + maxY()) / 2; }

    // The common part of two rectangles; width and height 0 when they do not
    // overlap.
    ScreenRect intersection(const ScreenRect& other) const {
        double left = std::max(minX(), other.minX());
        double top = std::max(minY(), other.minY());
        double right = std::min(maxX(), other.maxX());
        double bottom = std::min(maxY(), other.maxY());
        if (right <= left || bottom <= top) return ScreenRect{left, top, 0, 0};
        return ScreenRect{left, top, right - left, bottom - top};
    }
    // The point lies inside or on the edge.
    bool contains(double px, double py) const {
        return px >= minX() && px <= maxX() && py >= minY() && py <= maxY();
    }
    // The other rectangle lies wholly inside this one.
    bool contains(const ScreenRect& other) const {
        return other.minX() >= minX() && other.maxX() <= maxX() && other.minY() >= minY() &&
               other.maxY() <= maxY();
    }

    bool operator==(const ScreenRect&) const = default;
};

}  // namespace CapturePlatform
