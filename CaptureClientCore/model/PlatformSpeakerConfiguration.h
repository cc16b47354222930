#pragma once

// The app bundle's switch for platform speaker cues.

#include <string_view>

#include "platform/bundle/PropertyList.h"

namespace CaptureClientCore {

struct PlatformSpeakerConfiguration {
    PlatformSpeakerConfiguration() = delete;

    static constexpr std::string_view bundleKey = "KelbrinPlatformSpeakersEnabled";

    // True only when the bundle's information dictionary holds the key as a
    // property-list boolean true; a missing key, a number (also 1), a text
    // (also "YES" or "true") or any other value leaves the cues off.
    static bool isEnabled(const CapturePlatform::PropertyListValue& bundleValues);
};

}  // namespace CaptureClientCore
