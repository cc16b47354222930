/*
 * Reads and writes a spool acknowledgement as a JSON object of five fields, using the same keys in
 * both directions so that a written acknowledgement can be read back.
 */
#include "CaptureClientCore/delivery/CaptureSpoolAcknowledgement.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

CaptureSpoolAcknowledgement CaptureSpoolAcknowledgement::fromJson(const JsonValue& json) {
    // No range or emptiness rule is applied here: a sequence of 0 is returned as read.
    CaptureSpoolAcknowledgement acknowledgement;
    acknowledgement.sessionId = json::required<std::string>(json, "sessionId");
    acknowledgement.sourceId = json::required<std::string>(json, "sourceId");
    acknowledgement.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    acknowledgement.sequence = json::required<int64_t>(json, "sequence");
    acknowledgement.eventId = json::required<std::string>(json, "eventId");
    return acknowledgement;
}

// All five fields are written unconditionally, since fromJson asks for each of them. A key renamed
// here must be renamed there too.
JsonValue CaptureSpoolAcknowledgement::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "sessionId", sessionId);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "sequence", sequence);
    json::put(json, "eventId", eventId);
    return json;
}

}  // namespace CaptureClientCore
