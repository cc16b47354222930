/*
 * Converts speaker-cue surfaces and health grades to their raw texts and back, and tells web
 * surfaces from desktop ones. Both parsers search the header's arrays and compare with toString,
 * so each text is spelled once.
 */
#include "CaptureClientCore/model/PlatformSurface.h"

namespace CaptureClientCore {

std::string_view toString(PlatformSurface surface) {
    switch (surface) {
        case PlatformSurface::meetWeb: return "meet-web";
        case PlatformSurface::zoomWeb: return "zoom-web";
        case PlatformSurface::zoomDesktop: return "zoom-desktop";
        case PlatformSurface::teamsWeb: return "teams-web";
        case PlatformSurface::teamsDesktop: return "teams-desktop";
    }
    // Reached only by a value outside the enumerators.
    return "meet-web";
}

// The pointer is unused and only selects the overload. A surface must be listed in
// allPlatformSurfaces to be parsed.
std::optional<PlatformSurface> fromString(std::string_view text, PlatformSurface*) {
    for (auto surface : allPlatformSurfaces) {
        if (toString(surface) == text) return surface;
    }
    return std::nullopt;
}

// A new web surface has to be added here by hand; otherwise it counts as desktop.
bool isWeb(PlatformSurface surface) {
    return surface == PlatformSurface::meetWeb || surface == PlatformSurface::zoomWeb ||
           surface == PlatformSurface::teamsWeb;
}

std::string_view toString(PlatformCueHealth health) {
    switch (health) {
        case PlatformCueHealth::ok: return "ok";
        case PlatformCueHealth::stale: return "stale";
        case PlatformCueHealth::share: return "share";
        case PlatformCueHealth::gap: return "gap";
        case PlatformCueHealth::hidden: return "hidden";
    }
    // A value outside the enumerators reads as the lowest grade.
    return "ok";
}

std::optional<PlatformCueHealth> fromString(std::string_view text, PlatformCueHealth*) {
    for (auto health : allPlatformCueHealths) {
        if (toString(health) == text) return health;
    }
    return std::nullopt;
}

}  // namespace CaptureClientCore
