/*
 * Builds, compares and converts the gateway's answer to a gap request. The answer repeats the
 * request's fields, so it can be tied to that exact gap without any stored state. Decoding alone
 * proves nothing about the answer: a received acknowledgement has to go through matches with the
 * request it should settle.
 */
#include "CaptureClientCore/model/CaptureGapAcknowledgement.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

// Repeating the whole request keeps an answer for another epoch, writer or range from settling
// this gap. A partial answer fails as well: for a gap from 5 to 9, an acknowledgedSequence of 8 is
// not equal to the end, 9, and the result is false.
bool CaptureGapAcknowledgement::matches(const CaptureGapRequest& request) const {
    return type == "gap_ack" && protocolVersion == 1 && reconciliationVersion == 1 &&
           sessionId == request.sessionId && writerGeneration == request.writerGeneration &&
           sourceId == request.sourceId && sourceKind == request.sourceKind && sourceEpoch == request.sourceEpoch &&
           startSequence == request.startSequence && endSequence == request.endSequence &&
           acknowledgedSequence == endSequence && startedAtMs == request.startedAtMs &&
           endedAtMs == request.endedAtMs && reason == request.reason;
}

// The type and both versions are not set here; they come from the struct's defaults, which must
// stay equal to the constants in matches. A field added to the comparison must be copied here as
// well, or the result would no longer match its own request.
CaptureGapAcknowledgement CaptureGapAcknowledgement::answering(const CaptureGapRequest& request) {
    CaptureGapAcknowledgement ack;
    ack.sessionId = request.sessionId;
    ack.writerGeneration = request.writerGeneration;
    ack.sourceId = request.sourceId;
    ack.sourceKind = request.sourceKind;
    ack.sourceEpoch = request.sourceEpoch;
    ack.startSequence = request.startSequence;
    ack.endSequence = request.endSequence;
    ack.acknowledgedSequence = request.endSequence;
    ack.startedAtMs = request.startedAtMs;
    ack.endedAtMs = request.endedAtMs;
    ack.reason = request.reason;
    return ack;
}

// Every key must be present, even those with a default in the struct. A different type or version
// is kept as read, so that matches can refuse it later.
CaptureGapAcknowledgement CaptureGapAcknowledgement::fromJson(const JsonValue& json) {
    CaptureGapAcknowledgement ack;
    ack.type = json::required<std::string>(json, "type");
    ack.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    ack.reconciliationVersion = json::required<int64_t>(json, "reconciliationVersion");
    ack.sessionId = json::required<std::string>(json, "sessionId");
    ack.writerGeneration = json::required<int64_t>(json, "writerGeneration");
    ack.sourceId = json::required<std::string>(json, "sourceId");
    ack.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    ack.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    ack.startSequence = json::required<int64_t>(json, "startSequence");
    ack.endSequence = json::required<int64_t>(json, "endSequence");
    ack.acknowledgedSequence = json::required<int64_t>(json, "acknowledgedSequence");
    ack.startedAtMs = json::required<int64_t>(json, "startedAtMs");
    ack.endedAtMs = json::required<int64_t>(json, "endedAtMs");
    ack.reason = json::required<CaptureGapReason>(json, "reason");
    return ack;
}

// The fields are written as they stand, without checking that the acknowledged sequence reaches
// the end.
JsonValue CaptureGapAcknowledgement::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "type", type);
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "reconciliationVersion", reconciliationVersion);
    json::put(json, "sessionId", sessionId);
    json::put(json, "writerGeneration", writerGeneration);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sourceKind", sourceKind);
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "startSequence", startSequence);
    json::put(json, "endSequence", endSequence);
    json::put(json, "acknowledgedSequence", acknowledgedSequence);
    json::put(json, "startedAtMs", startedAtMs);
    json::put(json, "endedAtMs", endedAtMs);
    json::put(json, "reason", reason);
    return json;
}

}  // namespace CaptureClientCore
