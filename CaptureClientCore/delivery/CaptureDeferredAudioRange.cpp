/*
 * Turns a deferred audio range into a JSON object and back, leaving the form of the repair record
 * and the spool records to their own conversions.
 */
#include "CaptureClientCore/delivery/CaptureDeferredAudioRange.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

CaptureDeferredAudioRange CaptureDeferredAudioRange::fromJson(const JsonValue& json) {
    CaptureDeferredAudioRange range;
    range.repair = json::required<CaptureAudioRepairRecord>(json, "repair");
    range.records = json::required<std::vector<CaptureSpoolRecord>>(json, "records");
    return range;
}

JsonValue CaptureDeferredAudioRange::toJson() const {
    JsonValue json = JsonValue::object();
    // Both keys must match those fromJson requires, or a range written here could not be read
    // back.
    json::put(json, "repair", repair);
    json::put(json, "records", records);
    return json;
}

}  // namespace CaptureClientCore
