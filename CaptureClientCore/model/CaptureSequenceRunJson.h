/*
 * Converts sequence-run records to and from JSON through two templates, so that record types with
 * the same members share one list of keys. A record's own fromJson and toJson forward here, as
 * those of CaptureSessionGap do. A type without one of the members fails to compile. A key changed
 * in only one of the two functions breaks the round trip.
 */
#pragma once

// JSON of the records that name one run of a source's sequence numbers with
// a reason (`CaptureSessionGap`, `CaptureAudioRepairRecord`): the same nine
// keys, all required, in field order.

#include <cstdint>
#include <string>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/Json.h"

namespace CaptureClientCore::sequence_run_json {

// Run cannot be deduced from the argument, so callers name it: decode<CaptureSessionGap>(json).
// The order of startSequence and endSequence is not checked.
template <class Run>
Run decode(const CaptureFoundation::JsonValue& object) {
    namespace json = CaptureFoundation::json;
    Run run;
    run.sessionId = json::required<std::string>(object, "sessionId");
    run.sourceId = json::required<std::string>(object, "sourceId");
    run.sourceKind = json::required<CaptureSourceKind>(object, "sourceKind");
    run.sourceEpoch = json::required<int64_t>(object, "sourceEpoch");
    run.startSequence = json::required<int64_t>(object, "startSequence");
    run.endSequence = json::required<int64_t>(object, "endSequence");
    run.startedAtMs = json::required<int64_t>(object, "startedAtMs");
    run.endedAtMs = json::required<int64_t>(object, "endedAtMs");
    // decltype takes the type from the record, CaptureGapReason for a gap, so the template need
    // not know the reason enum.
    run.reason = json::required<decltype(run.reason)>(object, "reason");
    return run;
}

template <class Run>
CaptureFoundation::JsonValue encode(const Run& run) {
    namespace json = CaptureFoundation::json;
    CaptureFoundation::JsonValue object = CaptureFoundation::JsonValue::object();
    json::put(object, "sessionId", run.sessionId);
    json::put(object, "sourceId", run.sourceId);
    json::put(object, "sourceKind", run.sourceKind);
    json::put(object, "sourceEpoch", run.sourceEpoch);
    json::put(object, "startSequence", run.startSequence);
    json::put(object, "endSequence", run.endSequence);
    json::put(object, "startedAtMs", run.startedAtMs);
    json::put(object, "endedAtMs", run.endedAtMs);
    json::put(object, "reason", run.reason);
    return object;
}

}  // namespace CaptureClientCore::sequence_run_json
