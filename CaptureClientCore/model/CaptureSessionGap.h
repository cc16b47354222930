#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Why a run of audio will never be delivered. The wire strings are the case
// names themselves ("spoolFull", not "spool_full").
enum class CaptureGapReason {
    sourceInterrupted,
    transportUnavailable,
    spoolUnavailable,
    spoolCorrupt,
    spoolFull,
    writerFenced,
    retentionExpired,
    recoveryExhausted,
    liveAgeExceeded,
    acceptedNotDurableExpired,
    providerConsumptionAmbiguous,
};

std::string_view toString(CaptureGapReason reason);
std::optional<CaptureGapReason> fromString(std::string_view text, CaptureGapReason*);

// A run of one source's sequence numbers (inclusive at both ends) that will
// never be delivered. JSON: the nine field names, all required.
struct CaptureSessionGap {
    std::string sessionId;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    int64_t startSequence = 0;
    int64_t endSequence = 0;
    int64_t startedAtMs = 0;
    int64_t endedAtMs = 0;
    CaptureGapReason reason = CaptureGapReason::sourceInterrupted;

    bool operator==(const CaptureSessionGap&) const = default;

    static CaptureSessionGap fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureGapReason);
