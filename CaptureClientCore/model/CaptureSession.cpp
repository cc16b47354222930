/*
 * Maps the session state to text and back, and turns a whole CaptureSession into JSON and back.
 * The two state functions must agree word for word, or a saved state could not be read again.
 * Reading accepts more than writing produces: the gap and repair lists and the mute flag are
 * always written, yet may be missing on input. A new field needs a line in both toJson and
 * fromJson, or it is lost on reload.
 */
#include "CaptureClientCore/model/CaptureSession.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

std::string_view toString(CaptureSessionState state) {
    // There is no default label, so a compiler that warns about unhandled cases can point at a
    // state added without a text.
    switch (state) {
        case CaptureSessionState::active: return "active";
        case CaptureSessionState::degraded: return "degraded";
        case CaptureSessionState::reconnecting: return "reconnecting";
        case CaptureSessionState::stopping: return "stopping";
        case CaptureSessionState::ended: return "ended";
        case CaptureSessionState::error: return "error";
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return "error";
}

// The unnamed pointer is never read. It selects the overload by enum type, since C++ cannot
// overload on the return type alone. Matching is exact: "Active" gives nothing, which differs from
// the state error.
std::optional<CaptureSessionState> fromString(std::string_view text, CaptureSessionState*) {
    if (text == "active") return CaptureSessionState::active;
    if (text == "degraded") return CaptureSessionState::degraded;
    if (text == "reconnecting") return CaptureSessionState::reconnecting;
    if (text == "stopping") return CaptureSessionState::stopping;
    if (text == "ended") return CaptureSessionState::ended;
    if (text == "error") return CaptureSessionState::error;
    return std::nullopt;
}

JsonValue CaptureSession::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "sessionId", sessionId);
    json::put(object, "meetingId", meetingId);
    json::put(object, "installationId", installationId);
    json::put(object, "startedAtMs", startedAtMs);
    json::put(object, "writerGeneration", writerGeneration);
    json::put(object, "state", state);
    json::put(object, "acknowledgements", acknowledgements);
    json::put(object, "sources", sources);
    json::put(object, "gaps", gaps);
    json::put(object, "repairRecords", repairRecords);
    json::put(object, "microphoneIsMuted", microphoneIsMuted);
    // An absent version must stay distinct from version 0, so the key is left out and no number
    // takes its place.
    json::putIfPresent(object, "meetingMixVersion", meetingMixVersion);
    json::putIfPresent(object, "twoLaneVersion", twoLaneVersion);
    json::putIfPresent(object, "sourcePlan", sourcePlan);
    json::putIfPresent(object, "observerDocumentBinding", observerDocumentBinding);
    // Leaving the key out is how false is written; fromJson turns the missing key back into false,
    // so the round trip holds.
    if (observerLinkedRecoveryPause) json::put(object, "observerLinkedRecoveryPause", true);
    return object;
}

// Fields are not checked against each other: an acknowledgement whose source id is not in
// "sources" is kept.
CaptureSession CaptureSession::fromJson(const JsonValue& object) {
    CaptureSession session;
    session.sessionId = json::required<std::string>(object, "sessionId");
    session.meetingId = json::required<std::string>(object, "meetingId");
    session.installationId = json::required<std::string>(object, "installationId");
    session.startedAtMs = json::required<int64_t>(object, "startedAtMs");
    session.writerGeneration = json::required<int64_t>(object, "writerGeneration");
    session.state = json::required<CaptureSessionState>(object, "state");
    session.acknowledgements = json::required<std::map<std::string, int64_t>>(object, "acknowledgements");
    session.sources = json::required<std::vector<CaptureSourceDescriptor>>(object, "sources");
    // A missing list and an empty one both end up empty, so the difference is gone after reading,
    // and toJson then writes the key with an empty list.
    session.gaps = json::optional<std::vector<CaptureSessionGap>>(object, "gaps").value_or(std::vector<CaptureSessionGap>{});
    session.repairRecords = json::optional<std::vector<CaptureAudioRepairRecord>>(object, "repairRecords")
                                .value_or(std::vector<CaptureAudioRepairRecord>{});
    session.meetingMixVersion = json::optional<int64_t>(object, "meetingMixVersion");
    session.twoLaneVersion = json::optional<int64_t>(object, "twoLaneVersion");
    session.sourcePlan = json::optional<CaptureSourcePlan>(object, "sourcePlan");
    // A record without the key counts as not muted, the same as the field's default.
    session.microphoneIsMuted = json::optional<bool>(object, "microphoneIsMuted").value_or(false);
    session.observerDocumentBinding = json::optional<MeetingObserverDocumentBinding>(object, "observerDocumentBinding");
    session.observerLinkedRecoveryPause = json::optional<bool>(object, "observerLinkedRecoveryPause").value_or(false);
    return session;
}

}  // namespace CaptureClientCore
