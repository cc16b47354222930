#pragma once

// Turns the saved microphone choice (a device's stable identifier, or none
// for the system default), the current devices and the default input into
// the ordered microphones to try, each marked with whether it replaces what
// the user asked for. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_capability/AudioDeviceIdentity.h"

namespace CaptureCapability {

struct MicrophoneSelectionResolution {
    std::optional<AudioDeviceIdentity> device;  // none only in resolve's empty answer
    bool usedDefaultFallback = false;

    bool operator==(const MicrophoneSelectionResolution&) const = default;

    std::optional<std::string> stableIdentifier() const;
};

struct MicrophoneSelectionResolver {
    std::optional<std::string> preferredStableIdentifier;

    bool operator==(const MicrophoneSelectionResolver&) const = default;

    // The saved device first (when present and input-capable), then the
    // default physical input, then the built-in microphone; no device id
    // twice. Aggregate and virtual devices are used only as the saved choice.
    std::vector<MicrophoneSelectionResolution> candidates(const std::vector<AudioDeviceIdentity>& devices,
                                                          std::optional<uint32_t> defaultInputDeviceID) const;
    // The first candidate, or no device and no fallback.
    MicrophoneSelectionResolution resolve(const std::vector<AudioDeviceIdentity>& devices,
                                          std::optional<uint32_t> defaultInputDeviceID) const;
};

}  // namespace CaptureCapability
