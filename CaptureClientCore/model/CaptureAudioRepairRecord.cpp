/*
 * Turns repair reasons into wire strings and back through one table, and passes the record's whole
 * JSON conversion to the sequence-run codec template, so nothing here spells a field name.
 */
#include "CaptureClientCore/model/CaptureAudioRepairRecord.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "CaptureClientCore/model/CaptureSequenceRunJson.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {
using namespace CaptureFoundation;

constexpr std::array<wire::EnumText<CaptureAudioRepairReason>, 3> kReasons{{
    {CaptureAudioRepairReason::acceptedNotDurable, "accepted_not_durable"},
    {CaptureAudioRepairReason::liveAgeExceeded, "live_age_exceeded"},
    {CaptureAudioRepairReason::ambiguousProviderConsumption, "ambiguous_provider_consumption"},
}};
}  // namespace

std::string_view toString(CaptureAudioRepairReason reason) { return wire::textOf(kReasons, reason); }

// The unnamed pointer is never read: overloads cannot differ by return type alone, so the
// parameter's type is what selects this one.
std::optional<CaptureAudioRepairReason> fromString(std::string_view text, CaptureAudioRepairReason*) {
    return wire::valueOf(kReasons, text);
}

CaptureAudioRepairRecord CaptureAudioRepairRecord::fromJson(const JsonValue& json) { return sequence_run_json::decode<CaptureAudioRepairRecord>(json); }

JsonValue CaptureAudioRepairRecord::toJson() const { return sequence_run_json::encode(*this); }

}  // namespace CaptureClientCore
