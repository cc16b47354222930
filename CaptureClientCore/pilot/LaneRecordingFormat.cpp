/*
 * Converts the recording's frame headers, events, wrapped key and manifest to and from JSON
 * values, and its enums to and from fixed words. On the way out a struct's toJson builds a
 * JsonValue and encodeJson turns such a value into text; on the way in fromJson fills a struct
 * from a value that is already parsed. The key strings are spelled out in both halves of each
 * pair, so a field has to be added, renamed or removed in both. The only shared data is a constant
 * table, so the functions can be called in any order.
 */
#include "CaptureClientCore/pilot/LaneRecordingFormat.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// ---- Failure ----------------------------------------------------------------

namespace {

struct FailureName {
    LaneRecorderFailure::Case failureCase;
    std::string_view raw;
};

// The one place that ties a case to its word; both lookups below scan it. A new Case needs a row
// here and a larger array size, otherwise rawValue reports it as "write" and fromRawValue cannot
// find it. The words are not always the enumerator's spelling: keyWrap is "key_wrap" and sessionId
// is "session_id".
constexpr std::array<FailureName, 7> kFailureNames{{
    {LaneRecorderFailure::Case::directory, "directory"},
    {LaneRecorderFailure::Case::manifest, "manifest"},
    {LaneRecorderFailure::Case::keyWrap, "key_wrap"},
    {LaneRecorderFailure::Case::seal, "seal"},
    {LaneRecorderFailure::Case::encode, "encode"},
    {LaneRecorderFailure::Case::write, "write"},
    {LaneRecorderFailure::Case::sessionId, "session_id"},
}};

}  // namespace

// The message is built from the parameter, not from case_, because the base class is constructed
// before case_ has a value. Calling the rawValue() overload without arguments here would read an
// uninitialised member. For Case::seal the message is "lane recording failure: seal".
LaneRecorderFailure::LaneRecorderFailure(Case failureCase)
    : CaptureError("lane recording failure: " + std::string(rawValue(failureCase))), case_(failureCase) {}

std::string_view LaneRecorderFailure::rawValue(Case failureCase) {
    for (const auto& name : kFailureNames) {
        if (name.failureCase == failureCase) return name.raw;
    }
    // Reached only for a value without a row in the table, so a caller gets a usable word in every
    // case.
    return "write";
}

// The match is exact, including letter case: "key_wrap" gives Case::keyWrap, while "keyWrap" gives
// nullopt. An unknown word is not folded into write the way rawValue folds an unknown case.
std::optional<LaneRecorderFailure::Case> LaneRecorderFailure::fromRawValue(std::string_view raw) {
    for (const auto& name : kFailureNames) {
        if (name.raw == raw) return name.failureCase;
    }
    return std::nullopt;
}

// ---- Lane -------------------------------------------------------------------

std::string_view toString(LaneRecorderEvent::Lane lane) {
    // Everything that is not mic becomes "meeting", so a third Lane would be written under the
    // wrong word until this line and fromString both learn it.
    return lane == LaneRecorderEvent::Lane::mic ? "mic" : "meeting";
}

// The unnamed pointer is never read; its type alone tells this overload apart from a fromString
// for another enum, so a null pointer will do.
std::optional<LaneRecorderEvent::Lane> fromString(std::string_view text, LaneRecorderEvent::Lane*) {
    if (text == "mic") return LaneRecorderEvent::Lane::mic;
    if (text == "meeting") return LaneRecorderEvent::Lane::meeting;
    return std::nullopt;
}

// ---- Headers ----------------------------------------------------------------

LaneFrameHeader LaneFrameHeader::fromJson(const JsonValue& j) {
    LaneFrameHeader h;
    h.t = json::required<int64_t>(j, "t");
    h.rawT = json::required<int64_t>(j, "rawT");
    h.rawFallback = json::required<bool>(j, "rawFallback");
    // The only unsigned number in this header; reading it as int64_t would lose the upper half of
    // its range. It stays nullopt when the frame has no such value, which is different from 0.
    h.hostNs = json::optional<uint64_t>(j, "hostNs");
    h.wallMs = json::required<int64_t>(j, "wallMs");
    h.sourceId = json::required<std::string>(j, "sourceId");
    h.epoch = json::required<int64_t>(j, "epoch");
    h.reanchoredByMs = json::required<int64_t>(j, "reanchoredByMs");
    h.echoVerified = json::required<bool>(j, "echoVerified");
    h.echoRefusal = json::optional<std::string>(j, "echoRefusal");
    h.sequence = json::optional<int64_t>(j, "sequence");
    h.platformEvidence = json::optional<CapturePlatformEvidence>(j, "platformEvidence");
    h.platformRoster = json::optional<CapturePlatformRoster>(j, "platformRoster");
    return h;
}

