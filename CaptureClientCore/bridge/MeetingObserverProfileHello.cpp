#include "CaptureClientCore/bridge/MeetingObserverProfileHello.h"

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

namespace {

// Reads a payload only as far as needed to see that it cannot be a hello:
// its top level is not an object, or the object has a key outside the
// three (a key once present stays in the key set, whatever follows). Frames
// of other messages are refused after their first few keys instead of
// being parsed whole; anything not refused here goes to the full decoder.
class HelloShapeScan final : public nlohmann::json_sax<JsonValue> {
public:
    bool refused() const { return refused_; }

    bool null() override { return topLevelValue(); }
    bool boolean(bool) override { return topLevelValue(); }
    bool number_integer(number_integer_t) override { return topLevelValue(); }
    bool number_unsigned(number_unsigned_t) override { return topLevelValue(); }
    bool number_float(number_float_t, const string_t&) override { return topLevelValue(); }
    bool string(string_t&) override { return topLevelValue(); }
    bool binary(binary_t&) override { return topLevelValue(); }
    bool start_object(std::size_t) override {
        if (depth_ == 0 && sawTopLevel_) return refuse();
        sawTopLevel_ = true;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return refuse();
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1 && name != "type" && name != "protocolVersion" && name != "profileId") return refuse();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return refuse();
    }

private:
    bool topLevelValue() { return depth_ == 0 ? refuse() : true; }
    bool refuse() {
        refused_ = true;
        return false;
    }

    int depth_ = 0;
    bool sawTopLevel_ = false;
    bool refused_ = false;
};

}  // namespace

bool MeetingObserverProfileHello::isValid() const {
    return type == messageType && protocolVersion == 1 && MeetingObserverFieldRules::isValidProfileId(profileId);
}

std::optional<MeetingObserverProfileHello> MeetingObserverProfileHello::decodeStrict(std::string_view payload) {
    HelloShapeScan scan;
    try {
        JsonValue::sax_parse(payload.begin(), payload.end(), &scan);
    } catch (...) {
        return std::nullopt;
    }
    if (scan.refused()) return std::nullopt;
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
