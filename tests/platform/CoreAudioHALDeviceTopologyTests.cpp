/*
 * Checks how the in-process HAL describes devices with several buffers or channels, and which
 * listeners a change reaches. The tests build devices and processes, then read them back through
 * the property calls, partly as raw bytes. Notifications arrive on a serial queue, so a test
 * changes something, drains the queue with an empty sync, and then looks at what was heard.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/async/SerialQueue.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

using namespace CapturePlatform;

namespace {

// Collects the addresses a listener is told about. The block runs on the listener queue while the
// test thread reads, so the mutex guards the vector.
struct Heard {
    std::mutex mutex;
    std::vector<AudioObjectPropertyAddress> addresses;
    // The block keeps a pointer to this object, so it must be removed from the HAL before the
    // object goes away.
    AudioObjectPropertyListenerBlock block() {
        return makeListenerBlock([this](UInt32 count, const AudioObjectPropertyAddress* changed) {
            std::lock_guard lock(mutex);
            for (UInt32 i = 0; i < count; ++i) addresses.push_back(changed[i]);
        });
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return addresses.size();
    }
};

}  // namespace

TEST(CoreAudioHALDeviceTopologyTest, StreamConfigurationsOfSeveralBuffers) {
    InProcessCoreAudioHAL hal(CoreAudioIOClock::manual);
    const auto device = hal.addDevice({.uid = "usb-1", .name = "USB", .inputChannels = 2, .outputChannels = 0});
    // Two buffers, of two and three channels, replace the layout that came with the device.
    hal.setStreamConfiguration(device, kAudioObjectPropertyScopeInput, {2, 3});
    AudioObjectPropertyAddress where{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0};
    UInt32 size = 0;
    ASSERT_EQ(hal.AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size), noErr);
    AudioBufferListStorage storage(2);
    ASSERT_GE(size, 0u);
    // The property has a variable length, so the size is asked first and the buffer made to fit.
    std::vector<std::byte> bytes(size);
    ASSERT_EQ(hal.AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, bytes.data()), noErr);
    UInt32 count = 0;
    std::memcpy(&count, bytes.data(), sizeof(count));
    EXPECT_EQ(count, 2u);
    AudioBuffer second;
    // Buffers lie back to back from mBuffers onwards, so the second starts one AudioBuffer after
    // that offset. Copying out avoids reading a typed object straight from a byte vector.
    std::memcpy(&second, bytes.data() + offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer), sizeof(second));
    EXPECT_EQ(second.mNumberChannels, 3u);
}

TEST(CoreAudioHALDeviceTopologyTest, PerChannelControlsAndDataSources) {
    InProcessCoreAudioHAL hal(CoreAudioIOClock::manual);
    const auto device = hal.addDevice({.uid = "spk", .name = "Speakers", .outputChannels = 2,
                                       .outputDataSource = fourCharCode("ispk"), .outputVolumeControls = true});
    // Element 0 is the main element, and 1 and 2 are the two output channels. The three selectors
    // have to be present on all of them.
    for (UInt32 element : {0u, 1u, 2u}) {
        for (auto selector : {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyMute, kAudioDevicePropertyDataSource}) {
            AudioObjectPropertyAddress where{selector, kAudioObjectPropertyScopeOutput, element};
            EXPECT_TRUE(hal.AudioObjectHasProperty(device, &where)) << fourCharCodeText(selector) << element;
        }
    }
    UInt32 source = 0;
    EXPECT_EQ(readCoreAudioProperty(hal, device, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput, 2}, source),
              noErr);
    EXPECT_EQ(source, fourCharCode("ispk"));
    const auto plain = hal.addDevice({.uid = "plain", .name = "Plain", .outputChannels = 2});
    AudioObjectPropertyAddress volume{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1};
    EXPECT_FALSE(hal.AudioObjectHasProperty(plain, &volume));
}

// A listener of a specific scope hears a change of the value it reads
// through the fallback; a listener of another element's own value does not.
TEST(CoreAudioHALDeviceTopologyTest, ProcessDevicesAndFallbackListeners) {
    InProcessCoreAudioHAL hal(CoreAudioIOClock::manual);
    CaptureFoundation::SerialQueue queue("test.hal");
    const auto speakers = hal.addDevice({.uid = "spk", .name = "Speakers", .outputChannels = 2});
    const auto process = hal.addProcess({.pid = 300, .bundleIdentifier = "us.zoom.xos"});
    Heard heard;
    auto block = heard.block();
    AudioObjectPropertyAddress devicesOut{kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput, 0};
    ASSERT_EQ(hal.AudioObjectAddPropertyListenerBlock(process, &devicesOut, &queue, block), noErr);
    hal.setProcessOutputDevices(process, {speakers});
    // The queue runs jobs in order, so this empty one returns after the notification queued before
    // it has run.
    queue.sync([] {});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard.addresses[0], devicesOut);
    std::vector<AudioObjectID> read(4, 0);
    // Room for four IDs is offered, and the call writes back what it used: one ID, so 16 bytes
    // become 4.
    UInt32 size = static_cast<UInt32>(read.size() * sizeof(AudioObjectID));
    ASSERT_EQ(hal.AudioObjectGetPropertyData(process, &devicesOut, 0, nullptr, &size, read.data()), noErr);
    EXPECT_EQ(size, sizeof(AudioObjectID));
    EXPECT_EQ(read[0], speakers);

    const auto device = hal.addDevice({.uid = "c", .name = "C", .outputChannels = 2, .outputVolumeControls = true});
    Heard channel;
    auto channelBlock = channel.block();
    AudioObjectPropertyAddress channelTwo{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 2};
    ASSERT_EQ(hal.AudioObjectAddPropertyListenerBlock(device, &channelTwo, &queue, channelBlock), noErr);
    float half = 0.5f;
    std::vector<uint8_t> bytes(sizeof(half));
    std::memcpy(bytes.data(), &half, sizeof(half));
    // The write goes to channel 1 while the listener is on channel 2, so the count stays 0. The
    // same bytes written to channel 2 below raise it to 1.
    hal.setPropertyData(device, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1}, bytes);
    queue.sync([] {});
    EXPECT_EQ(channel.size(), 0u);
    hal.setPropertyData(device, channelTwo, bytes);
    queue.sync([] {});
    EXPECT_EQ(channel.size(), 1u);
    // Both blocks point at local recorders that are destroyed before the HAL, so they are removed
    // here.
    hal.AudioObjectRemovePropertyListenerBlock(process, &devicesOut, &queue, block);
    hal.AudioObjectRemovePropertyListenerBlock(device, &channelTwo, &queue, channelBlock);
}
