#pragma once

// Whether the platform's own voice processing runs on the microphone. It
// never does: the microphone is captured raw and its echo is cancelled
// against the explicit whole-system output reference. The reasons other
// than `explicitReferenceAEC` are vocabulary for reports.

#include <optional>
#include <string_view>
#include <vector>

#include "capture_capability/AudioDeviceIdentity.h"

namespace CaptureClientCore {

enum class MicrophoneVoiceProcessingMode {
    raw,                    // "raw"
    systemVoiceProcessing,  // "system_voice_processing"
};

enum class MicrophoneVoiceProcessingReason {
    exposedSpeaker,              // "exposed_speaker"
    isolatedHeadset,             // "isolated_headset"
    bluetoothInput,              // "bluetooth_input"
    selectedNonDefaultInput,     // "selected_non_default_input"
    deviceOwnedDuplex,           // "device_owned_duplex"
    virtualOrUnknownRoute,       // "virtual_or_unknown_route"
    missingOutputRoute,          // "missing_output_route"
    voiceProcessingUnavailable,  // "voice_processing_unavailable"
    explicitReferenceAEC,        // "explicit_reference_aec"
};

std::string_view toString(MicrophoneVoiceProcessingMode mode);
std::string_view toString(MicrophoneVoiceProcessingReason reason);
// Exact raw values only.
std::optional<MicrophoneVoiceProcessingMode> fromString(std::string_view text, MicrophoneVoiceProcessingMode*);
std::optional<MicrophoneVoiceProcessingReason> fromString(std::string_view text, MicrophoneVoiceProcessingReason*);

struct MicrophoneVoiceProcessingDecision {
    MicrophoneVoiceProcessingMode mode = MicrophoneVoiceProcessingMode::raw;
    MicrophoneVoiceProcessingReason reason = MicrophoneVoiceProcessingReason::missingOutputRoute;

    bool operator==(const MicrophoneVoiceProcessingDecision&) const = default;
};

class MicrophoneVoiceProcessingPolicy {
public:
    MicrophoneVoiceProcessingPolicy() = delete;

    // Raw capture with the explicit reference, whatever the devices.
    static MicrophoneVoiceProcessingDecision decide(const CaptureCapability::AudioDeviceIdentity& selectedInput,
                                                    const std::vector<CaptureCapability::AudioDeviceIdentity>& devices);
};

}  // namespace CaptureClientCore
