/*
 * Classifies raw audio device readings and prepares the resulting list for the user's choice. A
 * record first goes through map, which derives the transport from its code and then the direction,
 * connection and route from the transport, the channel counts and the name. The finished
 * identities can then go through selectableDevices, which filters and sorts them without changing
 * any field. No state is kept between calls.
 */
#include "capture_capability/AudioDeviceMapper.h"

#include <algorithm>
#include <array>
#include <string>

#include "foundation/Text.h"
#include "platform/coreaudio/CoreAudioTypes.h"

namespace CaptureCapability {

namespace cap = CapturePlatform;

namespace {

// Compared with a lowercased name, so new entries must be lower case or they will never match.
constexpr std::array<std::string_view, 6> kHeadWornWords{"headset", "headphones", "earphones",
                                                          "airpods", "earbuds",    "buds"};

// Finds the words anywhere in the name, also inside longer words: "Studio Headphones 2" matches
// through "headphones".
bool suggestsHeadWorn(const std::string& name) {
    const std::string lower = CaptureFoundation::text::lowercased(name);
    return std::any_of(kHeadWornWords.begin(), kHeadWornWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

}  // namespace

// Several codes share one result, so the code cannot be recovered from it. Only the explicit
// unknown code gives unknown; a code not listed here becomes other.
AudioDeviceTransport AudioDeviceMapper::mapTransport(uint32_t code) {
    switch (code) {
        case cap::kAudioDeviceTransportTypeUnknown:
            return AudioDeviceTransport::unknown;
        case cap::kAudioDeviceTransportTypeBuiltIn:
            return AudioDeviceTransport::builtIn;
        case cap::kAudioDeviceTransportTypeUSB:
            return AudioDeviceTransport::usb;
        case cap::kAudioDeviceTransportTypeBluetooth:
            return AudioDeviceTransport::bluetooth;
        case cap::kAudioDeviceTransportTypeBluetoothLE:
            return AudioDeviceTransport::bluetoothLE;
        case cap::kAudioDeviceTransportTypeAggregate:
        case cap::kAudioDeviceTransportTypeAutoAggregate:
            return AudioDeviceTransport::aggregate;
        case cap::kAudioDeviceTransportTypeVirtual:
            return AudioDeviceTransport::virtual_;
        case cap::kAudioDeviceTransportTypeHDMI:
        case cap::kAudioDeviceTransportTypeDisplayPort:
        case cap::kAudioDeviceTransportTypeAirPlay:
            return AudioDeviceTransport::display;
        default:
            return AudioDeviceTransport::other;
    }
}

AudioDeviceIdentity AudioDeviceMapper::map(const CoreAudioDeviceRecord& record) {
    AudioDeviceIdentity identity;
    identity.deviceID = record.deviceID;
    identity.uid = record.uid;
    identity.name = record.name;
    identity.transport = mapTransport(record.transportType);
    identity.inputChannels = record.inputChannels;
    identity.outputChannels = record.outputChannels;
    identity.isDefaultInput = record.isDefaultInput;
    identity.isDefaultOutput = record.isDefaultOutput;

    const bool hasInput = record.inputChannels > 0;
    const bool hasOutput = record.outputChannels > 0;
    // A record with no channels at all also ends up as input, so direction alone does not prove
    // that a device can record.
    identity.direction = hasInput && hasOutput ? AudioDeviceDirection::inputOutput
                         : hasOutput           ? AudioDeviceDirection::output
                                               : AudioDeviceDirection::input;
    // Everything but built-in counts as external, including the transports unknown and other.
    identity.connection = identity.transport == AudioDeviceTransport::builtIn ? AudioDeviceConnection::internalDevice
                                                                               : AudioDeviceConnection::external;
    const bool bluetooth = identity.transport == AudioDeviceTransport::bluetooth ||
                           identity.transport == AudioDeviceTransport::bluetoothLE;
    // The order of these branches decides the route. Virtual and aggregate devices are settled
    // first, so a virtual device named "Headset" still gets the virtual route.
    if (identity.transport == AudioDeviceTransport::aggregate || identity.transport == AudioDeviceTransport::virtual_) {
        identity.route = AudioDeviceRoute::virtual_;
    } else if (suggestsHeadWorn(record.name) && hasOutput) {
        // The name counts only together with an output. An input-only device called "Headset Mic"
        // falls through to the next branch and becomes a microphone.
        identity.route = AudioDeviceRoute::headset;
    } else if (hasInput) {
        // Input takes precedence over output: a USB device with 1 input and 2 output channels and
        // a neutral name is a microphone. Over Bluetooth the same channels make it a headset,
        // whatever its name.
        identity.route = bluetooth && hasOutput ? AudioDeviceRoute::headset : AudioDeviceRoute::microphone;
    } else if (hasOutput) {
        identity.route = AudioDeviceRoute::speaker;
    } else {
        identity.route = AudioDeviceRoute::unknown;
    }
    return identity;
}

// Takes the list by value so that the devices can be moved into the keyed entries and out again.
std::vector<AudioDeviceIdentity> AudioDeviceMapper::selectableDevices(std::vector<AudioDeviceIdentity> devices) {
    struct Keyed {
        std::string name;
        std::string stableIdentifier;
        AudioDeviceIdentity device;
    };
    std::vector<Keyed> kept;
    kept.reserve(devices.size());
    for (auto& device : devices) {
        if (device.inputChannels <= 0 && device.outputChannels <= 0) continue;
        // Both conditions must hold: a device with this UID prefix but another transport stays in
        // the list, as do other aggregates.
        if (device.transport == AudioDeviceTransport::aggregate && device.uid.starts_with(internalTapUIDPrefix)) continue;
        // Byte order of NFC UTF-8 is Unicode scalar order of the canonical form.
        std::string key = CaptureFoundation::text::nfc(CaptureFoundation::text::lowercased(device.name));
        // Both keys have to be computed before the device is moved into the entry on the next
        // line.
        std::string stable = CaptureFoundation::text::nfc(device.stableIdentifier());
        kept.push_back(Keyed{std::move(key), std::move(stable), std::move(device)});
    }
    // Keys are built once per device rather than in each comparison. "USB Mic" and "usb mic" share
    // a name key, so their identifiers decide; if those match too, the stable sort keeps the input
    // order.
    std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.stableIdentifier < b.stableIdentifier;
    });
    std::vector<AudioDeviceIdentity> result;
    result.reserve(kept.size());
    for (auto& entry : kept) result.push_back(std::move(entry.device));
    return result;
}

}  // namespace CaptureCapability
