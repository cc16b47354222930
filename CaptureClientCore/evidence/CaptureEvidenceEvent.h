#pragma once

// The vocabulary of native capture evidence: what happened, where in the
// pipeline, with which verdict and reason, and the event and envelope
// records that carry one fact to the evidence upload.
//
// Times and durations (fields ending in Ms) are milliseconds of the
// evidence clock (CaptureEvidenceMonotonicClock). The records are only
// written, never read back; they declare their keys in field order, and the
// batch writer sorts them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

enum class CaptureEvidenceEventName {
    nativeCallbackArrived,  // "native.callback_arrived"
    nativeWorkerAdmitted,   // "native.worker_admitted"
    nativeCallbackHandoff,  // "native.callback_handoff"
    nativeSourceGap,        // "native.source_gap"
    nativeSpoolState,       // "native.spool_state"
    nativeTransportWait,    // "native.transport_wait"
    nativeReconnect,        // "native.reconnect"
    nativeStopFence,        // "native.stop_fence"
};

enum class CaptureEvidenceComponent {
    nativeCapture,    // "native_capture"
    nativeTransport,  // "native_transport"
};

enum class CaptureEvidenceState {
    ok,
    queued,
    waiting,
    degraded,
    retrying,
    unavailable,
    fenced,
};

enum class CaptureEvidenceErrorCode {
    none,                  // "none"
    clockUnavailable,      // "clock_unavailable"
    queueSaturated,        // "queue_saturated"
    transportUnavailable,  // "transport_unavailable"
    fenced,                // "fenced"
};

// Raw strings; conversion from a string accepts exactly the raw values.
std::string_view toString(CaptureEvidenceEventName value);
std::optional<CaptureEvidenceEventName> fromString(std::string_view text, CaptureEvidenceEventName*);
std::string_view toString(CaptureEvidenceComponent value);
std::optional<CaptureEvidenceComponent> fromString(std::string_view text, CaptureEvidenceComponent*);
std::string_view toString(CaptureEvidenceState value);
std::optional<CaptureEvidenceState> fromString(std::string_view text, CaptureEvidenceState*);
std::string_view toString(CaptureEvidenceErrorCode value);
std::optional<CaptureEvidenceErrorCode> fromString(std::string_view text, CaptureEvidenceErrorCode*);

// An inclusive range of spool sequences of one source instance; the order
// of the bounds is not enforced.
struct CaptureEvidenceSequenceRange {
    int64_t start = 0;
    int64_t end = 0;

    bool operator==(const CaptureEvidenceSequenceRange&) const = default;
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureEvidenceEvent {
    CaptureEvidenceEventName eventName = CaptureEvidenceEventName::nativeCallbackArrived;
    CaptureEvidenceComponent component = CaptureEvidenceComponent::nativeCapture;
    std::optional<CaptureSourceKind> sourceKind;
    std::optional<int64_t> sourceEpoch;
    std::optional<CaptureEvidenceSequenceRange> sequenceRange;
    double monotonicTimestampMs = 0;
    std::optional<double> durationMs;
    std::optional<double> ageMs;
    std::optional<int64_t> count;
    std::optional<int64_t> acceptedCount;
    std::optional<int64_t> droppedCount;
    std::optional<int64_t> droppedFrameCount;
    std::optional<int64_t> queuedCount;
    CaptureEvidenceState state = CaptureEvidenceState::ok;
    CaptureEvidenceErrorCode errorCode = CaptureEvidenceErrorCode::none;

    // Doubles compare by value: a NaN field makes two events unequal.
    bool operator==(const CaptureEvidenceEvent&) const = default;
    // Absent optionals are left out. A non-finite double is kept in the
    // value and makes encoding fail.
    CaptureFoundation::JsonValue toJson() const;
};

inline constexpr std::string_view kCaptureEvidenceEventRecordType = "capture_evidence_event";

struct CaptureEvidenceEnvelope {
    std::string recordType = std::string(kCaptureEvidenceEventRecordType);
    int64_t schemaVersion = 1;
    std::string sessionAlias;
    int64_t processIndex = 0;
    CaptureEvidenceEvent event;

    bool operator==(const CaptureEvidenceEnvelope&) const = default;
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureEvidenceEventName);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureEvidenceComponent);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureEvidenceState);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureEvidenceErrorCode);
