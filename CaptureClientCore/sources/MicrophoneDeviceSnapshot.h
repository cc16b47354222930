#pragma once

// One bounded read of the microphone's device catalog: the device list and
// the default input read together on the hardware-call queue within
// 1000 ms. A catalog that does not answer in time fails the read with
// audioDeviceUnavailable; its late answer is dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture_capability/AudioDeviceIdentity.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/MicrophoneSelectionResolver.h"
#include "CaptureClientCore/sources/BoundedHardwareCall.h"

namespace CaptureClientCore {

inline constexpr int64_t kMicrophoneDeviceListDeadlineMilliseconds = 1000;

struct MicrophoneDeviceSnapshot {
    std::vector<CaptureCapability::AudioDeviceIdentity> devices;
    std::optional<uint32_t> defaultInputDeviceID;

    bool operator==(const MicrophoneDeviceSnapshot&) const = default;

    // The devices to try, in order, for a preferred device (none: follow the default input).
    std::vector<CaptureCapability::MicrophoneSelectionResolution> candidates(
        const std::optional<std::string>& preferredStableIdentifier) const;
};

// The work holds the catalog weakly: once it is gone the read fails with
// captureNotRunning. Errors of the catalog are rethrown; no answer within
// the deadline throws audioDeviceUnavailable("the device list did not
// answer within 1000 ms"). `generation` tags the "hardware_call" line.
MicrophoneDeviceSnapshot readMicrophoneDeviceSnapshot(BoundedHardwareCall& hardwareCall,
                                                      std::weak_ptr<CaptureCapability::AudioDeviceCatalog> catalog,
                                                      int64_t generation,
                                                      std::shared_ptr<CaptureFoundation::SerialQueue> lateOn);

}  // namespace CaptureClientCore