// Optional fields go through putIfPresent, so an unset one leaves no key behind, and fromJson
// reads the same fields through json::optional. Switching a field to put or to required on one
// side only would break the round trip.
JsonValue LaneFrameHeader::toJson() const {
    JsonValue j = JsonValue::object();
    json::putIfPresent(j, "echoRefusal", echoRefusal);
    json::put(j, "echoVerified", echoVerified);
    json::put(j, "epoch", epoch);
    json::putIfPresent(j, "hostNs", hostNs);
    json::putIfPresent(j, "platformEvidence", platformEvidence);
    json::putIfPresent(j, "platformRoster", platformRoster);
    json::put(j, "rawFallback", rawFallback);
    json::put(j, "rawT", rawT);
    json::put(j, "reanchoredByMs", reanchoredByMs);
    json::putIfPresent(j, "sequence", sequence);
    json::put(j, "sourceId", sourceId);
    json::put(j, "t", t);
    json::put(j, "wallMs", wallMs);
    return j;
}

MixedFrameHeader MixedFrameHeader::fromJson(const JsonValue& j) {
    MixedFrameHeader h;
    // Required here, while LaneFrameHeader treats its sequence as optional, so the two headers
    // cannot share one reader.
    h.sequence = json::required<int64_t>(j, "sequence");
    h.t = json::required<int64_t>(j, "t");
    h.wallMs = json::required<int64_t>(j, "wallMs");
    h.platformEvidence = json::optional<CapturePlatformEvidence>(j, "platformEvidence");
    h.platformRoster = json::optional<CapturePlatformRoster>(j, "platformRoster");
    h.voiceEvidence = json::optional<CaptureVoiceEvidence>(j, "voiceEvidence");
    return h;
}

JsonValue MixedFrameHeader::toJson() const {
    JsonValue j = JsonValue::object();
    json::putIfPresent(j, "platformEvidence", platformEvidence);
    json::putIfPresent(j, "platformRoster", platformRoster);
    json::put(j, "sequence", sequence);
    json::put(j, "t", t);
    json::putIfPresent(j, "voiceEvidence", voiceEvidence);
    json::put(j, "wallMs", wallMs);
    return j;
}

// ---- Events -----------------------------------------------------------------

LaneRecorderEvent LaneRecorderEvent::begin(int64_t wallMs) { return {"begin", wallMs}; }

LaneRecorderEvent LaneRecorderEvent::end(int64_t wallMs, std::map<std::string, int64_t> counts) {
    LaneRecorderEvent e{"end", wallMs};
    // Assigning the map sets the optional even when the map is empty, so an end event with no
    // counts still differs from an event that never had the field.
    e.counts = std::move(counts);
    return e;
}

LaneRecorderEvent LaneRecorderEvent::overflow(int64_t wallMs, int64_t droppedRecords) {
    LaneRecorderEvent e{"overflow", wallMs};
    e.droppedRecords = droppedRecords;
    return e;
}

LaneRecorderEvent LaneRecorderEvent::recorderError(int64_t wallMs, std::string detail) {
    LaneRecorderEvent e{"recorderError", wallMs};
    e.detail = std::move(detail);
    return e;
}

// The two window ends are set together or not at all. With zeroed = (400, 700) the event gets
// zeroedFromMs 400 and zeroedToMs 700; with nullopt both stay unset. fromJson reads the ends
// separately, so the pairing is guaranteed only for events built here.
LaneRecorderEvent LaneRecorderEvent::mute(int64_t wallMs, bool muted,
                                          std::optional<std::pair<int64_t, int64_t>> zeroed) {
    LaneRecorderEvent e{"mute", wallMs};
    e.muted = muted;
    if (zeroed) {
        e.zeroedFromMs = zeroed->first;
        e.zeroedToMs = zeroed->second;
    }
    return e;
}

LaneRecorderEvent LaneRecorderEvent::epochChange(int64_t wallMs, Lane lane, std::string sourceId, int64_t epoch) {
    // The stored word is "epoch", not the method's name, and it equals the key of the number set
    // below. Code that filters events by kind must compare with "epoch".
    LaneRecorderEvent e{"epoch", wallMs};
    e.lane = lane;
    e.sourceId = std::move(sourceId);
    e.epoch = epoch;
    return e;
}

LaneRecorderEvent LaneRecorderEvent::reanchor(int64_t wallMs, Lane lane, int64_t byMs, int64_t fromT) {
    LaneRecorderEvent e{"reanchor", wallMs};
    e.lane = lane;
    e.byMs = byMs;
    e.fromT = fromT;
    return e;
}

