/*
 * Turns journal operations and the records inside them into JSON values and back. Reading an
 * operation starts with its type string, which selects the payload reader; the result is then
 * built through the same factories that other code uses, so a parsed operation has a payload
 * matching its type. Writing goes the other way by visiting whichever payload is held. Nothing is
 * shared between calls except a constant name table. Malformed JSON content and well-formed but
 * contradictory mixer data are reported through different errors, both thrown.
 */
#include "CaptureClientCore/spool/CaptureSpoolOperation.h"

#include <array>
#include <utility>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
namespace base64 = CaptureFoundation::base64;
using Type = CaptureSpoolOperation::OperationType;

namespace {

// Both directions of the name conversion search this one table, so the names written and the names
// read stay the same. The strings are stored in journals: renaming one makes operations already
// written under the old name unreadable. A new enumerator needs its own row here and a larger
// array size.
constexpr std::array<std::pair<Type, std::string_view>, 11> kTypes{{
    {Type::checkpoint, "checkpoint"},
    {Type::append, "append"},
    {Type::acknowledgement, "acknowledgement"},
    {Type::stop, "stop"},
    {Type::gap, "gap"},
    {Type::repair, "repair"},
    {Type::gapAcknowledgement, "gapAcknowledgement"},
    {Type::mixerState, "mixerState"},
    {Type::mixedCommit, "mixedCommit"},
    {Type::mixerDelta, "mixerDelta"},
    {Type::mixedDeltaCommit, "mixedDeltaCommit"},
}};

// A missing key or a value that is not a string fails inside json::required; text that does not
// decode fails here, with the key in the message. The bytes are moved out of the optional because
// a ciphertext can be large.
std::vector<uint8_t> requiredBytes(const JsonValue& object, std::string_view key) {
    const std::string text = json::required<std::string>(object, key);
    auto bytes = base64::decode(text);
    if (!bytes) json::throwDataCorrupted(std::string(key) + ": not valid base64");
    return std::move(*bytes);
}

// Absence gives nullopt, but text that is present and does not decode still throws, so a damaged
// value is not mistaken for one that was left out.
std::optional<std::vector<uint8_t>> optionalBytes(const JsonValue& object, std::string_view key) {
    const auto text = json::optional<std::string>(object, key);
    if (!text) return std::nullopt;
    auto bytes = base64::decode(*text);
    if (!bytes) json::throwDataCorrupted(std::string(key) + ": not valid base64");
    return std::move(*bytes);
}

// The condition is what must hold, not the sign of damage. Used for values that each parsed
// correctly but disagree with each other, which is why it throws the spool's own error and not a
// JSON decoding error.
void requireCorrupt(bool condition) {
    if (!condition) throw CaptureSpoolError::corrupt();
}

}  // namespace

std::string_view toString(Type type) {
    for (const auto& [value, text] : kTypes) {
        if (value == type) return text;
    }
    // Reached only by a value without a row in the table; each declared enumerator has one.
    return "checkpoint";
}

// The unnamed pointer is not read. Its type alone selects the overload, since functions taking the
// same text cannot be told apart by their return type.
std::optional<Type> fromString(std::string_view text, Type*) {
    for (const auto& [value, name] : kTypes) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// ---- envelope ----------------------------------------------------------------

CaptureSpoolEnvelope CaptureSpoolEnvelope::fromJson(const JsonValue& json) {
    CaptureSpoolEnvelope envelope;
    envelope.version = json::required<int64_t>(json, "version");
    envelope.ciphertext = requiredBytes(json, "ciphertext");
    return envelope;
}

JsonValue CaptureSpoolEnvelope::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "version", version);
    json["ciphertext"] = base64::encode(ciphertext);
    return json;
}

// ---- checkpoint ----------------------------------------------------------------

