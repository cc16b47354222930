#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSessionGap.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The client's declaration that a run of one source's sequences (inclusive)
// will never be delivered. Its type is always "gap": it is not a field that
// can be set. Every key is written and required on reading.
struct CaptureGapRequest {
    static constexpr std::string_view type = "gap";

    int64_t protocolVersion = 1;
    int64_t reconciliationVersion = 1;
    std::string sessionId;
    int64_t writerGeneration = 0;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    int64_t startSequence = 0;
    int64_t endSequence = 0;
    int64_t startedAtMs = 0;
    int64_t endedAtMs = 0;
    CaptureGapReason reason = CaptureGapReason::sourceInterrupted;

    bool operator==(const CaptureGapRequest&) const = default;

    // The four reasons that are reconciled with the gateway: spoolFull,
    // liveAgeExceeded, acceptedNotDurableExpired, providerConsumptionAmbiguous.
    static bool isReconcilable(CaptureGapReason reason);

    static CaptureGapRequest fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
