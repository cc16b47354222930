/*
 * Converts acknowledgements to and from JSON, and their phase to and from its wire string. One
 * table serves both directions of the phase, so the two cannot drift apart.
 */
#include "CaptureClientCore/model/CaptureIngestAck.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {
// The size is written out, so a new phase needs both a new row and a larger count. A phase without
// a row would turn into empty text.
constexpr std::array<wire::EnumText<CaptureIngestAcknowledgementPhase>, 2> kPhases{{
    {CaptureIngestAcknowledgementPhase::accepted, "accepted"},
    {CaptureIngestAcknowledgementPhase::durable, "durable"},
}};
}  // namespace

std::string_view toString(CaptureIngestAcknowledgementPhase phase) { return wire::textOf(kPhases, phase); }

// The unnamed pointer is never read. Its type selects the overload, since functions cannot be
// overloaded on return type alone.
std::optional<CaptureIngestAcknowledgementPhase> fromString(std::string_view text,
                                                            CaptureIngestAcknowledgementPhase*) {
    return wire::valueOf(kPhases, text);
}

CaptureIngestAck CaptureIngestAck::fromJson(const JsonValue& json) {
    CaptureIngestAck ack;
    // Stored as sent, without a check that it is "ack"; decodeServerMessage has already checked
    // that before calling.
    ack.type = json::required<std::string>(json, "type");
    ack.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    ack.sessionId = json::required<std::string>(json, "sessionId");
    ack.sourceId = json::required<std::string>(json, "sourceId");
    ack.sequence = json::required<int64_t>(json, "sequence");
    // The sequence numbers are taken as sent, with no comparison between them. Without
    // "acceptedThrough" or "durableThrough" those fields stay empty rather than copying this
    // value.
    ack.acknowledgedSequence = json::required<int64_t>(json, "acknowledgedSequence");
    ack.phase = json::optional<CaptureIngestAcknowledgementPhase>(json, "phase");
    ack.acceptedThrough = json::optional<int64_t>(json, "acceptedThrough");
    ack.durableThrough = json::optional<int64_t>(json, "durableThrough");
    ack.eventId = json::required<std::string>(json, "eventId");
    return ack;
}

JsonValue CaptureIngestAck::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "type", type);
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "sessionId", sessionId);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sequence", sequence);
    json::put(json, "acknowledgedSequence", acknowledgedSequence);
    json::putIfPresent(json, "phase", phase);
    json::putIfPresent(json, "acceptedThrough", acceptedThrough);
    json::putIfPresent(json, "durableThrough", durableThrough);
    json::put(json, "eventId", eventId);
    return json;
}

}  // namespace CaptureClientCore
