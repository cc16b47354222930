/*
 * Checks how raw Core Audio device records are mapped to device identities. A helper builds
 * records from a name, a transport code and channel counts, and the mapper derives direction,
 * connection, transport and route from them. Further tests take mapped identities through the
 * stable identifier, the strict JSON round trip, and the filtering and sorting of selectable
 * devices.
 */
#include <gtest/gtest.h>

#include "capture_capability/AudioDeviceMapper.h"
#include "foundation/Json.h"
#include "platform/coreaudio/CoreAudioTypes.h"

using namespace CaptureCapability;
using CapturePlatform::fourCharCode;

namespace {

// transport is a four-character code such as "usb ", whose trailing space counts; null stands for
// no code and is stored as 0.
CoreAudioDeviceRecord record(uint32_t id, std::string name, const char* transport, int64_t in, int64_t out,
                             std::string uid = "") {
    CoreAudioDeviceRecord r;
    r.deviceID = id;
    r.uid = std::move(uid);
    r.name = std::move(name);
    r.transportType = transport ? fourCharCode(transport) : 0;
    r.inputChannels = in;
    r.outputChannels = out;
    return r;
}

}  // namespace

TEST(AudioDeviceMapperTest, TransportCodes) {
    // Codes match exactly: "usb " is usb but "usb_" is other. A zero code is unknown, while a code
    // without a category of its own, such as "pci ", becomes other.
    const std::pair<uint32_t, AudioDeviceTransport> table[] = {
        {0, AudioDeviceTransport::unknown},
        {fourCharCode("bltn"), AudioDeviceTransport::builtIn},
        {fourCharCode("usb "), AudioDeviceTransport::usb},
        {fourCharCode("usb_"), AudioDeviceTransport::other},
        {fourCharCode("blue"), AudioDeviceTransport::bluetooth},
        {fourCharCode("blea"), AudioDeviceTransport::bluetoothLE},
        {fourCharCode("grup"), AudioDeviceTransport::aggregate},
        {fourCharCode("fgrp"), AudioDeviceTransport::aggregate},
        {fourCharCode("virt"), AudioDeviceTransport::virtual_},
        {fourCharCode("hdmi"), AudioDeviceTransport::display},
        {fourCharCode("dprt"), AudioDeviceTransport::display},
        {fourCharCode("airp"), AudioDeviceTransport::display},
        {fourCharCode("pci "), AudioDeviceTransport::other},
        {fourCharCode("thun"), AudioDeviceTransport::other},
        {fourCharCode("eavb"), AudioDeviceTransport::other},
        {fourCharCode("ccwd"), AudioDeviceTransport::other},
    };
    for (const auto& [code, transport] : table) {
        EXPECT_EQ(AudioDeviceMapper::mapTransport(code), transport) << CapturePlatform::fourCharCodeText(code);
    }
}

TEST(AudioDeviceMapperTest, DirectionConnectionAndRoute) {
    struct Case {
        CoreAudioDeviceRecord record;
        AudioDeviceDirection direction;
        AudioDeviceConnection connection;
        AudioDeviceRoute route;
    };
    using D = AudioDeviceDirection;
    using C = AudioDeviceConnection;
    using R = AudioDeviceRoute;
    // In these cases transport decides the route first: virtual and aggregate devices stay
    // virtual_ even when named Headset. Otherwise a device with both directions is a headset, and
    // so is an output-only one whose name points to it, capitals included, as with "Studio
    // HEADPHONES". An input-only "USB Headset Mic" remains a microphone. With no channels the
    // direction falls back to input, and the built-in device gets the route unknown.
    const Case cases[] = {
        {record(1, "MacBook Microphone", "bltn", 1, 0), D::input, C::internalDevice, R::microphone},
        {record(2, "MacBook Speakers", "bltn", 0, 2), D::output, C::internalDevice, R::speaker},
        {record(3, "Nothing", "bltn", 0, 0), D::input, C::internalDevice, R::unknown},
        {record(4, "Nothing Aggregate", "grup", 0, 0), D::input, C::external, R::virtual_},
        {record(5, "USB Headset", "usb ", 1, 2), D::inputOutput, C::external, R::headset},
        {record(6, "USB Headset Mic", "usb ", 1, 0), D::input, C::external, R::microphone},
        {record(7, "Car Kit", "blue", 1, 2), D::inputOutput, C::external, R::headset},
        {record(8, "Bluetooth Box", "blea", 0, 2), D::output, C::external, R::speaker},
        {record(9, "My AirPods Pro", "blue", 0, 2), D::output, C::external, R::headset},
        {record(10, "Studio HEADPHONES", "usb ", 0, 2), D::output, C::external, R::headset},
        {record(11, "Headset Loopback", "virt", 2, 2), D::inputOutput, C::external, R::virtual_},
        {record(12, "Headset Aggregate", "grup", 2, 2), D::inputOutput, C::external, R::virtual_},
        {record(13, "Unknown Box", nullptr, 0, 2), D::output, C::external, R::speaker},
        {record(14, "Living Room", "airp", 0, 2), D::output, C::external, R::speaker},
    };
    for (const auto& c : cases) {
        const auto identity = AudioDeviceMapper::map(c.record);
        EXPECT_EQ(identity.direction, c.direction) << c.record.name;
        EXPECT_EQ(identity.connection, c.connection) << c.record.name;
        EXPECT_EQ(identity.route, c.route) << c.record.name;
        EXPECT_EQ(identity.name, c.record.name);
        EXPECT_EQ(identity.deviceID, c.record.deviceID);
    }
    // The table leaves transport out, so it is checked here: airp counts as display although its
    // route above is speaker.
    EXPECT_EQ(AudioDeviceMapper::map(record(14, "x", "airp", 0, 2)).transport, AudioDeviceTransport::display);
}