CaptureSpoolCheckpoint::CaptureSpoolCheckpoint(const CaptureSpoolRecord& record, bool mixed)
    : sessionId(record.sessionId),
      meetingId(record.meetingId),
      sourceId(record.sourceId),
      sourceKind(record.sourceKind),
      sourceEpoch(record.sourceEpoch),
      sequence(record.sequence),
      eventId(record.eventId),
      sourceTimestampMs(record.sourceTimestampMs),
      createdAtMs(record.createdAtMs) {
    // Hashing covers the whole audio, so it is done only for mixed records. The fixed-size digest
    // is copied into a vector because the field is optional and its absence marks a record that is
    // not mixed.
    if (mixed) {
        const auto digest = CaptureFoundation::crypto::sha256(record.audio.span());
        mixedAudioSha256 = std::vector<uint8_t>(digest.begin(), digest.end());
    }
}

CaptureSpoolCheckpoint CaptureSpoolCheckpoint::fromJson(const JsonValue& json) {
    CaptureSpoolCheckpoint checkpoint;
    checkpoint.sessionId = json::required<std::string>(json, "sessionId");
    checkpoint.meetingId = json::required<std::string>(json, "meetingId");
    checkpoint.sourceId = json::required<std::string>(json, "sourceId");
    checkpoint.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    checkpoint.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    checkpoint.sequence = json::required<int64_t>(json, "sequence");
    checkpoint.eventId = json::required<std::string>(json, "eventId");
    checkpoint.sourceTimestampMs = json::required<int64_t>(json, "sourceTimestampMs");
    checkpoint.createdAtMs = json::required<int64_t>(json, "createdAtMs");
    // The only field that may be missing. The nine above throw when absent, so a partly filled
    // checkpoint is not returned.
    checkpoint.mixedAudioSha256 = optionalBytes(json, "mixedAudioSha256");
    return checkpoint;
}

// The order of these puts is the key order of the text. CaptureSpoolOperationWriter repeats it by
// hand, so a field added, moved or renamed here must change there too.
JsonValue CaptureSpoolCheckpoint::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "sessionId", sessionId);
    json::put(json, "meetingId", meetingId);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sourceKind", sourceKind);
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "sequence", sequence);
    json::put(json, "eventId", eventId);
    json::put(json, "sourceTimestampMs", sourceTimestampMs);
    json::put(json, "createdAtMs", createdAtMs);
    if (mixedAudioSha256) json["mixedAudioSha256"] = base64::encode(*mixedAudioSha256);
    return json;
}

// ---- mixed commits -------------------------------------------------------------

CaptureSpoolMixedCommit CaptureSpoolMixedCommit::fromJson(const JsonValue& json) {
    // Braced initializers run left to right, so a bad record is reported before a bad state.
    // Whether the two belong together is checked by CaptureSpoolOperation::fromJson, not here.
    return {json::required<CaptureSpoolRecord>(json, "record"),
            json::required<CaptureMeetingMixState>(json, "postState")};
}

JsonValue CaptureSpoolMixedCommit::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "record", record);
    json::put(json, "postState", postState);
    return json;
}

CaptureSpoolMixedDeltaCommit CaptureSpoolMixedDeltaCommit::fromJson(const JsonValue& json) {
    return {json::required<CaptureSpoolRecord>(json, "record"), json::required<CaptureMeetingMixDelta>(json, "delta")};
}

JsonValue CaptureSpoolMixedDeltaCommit::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "record", record);
    json::put(json, "delta", delta);
    return json;
}

// ---- operation -----------------------------------------------------------------

