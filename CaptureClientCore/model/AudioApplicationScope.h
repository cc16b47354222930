#pragma once

// What a capture of a chosen application includes.

#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureCapability {

enum class AudioApplicationScope {
    ownedBrowserProcessGroup,        // "owned_browser_process_group": one browser instance the app launched
    browserProcessGroup,             // "browser_process_group": a whole browser, every tab
    meetingApplicationProcessGroup,  // "meeting_application_process_group": a desktop meeting app
};

std::string_view toString(AudioApplicationScope scope);
// Exact raw values only.
std::optional<AudioApplicationScope> fromString(std::string_view text, AudioApplicationScope*);

}  // namespace CaptureCapability

CAPTURE_JSON_ENUM(CaptureCapability::AudioApplicationScope);
