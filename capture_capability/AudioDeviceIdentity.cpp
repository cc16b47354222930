/*
 * Converts the four audio device classifications to their fixed texts and back, and a whole device
 * identity to and from a JSON object. Both directions of a classification search the same table,
 * so a text that is written can also be read. The JSON functions mirror each other key by key, and
 * a change to one needs the same change in the other.
 */
#include "capture_capability/AudioDeviceIdentity.h"

#include <array>

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureCapability {

namespace json = CaptureFoundation::json;
namespace wire = CaptureClientCore::wire;

namespace {

// The row count is spelled out at each table. Too many rows fail to compile, but too few leave
// value-initialized rows at the end, so raise the count only together with adding a row.
template <class E, size_t N>
using Table = std::array<wire::EnumText<E>, N>;

constexpr Table<AudioDeviceDirection, 3> kDirections{{
    {AudioDeviceDirection::input, "input"},
    {AudioDeviceDirection::output, "output"},
    {AudioDeviceDirection::inputOutput, "input_output"},
}};
constexpr Table<AudioDeviceConnection, 2> kConnections{{
    {AudioDeviceConnection::internalDevice, "internal"},
    {AudioDeviceConnection::external, "external"},
}};
// The texts are the external form and independent of the enumerator names: virtual_ has its
// underscore only because virtual is a C++ keyword.
constexpr Table<AudioDeviceTransport, 9> kTransports{{
    {AudioDeviceTransport::builtIn, "built_in"},
    {AudioDeviceTransport::usb, "usb"},
    {AudioDeviceTransport::bluetooth, "bluetooth"},
    {AudioDeviceTransport::bluetoothLE, "bluetooth_le"},
    {AudioDeviceTransport::aggregate, "aggregate"},
    {AudioDeviceTransport::virtual_, "virtual"},
    {AudioDeviceTransport::display, "display"},
    {AudioDeviceTransport::other, "other"},
    {AudioDeviceTransport::unknown, "unknown"},
}};
constexpr Table<AudioDeviceRoute, 5> kRoutes{{
    {AudioDeviceRoute::microphone, "microphone"},
    {AudioDeviceRoute::speaker, "speaker"},
    {AudioDeviceRoute::headset, "headset"},
    {AudioDeviceRoute::virtual_, "virtual"},
    {AudioDeviceRoute::unknown, "unknown"},
}};

}  // namespace

std::string_view toString(AudioDeviceDirection value) { return wire::textOf(kDirections, value); }
std::string_view toString(AudioDeviceConnection value) { return wire::textOf(kConnections, value); }
std::string_view toString(AudioDeviceTransport value) { return wire::textOf(kTransports, value); }
std::string_view toString(AudioDeviceRoute value) { return wire::textOf(kRoutes, value); }
// The unnamed pointer is never read. It only selects the overload, since functions cannot be
// overloaded on their return type alone.
std::optional<AudioDeviceDirection> fromString(std::string_view text, AudioDeviceDirection*) {
    return wire::valueOf(kDirections, text);
}
std::optional<AudioDeviceConnection> fromString(std::string_view text, AudioDeviceConnection*) {
    return wire::valueOf(kConnections, text);
}
std::optional<AudioDeviceTransport> fromString(std::string_view text, AudioDeviceTransport*) {
    return wire::valueOf(kTransports, text);
}
std::optional<AudioDeviceRoute> fromString(std::string_view text, AudioDeviceRoute*) {
    return wire::valueOf(kRoutes, text);
}

std::string AudioDeviceIdentity::stableIdentifier() const {
    if (!uid.empty()) return uid;
    // An empty uid with deviceID 73 gives "coreaudio-device:73". Such a key is only as lasting as
    // the device id in it, which is why the uid comes first.
    return "coreaudio-device:" + std::to_string(deviceID);
}

// Takes the classifications as stored and does not check them against each other or against the
// channel counts, so a direction of "input" is kept even beside a positive outputChannels.
AudioDeviceIdentity AudioDeviceIdentity::fromJson(const CaptureFoundation::JsonValue& value) {
    const auto& object = json::requireObject(value);
    AudioDeviceIdentity identity;
    identity.deviceID = json::required<uint32_t>(object, "deviceID");
    identity.uid = json::required<std::string>(object, "uid");
    identity.name = json::required<std::string>(object, "name");
    identity.direction = json::required<AudioDeviceDirection>(object, "direction");
    identity.connection = json::required<AudioDeviceConnection>(object, "connection");
    identity.transport = json::required<AudioDeviceTransport>(object, "transport");
    identity.route = json::required<AudioDeviceRoute>(object, "route");
    identity.inputChannels = json::required<int64_t>(object, "inputChannels");
    identity.outputChannels = json::required<int64_t>(object, "outputChannels");
    identity.isDefaultInput = json::required<bool>(object, "isDefaultInput");
    identity.isDefaultOutput = json::required<bool>(object, "isDefaultOutput");
    return identity;
}

// Writes every field unconditionally, including an empty uid, because fromJson requires all the
// keys. Renaming or dropping one here makes the result unreadable there.
CaptureFoundation::JsonValue AudioDeviceIdentity::toJson() const {
    CaptureFoundation::JsonValue object = CaptureFoundation::JsonValue::object();
    json::put(object, "deviceID", deviceID);
    json::put(object, "uid", uid);
    json::put(object, "name", name);
    json::put(object, "direction", direction);
    json::put(object, "connection", connection);
    json::put(object, "transport", transport);
    json::put(object, "route", route);
    json::put(object, "inputChannels", inputChannels);
    json::put(object, "outputChannels", outputChannels);
    json::put(object, "isDefaultInput", isDefaultInput);
    json::put(object, "isDefaultOutput", isDefaultOutput);
    return object;
}

}  // namespace CaptureCapability
