#include "CaptureClientCore/bridge/MeetingObserverProfileHello.h"

#include "CaptureClientCore/bridge/CaptureMeetingObserverBinding.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

bool MeetingObserverProfileHello::isValid() const {
    return type == messageType && protocolVersion == 1 && MeetingObserverFieldRules::isValidProfileId(profileId);
}

std::optional<MeetingObserverProfileHello> MeetingObserverProfileHello::decodeStrict(std::string_view payload) {
    return json::decodeStrict<MeetingObserverProfileHello>(
        payload, {"type", "protocolVersion", "profileId"},
        [](const JsonValue& object) -> std::optional<MeetingObserverProfileHello> {
            if (!json::hasExactKeys(object, {"type", "protocolVersion", "profileId"})) return std::nullopt;
            auto hello = fromJson(object);
            if (!hello.isValid()) return std::nullopt;
            return hello;
        });
}

MeetingObserverProfileHello MeetingObserverProfileHello::fromJson(const JsonValue& object) {
    return MeetingObserverProfileHello(json::required<std::string>(object, "type"),
                                       json::required<int64_t>(object, "protocolVersion"),
                                       json::required<std::string>(object, "profileId"));
}

JsonValue MeetingObserverProfileHello::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "profileId", profileId);
    return object;
}

}  // namespace CaptureClientCore
