/*
 * Converts a prepare-start answer between JSON text and a typed struct and checks it on the way
 * in. decodeStrict drives the reading: the shared JSON decoder hands its callback an object, the
 * key set is compared, fromJson fills the fields, and isValid has the last word. The seven fields
 * that identify the document are flat members here; documentBinding gathers them again so that the
 * common binding rules can be applied. toJson writes the same eleven keys that decodeStrict
 * demands.
 */
#include "CaptureClientCore/bridge/MeetingObserverPrepareStartResult.h"
#include "CaptureClientCore/model/MeetingObserverDocumentFieldsJson.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

std::string_view toString(MeetingObserverPrepareStartOutcome outcome) {
    return outcome == MeetingObserverPrepareStartOutcome::accepted ? "accepted" : "rejected";
}

// The unnamed pointer is not read; its type alone tells this overload from the fromString of other
// enums. The match is exact, so "Accepted" gives nothing.
std::optional<MeetingObserverPrepareStartOutcome> fromString(std::string_view text,
                                                             MeetingObserverPrepareStartOutcome*) {
    if (text == "accepted") return MeetingObserverPrepareStartOutcome::accepted;
    if (text == "rejected") return MeetingObserverPrepareStartOutcome::rejected;
    return std::nullopt;
}

// Copies the document's fields one by one and checks nothing; a caller that passes another type or
// version gets an object for which isValid is false.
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
    // The values are positional, so their order must follow MeetingObserverDocumentBinding.
    // Swapping tabId and frameId would still compile.
    return MeetingObserverDocumentBinding{profileId, provider, tabId, frameId, documentId, documentEpoch, locator};
}

bool MeetingObserverPrepareStartResult::isValid() const {
    // The outcome is not tested, since a rejected answer is as valid as an accepted one.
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
            // A new field must be added to both key lists here as well as to fromJson and toJson,
            // or written messages would no longer decode.
            if (!json::hasExactKeys(object, {"type", "protocolVersion", "observerBindingId", "profileId", "provider",
                                             "tabId", "frameId", "documentId", "documentEpoch", "locator",
                                             "outcome"})) {
                return std::nullopt;
            }
            auto result = fromJson(object);
            // fromJson does not apply the type, version and binding rules, so they are applied
            // here before the result is let out.
            if (!result.isValid()) return std::nullopt;
            return result;
        });
}

MeetingObserverPrepareStartResult MeetingObserverPrepareStartResult::fromJson(const JsonValue& object) {
    MeetingObserverPrepareStartResult result;
    result.type = json::required<std::string>(object, "type");
    result.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    result.observerBindingId = json::required<std::string>(object, "observerBindingId");
    // Fills the seven document fields, the ones between observerBindingId and outcome in the key
    // list.
    document_fields_json::read(object, result);
    result.outcome = json::required<MeetingObserverPrepareStartOutcome>(object, "outcome");
    return result;
}

JsonValue MeetingObserverPrepareStartResult::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "observerBindingId", observerBindingId);
    document_fields_json::write(object, *this);
    json::put(object, "outcome", outcome);
    return object;
}

}  // namespace CaptureClientCore
