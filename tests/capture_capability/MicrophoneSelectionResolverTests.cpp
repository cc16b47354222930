/*
 * Checks which microphones are offered, and in what order, for a saved choice, a device list and a
 * default input id. The device helper builds each identity through AudioDeviceMapper, and run
 * reduces the candidates to pairs of device id and fallback flag, which the table compares in
 * order. The last test covers resolve, which gives the first candidate or an empty resolution.
 */
#include <gtest/gtest.h>

#include "capture_capability/AudioDeviceMapper.h"
#include "capture_capability/MicrophoneSelectionResolver.h"
#include "platform/coreaudio/CoreAudioTypes.h"

using namespace CaptureCapability;

namespace {

// The identity is mapped from a raw record and not filled in by hand, so the resolver sees the
// transport and channel counts as the mapper presents them. The transport must be a four-character
// code, which is why "usb " ends in a space.
AudioDeviceIdentity device(uint32_t id, const char* uid, const char* transport, int64_t in, int64_t out,
                           bool isDefault = false, const char* name = "Device") {
    CoreAudioDeviceRecord r;
    r.deviceID = id;
    r.uid = uid;
    r.name = name;
    r.transportType = CapturePlatform::fourCharCode(transport);
    r.inputChannels = in;
    r.outputChannels = out;
    r.isDefaultInput = isDefault;
    return AudioDeviceMapper::map(r);
}

const AudioDeviceIdentity builtIn = device(1, "builtin", "bltn", 1, 0);
const AudioDeviceIdentity usb = device(2, "usb", "usb ", 1, 0);
const AudioDeviceIdentity loopback = device(3, "loop", "virt", 2, 2);
const AudioDeviceIdentity speakers = device(4, "spk", "bltn", 0, 2);
const AudioDeviceIdentity usbFlagged = device(5, "usb2", "usb ", 1, 0, true);

using Expected = std::vector<std::pair<uint32_t, bool>>;

Expected run(std::optional<std::string> preferred, const std::vector<AudioDeviceIdentity>& devices,
             std::optional<uint32_t> defaultID) {
    Expected got;
    for (const auto& c : MicrophoneSelectionResolver{preferred}.candidates(devices, defaultID)) {
        got.emplace_back(c.device->deviceID, c.usedDefaultFallback);
    }
    return got;
}

}  // namespace

TEST(MicrophoneSelectionResolverTest, Candidates) {
    struct Case {
        const char* name;
        std::optional<std::string> preferred;
        std::vector<AudioDeviceIdentity> devices;
        std::optional<uint32_t> defaultID;
        Expected expected;
    };
    // A saved device comes first with the flag false, even a virtual one; the default input and
    // then the built-in microphone follow as fallbacks. A device that fills two roles appears
    // once: with "usb" saved and 2 as the default, the list is 2 and then 1. A virtual default is
    // passed over, and a USB device that is neither saved nor default is not offered in its place.
    // An id that matches no device, such as 99, gives way to the device flagged as default.
    const Case cases[] = {
        {"saved and default", "usb", {builtIn, usb}, 2, {{2, false}, {1, true}}},
        {"saved missing, USB default", "gone", {builtIn, usb}, 2, {{2, true}, {1, true}}},
        {"saved missing, no physical default", "gone", {builtIn, loopback}, 3, {{1, true}}},
        {"saved missing, nothing physical", "gone", {loopback}, 3, {}},
        {"saved virtual", "loop", {builtIn, usb, loopback}, 2, {{3, false}, {2, true}, {1, true}}},
        {"saved output-only", "spk", {builtIn, speakers}, 1, {{1, true}}},
        {"default built-in", std::nullopt, {builtIn, usb}, 1, {{1, false}}},
        {"default virtual", std::nullopt, {builtIn, loopback}, 3, {{1, true}}},
        {"default virtual, no built-in", std::nullopt, {usb, loopback}, 3, {}},
        {"no default at all", std::nullopt, {builtIn, usb}, std::nullopt, {{1, false}}},
        {"default by flag", std::nullopt, {builtIn, usbFlagged}, std::nullopt, {{5, false}, {1, true}}},
        {"unknown id, flagged physical", std::nullopt, {builtIn, usbFlagged}, 99, {{5, false}, {1, true}}},
        {"coreaudio id matches whole", "coreaudio-device:2", {builtIn, device(2, "", "usb ", 1, 0)}, 1,
         {{2, false}, {1, true}}},
        {"coreaudio id after the id changed", "coreaudio-device:2", {builtIn, device(7, "", "usb ", 1, 0)}, 1,
         {{1, true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.preferred, c.devices, c.defaultID), c.expected) << c.name;
}

TEST(MicrophoneSelectionResolverTest, ResolveTakesTheFirstOrNothing) {
    MicrophoneSelectionResolver resolver{"usb"};
    EXPECT_EQ(resolver.resolve({builtIn, usb}, 1), (MicrophoneSelectionResolution{usb, false}));
    EXPECT_EQ(resolver.resolve({builtIn, usb}, 1).stableIdentifier(), "usb");
    // The speakers are the default here but have no input channels, so no candidate is left and
    // there is no identifier to store.
    const auto none = resolver.resolve({speakers}, 4);
    EXPECT_EQ(none, (MicrophoneSelectionResolution{std::nullopt, false}));
    EXPECT_EQ(none.stableIdentifier(), std::nullopt);
}
