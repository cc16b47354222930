#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CatalogTestSupport.h"
#include "capture_capability/CoreAudioDeviceChangeMonitor.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

using namespace CaptureCapability;
using namespace CapturePlatform;
using namespace CaptureCapabilityTestSupport;

namespace {

// The callbacks in the order they ran.
class Journal {
public:
    AudioDeviceChangeMonitoring::OnChange entry(std::string name) {
        return [this, name] {
            std::lock_guard lock(mutex_);
            entries_.push_back(name);
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(entries_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

using Entries = std::vector<std::string>;

struct Machine : ManualHALMachine {
    AudioObjectID speakers = hal->addDevice({.uid = "spk", .name = "Speakers", .outputChannels = 2,
                                             .outputDataSource = fourCharCode("ispk"), .outputVolumeControls = true});
    Machine() { hal->setDefaultOutputDevice(speakers); }

    std::vector<AudioObjectPropertySelector> systemListenerSelectors() {
        std::vector<AudioObjectPropertySelector> selectors;
        for (const auto& record : hal->callLog()) {
            if (record.call == CoreAudioCall::addPropertyListener && record.object == kAudioObjectSystemObject &&
                record.status == noErr) {
                selectors.push_back(record.selector);
            }
        }
        return selectors;
    }
};

// The provider of the application's output path, switchable by a test.
class FixedOutputPath final : public AudioOutputPathProviding {
public:
    void set(std::vector<uint32_t> processes, std::vector<uint32_t> devices) {
        std::lock_guard lock(mutex_);
        processes_ = std::move(processes);
        devices_ = std::move(devices);
        fail_ = false;
    }
    void fail() {
        std::lock_guard lock(mutex_);
        fail_ = true;
    }
    CoreAudioOutputPathSnapshot currentOutputPath() override {
        std::lock_guard lock(mutex_);
        if (fail_) throw CaptureCapabilityError::noCapturableProcessGroup("us.zoom.xos");
        return CoreAudioOutputPathSnapshot(processes_, devices_);
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> processes_;
    std::vector<uint32_t> devices_;
    bool fail_ = false;
};

std::vector<uint8_t> bytesOf(float value) {
    std::vector<uint8_t> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}
std::vector<uint8_t> bytesOf(uint32_t value) {
    std::vector<uint8_t> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

}  // namespace

TEST(CoreAudioDeviceChangeMonitorTest, WithoutProviderWatchesTopologyAndTheDefaultOutput) {
    Machine m;
    Journal journal;
    CoreAudioDeviceChangeMonitor monitor(nullptr, m.hal);
    EXPECT_FALSE(monitor.watchesOutputPath());
    monitor.start(journal.entry("change"), journal.entry("path"));
    EXPECT_EQ(m.systemListenerSelectors(),
              (std::vector<AudioObjectPropertySelector>{kAudioHardwarePropertyDevices,
                                                        kAudioHardwarePropertyDefaultInputDevice,
                                                        kAudioHardwarePropertyDefaultOutputDevice}));
    EXPECT_TRUE(monitor.isOutputPathMonitoringHealthy());
    EXPECT_EQ(journal.take(), Entries{});

    // Hot-plug of a microphone: a topology change, the route stays.
    const auto usb = m.hal->addDevice({.uid = "usb", .name = "USB Mic", .inputChannels = 1, .outputChannels = 0});
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{"change"});
    m.hal->setDefaultInputDevice(usb);
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{"change"});

    // A new default output: the path changes.
    const auto headphones = m.hal->addDevice({.uid = "hp", .name = "Headphones", .outputChannels = 2});
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{"change"});
    m.hal->setDefaultOutputDevice(headphones);
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{"path"});

    // Unplugging the default output: the list and the default change
    // together; deliveries keep the order they were posted in.
    m.hal->killDevice(headphones);
    monitor.flush();
    const auto entries = journal.take();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "path");  // 'livn' of the watched device first
    EXPECT_NE(std::find(entries.begin(), entries.end(), "change"), entries.end());
    monitor.stop();
    EXPECT_FALSE(monitor.isOutputPathMonitoringHealthy());
    EXPECT_EQ(m.hal->listenerCount(), 0);
}

TEST(CoreAudioDeviceChangeMonitorTest, ReportsRouteChangesOfTheWatchedProcesses) {
    Machine m;
    const auto headset = m.hal->addDevice({.uid = "hs", .name = "Headset", .outputChannels = 1});
    const auto zoom = m.hal->addProcess({.pid = 300, .bundleIdentifier = "us.zoom.xos"});
    m.hal->setProcessOutputDevices(zoom, {m.speakers});
    auto path = std::make_shared<FixedOutputPath>();
    path->set({zoom}, {m.speakers});
    Journal journal;
    CoreAudioDeviceChangeMonitor monitor(path, m.hal);
    monitor.start(journal.entry("change"), journal.entry("path"));
    EXPECT_TRUE(monitor.isOutputPathMonitoringHealthy());
    EXPECT_EQ(m.systemListenerSelectors().back(), kAudioHardwarePropertyProcessObjectList);
    EXPECT_EQ(journal.take(), Entries{});

    // A new process of the application that plays to the same device: its
    // listeners are added, but the route is the same.
    const auto helper = m.hal->addProcess({.pid = 301, .bundleIdentifier = "us.zoom.xos.helper"});
    path->set({zoom, helper}, {m.speakers});
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{});
    EXPECT_TRUE(monitor.isOutputPathMonitoringHealthy());

