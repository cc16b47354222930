/*
 * Turns evidence enums into their wire strings and back, and evidence records into JSON objects.
 * One constant table per enum serves both directions, so a name is spelled in one place. The
 * envelope's toJson builds the outer object and nests the event's, which in turn nests the
 * sequence range's. Values are written as they stand, without a check of ranges or of how fields
 * fit together.
 */
#include "CaptureClientCore/evidence/CaptureEvidenceEvent.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

#include <array>

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

namespace {

// A value outside the table reads as the table's first name.
template <class E, std::size_t N>
std::string_view nameOf(const std::array<wire::EnumText<E>, N>& table, E value) {
    // Empty text means that the table has no row for the value. A new enumerator therefore needs
    // its own row, or it is written under the first name, such as "ok" for a state.
    const std::string_view text = wire::textOf(table, value);
    return text.empty() ? table.front().text : text;
}

// The row count is part of the type: a row too many fails to compile, while a count raised without
// a row leaves an entry with default contents. Change both together.
constexpr std::array<wire::EnumText<CaptureEvidenceEventName>, 8> kEventNames{{
    {CaptureEvidenceEventName::nativeCallbackArrived, "native.callback_arrived"},
    {CaptureEvidenceEventName::nativeWorkerAdmitted, "native.worker_admitted"},
    {CaptureEvidenceEventName::nativeCallbackHandoff, "native.callback_handoff"},
    {CaptureEvidenceEventName::nativeSourceGap, "native.source_gap"},
    {CaptureEvidenceEventName::nativeSpoolState, "native.spool_state"},
    {CaptureEvidenceEventName::nativeTransportWait, "native.transport_wait"},
    {CaptureEvidenceEventName::nativeReconnect, "native.reconnect"},
    {CaptureEvidenceEventName::nativeStopFence, "native.stop_fence"},
}};

constexpr std::array<wire::EnumText<CaptureEvidenceComponent>, 2> kComponents{{
    {CaptureEvidenceComponent::nativeCapture, "native_capture"},
    {CaptureEvidenceComponent::nativeTransport, "native_transport"},
}};

constexpr std::array<wire::EnumText<CaptureEvidenceState>, 7> kStates{{
    {CaptureEvidenceState::ok, "ok"},
    {CaptureEvidenceState::queued, "queued"},
    {CaptureEvidenceState::waiting, "waiting"},
    {CaptureEvidenceState::degraded, "degraded"},
    {CaptureEvidenceState::retrying, "retrying"},
    {CaptureEvidenceState::unavailable, "unavailable"},
    {CaptureEvidenceState::fenced, "fenced"},
}};

constexpr std::array<wire::EnumText<CaptureEvidenceErrorCode>, 5> kErrorCodes{{
    {CaptureEvidenceErrorCode::none, "none"},
    {CaptureEvidenceErrorCode::clockUnavailable, "clock_unavailable"},
    {CaptureEvidenceErrorCode::queueSaturated, "queue_saturated"},
    {CaptureEvidenceErrorCode::transportUnavailable, "transport_unavailable"},
    {CaptureEvidenceErrorCode::fenced, "fenced"},
}};

}  // namespace

std::string_view toString(CaptureEvidenceEventName value) { return nameOf(kEventNames, value); }
// The unnamed pointer is never read. It only selects the overload, since functions cannot be
// overloaded by return type alone.
std::optional<CaptureEvidenceEventName> fromString(std::string_view text, CaptureEvidenceEventName*) {
    return wire::valueOf(kEventNames, text);
}
std::string_view toString(CaptureEvidenceComponent value) { return nameOf(kComponents, value); }
std::optional<CaptureEvidenceComponent> fromString(std::string_view text, CaptureEvidenceComponent*) {
    return wire::valueOf(kComponents, text);
}
std::string_view toString(CaptureEvidenceState value) { return nameOf(kStates, value); }
std::optional<CaptureEvidenceState> fromString(std::string_view text, CaptureEvidenceState*) {
    return wire::valueOf(kStates, text);
}
std::string_view toString(CaptureEvidenceErrorCode value) { return nameOf(kErrorCodes, value); }
std::optional<CaptureEvidenceErrorCode> fromString(std::string_view text, CaptureEvidenceErrorCode*) {
    return wire::valueOf(kErrorCodes, text);
}

// The end is included, so start 5 and end 7 mean three sequences.
JsonValue CaptureEvidenceSequenceRange::toJson() const {
    JsonValue value = JsonValue::object();
    json::put(value, "start", start);
    json::put(value, "end", end);
    return value;
}

JsonValue CaptureEvidenceEvent::toJson() const {
    JsonValue value = JsonValue::object();
    json::put(value, "eventName", eventName);
    json::put(value, "component", component);
    json::putIfPresent(value, "sourceKind", sourceKind);
    json::putIfPresent(value, "sourceEpoch", sourceEpoch);
    // The range is a nested record with its own toJson, so its presence is tested by hand;
    // dereferencing an absent optional would be undefined.
    if (sequenceRange) value["sequenceRange"] = sequenceRange->toJson();
    json::put(value, "monotonicTimestampMs", monotonicTimestampMs);
    json::putIfPresent(value, "durationMs", durationMs);
    json::putIfPresent(value, "ageMs", ageMs);
    json::putIfPresent(value, "count", count);
    json::putIfPresent(value, "acceptedCount", acceptedCount);
    json::putIfPresent(value, "droppedCount", droppedCount);
    json::putIfPresent(value, "droppedFrameCount", droppedFrameCount);
    json::putIfPresent(value, "queuedCount", queuedCount);
    // State and error code are not optional: an event left at its defaults still says "ok" and
    // "none".
    json::put(value, "state", state);
    json::put(value, "errorCode", errorCode);
    return value;
}

// Record type and schema version come from the members, not from constants, so a caller that
// changes them changes the output.
JsonValue CaptureEvidenceEnvelope::toJson() const {
    JsonValue value = JsonValue::object();
    json::put(value, "recordType", recordType);
    json::put(value, "schemaVersion", schemaVersion);
    json::put(value, "sessionAlias", sessionAlias);
    json::put(value, "processIndex", processIndex);
    value["event"] = event.toJson();
    return value;
}

}  // namespace CaptureClientCore
