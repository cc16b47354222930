#pragma once

// An audio device as the system lists it for the user's choice, its four
// classifications, and the raw per-device reading it is made from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureCapability {

enum class AudioDeviceDirection { input, output, inputOutput };
enum class AudioDeviceConnection { internalDevice, external };
enum class AudioDeviceTransport { builtIn, usb, bluetooth, bluetoothLE, aggregate, virtual_, display, other, unknown };
enum class AudioDeviceRoute { microphone, speaker, headset, virtual_, unknown };

// Raw values: "input", "output", "input_output"; "internal", "external";
// "built_in", "usb", "bluetooth", "bluetooth_le", "aggregate", "virtual",
// "display", "other", "unknown"; "microphone", "speaker", "headset",
// "virtual", "unknown". Reading takes the exact raw values only.
std::string_view toString(AudioDeviceDirection value);
std::string_view toString(AudioDeviceConnection value);
std::string_view toString(AudioDeviceTransport value);
std::string_view toString(AudioDeviceRoute value);
std::optional<AudioDeviceDirection> fromString(std::string_view text, AudioDeviceDirection*);
std::optional<AudioDeviceConnection> fromString(std::string_view text, AudioDeviceConnection*);
std::optional<AudioDeviceTransport> fromString(std::string_view text, AudioDeviceTransport*);
std::optional<AudioDeviceRoute> fromString(std::string_view text, AudioDeviceRoute*);

struct AudioDeviceIdentity {
    uint32_t deviceID = 0;  // valid only while the device is present; never remembered
    std::string uid;        // empty when the device reports none
    std::string name;       // as reported, or "Core Audio device <id>"
    AudioDeviceDirection direction = AudioDeviceDirection::input;
    AudioDeviceConnection connection = AudioDeviceConnection::external;
    AudioDeviceTransport transport = AudioDeviceTransport::unknown;
    AudioDeviceRoute route = AudioDeviceRoute::unknown;
    int64_t inputChannels = 0;
    int64_t outputChannels = 0;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;

    bool operator==(const AudioDeviceIdentity&) const = default;

    // The key a device choice is remembered under: the UID verbatim when it
    // is not empty, else "coreaudio-device:" and the decimal device id.
    std::string stableIdentifier() const;
    bool supportsInput() const { return inputChannels > 0; }
    bool supportsOutput() const { return outputChannels > 0; }

    // The eleven field names as keys; all required when reading.
    static AudioDeviceIdentity fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CoreAudioDeviceRecord {
    uint32_t deviceID = 0;
    std::string uid;
    std::string name;
    uint32_t transportType = 0;  // the four-character transport code, 0 when unknown or unreadable
    int64_t inputChannels = 0;
    int64_t outputChannels = 0;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;

    bool operator==(const CoreAudioDeviceRecord&) const = default;
};

}  // namespace CaptureCapability

CAPTURE_JSON_ENUM(CaptureCapability::AudioDeviceDirection);
CAPTURE_JSON_ENUM(CaptureCapability::AudioDeviceConnection);
CAPTURE_JSON_ENUM(CaptureCapability::AudioDeviceTransport);
CAPTURE_JSON_ENUM(CaptureCapability::AudioDeviceRoute);