    // A volume change on a channel is heard, but is not part of the readings.
    m.hal->setPropertyData(m.speakers, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 2},
                           bytesOf(0.25f), true);
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{});

    // A new data source on a channel is.
    m.hal->setPropertyData(m.speakers, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput, 1},
                           bytesOf(fourCharCode("hdpn")), true);
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{"path"});

    // The helper moves to the headset: the route changes.
    path->set({zoom, helper}, {m.speakers, headset});
    m.hal->setProcessOutputDevices(helper, {headset});
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{"path"});

    // A buffer-size change of a watched device.
    m.hal->setBufferFrameSize(headset, 256);
    monitor.flush();
    EXPECT_EQ(journal.take(), Entries{"path"});
}

TEST(CoreAudioDeviceChangeMonitorTest, HealthFollowsWhatCanBeWatched) {
    Machine m;
    // A device without latency or safety offset is still healthy.
    m.hal->removeProperty(m.speakers, {kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, 0});
    m.hal->removeProperty(m.speakers, {kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput, 0});
    auto path = std::make_shared<FixedOutputPath>();
    path->set({}, {m.speakers});
    CallCounter change;
    CallCounter outputPath;
    CoreAudioDeviceChangeMonitor monitor(path, m.hal);
    monitor.start(change.callback(), outputPath.callback());
    EXPECT_TRUE(monitor.isOutputPathMonitoringHealthy());
    EXPECT_EQ(outputPath.count(), 0);

    // The provider fails: unhealthy, and the owner is told.
    path->fail();
    m.hal->setDefaultInputDevice(m.speakers);  // any topology change refreshes
    monitor.flush();
    EXPECT_FALSE(monitor.isOutputPathMonitoringHealthy());
    EXPECT_EQ(change.count(), 1);
    EXPECT_EQ(outputPath.count(), 1);

    // It works again: healthy, and told once more.
    path->set({}, {m.speakers});
    m.hal->notifyPropertyChanged(kAudioObjectSystemObject,
                                 {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0});
    monitor.flush();
    EXPECT_TRUE(monitor.isOutputPathMonitoringHealthy());
    EXPECT_EQ(outputPath.count(), 2);

    // A device without a sample rate cannot be judged.
    const auto odd = m.hal->addDevice({.uid = "odd", .name = "Odd"});
    m.hal->removeProperty(odd, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0});
    monitor.flush();  // the hot-plug refresh still sees the speakers alone
    EXPECT_EQ(outputPath.count(), 2);
    path->set({}, {odd});
    m.hal->notifyPropertyChanged(kAudioObjectSystemObject,
                                 {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0});
    monitor.flush();
    EXPECT_FALSE(monitor.isOutputPathMonitoringHealthy());
    EXPECT_EQ(outputPath.count(), 3);
}

TEST(CoreAudioDeviceChangeMonitorTest, UnreadableDefaultOutputAtStartIsReportedBeforeStartReturns) {
    Machine m;
    m.hal->injectStatus(CoreAudioCall::getPropertyData, -7, 1, kAudioHardwarePropertyDefaultOutputDevice);
    CallCounter outputPath;
    CoreAudioDeviceChangeMonitor monitor(nullptr, m.hal);
    monitor.start([] {}, outputPath.callback());
    EXPECT_EQ(outputPath.count(), 1);
    EXPECT_FALSE(monitor.isOutputPathMonitoringHealthy());

    // No default output and nothing to watch: healthy.
    Machine empty;
    empty.hal->setDefaultOutputDevice(kAudioObjectUnknown);
    CoreAudioDeviceChangeMonitor idle(nullptr, empty.hal);
    idle.start([] {});
    EXPECT_TRUE(idle.isOutputPathMonitoringHealthy());
}

