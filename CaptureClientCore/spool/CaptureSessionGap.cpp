/*
 * Turns a capture gap into JSON and back, with its reason written as text. One table serves both
 * directions of the reason, so reading and writing cannot disagree on a spelling.
 */
#include "CaptureClientCore/spool/CaptureSessionGap.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"

namespace CaptureClientCore {

namespace {
using namespace CaptureFoundation;

// The size is written out: a twelfth row does not compile until 11 is raised, while raising it
// without a row leaves a value-initialized entry at the end. Changing a text also stops JSON
// written with the old spelling from matching.
constexpr std::array<wire::EnumText<CaptureGapReason>, 11> kReasons{{
    {CaptureGapReason::sourceInterrupted, "sourceInterrupted"},
    {CaptureGapReason::transportUnavailable, "transportUnavailable"},
    {CaptureGapReason::spoolUnavailable, "spoolUnavailable"},
    {CaptureGapReason::spoolCorrupt, "spoolCorrupt"},
    {CaptureGapReason::spoolFull, "spoolFull"},
    {CaptureGapReason::writerFenced, "writerFenced"},
    {CaptureGapReason::retentionExpired, "retentionExpired"},
    {CaptureGapReason::recoveryExhausted, "recoveryExhausted"},
    {CaptureGapReason::liveAgeExceeded, "liveAgeExceeded"},
    {CaptureGapReason::acceptedNotDurableExpired, "acceptedNotDurableExpired"},
    {CaptureGapReason::providerConsumptionAmbiguous, "providerConsumptionAmbiguous"},
}};
}  // namespace

std::string_view toString(CaptureGapReason reason) { return wire::textOf(kReasons, reason); }

// The unnamed pointer carries no data. Its type picks this overload, since overloads cannot differ
// in their return type alone.
std::optional<CaptureGapReason> fromString(std::string_view text, CaptureGapReason*) {
    return wire::valueOf(kReasons, text);
}

// Values are taken as they come; no relation between the start and end fields is established here.
CaptureSessionGap CaptureSessionGap::fromJson(const JsonValue& json) {
    CaptureSessionGap gap;
    gap.sessionId = json::required<std::string>(json, "sessionId");
    gap.sourceId = json::required<std::string>(json, "sourceId");
    gap.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    gap.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    gap.startSequence = json::required<int64_t>(json, "startSequence");
    gap.endSequence = json::required<int64_t>(json, "endSequence");
    gap.startedAtMs = json::required<int64_t>(json, "startedAtMs");
    gap.endedAtMs = json::required<int64_t>(json, "endedAtMs");
    gap.reason = json::required<CaptureGapReason>(json, "reason");
    return gap;
}

// The keys must stay the same as those fromJson() asks for, as it requires all nine.
JsonValue CaptureSessionGap::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "sessionId", sessionId);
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
