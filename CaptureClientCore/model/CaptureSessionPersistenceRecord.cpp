/*
 * Converts the record that outlives a relaunch, and the finalization job within it, to and from
 * JSON. The session, the stop intent and the job are nested objects or values under their own
 * keys. Steps that have not happened are stored as missing keys, so presence itself carries
 * meaning and must survive a round trip.
 */
#include "CaptureClientCore/model/CaptureSessionPersistenceRecord.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

CaptureFinalizationJobRecovery CaptureFinalizationJobRecovery::fromJson(const JsonValue& object) {
    CaptureFinalizationJobRecovery recovery;
    recovery.finalizationJobVersion = json::required<int64_t>(object, "finalizationJobVersion");
    // Has to come back unchanged: a creation repeated with another key would no longer name the
    // same job.
    recovery.requestKey = json::required<std::string>(object, "requestKey");
    recovery.status = json::optional<CaptureFinalizationJobStatus>(object, "status");
    return recovery;
}

JsonValue CaptureFinalizationJobRecovery::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "finalizationJobVersion", finalizationJobVersion);
    json::put(object, "requestKey", requestKey);
    json::putIfPresent(object, "status", status);
    return object;
}

CaptureSessionPersistenceRecord CaptureSessionPersistenceRecord::fromJson(const JsonValue& object) {
    CaptureSessionPersistenceRecord record;
    record.session = json::required<CaptureSession>(object, "session");
    // The policy is not guessed when the key is missing, even though the field defaults to none;
    // toJson therefore writes it for none as well.
    record.restorePolicy = json::required<CaptureSessionRestorePolicy>(object, "restorePolicy");
    record.stopIntent = json::optional<CaptureStopIntent>(object, "stopIntent");
    record.termination = json::optional<CaptureTerminationReason>(object, "termination");
    record.finalizationJob = json::optional<CaptureFinalizationJobRecovery>(object, "finalizationJob");
    // Stays absent when no attempt has failed. A zero would read as a failure at time zero, and
    // the retry budget would count from there.
    record.finalizationFirstFailureAtMs = json::optional<int64_t>(object, "finalizationFirstFailureAtMs");
    return record;
}

JsonValue CaptureSessionPersistenceRecord::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "session", session);
    json::put(object, "restorePolicy", restorePolicy);
    json::putIfPresent(object, "stopIntent", stopIntent);
    json::putIfPresent(object, "termination", termination);
    json::putIfPresent(object, "finalizationJob", finalizationJob);
    json::putIfPresent(object, "finalizationFirstFailureAtMs", finalizationFirstFailureAtMs);
    return object;
}

}  // namespace CaptureClientCore
