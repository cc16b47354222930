/*
 * Converts a gap request between its struct and its JSON object, and classifies gap reasons. The
 * two conversions mirror each other key by key, so a field added to one has to be added to the
 * other under the same key. Reading fills a default-built request field by field and returns it
 * only after every key has been read.
 */
#include "CaptureClientCore/model/CaptureGapRequest.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

// Decided from the reason alone. A reason not listed falls to the default and gives false, so a
// newly added enumerator stays out of reconciliation until it gets a case here; sourceInterrupted,
// the struct's initial reason, is one that gives false.
bool CaptureGapRequest::isReconcilable(CaptureGapReason reason) {
    switch (reason) {
        case CaptureGapReason::spoolFull:
        case CaptureGapReason::liveAgeExceeded:
        case CaptureGapReason::acceptedNotDurableExpired:
        case CaptureGapReason::providerConsumptionAmbiguous: return true;
        default: return false;
    }
}

CaptureGapRequest CaptureGapRequest::fromJson(const JsonValue& json) {
    // "type" is implied; only its presence as a string is required.
    json::required<std::string>(json, "type");
    CaptureGapRequest request;
    request.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    request.reconciliationVersion = json::required<int64_t>(json, "reconciliationVersion");
    request.sessionId = json::required<std::string>(json, "sessionId");
    request.writerGeneration = json::required<int64_t>(json, "writerGeneration");
    request.sourceId = json::required<std::string>(json, "sourceId");
    request.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    request.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    // Both ends belong to the run: 5 and 7 cover three sequences, and a single lost one has equal
    // start and end.
    request.startSequence = json::required<int64_t>(json, "startSequence");
    request.endSequence = json::required<int64_t>(json, "endSequence");
    request.startedAtMs = json::required<int64_t>(json, "startedAtMs");
    request.endedAtMs = json::required<int64_t>(json, "endedAtMs");
    request.reason = json::required<CaptureGapReason>(json, "reason");
    return request;
}

JsonValue CaptureGapRequest::toJson() const {
    JsonValue json = JsonValue::object();
    // Comes from the static constant, not from anything read, so the output is "gap" for every
    // request.
    json::put(json, "type", std::string(type));
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "reconciliationVersion", reconciliationVersion);
    json::put(json, "sessionId", sessionId);
    json::put(json, "writerGeneration", writerGeneration);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sourceKind", sourceKind);
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "startSequence", startSequence);
    json::put(json, "endSequence", endSequence);
    json::put(json, "startedAtMs", startedAtMs);
    json::put(json, "endedAtMs", endedAtMs);
    json::put(json, "reason", reason);
    return json;
}

}  // namespace CaptureClientCore
