/*
 * Converts a capture scope to its raw text and back; the two functions must change together, or
 * text written by one is no longer read by the other.
 */
#include "CaptureClientCore/model/AudioApplicationScope.h"

namespace CaptureCapability {

std::string_view toString(AudioApplicationScope scope) {
    switch (scope) {
        case AudioApplicationScope::ownedBrowserProcessGroup: return "owned_browser_process_group";
        case AudioApplicationScope::browserProcessGroup: return "browser_process_group";
        case AudioApplicationScope::meetingApplicationProcessGroup: return "meeting_application_process_group";
    }
    // Reached only by a value outside the enumerators.
    return "meeting_application_process_group";
}

// The unnamed pointer only selects the overload by type. Unrecognized text gives no value instead
// of a default scope.
std::optional<AudioApplicationScope> fromString(std::string_view text, AudioApplicationScope*) {
    if (text == "owned_browser_process_group") return AudioApplicationScope::ownedBrowserProcessGroup;
    if (text == "browser_process_group") return AudioApplicationScope::browserProcessGroup;
    if (text == "meeting_application_process_group") return AudioApplicationScope::meetingApplicationProcessGroup;
    return std::nullopt;
}

}  // namespace CaptureCapability
