/*
 * Converts the gateway's polled view of a session to and from JSON, using the same state enum as
 * the local session. A stop request is spread over a flag and three optional values, each read by
 * itself and not compared with the others.
 */
#include "CaptureClientCore/model/CaptureSessionControlSnapshot.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

CaptureSessionControlSnapshot CaptureSessionControlSnapshot::fromJson(const JsonValue& json) {
    CaptureSessionControlSnapshot snapshot;
    // Here json is both the parameter and a namespace. Before "::" the language looks up only
    // namespaces, types and templates, so the parameter does not hide the namespace. The field's
    // default of 1 never replaces a missing version.
    snapshot.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    snapshot.sessionId = json::required<std::string>(json, "sessionId");
    snapshot.meetingId = json::required<std::string>(json, "meetingId");
    snapshot.state = json::required<CaptureSessionState>(json, "state");
    snapshot.controlPollAfterMs = json::required<int64_t>(json, "controlPollAfterMs");
    // Only the flag decides: a reply with "stopReason" but without this key reads as not
    // requested, with the reason still kept.
    snapshot.stopRequested = json::optional<bool>(json, "stopRequested").value_or(false);
    snapshot.stopRequestedAt = json::optional<int64_t>(json, "stopRequestedAt");
    snapshot.stopReason = json::optional<std::string>(json, "stopReason");
    snapshot.control = json::optional<CaptureStopControlMessage>(json, "control");
    return snapshot;
}

JsonValue CaptureSessionControlSnapshot::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "sessionId", sessionId);
    json::put(json, "meetingId", meetingId);
    json::put(json, "state", state);
    json::put(json, "controlPollAfterMs", controlPollAfterMs);
    json::put(json, "stopRequested", stopRequested);
    json::putIfPresent(json, "stopRequestedAt", stopRequestedAt);
    json::putIfPresent(json, "stopReason", stopReason);
    json::putIfPresent(json, "control", control);
    return json;
}

}  // namespace CaptureClientCore
