#include "CaptureClientCore/bridge/MeetingObserverPrepareStartResult.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

std::string_view toString(MeetingObserverPrepareStartOutcome outcome) {
    return outcome == MeetingObserverPrepareStartOutcome::accepted ? "accepted" : "rejected";
}

std::optional<MeetingObserverPrepareStartOutcome> fromString(std::string_view text,
                                                             MeetingObserverPrepareStartOutcome*) {
    if (text == "accepted") return MeetingObserverPrepareStartOutcome::accepted;
    if (text == "rejected") return MeetingObserverPrepareStartOutcome::rejected;
    return std::nullopt;
}

MeetingObserverPrepareStartResult::MeetingObserverPrepareStartResult(std::string type, int64_t protocolVersion,
                                                                     std::string observerBindingId,
                                                                     const MeetingObserverDocumentBinding& document,
                                                                     MeetingObserverPrepareStartOutcome outcome)
    : type(std::move(type)),
      protocolVersion(protocolVersion),
      observerBindingId(std::move(observerBindingId)),
      profileId(document.profileId),
      provider(document.provider),
      tabId(document.tabId),
      frameId(document.frameId),
      documentId(document.documentId),
      documentEpoch(document.documentEpoch),
      locator(document.locator),
      outcome(outcome) {}

MeetingObserverDocumentBinding MeetingObserverPrepareStartResult::documentBinding() const {
    return MeetingObserverDocumentBinding{profileId, provider, tabId, frameId, documentId, documentEpoch, locator};
}

bool MeetingObserverPrepareStartResult::isValid() const {
    return type == messageType && protocolVersion == 1 &&
           MeetingObserverFieldRules::isValidBindingId(observerBindingId) &&
           MeetingObserverFieldRules::isValidDocumentBinding(documentBinding());
}

std::optional<MeetingObserverPrepareStartResult> MeetingObserverPrepareStartResult::decodeStrict(
    std::string_view payload) {
    return json::decodeStrict<MeetingObserverPrepareStartResult>(
        payload,
        {"type", "protocolVersion", "observerBindingId", "profileId", "provider", "tabId", "frameId", "documentId",
         "documentEpoch", "locator", "outcome"},
        [](const JsonValue& object) -> std::optional<MeetingObserverPrepareStartResult> {
            if (!json::hasExactKeys(object, {"type", "protocolVersion", "observerBindingId", "profileId", "provider",
                                             "tabId", "frameId", "documentId", "documentEpoch", "locator",
                                             "outcome"})) {
                return std::nullopt;
            }
            auto result = fromJson(object);
            if (!result.isValid()) return std::nullopt;
            return result;
        });
}

MeetingObserverPrepareStartResult MeetingObserverPrepareStartResult::fromJson(const JsonValue& object) {
    MeetingObserverPrepareStartResult result;
    result.type = json::required<std::string>(object, "type");
    result.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    result.observerBindingId = json::required<std::string>(object, "observerBindingId");
    result.profileId = json::required<std::string>(object, "profileId");
    result.provider = json::required<MeetingObserverProvider>(object, "provider");
    result.tabId = json::required<int64_t>(object, "tabId");
    result.frameId = json::required<int64_t>(object, "frameId");
    result.documentId = json::required<std::string>(object, "documentId");
    result.documentEpoch = json::required<std::string>(object, "documentEpoch");
    result.locator = json::required<std::string>(object, "locator");
    result.outcome = json::required<MeetingObserverPrepareStartOutcome>(object, "outcome");
    return result;
}

JsonValue MeetingObserverPrepareStartResult::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "observerBindingId", observerBindingId);
    json::put(object, "profileId", profileId);
    json::put(object, "provider", provider);
    json::put(object, "tabId", tabId);
    json::put(object, "frameId", frameId);
    json::put(object, "documentId", documentId);
    json::put(object, "documentEpoch", documentEpoch);
    json::put(object, "locator", locator);
    json::put(object, "outcome", outcome);
    return object;
}

}  // namespace CaptureClientCore