LaneRecorderEvent LaneRecorderEvent::drop(int64_t wallMs, Lane lane, std::string reason, int64_t rawT) {
    LaneRecorderEvent e{"drop", wallMs};
    e.lane = lane;
    e.reason = std::move(reason);
    e.rawT = rawT;
    return e;
}

LaneRecorderEvent LaneRecorderEvent::aecExclusion(int64_t wallMs, std::vector<uint32_t> excluded,
                                                  std::vector<uint32_t> current, bool playerIncluded) {
    LaneRecorderEvent e{"aecExclusion", wallMs};
    // Both lists are set even when empty, so an empty list stays distinct from the unset field of
    // other kinds.
    e.excludedProcessObjectIds = std::move(excluded);
    e.currentProcessObjectIds = std::move(current);
    e.playerIncluded = playerIncluded;
    return e;
}

LaneRecorderEvent LaneRecorderEvent::player(int64_t wallMs, std::string utteranceId, std::string phase) {
    LaneRecorderEvent e{"player", wallMs};
    e.utteranceId = std::move(utteranceId);
    e.phase = std::move(phase);
    return e;
}

// One reader serves every kind. Only kind and wallMs are required; the rest is taken as found and
// is not checked against the kind, so an event with an unfamiliar kind word is still read and can
// be written back by toJson. Code that relies on a field of a certain kind must test the optional
// first.
LaneRecorderEvent LaneRecorderEvent::fromJson(const JsonValue& j) {
    LaneRecorderEvent e;
    e.kind = json::required<std::string>(j, "kind");
    e.wallMs = json::required<int64_t>(j, "wallMs");
    e.muted = json::optional<bool>(j, "muted");
    e.zeroedFromMs = json::optional<int64_t>(j, "zeroedFromMs");
    e.zeroedToMs = json::optional<int64_t>(j, "zeroedToMs");
    e.lane = json::optional<Lane>(j, "lane");
    e.reason = json::optional<std::string>(j, "reason");
    e.rawT = json::optional<int64_t>(j, "rawT");
    e.byMs = json::optional<int64_t>(j, "byMs");
    e.fromT = json::optional<int64_t>(j, "fromT");
    e.sourceId = json::optional<std::string>(j, "sourceId");
    e.epoch = json::optional<int64_t>(j, "epoch");
    e.excludedProcessObjectIds = json::optional<std::vector<uint32_t>>(j, "excludedProcessObjectIds");
    e.currentProcessObjectIds = json::optional<std::vector<uint32_t>>(j, "currentProcessObjectIds");
    e.playerIncluded = json::optional<bool>(j, "playerIncluded");
    e.utteranceId = json::optional<std::string>(j, "utteranceId");
    e.phase = json::optional<std::string>(j, "phase");
    e.detail = json::optional<std::string>(j, "detail");
    e.droppedRecords = json::optional<int64_t>(j, "droppedRecords");
    e.counts = json::optional<std::map<std::string, int64_t>>(j, "counts");
    return e;
}

// Writes whichever fields are set without looking at kind, so a new event kind that reuses
// existing fields needs only a factory method. A new field needs a line both here and in fromJson.
JsonValue LaneRecorderEvent::toJson() const {
    JsonValue j = JsonValue::object();
    json::putIfPresent(j, "byMs", byMs);
    json::putIfPresent(j, "counts", counts);
    json::putIfPresent(j, "currentProcessObjectIds", currentProcessObjectIds);
    json::putIfPresent(j, "detail", detail);
    json::putIfPresent(j, "droppedRecords", droppedRecords);
    json::putIfPresent(j, "epoch", epoch);
    json::putIfPresent(j, "excludedProcessObjectIds", excludedProcessObjectIds);
    json::putIfPresent(j, "fromT", fromT);
    json::put(j, "kind", kind);
    json::putIfPresent(j, "lane", lane);
    json::putIfPresent(j, "muted", muted);
    json::putIfPresent(j, "phase", phase);
    json::putIfPresent(j, "playerIncluded", playerIncluded);
    json::putIfPresent(j, "rawT", rawT);
    json::putIfPresent(j, "reason", reason);
    json::putIfPresent(j, "sourceId", sourceId);
    json::putIfPresent(j, "utteranceId", utteranceId);
    json::put(j, "wallMs", wallMs);
    json::putIfPresent(j, "zeroedFromMs", zeroedFromMs);
    json::putIfPresent(j, "zeroedToMs", zeroedToMs);
    return j;
}

// ---- Files, wrapped key, manifest -------------------------------------------

