/*
 * Converts a scan's health to and from text, spelling the three values alike in both directions so
 * that what one writes the other reads back.
 */
#include "CaptureClientCore/desktop/DesktopMeetingInspection.h"

namespace CaptureClientCore {

std::string_view toString(DesktopMeetingHealth health) {
    switch (health) {
        case DesktopMeetingHealth::healthy: return "healthy";
        case DesktopMeetingHealth::ambiguous: return "ambiguous";
        case DesktopMeetingHealth::unsupported: return "unsupported";
    }
    return "unsupported";
}

// The pointer is never read: its type picks the overload, which a return type cannot do.
std::optional<DesktopMeetingHealth> fromString(std::string_view text, DesktopMeetingHealth*) {
    if (text == "healthy") return DesktopMeetingHealth::healthy;
    if (text == "ambiguous") return DesktopMeetingHealth::ambiguous;
    if (text == "unsupported") return DesktopMeetingHealth::unsupported;
    return std::nullopt;
}

}  // namespace CaptureClientCore
