/*
 * Appends the JSON text of journal operations to a caller's string, assembling the frequent kinds
 * from literal key fragments and field values. A dispatcher looks at an operation's type and
 * payload and picks a direct routine or the general encoder; the direct routines can also be
 * called with a bare record or acknowledgement. Because fragments carry their own commas and
 * braces, the order of calls is the syntax of the output. That order and the key names must stay
 * in step with the matching toJson methods, or the two routes would give different bytes.
 */
#include "CaptureClientCore/spool/CaptureSpoolOperationWriter.h"

#include <optional>
#include <span>
#include <string_view>

#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
namespace base64 = CaptureFoundation::base64;

namespace {

// Used on both routes so that their text agrees. Unsorted keys preserve the handwritten order.
// Slashes must stay unescaped because base64 text, which can contain them, is copied in without
// passing through the string escaper.
const json::EncodeOptions kCompact{.escapeSlash = false, .sortedKeys = false};

// One member after the opening brace or a previous member: `head` is the
// punctuation and key text, e.g. ",\"sequence\":".
class Members {
public:
    // Keeps a reference, so the string must outlive this object. Text already in it is left in
    // place and extended.
    explicit Members(std::string& out) : out_(out) {}

    // Only the value is escaped. The head goes out verbatim and must already be valid JSON
    // punctuation and key text.
    void text(std::string_view head, std::string_view value) {
        out_.append(head);
        json::appendString(out_, value, kCompact);
    }
    void integer(std::string_view head, int64_t value) {
        out_.append(head);
        json::appendInteger(out_, value);
    }
    // Encodes straight into the output, so long audio needs no temporary string.
    void bytes(std::string_view head, std::span<const uint8_t> value) {
        out_.append(head);
        out_.push_back('"');
        base64::appendEncoded(out_, value);  // base64 text needs no escape
        out_.push_back('"');
    }
    void boolean(std::string_view head, bool value) {
        out_.append(head);
        out_.append(value ? "true" : "false");
    }
    void value(std::string_view head, const CaptureFoundation::JsonValue& value) {
        out_.append(head);
        out_.append(json::encode(value, kCompact));
    }
    void raw(std::string_view text) { out_.append(text); }

private:
    std::string& out_;
};

// The identity and timing a checkpoint shares with its record, in the order
// both list them, up to sourceTimestampMs (the object left open).
template <class Source>
void identityFields(Members& members, const Source& source) {
    // This head opens the object, so these fields must come first and the caller must close it.
    // The run stops before createdAtMs because an append puts its audio in between, while a
    // checkpoint does not.
    members.text("{\"sessionId\":", source.sessionId);
    members.text(",\"meetingId\":", source.meetingId);
    members.text(",\"sourceId\":", source.sourceId);
    members.text(",\"sourceKind\":", toString(source.sourceKind));
    members.integer(",\"sourceEpoch\":", source.sourceEpoch);
    members.integer(",\"sequence\":", source.sequence);
    members.text(",\"eventId\":", source.eventId);
    members.integer(",\"sourceTimestampMs\":", source.sourceTimestampMs);
}

// A checkpoint of `source` (a checkpoint or the record it stands for), with
// the mixed audio's digest when there is one.
template <class Source>
void checkpointOperation(std::string& out, const Source& source, const std::optional<std::span<const uint8_t>>& digest) {
    // Records and checkpoints use the same field names, so a record can be written as a checkpoint
    // without first copying its strings into one.
    Members members(out);
    members.raw("{\"type\":\"checkpoint\",\"payload\":");
    identityFields(members, source);
    members.integer(",\"createdAtMs\":", source.createdAtMs);
    if (digest) members.bytes(",\"mixedAudioSha256\":", *digest);
    members.raw("}}");
}

}  // namespace

