/*
 * Turns the bundle's property list into a recording configuration, or into nothing. The switch is
 * tested first, then the recipient key is decoded, and the version texts are gathered last. Each
 * failed step ends in nullopt without a log line.
 */
#include "CaptureClientCore/pilot/LaneRecorderConfiguration.h"

namespace CaptureClientCore {

using CapturePlatform::PropertyListValue;

bool PilotMeasurementFlag::isTrue(const PropertyListValue* value) {
    if (value == nullptr) return false;
    auto flag = value->boolean();
    return flag.has_value() && *flag;
}

std::optional<LaneRecorderConfiguration> LaneRecorderConfiguration::resolve(const PropertyListValue& bundleValues) {
    if (!PilotMeasurementFlag::isTrue(bundleValues.find(enabledKey))) return std::nullopt;
    const PropertyListValue* keyValue = bundleValues.find(publicKeyKey);
    if (keyValue == nullptr || keyValue->string() == nullptr) return std::nullopt;
    auto recipient = LaneRecordingFormat::recipientKey(*keyValue->string());
    if (!recipient) return std::nullopt;
    // A version entry that is missing or not a text becomes an empty string, so it does not stop
    // recording.
    auto text = [&](const char* key) {
        const PropertyListValue* value = bundleValues.find(key);
        return value != nullptr && value->string() != nullptr ? *value->string() : std::string();
    };
    return LaneRecorderConfiguration(*recipient, text("CFBundleShortVersionString"), text("CFBundleVersion"));
}

}  // namespace CaptureClientCore
