/*
 * Builds the list of feature names when constructed and writes it to JSON together with the
 * message type and protocol version.
 */
#include "CaptureClientCore/bridge/MeetingObserverNativeCapabilities.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

// Order matters to equality, since the vector is compared element by element; the optional name
// therefore stays last.
MeetingObserverNativeCapabilities::MeetingObserverNativeCapabilities(bool speakingEnabled)
    : capabilities{std::string(authorityLossCapability), std::string(legacyLocatorCapability),
                   std::string(occlusionCapability)} {
    if (speakingEnabled) capabilities.emplace_back(speakingCapability);
}

JsonValue MeetingObserverNativeCapabilities::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "capabilities", capabilities);
    return object;
}

}  // namespace CaptureClientCore
