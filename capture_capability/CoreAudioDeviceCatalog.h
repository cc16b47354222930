#pragma once

// The system's audio devices and its default input device, read afresh
// from the Core Audio hardware object on every call.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture_capability/AudioDeviceIdentity.h"
#include "platform/coreaudio/CoreAudioHAL.h"

namespace CaptureCapability {

class AudioDeviceCatalog {
public:
    virtual ~AudioDeviceCatalog() = default;
    // The selectable devices; throws audioDeviceUnavailable.
    virtual std::vector<AudioDeviceIdentity> devices() = 0;
    // The default input device, none when there is none; throws
    // audioDeviceUnavailable.
    virtual std::optional<uint32_t> defaultInputDeviceID() = 0;
};

// No state beyond the HAL it reads; callable from any thread. Fails only
// for the device list and the two default-device reads ("device list size
// query failed (OSStatus ", "device list query failed (OSStatus ",
// "default device query failed (OSStatus "); per-device reads degrade.
class CoreAudioDeviceCatalog final : public AudioDeviceCatalog {
public:
    // Without a HAL the process's HAL is used.
    explicit CoreAudioDeviceCatalog(std::shared_ptr<CapturePlatform::CoreAudioHAL> hal = nullptr);

    std::vector<AudioDeviceIdentity> devices() override;
    std::optional<uint32_t> defaultInputDeviceID() override;

private:
    std::optional<uint32_t> readDefaultDeviceID(uint32_t selector);

    const std::shared_ptr<CapturePlatform::CoreAudioHAL> hal_;
};

}  // namespace CaptureCapability
