/*
 * Maps the two voice-processing enums to their wire texts and back, and returns one constant
 * decision. Both directions of an enum use the same table, so a text and its value cannot drift
 * apart. The decision reads neither of its arguments, so a change of devices cannot alter it.
 */
#include "CaptureClientCore/sources/MicrophoneVoiceProcessingPolicy.h"

#include <array>

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"

namespace CaptureClientCore {

namespace {

constexpr std::array<wire::EnumText<MicrophoneVoiceProcessingMode>, 2> kModes{{
    {MicrophoneVoiceProcessingMode::raw, "raw"},
    {MicrophoneVoiceProcessingMode::systemVoiceProcessing, "system_voice_processing"},
}};

// The size is written out by hand: a tenth entry does not compile until the 9 is raised, while too
// few entries would leave value-initialised elements at the end.
constexpr std::array<wire::EnumText<MicrophoneVoiceProcessingReason>, 9> kReasons{{
    {MicrophoneVoiceProcessingReason::exposedSpeaker, "exposed_speaker"},
    {MicrophoneVoiceProcessingReason::isolatedHeadset, "isolated_headset"},
    {MicrophoneVoiceProcessingReason::bluetoothInput, "bluetooth_input"},
    {MicrophoneVoiceProcessingReason::selectedNonDefaultInput, "selected_non_default_input"},
    {MicrophoneVoiceProcessingReason::deviceOwnedDuplex, "device_owned_duplex"},
    {MicrophoneVoiceProcessingReason::virtualOrUnknownRoute, "virtual_or_unknown_route"},
    {MicrophoneVoiceProcessingReason::missingOutputRoute, "missing_output_route"},
    {MicrophoneVoiceProcessingReason::voiceProcessingUnavailable, "voice_processing_unavailable"},
    {MicrophoneVoiceProcessingReason::explicitReferenceAEC, "explicit_reference_aec"},
}};

}  // namespace

std::string_view toString(MicrophoneVoiceProcessingMode mode) { return wire::textOf(kModes, mode); }
std::string_view toString(MicrophoneVoiceProcessingReason reason) { return wire::textOf(kReasons, reason); }

// The unnamed pointer is not read. Its type alone selects the overload, because overloads cannot
// differ by return type only.
std::optional<MicrophoneVoiceProcessingMode> fromString(std::string_view text, MicrophoneVoiceProcessingMode*) {
    return wire::valueOf(kModes, text);
}

std::optional<MicrophoneVoiceProcessingReason> fromString(std::string_view text, MicrophoneVoiceProcessingReason*) {
    return wire::valueOf(kReasons, text);
}

MicrophoneVoiceProcessingDecision MicrophoneVoiceProcessingPolicy::decide(
    const CaptureCapability::AudioDeviceIdentity&, const std::vector<CaptureCapability::AudioDeviceIdentity>&) {
    return {MicrophoneVoiceProcessingMode::raw, MicrophoneVoiceProcessingReason::explicitReferenceAEC};
}

}  // namespace CaptureClientCore