CaptureSpoolOperation CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint value) {
    // Each factory takes its payload by value and moves it into the variant, so a caller that
    // passes a temporary or a moved object avoids a copy of its contents.
    return {Type::checkpoint, std::move(value)};
}
CaptureSpoolOperation CaptureSpoolOperation::append(CaptureSpoolRecord value) { return {Type::append, std::move(value)}; }
CaptureSpoolOperation CaptureSpoolOperation::acknowledgement(CaptureSpoolAcknowledgement value) {
    return {Type::acknowledgement, std::move(value)};
}
CaptureSpoolOperation CaptureSpoolOperation::stop(CaptureStopIntent value) { return {Type::stop, std::move(value)}; }
CaptureSpoolOperation CaptureSpoolOperation::gap(CaptureSessionGap value) { return {Type::gap, std::move(value)}; }
CaptureSpoolOperation CaptureSpoolOperation::repair(CaptureDeferredAudioRange value) {
    return {Type::repair, std::move(value)};
}
// Carries the same payload type as gap, so ten variant alternatives serve eleven operation types.
// The held alternative therefore cannot stand in for the type field.
CaptureSpoolOperation CaptureSpoolOperation::gapAcknowledgement(CaptureSessionGap value) {
    return {Type::gapAcknowledgement, std::move(value)};
}
CaptureSpoolOperation CaptureSpoolOperation::mixerState(CaptureMeetingMixState value) {
    return {Type::mixerState, std::move(value)};
}
CaptureSpoolOperation CaptureSpoolOperation::mixedCommit(CaptureSpoolMixedCommit value) {
    return {Type::mixedCommit, std::move(value)};
}
CaptureSpoolOperation CaptureSpoolOperation::mixerDelta(CaptureMeetingMixDelta value) {
    return {Type::mixerDelta, std::move(value)};
}
CaptureSpoolOperation CaptureSpoolOperation::mixedDeltaCommit(CaptureSpoolMixedDeltaCommit value) {
    return {Type::mixedDeltaCommit, std::move(value)};
}

// The type is read first because it decides which reader the payload is given to. An unknown name
// already fails on that line, before the payload is looked at.
CaptureSpoolOperation CaptureSpoolOperation::fromJson(const JsonValue& json) {
    const Type type = json::required<Type>(json, "type");
    switch (type) {
        case Type::checkpoint: return checkpoint(json::required<CaptureSpoolCheckpoint>(json, "payload"));
        case Type::append: return append(json::required<CaptureSpoolRecord>(json, "payload"));
        case Type::acknowledgement:
            return acknowledgement(json::required<CaptureSpoolAcknowledgement>(json, "payload"));
        case Type::stop: return stop(json::required<CaptureStopIntent>(json, "payload"));
        case Type::gap: return gap(json::required<CaptureSessionGap>(json, "payload"));
        case Type::repair: return repair(json::required<CaptureDeferredAudioRange>(json, "payload"));
        case Type::gapAcknowledgement: return gapAcknowledgement(json::required<CaptureSessionGap>(json, "payload"));
        case Type::mixerState: {
            auto state = json::required<CaptureMeetingMixState>(json, "payload");
            // A full state can be judged on its own, so it is validated before it becomes an
            // operation.
            state.validate();
            return mixerState(std::move(state));
        }
        case Type::mixedCommit: {
            auto commit = json::required<CaptureSpoolMixedCommit>(json, "payload");
            commit.postState.validate();
            // These references point into commit, so the comparison must finish before commit is
            // moved into the result. For example, a record with sequence 42 beside a state whose
            // committedSequence is 41 is refused, even if all the ids agree.
            const CaptureSpoolRecord& record = commit.record;
            const CaptureMeetingMixState& state = commit.postState;
            requireCorrupt(record.sessionId == state.sessionId && record.meetingId == state.meetingId &&
                           record.sourceId == state.sourceId && record.sourceEpoch == state.sourceEpoch &&
                           record.sequence == state.committedSequence);
            return mixedCommit(std::move(commit));
        }
        // Deltas get only the checks of their own readers: they describe a change to a stored
        // state, and that state is not at hand here.
        case Type::mixerDelta: return mixerDelta(json::required<CaptureMeetingMixDelta>(json, "payload"));
        case Type::mixedDeltaCommit:
            return mixedDeltaCommit(json::required<CaptureSpoolMixedDeltaCommit>(json, "payload"));
    }
    // Each enumerator returns above, so only a value outside the enumeration could get this far.
    json::throwDataCorrupted("unknown operation type");
}

JsonValue CaptureSpoolOperation::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "type", type);
    // The generic lambda is compiled for each alternative, so a payload type added to the variant
    // must have a toJson. The type member is written as it stands and is not compared with the
    // payload.
    json["payload"] = std::visit([](const auto& value) { return value.toJson(); }, payload);
    return json;
}

}  // namespace CaptureClientCore
