#pragma once

// The app side's announcement of its optional features to the extension.
// Written only; nothing reads it here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct MeetingObserverNativeCapabilities {
    static constexpr std::string_view messageType = "capabilities";
    static constexpr std::string_view authorityLossCapability = "observer_authority_loss_v1";
    static constexpr std::string_view legacyLocatorCapability = "observer_legacy_locator_v1";
    static constexpr std::string_view occlusionCapability = "observer_occlusion_v1";
    static constexpr std::string_view speakingCapability = "observer_speaking_v1";

    std::string type{messageType};
    int64_t protocolVersion = 1;
    std::vector<std::string> capabilities;

    // The three standing capabilities, then "observer_speaking_v1" when
    // speaking reports are switched on.
    explicit MeetingObserverNativeCapabilities(bool speakingEnabled);

    bool operator==(const MeetingObserverNativeCapabilities&) const = default;

    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
