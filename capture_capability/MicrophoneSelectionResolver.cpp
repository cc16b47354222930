/*
 * Ranks the microphones to try from a device list, a saved identifier and the default input.
 * candidates filters the devices into pointer lists, looks up the saved, default and built-in
 * devices there, and adds them to one list in order of preference; resolve takes the head of that
 * list. The pointers refer into the caller's vector and live only during the call, while the
 * results hold copies of the devices.
 */
#include "capture_capability/MicrophoneSelectionResolver.h"

#include <algorithm>

namespace CaptureCapability {

namespace {

using Devices = std::vector<const AudioDeviceIdentity*>;

// Transport and route are tested separately, so a device is dropped when either one marks it as
// virtual.
bool isPhysical(const AudioDeviceIdentity& device) {
    return device.transport != AudioDeviceTransport::aggregate && device.transport != AudioDeviceTransport::virtual_ &&
           device.route != AudioDeviceRoute::virtual_;
}

// By the given default id first, then by the default flag.
const AudioDeviceIdentity* defaultAmong(const Devices& devices, std::optional<uint32_t> defaultInputDeviceID) {
    // An id that matches no device in the list does not end the search: the flag is tried next.
    if (defaultInputDeviceID) {
        for (const auto* device : devices) {
            if (device->deviceID == *defaultInputDeviceID) return device;
        }
    }
    for (const auto* device : devices) {
        if (device->isDefaultInput) return device;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> MicrophoneSelectionResolution::stableIdentifier() const {
    if (!device) return std::nullopt;
    return device->stableIdentifier();
}

std::vector<MicrophoneSelectionResolution> MicrophoneSelectionResolver::candidates(
    const std::vector<AudioDeviceIdentity>& devices, std::optional<uint32_t> defaultInputDeviceID) const {
    Devices inputs;
    Devices physical;
    for (const auto& device : devices) {
        // Devices without input channels go before any matching, so a saved identifier that names
        // an output-only device counts as absent.
        if (device.inputChannels <= 0) continue;
        inputs.push_back(&device);
        if (isPhysical(device)) physical.push_back(&device);
    }
    const AudioDeviceIdentity* preferred = nullptr;
    if (preferredStableIdentifier) {
        for (const auto* device : inputs) {
            if (device->stableIdentifier() == *preferredStableIdentifier) {
                preferred = device;
                break;
            }
        }
    }
    const AudioDeviceIdentity* defaultPhysical = defaultAmong(physical, defaultInputDeviceID);
    const AudioDeviceIdentity* defaultInput = defaultAmong(inputs, defaultInputDeviceID);
    const AudioDeviceIdentity* builtIn = nullptr;
    for (const auto* device : physical) {
        if (device->transport == AudioDeviceTransport::builtIn &&
            device->connection == AudioDeviceConnection::internalDevice && device->route == AudioDeviceRoute::microphone) {
            builtIn = device;
            break;
        }
    }

    std::vector<MicrophoneSelectionResolution> list;
    // The first entry for a device id wins, along with its fallback mark; a later add of the same
    // id changes nothing.
    auto add = [&](const AudioDeviceIdentity* device, bool fallback) {
        if (!device) return;
        const bool listed = std::any_of(list.begin(), list.end(), [&](const MicrophoneSelectionResolution& entry) {
            return entry.device->deviceID == device->deviceID;
        });
        if (!listed) list.push_back(MicrophoneSelectionResolution{*device, fallback});
    };
    if (preferredStableIdentifier) {
        add(preferred, false);
        add(defaultPhysical, true);
        add(builtIn, true);
    } else {
        add(defaultPhysical, false);
        // The built-in microphone replaces something only if the default input is another device.
        // With virtual default 7 and built-in 3, defaultPhysical is normally null and 3 is listed
        // as a fallback. With 3 itself the default, it is already listed without the mark. With no
        // default known, it is not a fallback either.
        const bool replacesDefault = defaultInput && (!builtIn || defaultInput->deviceID != builtIn->deviceID);
        add(builtIn, replacesDefault);
    }
    return list;
}

MicrophoneSelectionResolution MicrophoneSelectionResolver::resolve(const std::vector<AudioDeviceIdentity>& devices,
                                                                   std::optional<uint32_t> defaultInputDeviceID) const {
    auto list = candidates(devices, defaultInputDeviceID);
    if (list.empty()) return MicrophoneSelectionResolution{std::nullopt, false};
    return std::move(list.front());
}

}  // namespace CaptureCapability
