#pragma once

// Who changed the microphone mute.

#include <optional>
#include <string_view>

namespace CaptureClientCore {

enum class CaptureMicrophoneMuteSource {
    hud,        // "hud": the app's own on-screen control
    extension,  // "extension": the meeting page, through the browser extension
    desktop,    // "desktop": the desktop meeting application
};

std::string_view toString(CaptureMicrophoneMuteSource source);
std::optional<CaptureMicrophoneMuteSource> fromString(std::string_view text, CaptureMicrophoneMuteSource*);

// The sync direction the source stands for: "app", "page" or "desktop".
std::string_view syncDirection(CaptureMicrophoneMuteSource source);

}  // namespace CaptureClientCore