// A field added to the record's JSON must be added here at the same position, since this routine
// does not consult the record's toJson.
void CaptureSpoolOperationWriter::appendAppend(std::string& out, const CaptureSpoolRecord& record) {
    Members members(out);
    members.raw("{\"type\":\"append\",\"payload\":");
    identityFields(members, record);
    members.bytes(",\"audio\":", record.audio.span());
    members.integer(",\"createdAtMs\":", record.createdAtMs);
    if (const auto& voice = record.voiceEvidence) {
        // This head opens the nested object together with its first member; the single brace below
        // closes only that object.
        members.integer(",\"voiceEvidence\":{\"evaluatedMask\":", voice->evaluatedMask);
        members.integer(",\"localVoiceMask\":", voice->localVoiceMask);
        members.integer(",\"doubleTalkMask\":", voice->doubleTalkMask);
        members.raw("}");
    }
    // Rare and nested: through their JSON values.
    if (record.platformEvidence) members.value(",\"platformEvidence\":", record.platformEvidence->toJson());
    if (record.platformRoster) members.value(",\"platformRoster\":", record.platformRoster->toJson());
    // The test is for presence, not truth: a stored false is written as false, and only an unset
    // value is left out. The same holds for a hostTimeMs of 0.
    if (record.echoVerified) members.boolean(",\"echoVerified\":", *record.echoVerified);
    if (record.hostTimeMs) members.integer(",\"hostTimeMs\":", *record.hostTimeMs);
    members.raw("}}");
}

void CaptureSpoolOperationWriter::appendCheckpoint(std::string& out, const CaptureSpoolRecord& record, bool mixed) {
    if (!mixed) return checkpointOperation(out, record, std::nullopt);
    // Must hash the same bytes as the CaptureSpoolCheckpoint constructor. The digest is a local
    // because the span passed on only borrows it.
    const CaptureFoundation::crypto::Sha256Digest digest = CaptureFoundation::crypto::sha256(record.audio.span());
    checkpointOperation(out, record, std::span<const uint8_t>(digest));
}

void CaptureSpoolOperationWriter::appendAcknowledgement(std::string& out,
                                                        const CaptureSpoolAcknowledgement& acknowledgement) {
    Members members(out);
    // One head opens both the operation and its payload, hence the two closing braces at the end.
    // A result looks like
    // {"type":"acknowledgement","payload":{"sessionId":"s1","sourceId":"a","sourceEpoch":2,"sequence":7,"eventId":"e7"}}.
    members.text("{\"type\":\"acknowledgement\",\"payload\":{\"sessionId\":", acknowledgement.sessionId);
    members.text(",\"sourceId\":", acknowledgement.sourceId);
    members.integer(",\"sourceEpoch\":", acknowledgement.sourceEpoch);
    members.integer(",\"sequence\":", acknowledgement.sequence);
    members.text(",\"eventId\":", acknowledgement.eventId);
    members.raw("}}");
}

void CaptureSpoolOperationWriter::append(std::string& out, const CaptureSpoolOperation& operation) {
    using Type = CaptureSpoolOperation::OperationType;
    // The payload decides the shape; the type names it (an operation whose
    // type does not match its payload, which the factories never build,
    // goes through its JSON value as well).
    if (operation.type == Type::append && std::holds_alternative<CaptureSpoolRecord>(operation.payload)) {
        appendAppend(out, operation.as<CaptureSpoolRecord>());
    } else if (operation.type == Type::checkpoint &&
               std::holds_alternative<CaptureSpoolCheckpoint>(operation.payload)) {
        const auto& checkpoint = operation.as<CaptureSpoolCheckpoint>();
        // Borrows the digest bytes held by the operation. Left empty, it makes the key disappear
        // from the text.
        std::optional<std::span<const uint8_t>> digest;
        if (checkpoint.mixedAudioSha256) digest = std::span<const uint8_t>(*checkpoint.mixedAudioSha256);
        checkpointOperation(out, checkpoint, digest);
    } else if (operation.type == Type::acknowledgement &&
               std::holds_alternative<CaptureSpoolAcknowledgement>(operation.payload)) {
        appendAcknowledgement(out, operation.as<CaptureSpoolAcknowledgement>());
    } else {
        // Gaps, stops, repairs and mixer operations end up here, at the cost of building the whole
        // value and a temporary string.
        out.append(json::encode(operation.toJson(), kCompact));
    }
}

}  // namespace CaptureClientCore
