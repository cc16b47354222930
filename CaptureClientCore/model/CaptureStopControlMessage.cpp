/*
 * Carries the stop control between its struct and JSON, field by field under the same keys in both
 * directions. The finalization strings come from one table that serves both lookups. A key renamed
 * in the reader must be renamed in the writer too, or a message written here no longer reads back.
 */
#include "CaptureClientCore/model/CaptureStopControlMessage.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {
// The strings are snake case, unlike the enum's own names, so they cannot be derived from the case
// names.
constexpr std::array<wire::EnumText<CaptureStopFinalization>, 3> kFinalizations{{
    {CaptureStopFinalization::awaitingClientStop, "awaiting_client_stop"},
    {CaptureStopFinalization::complete, "complete"},
    {CaptureStopFinalization::pending, "pending"},
}};
}  // namespace

std::string_view toString(CaptureStopFinalization finalization) { return wire::textOf(kFinalizations, finalization); }

std::optional<CaptureStopFinalization> fromString(std::string_view text, CaptureStopFinalization*) {
    return wire::valueOf(kFinalizations, text);
}

// The required fields are taken from the JSON, so defaults such as "control" and "stop" do not
// stand in for a missing key.
CaptureStopControlMessage CaptureStopControlMessage::fromJson(const JsonValue& json) {
    CaptureStopControlMessage control;
    control.type = json::required<std::string>(json, "type");
    control.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    control.command = json::required<std::string>(json, "command");
    control.sessionId = json::required<std::string>(json, "sessionId");
    // This field and the next two may be absent, and stay empty then.
    control.stopRequestedAt = json::optional<int64_t>(json, "stopRequestedAt");
    control.stopReason = json::optional<std::string>(json, "stopReason");
    control.acknowledgement = json::optional<CaptureIngestAck>(json, "acknowledgement");
    control.finalization = json::required<CaptureStopFinalization>(json, "finalization");
    return control;
}

JsonValue CaptureStopControlMessage::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "type", type);
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "command", command);
    json::put(json, "sessionId", sessionId);
    // Unset optionals add no key, which matches how fromJson reads them.
    json::putIfPresent(json, "stopRequestedAt", stopRequestedAt);
    json::putIfPresent(json, "stopReason", stopReason);
    json::putIfPresent(json, "acknowledgement", acknowledgement);
    json::put(json, "finalization", finalization);
    return json;
}

}  // namespace CaptureClientCore