TEST(AudioDeviceIdentityTest, StableIdentifierAndJson) {
    // With no uid given, the identifier is built from the device ID, here 73. A uid of one space
    // is used as it stands, not trimmed or treated as missing.
    auto noUID = AudioDeviceMapper::map(record(73, "Mic", "usb ", 1, 0));
    EXPECT_EQ(noUID.stableIdentifier(), "coreaudio-device:73");
    auto blank = AudioDeviceMapper::map(record(74, "Mic", "usb ", 1, 0, " "));
    EXPECT_EQ(blank.stableIdentifier(), " ");
    EXPECT_TRUE(noUID.supportsInput());
    EXPECT_FALSE(noUID.supportsOutput());

    auto identity = AudioDeviceMapper::map(record(5, "USB Headset", "usb ", 1, 2, "usb-5"));
    identity.isDefaultInput = true;
    const auto json = identity.toJson();
    EXPECT_EQ(json["direction"], "input_output");
    EXPECT_EQ(json["connection"], "external");
    EXPECT_EQ(json["transport"], "usb");
    EXPECT_EQ(json["route"], "headset");
    EXPECT_EQ(json.size(), 11u);
    EXPECT_EQ(AudioDeviceIdentity::fromJson(json), identity);
    // Decoding is strict: a missing key or a route it does not know throws, instead of being
    // replaced by a default.
    auto missing = json;
    missing.erase("isDefaultOutput");
    EXPECT_THROW(AudioDeviceIdentity::fromJson(missing), CaptureFoundation::JsonDecodingError);
    auto unknownRoute = json;
    unknownRoute["route"] = "earpiece";
    EXPECT_THROW(AudioDeviceIdentity::fromJson(unknownRoute), CaptureFoundation::JsonDecodingError);
}

TEST(AudioDeviceMapperTest, SelectableDevicesFilterAndSort) {
    // Device 3 is dropped for having no channels and 4 for being an aggregate with an internal-tap
    // uid. Device 5 has the same kind of uid but a virtual transport, and stays.
    std::vector<AudioDeviceIdentity> devices{
        AudioDeviceMapper::map(record(1, "Beta", "usb ", 1, 0, "b")),
        AudioDeviceMapper::map(record(2, "alpha", "usb ", 1, 0, "z")),
        AudioDeviceMapper::map(record(3, "Silent", "usb ", 0, 0, "s")),
        AudioDeviceMapper::map(record(4, "Tap", "grup", 2, 0, "com.kelbrin.capture.internal-tap.1")),
        AudioDeviceMapper::map(record(5, "Virtual Tap", "virt", 2, 0, "com.kelbrin.capture.internal-tap.2")),
        AudioDeviceMapper::map(record(6, "Aggregate", "grup", 2, 0, "agg")),
        AudioDeviceMapper::map(record(7, "Alpha", "usb ", 1, 0, "a")),
        AudioDeviceMapper::map(record(8, "beta", "usb ", 1, 0, "b")),
    };
    std::vector<uint32_t> order;
    for (const auto& device : AudioDeviceMapper::selectableDevices(devices)) order.push_back(device.deviceID);
    // Names sort without regard to case, which puts alpha (2) ahead of Beta (1); plain byte order
    // would put the capitals first. Devices 1 and 8 differ only in the case of their names and
    // their IDs, and come out in ID order.
    EXPECT_EQ(order, (std::vector<uint32_t>{6, 7, 2, 1, 8, 5}));
}
