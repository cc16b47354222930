/*
 * Builds commands for the meeting page and converts them to and from JSON. A document binding
 * supplies the fields that name the page, either directly for a start command or by way of the
 * microphone command, which the general command can then wrap. The general record keeps unused
 * fields as empty optionals, and its writer drops those keys, so one shape serves each kind of
 * command.
 */
#include "CaptureClientCore/bridge/MeetingObserverNativeCommand.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

// Type and protocol version come from the member defaults. The binding's fields are copied, so the
// command does not depend on the binding's lifetime. Inside the initializers commandId and
// desiredState mean the parameters, not the members.
MeetingObserverMicrophoneCommand::MeetingObserverMicrophoneCommand(const MeetingObserverDocumentBinding& binding,
                                                                   std::string commandId,
                                                                   MeetingObserverMicrophoneState desiredState)
    : profileId(binding.profileId),
      provider(binding.provider),
      tabId(binding.tabId),
      frameId(binding.frameId),
      documentId(binding.documentId),
      documentEpoch(binding.documentEpoch),
      locator(binding.locator),
      commandId(std::move(commandId)),
      desiredState(desiredState) {}

// Writes each field without a condition, unlike the general command, because none of them is
// optional.
JsonValue MeetingObserverMicrophoneCommand::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "profileId", profileId);
    json::put(object, "provider", provider);
    json::put(object, "tabId", tabId);
    json::put(object, "frameId", frameId);
    json::put(object, "documentId", documentId);
    json::put(object, "documentEpoch", documentEpoch);
    json::put(object, "locator", locator);
    json::put(object, "commandId", commandId);
    json::put(object, "desiredState", desiredState);
    return object;
}

// The lambda runs once to fill a constant that needs more than its defaults. This happens during
// static initialization, so static initializers in other source files must not rely on it being
// ready. As JSON it has two keys: type "resync" and protocolVersion 1.
const MeetingObserverNativeCommand MeetingObserverNativeCommand::resync = [] {
    MeetingObserverNativeCommand command;
    command.type = std::string(resyncType);
    command.protocolVersion = 1;
    return command;
}();

// Two bindings are combined here: the observer binding gives the id and the initial mute, the
// document binding gives the page. commandId and desiredState stay empty, so toJson leaves them
// out.
MeetingObserverNativeCommand MeetingObserverNativeCommand::prepareStart(
    const CaptureMeetingObserverBinding& observerBinding, const MeetingObserverDocumentBinding& document,
    std::string installId) {
    MeetingObserverNativeCommand command;
    command.type = std::string(prepareStartType);
    command.protocolVersion = 1;
    command.observerBindingId = observerBinding.bindingId;
    command.installId = std::move(installId);
    command.profileId = document.profileId;
    command.provider = document.provider;
    command.tabId = document.tabId;
    command.frameId = document.frameId;
    command.documentId = document.documentId;
    command.documentEpoch = document.documentEpoch;
    command.locator = document.locator;
    command.initialMicrophoneMuted = observerBinding.initialMicrophoneMuted;
    return command;
}

// observerBindingId, installId and initialMicrophoneMuted stay empty and are therefore missing
// from the JSON. A new document field must be added here, in prepareStart, and in both JSON
// functions, or it is lost on one of these paths.
MeetingObserverNativeCommand::MeetingObserverNativeCommand(const MeetingObserverMicrophoneCommand& microphone)
    : type(microphone.type),
      protocolVersion(1),
      profileId(microphone.profileId),
      provider(microphone.provider),
      tabId(microphone.tabId),
      frameId(microphone.frameId),
      documentId(microphone.documentId),
      documentEpoch(microphone.documentEpoch),
      locator(microphone.locator),
      commandId(microphone.commandId),
      desiredState(microphone.desiredState) {}

// Fills a local command, so a throw part way through leaves the caller with no half-read record.
// Which optional fields belong to which type is not checked: a "resync" carrying a tabId is read
// with that tabId.
MeetingObserverNativeCommand MeetingObserverNativeCommand::fromJson(const JsonValue& object) {
    MeetingObserverNativeCommand command;
    command.type = json::required<std::string>(object, "type");
    command.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    command.observerBindingId = json::optional<std::string>(object, "observerBindingId");
    command.installId = json::optional<std::string>(object, "installId");
    command.profileId = json::optional<std::string>(object, "profileId");
    command.provider = json::optional<MeetingObserverProvider>(object, "provider");
    command.tabId = json::optional<int64_t>(object, "tabId");
    command.frameId = json::optional<int64_t>(object, "frameId");
    command.documentId = json::optional<std::string>(object, "documentId");
    command.documentEpoch = json::optional<std::string>(object, "documentEpoch");
    command.locator = json::optional<std::string>(object, "locator");
    command.initialMicrophoneMuted = json::optional<bool>(object, "initialMicrophoneMuted");
    command.commandId = json::optional<std::string>(object, "commandId");
    command.desiredState = json::optional<MeetingObserverMicrophoneState>(object, "desiredState");
    return command;
}

JsonValue MeetingObserverNativeCommand::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    // Presence is what counts, not the value: an initialMicrophoneMuted holding false is still
    // written, while an empty optional leaves no key at all.
    json::putIfPresent(object, "observerBindingId", observerBindingId);
    json::putIfPresent(object, "installId", installId);
    json::putIfPresent(object, "profileId", profileId);
    json::putIfPresent(object, "provider", provider);
    json::putIfPresent(object, "tabId", tabId);
    json::putIfPresent(object, "frameId", frameId);
    json::putIfPresent(object, "documentId", documentId);
    json::putIfPresent(object, "documentEpoch", documentEpoch);
    json::putIfPresent(object, "locator", locator);
    json::putIfPresent(object, "initialMicrophoneMuted", initialMicrophoneMuted);
    json::putIfPresent(object, "commandId", commandId);
    json::putIfPresent(object, "desiredState", desiredState);
    return object;
}

}  // namespace CaptureClientCore
