/*
 * Drives readMicrophoneDeviceSnapshot with a scripted catalog and a clock the tests advance by
 * hand, so the deadline is reached without real waiting. A read passes through the fixture's
 * bounded call to the catalog and ends in a snapshot or a thrown CaptureCapabilityError. The tests
 * cover the order of candidates, a catalog that throws, one already destroyed and one that hangs.
 * A hung catalog call outlives the read that gave up on it, so the fixture releases it and waits
 * for it before its members go away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/MicrophoneDeviceSnapshot.h"
#include "SourcesTestSupport.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using namespace CaptureSourcesTestSupport;
using CaptureCapability::AudioDeviceIdentity;
using CaptureCapability::CaptureCapabilityError;

namespace {

AudioDeviceIdentity microphone(uint32_t id, std::string uid, CaptureCapability::AudioDeviceTransport transport) {
    AudioDeviceIdentity device;
    device.deviceID = id;
    device.uid = std::move(uid);
    device.name = "Mic " + std::to_string(id);
    device.inputChannels = 1;
    device.transport = transport;
    device.route = CaptureCapability::AudioDeviceRoute::microphone;
    return device;
}

// The fields are set before the read starts, because a bounded call can run devices() on a thread
// other than the reader's.
struct ScriptedCatalog final : CaptureCapability::AudioDeviceCatalog {
    std::vector<AudioDeviceIdentity> list;
    std::optional<uint32_t> defaultInput;
    // Not owned, and null means no hang. The gate must outlive a call blocked in devices().
    Gate* hangAt = nullptr;
    bool fails = false;
    std::vector<AudioDeviceIdentity> devices() override {
        if (hangAt) hangAt->pass();
        if (fails) throw CaptureCapabilityError::audioDeviceUnavailable("device list query failed (OSStatus 1)");
        return list;
    }
    std::optional<uint32_t> defaultInputDeviceID() override { return defaultInput; }
};

class MicrophoneDeviceSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override { recorder = DiagnosticsRecorder::install(); }
    void TearDown() override {
        // Lets a catalog call still blocked at the gate return; otherwise the running count below
        // could not fall to zero after a test that ended early.
        gate.open();
        EXPECT_TRUE(eventually([&] { return call.runningCallCount() == 0; }));
        // An empty synchronous task on the serial queue returns only after the work queued before
        // it, so that work is finished before the recorder is uninstalled.
        deliver->sync([] {});
        DiagnosticsRecorder::uninstall();
    }

    // Turns a read into text: the error's message, or "answered" on success. Other exception types
    // are not caught. The 3 is the generation that the timeout record repeats.
    std::string failure(const std::shared_ptr<ScriptedCatalog>& catalog) {
        try {
            readMicrophoneDeviceSnapshot(call, catalog, 3, deliver);
        } catch (const CaptureCapabilityError& error) {
            return error.what();
        }
        return "answered";
    }

    // Members initialise in declaration order: runtime refers into clocks, and call is built from
    // both.
    CaptureTestSupport::CaptureTestClocks clocks;
    CaptureFoundation::CaptureTestRuntime& runtime = clocks.runtime();
    BoundedHardwareCall call{"com.kelbrin.capture.microphone-hardware", runtime, clocks.monotonicClock()};
    std::shared_ptr<CaptureFoundation::SerialQueue> deliver =
        std::make_shared<CaptureFoundation::SerialQueue>("com.kelbrin.capture.microphone-refresh");
    std::shared_ptr<DiagnosticsRecorder> recorder;
    Gate gate;
};

TEST_F(MicrophoneDeviceSnapshotTest, ReadsListAndDefaultAndOrdersTheCandidates) {
    auto catalog = std::make_shared<ScriptedCatalog>();
    // The USB device leads the list while the default is 11, so the fallback below cannot pass by
    // just taking the first entry.
    catalog->list = {microphone(10, "usb-mic", CaptureCapability::AudioDeviceTransport::usb),
                     microphone(11, "built-in", CaptureCapability::AudioDeviceTransport::builtIn)};
    catalog->defaultInput = 11;
    const auto snapshot = readMicrophoneDeviceSnapshot(call, catalog, 3, deliver);
    EXPECT_EQ(snapshot.devices, catalog->list);
    EXPECT_EQ(snapshot.defaultInputDeviceID, 11u);
    // The preferred device first; without it the default input stands in, marked as a fallback.
    auto preferred = snapshot.candidates(std::string("usb-mic"));
    ASSERT_FALSE(preferred.empty());
    EXPECT_EQ(preferred[0].device->deviceID, 10u);
    EXPECT_FALSE(preferred[0].usedDefaultFallback);
    auto missing = snapshot.candidates(std::string("unplugged"));
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing[0].device->deviceID, 11u);
    EXPECT_TRUE(missing[0].usedDefaultFallback);
    // Having no preference also yields device 11, but here the default is what was asked for, so
    // it is not marked as a fallback.
    auto followDefault = snapshot.candidates(std::nullopt);
    ASSERT_FALSE(followDefault.empty());
    EXPECT_EQ(followDefault[0].device->deviceID, 11u);
    EXPECT_FALSE(followDefault[0].usedDefaultFallback);
    EXPECT_TRUE(MicrophoneDeviceSnapshot{}.candidates(std::string("usb-mic")).empty());
}

TEST_F(MicrophoneDeviceSnapshotTest, CatalogErrorsAndAGoneCatalogFailTheRead) {
    auto failing = std::make_shared<ScriptedCatalog>();
    failing->fails = true;
    EXPECT_EQ(failure(failing), "Audio device unavailable: device list query failed (OSStatus 1)");
    std::weak_ptr<CaptureCapability::AudioDeviceCatalog> gone;
    {
        auto temporary = std::make_shared<ScriptedCatalog>();
        // Only the weak pointer survives this block, so the catalog has expired before the read
        // begins.
        gone = temporary;
    }
    try {
        readMicrophoneDeviceSnapshot(call, gone, 3, deliver);
        ADD_FAILURE() << "read a gone catalog";
    } catch (const CaptureCapabilityError& error) {
        EXPECT_EQ(error.errorCase(), CaptureCapabilityError::Case::captureNotRunning);
    }
}

TEST_F(MicrophoneDeviceSnapshotTest, ACatalogThatHangsFailsAtTheDeadline) {
    auto hanging = std::make_shared<ScriptedCatalog>();
    hanging->hangAt = &gate;
    std::string outcome;
    std::thread reader([&] { outcome = failure(hanging); });
    // The call must be inside the catalog and its timer pending before the clock moves. A timer
    // armed after the advance would count from the later time and not fire at 1000 ms.
    ASSERT_TRUE(gate.waitForWaiters(1));
    ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() == 1; }));
    runtime.advance(999);
    EXPECT_TRUE(outcome.empty());  // still waiting
    // 999 + 1 reaches the limit exactly. The gate is still closed, so join returns because of the
    // deadline and not because of an answer.
    runtime.advance(1);
    reader.join();
    EXPECT_EQ(outcome, "Audio device unavailable: the device list did not answer within 1000 ms");
    EXPECT_EQ(recorder->details("hardware_call"),
              std::vector<std::string>{"op=read_devices outcome=timeout ms=1000 generation=3"});
    // The late answer is dropped.
    gate.open();
    EXPECT_TRUE(eventually([&] { return call.runningCallCount() == 0; }));
}

}  // namespace
