#pragma once

#include <cstdint>
#include <string>

#include "CaptureClientCore/model/CaptureGapRequest.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSessionGap.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The gateway's confirmation of a gap ("gap_ack"). Every key is written and
// required on reading; "type" and the versions are read, not checked.
struct CaptureGapAcknowledgement {
    std::string type = "gap_ack";
    int64_t protocolVersion = 1;
    int64_t reconciliationVersion = 1;
    std::string sessionId;
    int64_t writerGeneration = 0;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    int64_t startSequence = 0;
    int64_t endSequence = 0;
    int64_t acknowledgedSequence = 0;
    int64_t startedAtMs = 0;
    int64_t endedAtMs = 0;
    CaptureGapReason reason = CaptureGapReason::sourceInterrupted;

    bool operator==(const CaptureGapAcknowledgement&) const = default;

    // True when the acknowledgement answers the request: type "gap_ack",
    // versions 1, every identifying field, both times and the reason equal
    // to the request's, and acknowledgedSequence equal to endSequence.
    bool matches(const CaptureGapRequest& request) const;

    // The acknowledgement that answers the request in full: its fields
    // copied, acknowledged through its end (what `matches` accepts).
    static CaptureGapAcknowledgement answering(const CaptureGapRequest& request);

    static CaptureGapAcknowledgement fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