TEST(CoreAudioDeviceChangeMonitorTest, FailedRegistrationRollsBackWhatWasRegistered) {
    struct Case {
        AudioObjectPropertySelector failing;
        bool withProvider;
        const char* message;
    };
    const Case cases[] = {
        {kAudioHardwarePropertyDevices, false, "device-change listener failed (OSStatus -4)"},
        {kAudioHardwarePropertyDefaultInputDevice, false, "device-change listener failed (OSStatus -4)"},
        {kAudioHardwarePropertyDefaultOutputDevice, false, "output-route listener failed (OSStatus -4)"},
        {kAudioHardwarePropertyProcessObjectList, true, "output-route listener failed (OSStatus -4)"},
    };
    for (const auto& c : cases) {
        Machine m;
        auto path = std::make_shared<FixedOutputPath>();
        path->set({}, {m.speakers});
        CoreAudioDeviceChangeMonitor monitor(c.withProvider ? path : nullptr, m.hal);
        m.hal->injectStatus(CoreAudioCall::addPropertyListener, -4, 1, c.failing);
        EXPECT_EQ(capabilityError([&] { monitor.start([] {}); }), CaptureCapabilityError::audioDeviceUnavailable(c.message))
            << c.message;
        EXPECT_EQ(m.hal->listenerCount(), 0);
        EXPECT_FALSE(monitor.isOutputPathMonitoringHealthy());
        // Stopped, so it can start again.
        CallCounter change;
        monitor.start(change.callback());
        EXPECT_TRUE(monitor.isOutputPathMonitoringHealthy());
        m.hal->addDevice({.uid = "new", .name = "New", .inputChannels = 1, .outputChannels = 0});
        monitor.flush();
        EXPECT_EQ(change.count(), 1);
    }
}

TEST(CoreAudioDeviceChangeMonitorTest, SecondStartKeepsTheFirstCallbacks) {
    Machine m;
    CallCounter first;
    CallCounter second;
    CoreAudioDeviceChangeMonitor monitor(nullptr, m.hal);
    monitor.start(first.callback());
    const auto listeners = m.hal->listenerCount();
    monitor.start(second.callback());
    EXPECT_EQ(m.hal->listenerCount(), listeners);
    m.hal->addDevice({.uid = "new", .name = "New", .inputChannels = 1, .outputChannels = 0});
    monitor.flush();
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 0);
}

// Stop runs in turn on the queue: what was queued before it is delivered,
// nothing after it; a monitor destroyed with deliveries pending removes its
// listeners first.
TEST(CoreAudioDeviceChangeMonitorTest, StopAndDestroyWithDeliveriesPending) {
    Machine m;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    std::atomic<int> calls{0};
    auto monitor = std::make_unique<CoreAudioDeviceChangeMonitor>(nullptr, m.hal);
    monitor->start([&] {
        ++calls;
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    m.hal->addDevice({.uid = "a", .name = "A", .inputChannels = 1, .outputChannels = 0});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    for (int i = 0; i < 5; ++i) m.hal->addDevice({.uid = "b" + std::to_string(i), .name = "B", .inputChannels = 1});
    std::thread stopper([&] { monitor->stop(); });
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    stopper.join();
    EXPECT_EQ(calls.load(), 6);
    EXPECT_EQ(m.hal->listenerCount(), 0);
    m.hal->addDevice({.uid = "after", .name = "After", .inputChannels = 1});
    monitor->flush();
    EXPECT_EQ(calls.load(), 6);

    // Destroyed while started and with notifications on their way.
    CallCounter counter;
    monitor->start(counter.callback());
    for (int i = 0; i < 20; ++i) m.hal->addDevice({.uid = "c" + std::to_string(i), .name = "C", .outputChannels = 2});
    monitor.reset();
    const int seen = counter.count();
    EXPECT_EQ(m.hal->listenerCount(), 0);
    m.hal->addDevice({.uid = "late", .name = "Late", .inputChannels = 1});
    EXPECT_EQ(counter.count(), seen);
}

// Core Audio refuses to remove the listeners: the registrations it keeps
// still name the monitor's queue, so the queue must outlive the monitor and
// later changes are delivered there (to the topology callback, as for any
// delivery that finds its monitor gone) instead of to freed memory.
TEST(CoreAudioDeviceChangeMonitorTest, RefusedRemovalKeepsTheQueueTheRegistrationsName) {
    // The kept queue outlives this test, and so must what its deliveries call.
    static CallCounter counter;
    const int before = counter.count();
    Machine m;
    auto monitor = std::make_unique<CoreAudioDeviceChangeMonitor>(nullptr, m.hal);
    monitor->start(counter.callback());
    const int64_t registered = m.hal->listenerCount();
    m.hal->injectStatus(CoreAudioCall::removePropertyListener, -5, -1);
    monitor.reset();
    m.hal->clearFaults();
    EXPECT_EQ(m.hal->listenerCount(), registered);
    m.hal->addDevice({.uid = "late", .name = "Late", .inputChannels = 1, .outputChannels = 0});
    EXPECT_TRUE(counter.waitFor(before + 1));
}
