/*
 * Decodes, checks and writes the two page messages about a document. Both take one path: the
 * payload is parsed, its key set compared, its fields read and the binding validated. An authority
 * loss is renamed to a document loss for that path, and afterwards only its binding is kept.
 */
#include "CaptureClientCore/bridge/MeetingObserverDocumentLost.h"
#include "CaptureClientCore/model/MeetingObserverDocumentFieldsJson.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

namespace {

// The nine keys of both messages.
#define DOCUMENT_MESSAGE_KEYS \
    "type", "protocolVersion", "profileId", "provider", "tabId", "frameId", "documentId", "documentEpoch", "locator"

std::optional<MeetingObserverDocumentLost> decodeDocumentLostObject(const JsonValue& object) {
    if (!json::hasExactKeys(object, {DOCUMENT_MESSAGE_KEYS})) return std::nullopt;
    // fromJson reports a field of the wrong type by throwing; catching it here lets the strict
    // decoders answer every such payload with nothing.
    try {
        auto message = MeetingObserverDocumentLost::fromJson(object);
        if (!message.isValid()) return std::nullopt;
        return message;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// The type is stored unchecked, which MeetingObserverAuthorityLost::toJson needs: it passes its
// own type name to borrow the nine-key layout.
MeetingObserverDocumentLost::MeetingObserverDocumentLost(std::string type, int64_t protocolVersion,
                                                         const MeetingObserverDocumentBinding& document)
    : type(std::move(type)),
      protocolVersion(protocolVersion),
      profileId(document.profileId),
      provider(document.provider),
      tabId(document.tabId),
      frameId(document.frameId),
      documentId(document.documentId),
      documentEpoch(document.documentEpoch),
      locator(document.locator) {}

// The values are matched by position, so their order must follow the fields of
// MeetingObserverDocumentBinding. Swapping two of one type, such as tabId and frameId, would still
// compile.
MeetingObserverDocumentBinding MeetingObserverDocumentLost::documentBinding() const {
    return MeetingObserverDocumentBinding{profileId, provider, tabId, frameId, documentId, documentEpoch, locator};
}

bool MeetingObserverDocumentLost::isValid() const {
    return type == messageType && protocolVersion == 1 &&
           MeetingObserverFieldRules::isValidDocumentBinding(documentBinding());
}

std::optional<MeetingObserverDocumentLost> MeetingObserverDocumentLost::decodeStrict(std::string_view payload) {
    auto parsed = json::tryParse(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return decodeDocumentLostObject(*parsed);
}

// Reads without judging: extra keys, another type name or another version pass here and are
// refused only by decodeStrict.
MeetingObserverDocumentLost MeetingObserverDocumentLost::fromJson(const JsonValue& object) {
    MeetingObserverDocumentLost message;
    message.type = json::required<std::string>(object, "type");
    message.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    document_fields_json::read(object, message);
    return message;
}

JsonValue MeetingObserverDocumentLost::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    document_fields_json::write(object, *this);
    return object;
}

// Type and version are filled in with accepted values, so the answer depends on the binding alone.
bool MeetingObserverAuthorityLost::isValid() const {
    return MeetingObserverDocumentLost(std::string(MeetingObserverDocumentLost::messageType), 1, documentBinding)
        .isValid();
}

std::optional<MeetingObserverAuthorityLost> MeetingObserverAuthorityLost::decodeStrict(std::string_view payload) {
    auto parsed = json::tryParse(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    JsonValue object = std::move(*parsed);
    auto type = object.find("type");
    // This must run before the type is overwritten below, after which the two messages look alike.
    // A payload that already says "document_lost" is refused here. The tests are ordered so that a
    // missing or non-string type is never read as a string.
    if (type == object.end() || !type->is_string() || type->get_ref<const std::string&>() != messageType) {
        return std::nullopt;
    }
    // Read as the document-loss message it mirrors. The object is reused
    // directly instead of being written back to text and parsed again; the
    // outcome is the same.
    *type = std::string(MeetingObserverDocumentLost::messageType);
    auto message = decodeDocumentLostObject(object);
    if (!message) return std::nullopt;
    return MeetingObserverAuthorityLost(message->documentBinding());
}

JsonValue MeetingObserverAuthorityLost::toJson() const {
    // The temporary message serves only as a writer. Its isValid() would be false, because its
    // type is not "document_lost".
    return MeetingObserverDocumentLost(std::string(messageType), 1, documentBinding).toJson();
}

}  // namespace CaptureClientCore
