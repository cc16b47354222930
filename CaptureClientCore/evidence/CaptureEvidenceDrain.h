#pragma once

// What one drain of the evidence observer yields, and the small tokens the
// observer hands out and takes back (never written to JSON).

#include <cstdint>
#include <optional>
#include <vector>

#include "CaptureClientCore/evidence/CaptureEvidenceEvent.h"
#include "CaptureClientCore/evidence/CaptureEvidenceProcessContext.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"

namespace CaptureClientCore {

struct CaptureEvidenceDrain {
    CaptureEvidenceProcessContext context;
    std::vector<CaptureEvidenceEnvelope> envelopes;  // oldest first
    int64_t capacity = 0;                            // of the observer's buffer
    int64_t droppedRecords = 0;                      // refused by the buffer since the previous drain

    bool operator==(const CaptureEvidenceDrain&) const = default;
};

// The evidence-clock time of an audio callback's arrival as the session
// controller recorded it; absent when it had no reading.
struct CaptureEvidenceCallbackArrival {
    std::optional<double> timestampMs;
};

// Returned when a send starts waiting for the gateway's answer.
struct CaptureEvidenceTransportWait {
    int64_t identifier = 0;  // unique within the observer; the first is 1
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    CaptureEvidenceSequenceRange sequenceRange;
    int64_t frameCount = 0;
    std::optional<double> startedAtMs;
};

// Returned when a reconnect attempt starts.
struct CaptureEvidenceReconnectAttempt {
    int64_t count = 0;  // the attempt's ordinal within the observer
    std::optional<double> startedAtMs;
};

}  // namespace CaptureClientCore
