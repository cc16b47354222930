#include "CaptureClientCore/sources/MicrophoneVoiceProcessingPolicy.h"

#include <array>
#include <utility>

namespace CaptureClientCore {

namespace {

constexpr std::array<std::pair<MicrophoneVoiceProcessingMode, std::string_view>, 2> kModes{{
    {MicrophoneVoiceProcessingMode::raw, "raw"},
    {MicrophoneVoiceProcessingMode::systemVoiceProcessing, "system_voice_processing"},
}};

constexpr std::array<std::pair<MicrophoneVoiceProcessingReason, std::string_view>, 9> kReasons{{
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

template <class Table, class Value>
std::string_view nameOf(const Table& table, Value value) {
    for (const auto& [candidate, name] : table) {
        if (candidate == value) return name;
    }
    return {};
}

template <class Value, class Table>
std::optional<Value> valueOf(const Table& table, std::string_view text) {
    for (const auto& [candidate, name] : table) {
        if (name == text) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::string_view toString(MicrophoneVoiceProcessingMode mode) { return nameOf(kModes, mode); }
std::string_view toString(MicrophoneVoiceProcessingReason reason) { return nameOf(kReasons, reason); }

std::optional<MicrophoneVoiceProcessingMode> fromString(std::string_view text, MicrophoneVoiceProcessingMode*) {
    return valueOf<MicrophoneVoiceProcessingMode>(kModes, text);
}

std::optional<MicrophoneVoiceProcessingReason> fromString(std::string_view text, MicrophoneVoiceProcessingReason*) {
    return valueOf<MicrophoneVoiceProcessingReason>(kReasons, text);
}

MicrophoneVoiceProcessingDecision MicrophoneVoiceProcessingPolicy::decide(
    const CaptureCapability::AudioDeviceIdentity&, const std::vector<CaptureCapability::AudioDeviceIdentity>&) {
    return {MicrophoneVoiceProcessingMode::raw, MicrophoneVoiceProcessingReason::explicitReferenceAEC};
}

}  // namespace CaptureClientCore
