/*
 * Ties the gap reasons to their wire strings through one table and leaves the record's JSON to the
 * shared sequence-run templates. The reason inside a record is thus the one part of the format
 * that is defined here.
 */
#include "CaptureClientCore/model/CaptureSessionGap.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "CaptureClientCore/model/CaptureSequenceRunJson.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {
using namespace CaptureFoundation;

// Both directions read this table, so they cannot drift apart. The count is written out: a new
// reason needs its row and a higher count, as a twelfth row alone does not compile.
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

std::optional<CaptureGapReason> fromString(std::string_view text, CaptureGapReason*) {
    return wire::valueOf(kReasons, text);
}

CaptureSessionGap CaptureSessionGap::fromJson(const JsonValue& json) { return sequence_run_json::decode<CaptureSessionGap>(json); }

// The template deduces the record type from *this, whereas decode has to be told it.
JsonValue CaptureSessionGap::toJson() const { return sequence_run_json::encode(*this); }

}  // namespace CaptureClientCore
