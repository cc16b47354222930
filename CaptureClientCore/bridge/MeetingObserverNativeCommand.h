#pragma once

// The desktop app's commands to the meeting page: "prepare_start",
// "resync" and "set_microphone", all in the one record shape
// `MeetingObserverNativeCommand` whose document fields are optional; and the
// complete microphone command built from a document binding. Nothing here
// validates: the caller applies the field rules before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct MeetingObserverMicrophoneCommand {
    static constexpr std::string_view messageType = "set_microphone";

    std::string type{messageType};
    int64_t protocolVersion = 1;
    std::string profileId;
    MeetingObserverProvider provider = MeetingObserverProvider::googleMeet;
    int64_t tabId = 0;
    int64_t frameId = 0;
    std::string documentId;
    std::string documentEpoch;
    std::string locator;
    std::string commandId;
    MeetingObserverMicrophoneState desiredState = MeetingObserverMicrophoneState::unknown;

    MeetingObserverMicrophoneCommand(const MeetingObserverDocumentBinding& binding, std::string commandId,
                                     MeetingObserverMicrophoneState desiredState);

    bool operator==(const MeetingObserverMicrophoneCommand&) const = default;

    // All eleven keys, always.
    CaptureFoundation::JsonValue toJson() const;
};

struct MeetingObserverNativeCommand {
    static constexpr std::string_view prepareStartType = "prepare_start";
    static constexpr std::string_view resyncType = "resync";

    std::string type;
    int64_t protocolVersion = 1;
    std::optional<std::string> observerBindingId;
    std::optional<std::string> installId;
    std::optional<std::string> profileId;
    std::optional<MeetingObserverProvider> provider;
    std::optional<int64_t> tabId;
    std::optional<int64_t> frameId;
    std::optional<std::string> documentId;
    std::optional<std::string> documentEpoch;
    std::optional<std::string> locator;
    std::optional<bool> initialMicrophoneMuted;
    std::optional<std::string> commandId;
    std::optional<MeetingObserverMicrophoneState> desiredState;

    MeetingObserverNativeCommand() = default;
    // Wraps a microphone command: its type, version 1 whatever it holds, the
    // seven document fields, command id and desired state.
    explicit MeetingObserverNativeCommand(const MeetingObserverMicrophoneCommand& microphone);

    bool operator==(const MeetingObserverNativeCommand&) const = default;

    // Type "resync", version 1, nothing else.
    static const MeetingObserverNativeCommand resync;

    // "prepare_start" naming the page by the document binding's fields,
    // with the observer binding's id and initial mute and the install id.
    static MeetingObserverNativeCommand prepareStart(const CaptureMeetingObserverBinding& observerBinding,
                                                     const MeetingObserverDocumentBinding& document,
                                                     std::string installId);

    // "type" and "protocolVersion" required; every other key may be absent
    // or null; unknown keys ignored; no validation. Throws on a wrong JSON
    // type or an unknown enumeration string.
    static MeetingObserverNativeCommand fromJson(const CaptureFoundation::JsonValue& json);
    // "type", "protocolVersion" and only the optional keys that have a value.
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
