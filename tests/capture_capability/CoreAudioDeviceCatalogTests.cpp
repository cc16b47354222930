/*
 * Checks the list of audio devices offered for selection: which devices appear, in what order,
 * with which defaults, and what happens when reads fail. A test shapes the simulated HAL first and
 * then asks the catalog, which reads the HAL's current state. Failures come in two grades: a
 * property missing on one device costs that device a field or its place in the list, while a
 * failed read of the device list or of a default device makes the whole call throw.
 */
#include <gtest/gtest.h>

#include "CatalogTestSupport.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

using namespace CaptureCapability;
using namespace CapturePlatform;
using namespace CaptureCapabilityTestSupport;

namespace {

// The catalog is built from the HAL pointer, which works because the base class, and so its HAL,
// is constructed before this member.
struct Machine : ManualHALMachine {
    CoreAudioDeviceCatalog catalog{hal};
};

}  // namespace

TEST(CoreAudioDeviceCatalogTest, ListsSelectableDevicesWithDefaults) {
    Machine m;
    const auto mic = m.hal->addDevice({.uid = "mic", .name = "Built-in Microphone", .inputChannels = 1, .outputChannels = 0});
    // The lowercase name tests the order: a sort by character code would put it after "USB
    // Interface", but it is expected second, so case must not count.
    const auto out = m.hal->addDevice({.uid = "spk", .name = "built-in output", .outputChannels = 2});
    const auto usb = m.hal->addDevice({.uid = "usb", .name = "USB Interface", .transportType = kAudioDeviceTransportTypeUSB,
                                       .inputChannels = 2, .outputChannels = 0});
    // Replaces the single input configuration with two streams of 2 and 4 channels, hence the 6
    // input channels expected below.
    m.hal->setStreamConfiguration(usb, kAudioObjectPropertyScopeInput, {2, 4});  // several streams count together
    // Has input channels like the microphones, but it is an internal tap and must not be offered:
    // four devices are added and three are expected.
    const auto tap = m.hal->addDevice({.uid = "com.kelbrin.capture.internal-tap.9", .name = "Kelbrin tap",
                                       .transportType = kAudioDeviceTransportTypeAggregate, .inputChannels = 2});
    (void)tap;
    m.hal->setDefaultInputDevice(mic);
    m.hal->setDefaultOutputDevice(out);

    const auto devices = m.catalog.devices();
    // Stops the test on a wrong count, since the lines below index the list.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].deviceID, mic);
    EXPECT_EQ(devices[1].deviceID, out);
    EXPECT_EQ(devices[2].deviceID, usb);
    EXPECT_TRUE(devices[0].isDefaultInput);
    EXPECT_FALSE(devices[0].isDefaultOutput);
    EXPECT_TRUE(devices[1].isDefaultOutput);
    EXPECT_EQ(devices[0].route, AudioDeviceRoute::microphone);
    EXPECT_EQ(devices[0].connection, AudioDeviceConnection::internalDevice);
    EXPECT_EQ(devices[2].inputChannels, 6);
    EXPECT_EQ(devices[2].transport, AudioDeviceTransport::usb);
    EXPECT_EQ(m.catalog.defaultInputDeviceID(), mic);
}

TEST(CoreAudioDeviceCatalogTest, PerDeviceReadsDegrade) {
    Machine m;
    // Empty strings alone are not the case wanted here; the removals below make the reads of name,
    // UID and transport fail outright.
    const auto anonymous = m.hal->addDevice({.uid = "", .name = "", .inputChannels = 1, .outputChannels = 0});
    m.hal->removeProperty(anonymous, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0});
    m.hal->removeProperty(anonymous, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0});
    m.hal->removeProperty(anonymous, {kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 0});
    const auto unreadable = m.hal->addDevice({.uid = "u", .name = "Unreadable", .inputChannels = 1, .outputChannels = 0});
    // With the input layout unreadable and no output channels, the device counts as having no
    // channels at all.
    m.hal->removeProperty(unreadable, {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0});
    const auto devices = m.catalog.devices();
    ASSERT_EQ(devices.size(), 1u);  // no channels in either scope: left out
    EXPECT_EQ(devices[0].name, "Core Audio device " + std::to_string(anonymous));
    EXPECT_EQ(devices[0].uid, "");
    // Without a UID the identifier falls back to the object number, as the display name does.
    EXPECT_EQ(devices[0].stableIdentifier(), "coreaudio-device:" + std::to_string(anonymous));
    EXPECT_EQ(devices[0].transport, AudioDeviceTransport::unknown);
    // A transport that can't be read is treated as external, not as built in.
    EXPECT_EQ(devices[0].connection, AudioDeviceConnection::external);
    // No default input: none, and nobody flagged.
    EXPECT_EQ(m.catalog.defaultInputDeviceID(), std::nullopt);
    EXPECT_FALSE(devices[0].isDefaultInput);
}

TEST(CoreAudioDeviceCatalogTest, ListAndDefaultFailuresFailTheWholeCall) {
    // One row per system-wide read that the list depends on. Both default lookups share one
    // message, so the text alone does not tell input from output.
    struct Case {
        CoreAudioCall call;
        AudioObjectPropertySelector selector;
        const char* message;
    };
    const OSStatus status = -50;
    const Case cases[] = {
        {CoreAudioCall::getPropertyDataSize, kAudioHardwarePropertyDevices, "device list size query failed (OSStatus -50)"},
        {CoreAudioCall::getPropertyData, kAudioHardwarePropertyDevices, "device list query failed (OSStatus -50)"},
        {CoreAudioCall::getPropertyData, kAudioHardwarePropertyDefaultInputDevice,
         "default device query failed (OSStatus -50)"},
        {CoreAudioCall::getPropertyData, kAudioHardwarePropertyDefaultOutputDevice,
         "default device query failed (OSStatus -50)"},
    };
    for (const auto& c : cases) {
        // A new machine for each row keeps an earlier fault from answering for a later one.
        Machine m;
        m.hal->addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1});
        // Limited to the system object, so reads on the microphone itself still succeed and cannot
        // cause the error.
        m.hal->injectFault({.call = c.call, .object = kAudioObjectSystemObject, .selector = c.selector, .status = status});
        const auto error = capabilityError([&] { m.catalog.devices(); });
        EXPECT_EQ(error, CaptureCapabilityError::audioDeviceUnavailable(c.message)) << c.message;
    }
    Machine m;
    // The default lookup called by itself must report the same error as when the list needs it.
    m.hal->injectStatus(CoreAudioCall::getPropertyData, -1, 1, kAudioHardwarePropertyDefaultInputDevice);
    EXPECT_EQ(capabilityError([&] { m.catalog.defaultInputDeviceID(); }),
              CaptureCapabilityError::audioDeviceUnavailable("default device query failed (OSStatus -1)"));
}

TEST(CoreAudioDeviceCatalogTest, HotPlugIsSeenOnTheNextRead) {
    Machine m;
    const auto usb = m.hal->addDevice({.uid = "usb", .name = "USB Mic", .transportType = kAudioDeviceTransportTypeUSB,
                                       .inputChannels = 1});
    m.hal->setDefaultInputDevice(usb);
    EXPECT_EQ(m.catalog.devices().size(), 1u);
    // Nothing tells the catalog about the unplugging. The next calls must find the list empty and
    // the default input gone, so neither may be kept from the earlier read.
    m.hal->killDevice(usb);
    EXPECT_TRUE(m.catalog.devices().empty());
    EXPECT_EQ(m.catalog.defaultInputDeviceID(), std::nullopt);
}
