/*
 * Converts a source's identifier, kind and epoch to and from JSON, for instance as an element of a
 * session's "sources" list.
 */
#include "CaptureClientCore/model/CaptureSourceDescriptor.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;

CaptureSourceDescriptor CaptureSourceDescriptor::fromJson(const CaptureFoundation::JsonValue& object) {
    CaptureSourceDescriptor descriptor;
    descriptor.sourceId = json::required<std::string>(object, "sourceId");
    // The field defaults, microphone and epoch 0, do not stand in for missing keys.
    descriptor.sourceKind = json::required<CaptureSourceKind>(object, "sourceKind");
    descriptor.sourceEpoch = json::required<int64_t>(object, "sourceEpoch");
    return descriptor;
}

CaptureFoundation::JsonValue CaptureSourceDescriptor::toJson() const {
    CaptureFoundation::JsonValue object = CaptureFoundation::JsonValue::object();
    json::put(object, "sourceId", sourceId);
    json::put(object, "sourceKind", sourceKind);
    // Written for epoch 0 too, since fromJson requires the key.
    json::put(object, "sourceEpoch", sourceEpoch);
    return object;
}

}  // namespace CaptureClientCore
