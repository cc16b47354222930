/*
 * Maps each mute source to its text name and its sync direction, and a name back to its source.
 */
#include "CaptureClientCore/model/CaptureMicrophoneMuteSource.h"

namespace CaptureClientCore {

std::string_view toString(CaptureMicrophoneMuteSource source) {
    switch (source) {
        case CaptureMicrophoneMuteSource::hud: return "hud";
        case CaptureMicrophoneMuteSource::extension: return "extension";
        case CaptureMicrophoneMuteSource::desktop: return "desktop";
    }
    // Reached only by a value outside the enumerators, which then counts as the hud.
    return "hud";
}

// Matches exactly, case included; other text gives nothing. The unnamed pointer is not read and
// only selects this overload by type.
std::optional<CaptureMicrophoneMuteSource> fromString(std::string_view text, CaptureMicrophoneMuteSource*) {
    if (text == "hud") return CaptureMicrophoneMuteSource::hud;
    if (text == "extension") return CaptureMicrophoneMuteSource::extension;
    if (text == "desktop") return CaptureMicrophoneMuteSource::desktop;
    return std::nullopt;
}

std::string_view syncDirection(CaptureMicrophoneMuteSource source) {
    switch (source) {
        case CaptureMicrophoneMuteSource::hud: return "app";
        case CaptureMicrophoneMuteSource::extension: return "page";
        case CaptureMicrophoneMuteSource::desktop: return "desktop";
    }
    // The same fallback as in toString, here as the hud's direction.
    return "app";
}

}  // namespace CaptureClientCore
