/*
 * Converts a repair record to and from JSON, and its reason to and from a fixed text. Reading and
 * writing use the same nine key names, so a key changed in one direction must change in the other
 * or a written record no longer reads back. One table serves both directions of the reason in the
 * same way.
 */
#include "CaptureClientCore/spool/CaptureAudioRepairRecord.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"

namespace CaptureClientCore {

namespace {
using namespace CaptureFoundation;

// The array size must follow the entries: a fourth reason needs 4 here. These texts stand for the
// reason outside the program, so rewording one cuts off data that holds the old text.
constexpr std::array<wire::EnumText<CaptureAudioRepairReason>, 3> kReasons{{
    {CaptureAudioRepairReason::acceptedNotDurable, "accepted_not_durable"},
    {CaptureAudioRepairReason::liveAgeExceeded, "live_age_exceeded"},
    {CaptureAudioRepairReason::ambiguousProviderConsumption, "ambiguous_provider_consumption"},
}};
}  // namespace

std::string_view toString(CaptureAudioRepairReason reason) { return wire::textOf(kReasons, reason); }

// The unnamed pointer is not read. It picks the overload by enum type, which a return type alone
// cannot do.
std::optional<CaptureAudioRepairReason> fromString(std::string_view text, CaptureAudioRepairReason*) {
    return wire::valueOf(kReasons, text);
}

CaptureAudioRepairRecord CaptureAudioRepairRecord::fromJson(const JsonValue& json) {
    CaptureAudioRepairRecord record;
    record.sessionId = json::required<std::string>(json, "sessionId");
    record.sourceId = json::required<std::string>(json, "sourceId");
    record.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    record.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    record.startSequence = json::required<int64_t>(json, "startSequence");
    record.endSequence = json::required<int64_t>(json, "endSequence");
    record.startedAtMs = json::required<int64_t>(json, "startedAtMs");
    record.endedAtMs = json::required<int64_t>(json, "endedAtMs");
    record.reason = json::required<CaptureAudioRepairReason>(json, "reason");
    return record;
}

JsonValue CaptureAudioRepairRecord::toJson() const {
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
