#pragma once

// Turns raw device readings into identities, and decides which devices are
// offered at all and in which order. Stateless; touches no platform.

#include <cstdint>
#include <vector>

#include "capture_capability/AudioDeviceIdentity.h"

namespace CaptureCapability {

class AudioDeviceMapper {
public:
    AudioDeviceMapper() = delete;

    static AudioDeviceIdentity map(const CoreAudioDeviceRecord& record);
    // The published transport codes; 0 is unknown, unlisted codes other.
    static AudioDeviceTransport mapTransport(uint32_t transportType);
    // Devices with channels, less the system's own tap-only aggregate
    // devices, sorted by lower-cased name, then stable identifier, stable.
    static std::vector<AudioDeviceIdentity> selectableDevices(std::vector<AudioDeviceIdentity> devices);

    // The UID prefix of the private aggregate devices the system makes for
    // its process taps.
    static constexpr std::string_view internalTapUIDPrefix = "com.kelbrin.capture.internal-tap.";
};

}  // namespace CaptureCapability
