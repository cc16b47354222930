#pragma once

// Whether the app bundle switches lane recording on, and with which
// recipient key and app version. The values come from the bundle's
// Info.plist only; the system holds no key of its own.

#include <optional>
#include <string>

#include "CaptureClientCore/pilot/LaneRecordingFormat.h"
#include "platform/bundle/PropertyList.h"

namespace CaptureClientCore {

// The rule of every measurement switch: on only for a boolean true (the
// number 1 or a text reading "true" does not count).
struct PilotMeasurementFlag {
    PilotMeasurementFlag() = delete;
    static bool isTrue(const CapturePlatform::PropertyListValue* value);
};

struct LaneRecorderConfiguration {
    static constexpr const char* enabledKey = "KelbrinLaneRecorderEnabled";
    static constexpr const char* publicKeyKey = "KelbrinLaneRecorderPublicKey";

    P256PublicKey recipient;
    std::string appVersion;
    std::string build;

    LaneRecorderConfiguration(P256PublicKey recipient, std::string appVersion, std::string build)
        : recipient(std::move(recipient)), appVersion(std::move(appVersion)), build(std::move(build)) {}

    bool operator==(const LaneRecorderConfiguration&) const = default;

    // `bundleValues` is the bundle's information dictionary (anything else
    // counts as an empty one). None when the switch is off or the key is
    // missing or unusable, silently.
    static std::optional<LaneRecorderConfiguration> resolve(const CapturePlatform::PropertyListValue& bundleValues);
};

}  // namespace CaptureClientCore