namespace LaneRecordingFormat {

// The switch has no default, which lets a compiler warn when File gains a value that is not
// handled. The final return only serves values outside the enum. These names also form the first
// part of a record's associated data, as in "mic.rec:3", so renaming one affects more than the
// file on disk.
std::string_view rawValue(File file) {
    switch (file) {
        case File::mic: return "mic.rec";
        case File::meeting: return "meeting.rec";
        case File::mixed: return "mixed.rec";
        case File::events: return "events.rec";
    }
    return "events.rec";
}

// Searches by way of rawValue, so the names are kept in one place, but a new File is found only
// once it is also in allFiles. "manifest.json" is not a record file and gives nullopt.
std::optional<File> fileFromRawValue(std::string_view name) {
    for (File file : allFiles) {
        if (rawValue(file) == name) return file;
    }
    return std::nullopt;
}

std::string encodeJson(const JsonValue& value) {
    // Sorting happens here, so the order of the put calls in the toJson methods does not affect
    // the text. With escapeSlash off, a value such as "a/b" is written as it stands and not as
    // "a\/b".
    return json::encode(value, json::EncodeOptions{.escapeSlash = false, .sortedKeys = true});
}

// Copies the strings as they are: alg is not compared with keyAlgorithm and nothing is decoded. A
// WrappedKey that was read successfully may therefore still fail to unwrap.
WrappedKey WrappedKey::fromJson(const JsonValue& j) {
    WrappedKey k;
    k.alg = json::required<std::string>(j, "alg");
    k.ephemeralPublicKey = json::required<std::string>(j, "ephemeralPublicKey");
    k.salt = json::required<std::string>(j, "salt");
    k.wrapped = json::required<std::string>(j, "wrapped");
    k.recipientFingerprint = json::required<std::string>(j, "recipientFingerprint");
    return k;
}

JsonValue WrappedKey::toJson() const {
    JsonValue j = JsonValue::object();
    json::put(j, "alg", alg);
    json::put(j, "ephemeralPublicKey", ephemeralPublicKey);
    json::put(j, "recipientFingerprint", recipientFingerprint);
    json::put(j, "salt", salt);
    json::put(j, "wrapped", wrapped);
    return j;
}

}  // namespace LaneRecordingFormat

LaneRecordingManifest::Client LaneRecordingManifest::Client::fromJson(const JsonValue& j) {
    Client c;
    // Replaces the member's default "macos", so that default only matters for a Client built in
    // code.
    c.platform = json::required<std::string>(j, "platform");
    c.appVersion = json::required<std::string>(j, "appVersion");
    c.build = json::required<std::string>(j, "build");
    return c;
}

JsonValue LaneRecordingManifest::Client::toJson() const {
    JsonValue j = JsonValue::object();
    json::put(j, "appVersion", appVersion);
    json::put(j, "build", build);
    json::put(j, "platform", platform);
    return j;
}

// format and version are stored as read and not compared with formatName or the current version,
// so a caller that depends on them has to check them itself. The struct's defaults are all
// overwritten here; they serve manifests built in code, where 16000 Hz and 100 ms make 16000 * 100
// / 1000 = 1600 samples per frame.
LaneRecordingManifest LaneRecordingManifest::fromJson(const JsonValue& j) {
    LaneRecordingManifest m;
    m.client = json::required<Client>(j, "client");
    m.createdAtWallMs = json::required<int64_t>(j, "createdAtWallMs");
    m.format = json::required<std::string>(j, "format");
    m.frameDurationMs = json::required<int64_t>(j, "frameDurationMs");
    m.key = json::required<LaneRecordingFormat::WrappedKey>(j, "key");
    m.meetingId = json::required<std::string>(j, "meetingId");
    m.sampleRateHz = json::required<int64_t>(j, "sampleRateHz");
    m.sessionId = json::required<std::string>(j, "sessionId");
    m.version = json::required<int64_t>(j, "version");
    return m;
}

// Writes every field, including strings still empty, because the reader requires all of them.
// sessionId, meetingId, client and key have no complete defaults and must be filled in beforehand.
JsonValue LaneRecordingManifest::toJson() const {
    JsonValue j = JsonValue::object();
    json::put(j, "client", client);
    json::put(j, "createdAtWallMs", createdAtWallMs);
    json::put(j, "format", format);
    json::put(j, "frameDurationMs", frameDurationMs);
    json::put(j, "key", key);
    json::put(j, "meetingId", meetingId);
    json::put(j, "sampleRateHz", sampleRateHz);
    json::put(j, "sessionId", sessionId);
    json::put(j, "version", version);
    return j;
}

}  // namespace CaptureClientCore
