#pragma once

// The meeting surface a speaker cue comes from, and how far a frame's cues
// can be trusted.

#include <array>
#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

enum class PlatformSurface {
    meetWeb,       // "meet-web"
    zoomWeb,       // "zoom-web"
    zoomDesktop,   // "zoom-desktop"
    teamsWeb,      // "teams-web"
    teamsDesktop,  // "teams-desktop"
};

inline constexpr std::array<PlatformSurface, 5> allPlatformSurfaces{
    PlatformSurface::meetWeb, PlatformSurface::zoomWeb, PlatformSurface::zoomDesktop, PlatformSurface::teamsWeb,
    PlatformSurface::teamsDesktop};

std::string_view toString(PlatformSurface surface);
// Exact, case-sensitive raw values only.
std::optional<PlatformSurface> fromString(std::string_view text, PlatformSurface*);
// True for the three web surfaces.
bool isWeb(PlatformSurface surface);

// Ordered as declared: ok < stale < share < gap < hidden (the built-in
// comparison of the enumeration).
enum class PlatformCueHealth {
    ok,      // "ok"
    stale,   // "stale"
    share,   // "share"
    gap,     // "gap"
    hidden,  // "hidden"
};

inline constexpr std::array<PlatformCueHealth, 5> allPlatformCueHealths{
    PlatformCueHealth::ok, PlatformCueHealth::stale, PlatformCueHealth::share, PlatformCueHealth::gap,
    PlatformCueHealth::hidden};

std::string_view toString(PlatformCueHealth health);
std::optional<PlatformCueHealth> fromString(std::string_view text, PlatformCueHealth*);

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::PlatformSurface);
CAPTURE_JSON_ENUM(CaptureClientCore::PlatformCueHealth);
