#pragma once

// The app bundle's switch for speaker evidence (per-10 ms local-voice and
// double-talk evidence of mixed frames).

#include <string_view>

#include "platform/bundle/PropertyList.h"

namespace CaptureClientCore {

struct CaptureSpeakerEvidenceConfiguration {
    CaptureSpeakerEvidenceConfiguration() = delete;

    static constexpr std::string_view bundleKey = "KelbrinSpeakerEvidenceEnabled";

    // True only when the bundle's information dictionary holds the key as a
    // property-list boolean true; a missing key, a number (also 1), a text
    // (also "YES" or "true") or any other value leaves speaker evidence off.
    static bool isEnabled(const CapturePlatform::PropertyListValue& bundleValues);
};

}  // namespace CaptureClientCore
