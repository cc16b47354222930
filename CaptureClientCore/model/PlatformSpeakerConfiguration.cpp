/*
 * Looks up the bundle key and reads it as a boolean, falling back to false at both steps.
 */
#include "CaptureClientCore/model/PlatformSpeakerConfiguration.h"

namespace CaptureClientCore {

bool PlatformSpeakerConfiguration::isEnabled(const CapturePlatform::PropertyListValue& bundleValues) {
    const auto* value = bundleValues.find(bundleKey);
    if (value == nullptr) return false;
    return value->boolean().value_or(false);
}

}  // namespace CaptureClientCore
