/*
 * Holds the wire texts of the job's states and stages, the JSON conversion of the create request
 * and the status, and the checks on a received status. Reading and judging are separate steps:
 * fromJson takes the values as they are, and isAcceptable then decides whether the status may be
 * used. isFinal answers a further question, whether the state can still change for the client.
 */
#include "CaptureClientCore/model/CaptureFinalizationJob.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {
// Both directions of the conversion read this one table, so a text is changed in one place. A new
// state needs a row and a higher count, since std::array rejects more rows than its size.
constexpr std::array<wire::EnumText<CaptureFinalizationJobState>, 5> kStates{{
    {CaptureFinalizationJobState::queued, "queued"},
    {CaptureFinalizationJobState::running, "running"},
    {CaptureFinalizationJobState::complete, "complete"},
    {CaptureFinalizationJobState::retryableFailure, "retryable_failure"},
    {CaptureFinalizationJobState::terminalFailure, "terminal_failure"},
}};

// "queued" and "complete" are also state texts, so a text alone does not tell which enum it
// belongs to.
constexpr std::array<wire::EnumText<CaptureFinalizationStage>, 7> kStages{{
    {CaptureFinalizationStage::queued, "queued"},
    {CaptureFinalizationStage::drainingProvider, "draining_provider"},
    {CaptureFinalizationStage::persistingTranscript, "persisting_transcript"},
    {CaptureFinalizationStage::uploadingAudio, "uploading_audio"},
    {CaptureFinalizationStage::generatingSummary, "generating_summary"},
    {CaptureFinalizationStage::cleaning, "cleaning"},
    {CaptureFinalizationStage::complete, "complete"},
}};
}  // namespace

std::string_view toString(CaptureFinalizationJobState state) { return wire::textOf(kStates, state); }
// The unnamed pointer is never read. It picks the overload by its type, because C++ cannot
// overload on the return type alone.
std::optional<CaptureFinalizationJobState> fromString(std::string_view text, CaptureFinalizationJobState*) {
    return wire::valueOf(kStates, text);
}
// A retryable failure is not final, so a caller that waits for a final state goes on waiting after
// one.
bool isFinal(CaptureFinalizationJobState state) {
    return state == CaptureFinalizationJobState::complete || state == CaptureFinalizationJobState::terminalFailure;
}

std::string_view toString(CaptureFinalizationStage stage) { return wire::textOf(kStages, stage); }
std::optional<CaptureFinalizationStage> fromString(std::string_view text, CaptureFinalizationStage*) {
    return wire::valueOf(kStages, text);
}

// The versions are required even though the struct has defaults for them; the defaults serve
// requests built in code. The writer generation may be missing, and then stays absent rather than
// becoming 0.
CaptureFinalizationJobCreateRequest CaptureFinalizationJobCreateRequest::fromJson(const JsonValue& json) {
    CaptureFinalizationJobCreateRequest request;
    request.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    request.finalizationJobVersion = json::required<int64_t>(json, "finalizationJobVersion");
    request.requestKey = json::required<std::string>(json, "requestKey");
    request.writerGeneration = json::optional<int64_t>(json, "writerGeneration");
    return request;
}

JsonValue CaptureFinalizationJobCreateRequest::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "finalizationJobVersion", finalizationJobVersion);
    json::put(json, "requestKey", requestKey);
    json::putIfPresent(json, "writerGeneration", writerGeneration);
    return json;
}

// The length is checked first, so at most 256 bytes are scanned. The explicit ranges do not depend
// on the locale, unlike isalnum, and each byte of a non-ASCII character falls outside them.
bool CaptureFinalizationJobStatus::isValidJobId(std::string_view jobId) {
    if (jobId.empty() || jobId.size() > 256) return false;
    for (char c : jobId) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
        if (!allowed) return false;
    }
    return true;
}

// State, stage and error code play no part, so a status that reports a terminal failure can still
// be acceptable.
bool CaptureFinalizationJobStatus::isAcceptable(std::optional<std::string_view> expectedSessionId,
                                                std::optional<std::string_view> expectedJobId) const {
    if (protocolVersion != 1 || finalizationJobVersion != 1) return false;
    if (!sourceFenced || attemptCount < 0 || !isValidJobId(jobId)) return false;
    // An absent expectation skips its comparison, but an empty one does not: an expected job id of
    // "" matches nothing, because an empty jobId was already refused above.
    if (expectedSessionId && sessionId != *expectedSessionId) return false;
    if (expectedJobId && jobId != *expectedJobId) return false;
    return true;
}

CaptureFinalizationJobStatus CaptureFinalizationJobStatus::fromJson(const JsonValue& json) {
    CaptureFinalizationJobStatus status;
    status.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    status.finalizationJobVersion = json::required<int64_t>(json, "finalizationJobVersion");
    status.jobId = json::required<std::string>(json, "jobId");
    status.sessionId = json::required<std::string>(json, "sessionId");
    status.sourceFenced = json::required<bool>(json, "sourceFenced");
    // The state and the stage are read independently and not checked against each other, so a
    // caller should not infer one from the other.
    status.state = json::required<CaptureFinalizationJobState>(json, "state");
    status.stage = json::required<CaptureFinalizationStage>(json, "stage");
    status.attemptCount = json::required<int64_t>(json, "attemptCount");
    status.updatedAt = json::required<int64_t>(json, "updatedAt");
    status.errorCode = json::optional<std::string>(json, "errorCode");
    return status;
}

JsonValue CaptureFinalizationJobStatus::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "finalizationJobVersion", finalizationJobVersion);
    json::put(json, "jobId", jobId);
    json::put(json, "sessionId", sessionId);
    json::put(json, "sourceFenced", sourceFenced);
    json::put(json, "state", state);
    json::put(json, "stage", stage);
    json::put(json, "attemptCount", attemptCount);
    json::put(json, "updatedAt", updatedAt);
    // With no error the key is left out, and the optional read in fromJson turns that back into an
    // absent value.
    json::putIfPresent(json, "errorCode", errorCode);
    return json;
}

}  // namespace CaptureClientCore
