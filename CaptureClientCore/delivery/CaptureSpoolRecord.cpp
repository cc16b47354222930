/*
 * Converts spooled frames and their audio to and from JSON, checks a record's required fields and
 * makes copies stripped of platform evidence. Audio travels as base64 text within the record's
 * object. Reading does not apply the validity rule, so a caller that needs it calls isValid on the
 * result.
 */
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"

#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
namespace base64 = CaptureFoundation::base64;

// bytes() returns a reference even when no buffer is held, so the empty vector must outlive every
// caller; a function-local static does, and its initialization is thread-safe.
const std::vector<uint8_t>& CaptureSpoolAudio::emptyBytes() {
    static const std::vector<uint8_t> empty;
    return empty;
}

CaptureSpoolAudio CaptureSpoolAudio::fromJson(const JsonValue& json) {
    const std::string text = json::decode<std::string>(json);
    auto bytes = base64::decode(text);
    // This call must not return, because the next line dereferences the decoded bytes.
    if (!bytes) json::throwDataCorrupted("audio is not valid base64");
    // The decoded bytes are moved into the shared buffer rather than copied. If there are none,
    // the constructor holds no buffer at all.
    return CaptureSpoolAudio(std::move(*bytes));
}

JsonValue CaptureSpoolAudio::toJson() const { return JsonValue(base64::encode(span())); }

// Epoch and sequence count from 1 while both times may be 0, so a record with sequence 0 fails and
// one with createdAtMs 0 can pass. The audio's length is not compared with a full frame.
bool CaptureSpoolRecord::isValid() const {
    return !sessionId.empty() && !meetingId.empty() && !sourceId.empty() && !eventId.empty() && sourceEpoch >= 1 &&
           sequence >= 1 && sourceTimestampMs >= 0 && createdAtMs >= 0 && !audio.empty();
}

CaptureSpoolRecord CaptureSpoolRecord::withoutPlatformEvidence() const {
    // The copy shares the audio buffer with this record, so its cost does not include the PCM
    // bytes. This record keeps its own evidence and roster.
    CaptureSpoolRecord copy = *this;
    copy.platformEvidence.reset();
    copy.platformRoster.reset();
    return copy;
}

CaptureSpoolRecord CaptureSpoolRecord::fromJson(const JsonValue& json) {
    CaptureSpoolRecord record;
    record.sessionId = json::required<std::string>(json, "sessionId");
    record.meetingId = json::required<std::string>(json, "meetingId");
    record.sourceId = json::required<std::string>(json, "sourceId");
    record.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    record.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    record.sequence = json::required<int64_t>(json, "sequence");
    record.eventId = json::required<std::string>(json, "eventId");
    record.sourceTimestampMs = json::required<int64_t>(json, "sourceTimestampMs");
    record.audio = json::required<CaptureSpoolAudio>(json, "audio");
    record.createdAtMs = json::required<int64_t>(json, "createdAtMs");
    // From here on the fields may be absent, which lets records written without them still be
    // read.
    record.voiceEvidence = json::optional<CaptureVoiceEvidence>(json, "voiceEvidence");
    record.platformEvidence = json::optional<CapturePlatformEvidence>(json, "platformEvidence");
    record.platformRoster = json::optional<CapturePlatformRoster>(json, "platformRoster");
    record.echoVerified = json::optional<bool>(json, "echoVerified");
    record.hostTimeMs = json::optional<int64_t>(json, "hostTimeMs");
    return record;
}

JsonValue CaptureSpoolRecord::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "sessionId", sessionId);
    json::put(json, "meetingId", meetingId);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sourceKind", sourceKind);
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "sequence", sequence);
    json::put(json, "eventId", eventId);
    json::put(json, "sourceTimestampMs", sourceTimestampMs);
    json::put(json, "audio", audio);
    json::put(json, "createdAtMs", createdAtMs);
    json::putIfPresent(json, "voiceEvidence", voiceEvidence);
    json::putIfPresent(json, "platformEvidence", platformEvidence);
    json::putIfPresent(json, "platformRoster", platformRoster);
    // Absent and false are different states: a present false is written, and only a missing value
    // leaves the key out.
    json::putIfPresent(json, "echoVerified", echoVerified);
    json::putIfPresent(json, "hostTimeMs", hostTimeMs);
    return json;
}

}  // namespace CaptureClientCore
