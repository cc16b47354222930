/*
 * Runs an in-process audio unit against a scripted audio HAL and checks what an input client gets
 * from it. A test opens a unit on a HAL device, the HAL runs cycles, and each delivered cycle
 * calls captureInput, which pulls samples with AudioUnitRender and stores the outcome in a
 * Capture. With the manual clock the test decides how many cycles run, so counts are exact; one
 * test uses the real-time clock and has to wait for callbacks instead. Faults such as injected
 * statuses, hangs, stalls and dead devices are scripted on the toolbox or the HAL.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audiounit/InProcessAudioToolbox.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

using namespace CapturePlatform;

namespace {

// What the input callback saw, one entry per cycle; it renders into its
// own buffers as the microphone backend does.
struct Capture {
    // Not owned; the toolbox has to live for as long as callbacks can arrive.
    AudioToolbox* toolbox = nullptr;
    AudioUnit unit = nullptr;
    // This and interleaved must match the client format set on the unit, because captureInput lays
    // out its buffers from them.
    UInt32 channels = 1;
    bool interleaved = false;
    UInt32 framesToRender = 0;  // 0: what the cycle offers
    // Guards the vectors below, which the callback fills on whichever thread runs the cycle. The
    // settings above are read without it, so change them before the unit starts or between manual
    // cycles.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<UInt32> frames;
    std::vector<UInt32> flags;
    std::vector<Float64> sampleTimes;
    // Gets an entry for failed renders too, while channel0 grows only on success. After one
    // failure the two no longer share an index.
    std::vector<OSStatus> statuses;
    std::vector<std::vector<float>> channel0;
    // For a mono client this stays without entries in the non-interleaved layout and gets empty
    // ones in the interleaved layout, so look at the channel count before indexing it.
    std::vector<std::vector<float>> channel1;
    std::vector<std::thread::id> threads;

    // Returns false if fewer than n cycles were recorded within ten seconds. The predicate is
    // tested before sleeping, so cycles that came in earlier count as well.
    bool waitForCount(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= n; });
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

// The unit's input callback. The buffer list argument is ignored, since input samples have to be
// pulled with AudioUnitRender. The render's status is also the return value, which is how a failed
// pull reaches the toolbox's count of failed callbacks.
OSStatus captureInput(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                      UInt32 frames, AudioBufferList*) {
    auto* capture = static_cast<Capture*>(refCon);
    const UInt32 wanted = capture->framesToRender ? capture->framesToRender : frames;
    // Two channels of 480 frames become two buffers of 1920 bytes when not interleaved, or a
    // single buffer of 3840 bytes when interleaved. The 4 in the size is the bytes of one float
    // sample.
    const UInt32 buffers = capture->interleaved ? 1 : capture->channels;
    const UInt32 perBuffer = capture->interleaved ? capture->channels : 1;
    AudioBufferListStorage list(buffers, wanted * 4 * perBuffer, perBuffer);
    const OSStatus status = capture->toolbox->AudioUnitRender(capture->unit, flags, time, bus, wanted, list.list());
    // Taken only after the render, so the lock is not held during the call into the toolbox.
    std::lock_guard lock(capture->mutex);
    // Records what the cycle offered, not what was asked for: with framesToRender at 481 the entry
    // is still 480.
    capture->frames.push_back(frames);
    capture->flags.push_back(time->mFlags);
    capture->sampleTimes.push_back(time->mSampleTime);
    capture->statuses.push_back(status);
    capture->threads.push_back(std::this_thread::get_id());
    const auto* first = static_cast<const float*>(list.buffer(0).mData);
    // The buffers are copied only after a successful render; after a failure their contents mean
    // nothing here.
    if (status == noErr) {
        if (capture->interleaved) {
            std::vector<float> left, right;
            for (UInt32 f = 0; f < wanted; ++f) {
                // Channel c of frame f sits at f * perBuffer + c, so frame 3 of a stereo buffer
                // has its left sample at index 6 and its right one at 7.
                left.push_back(first[f * perBuffer]);
                if (perBuffer > 1) right.push_back(first[f * perBuffer + 1]);
            }
            capture->channel0.push_back(left);
            // Pushed even when empty, which keeps channel1 in step with channel0 for interleaved
            // clients.
            capture->channel1.push_back(right);
        } else {
            capture->channel0.emplace_back(first, first + wanted);
            if (buffers > 1) {
                const auto* second = static_cast<const float*>(list.buffer(1).mData);
                capture->channel1.emplace_back(second, second + wanted);
            }
        }
    }
    // Still under the lock, so a woken waiter sees the whole entry and not just its frame count.
    capture->changed.notify_all();
    return status;
}

// A stereo input whose left channel is 0.25 and right channel -0.5.
CoreAudioSignal stereoSignal() {
    // Ignores the position and the rate, so any cycle of any size has the same values and a test
    // can compare whole buffers without tracking time.
    return [](int64_t, UInt32 frameCount, UInt32 channelCount, Float64, float* interleaved) {
        for (UInt32 f = 0; f < frameCount; ++f) {
            for (UInt32 c = 0; c < channelCount; ++c) interleaved[f * channelCount + c] = c == 0 ? 0.25f : -0.5f;
        }
    };
}

class AudioToolboxTest : public ::testing::Test {
protected:
    // Can be called again within a test: it builds a new HAL, device and toolbox and empties the
    // capture, so that indices start from zero again.
    void SetUp() override {
        // With the manual clock no cycle runs until a test calls runIOCycles.
        hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::manual);
        CoreAudioDeviceConfiguration microphone;
        microphone.uid = "usb-mic";
        microphone.name = "USB Microphone";
        microphone.inputChannels = 2;
        microphone.outputChannels = 0;
        microphone.bufferFrameSize = 480;
        microphone.inputSignal = stereoSignal();
        device = hal->addDevice(microphone);
        toolbox = std::make_shared<InProcessAudioToolbox>(hal);
        // Has to follow the creation of the toolbox; on a repeated SetUp the old pointer would
        // belong to the toolbox just replaced.
        capture.toolbox = toolbox.get();
        std::lock_guard lock(capture.mutex);
        capture.frames.clear();
        capture.flags.clear();
        capture.sampleTimes.clear();
        capture.statuses.clear();
        capture.channel0.clear();
        capture.channel1.clear();
        capture.threads.clear();
        capture.framesToRender = 0;
    }

    // The microphone's sequence of calls up to a running unit; the first failing status.
    OSStatus openInputUnit(UInt32 clientChannels, bool interleaved = false) {
        AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
        AudioComponent component = toolbox->AudioComponentFindNext(nullptr, &description);
        if (!component) return -1;
        if (OSStatus s = toolbox->AudioComponentInstanceNew(component, &unit)) return s;
        if (!unit) return -2;
        // Set before the start, since the callback renders from capture.unit and may run as soon
        // as the unit does.
        capture.unit = unit;
        capture.channels = clientChannels;
        capture.interleaved = interleaved;
        const UInt32 on = 1, off = 0;
        // On a HAL output unit element 1 is the input side and element 0 the output side.
        // Recording needs the first switched on, and the second is switched off because nothing is
        // played.
        if (OSStatus s = toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1,
                                                       &on, sizeof(on))) {
            return s;
        }
        if (OSStatus s = toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0,
                                                       &off, sizeof(off))) {
            return s;
        }
        if (OSStatus s = toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                                       kAudioUnitScope_Global, 0, &device, sizeof(device))) {
            return s;
        }
        AudioStreamBasicDescription hardware;
        UInt32 size = sizeof(hardware);
        // For element 1 the input scope describes what the device delivers, while the output
        // scope, set below, describes what the client receives.
        if (OSStatus s = toolbox->AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1,
                                                       &hardware, &size)) {
            return s;
        }
        hardwareFormat = hardware;
        // The rate is taken from the device because the unit does not convert rates: another one
        // is refused at initialisation, as RefusesFormatsAndDevicesItCannotServe shows.
        auto client = makeLinearPCMDescription(hardware.mSampleRate, clientChannels, 32, true, interleaved);
        if (OSStatus s = toolbox->AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                                       &client, sizeof(client))) {
            return s;
        }
        // Points at the fixture's own capture, so the callback and the test work on the same
        // object.
        AURenderCallbackStruct callback{&captureInput, &capture};
        if (OSStatus s = toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                                       kAudioUnitScope_Global, 0, &callback, sizeof(callback))) {
            return s;
        }
        if (OSStatus s = toolbox->AudioUnitInitialize(unit)) return s;
        return toolbox->AudioOutputUnitStart(unit);
    }

    std::shared_ptr<InProcessCoreAudioHAL> hal;
    std::shared_ptr<InProcessAudioToolbox> toolbox;
    AudioObjectID device = 0;
    AudioUnit unit = nullptr;
    // The device-side format that openInputUnit last read; it stays unchanged if opening fails
    // before that step.
    AudioStreamBasicDescription hardwareFormat;
    Capture capture;
};

TEST_F(AudioToolboxTest, RunningUnitPullsEachDeviceCycleInTheClientFormat) {
    ASSERT_EQ(openInputUnit(2), noErr);
    EXPECT_EQ(hardwareFormat.mChannelsPerFrame, 2u);
    EXPECT_EQ(hardwareFormat.mSampleRate, 48000);
    EXPECT_EQ(toolbox->runningInstanceCount(), 1);
    // The return value is the number of cycles that really ran, which drops to 0 when the device
    // has nobody to serve.
    EXPECT_EQ(hal->runIOCycles(device, 3), 3);
    ASSERT_EQ(capture.count(), 3u);
    EXPECT_EQ(capture.frames, (std::vector<UInt32>{480, 480, 480}));
    // Sample time moves on by the buffer size: 0, then 480, then 960.
    EXPECT_EQ(capture.sampleTimes, (std::vector<Float64>{0, 480, 960}));
    EXPECT_EQ(capture.flags[0], kAudioTimeStampSampleHostTimeValid);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(capture.statuses[i], noErr);
        EXPECT_EQ(capture.channel0[i], std::vector<float>(480, 0.25f));
        EXPECT_EQ(capture.channel1[i], std::vector<float>(480, -0.5f));
    }
    EXPECT_EQ(toolbox->inputCallbackCount(), 3);
    // Equal to the callback count because captureInput renders exactly once per call.
    EXPECT_EQ(toolbox->renderCount(), 3);
}

// Device formats, client layouts and cycle sizes are the HAL's scripts; the
// unit converts every sample layout to the client's float.
TEST_F(AudioToolboxTest, ConvertsDeviceLayoutsAndFollowsCycleSizesAndTimeStamps) {
    struct Case {
        UInt32 bits;
        bool isFloat;
        bool deviceInterleaved;
        UInt32 clientChannels;
        bool clientInterleaved;
        // The sample expected throughout channel 0, and right the one for channel 1. Both 0.25 and
        // -0.5 are exact in the integer and float formats used, so exact comparison holds: in 16
        // bits 0.25 is stored as 8192, and 8192 / 32768 is 0.25 again.
        float left;
        float right;
    };
    // The two mono rows expect 0.25, the left channel by itself. A mix of both channels would give
    // (0.25 - 0.5) / 2 = -0.125. Their right value is not compared.
    const Case cases[] = {
        {32, true, true, 2, false, 0.25f, -0.5f},
        {32, true, false, 2, true, 0.25f, -0.5f},
        {16, false, true, 2, false, 8192.0f / 32768.0f, -0.5f},
        {32, false, false, 1, false, static_cast<float>(536870912.0 / 2147483648.0), 0},
        {64, true, true, 1, true, 0.25f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bits=" << c.bits << " float=" << c.isFloat);
        // The framework has already called this once; calling it per case drops the previous
        // unit's HAL and recorded cycles, without which the count of 1 below would fail from the
        // second case on.
        SetUp();
        // The device is scripted before the unit is opened, so that the unit meets the new format,
        // cycle size and flags from its first cycle.
        hal->setStreamFormat(device, kAudioObjectPropertyScopeInput,
                             makeLinearPCMDescription(48000, 2, c.bits, c.isFloat, c.deviceInterleaved));
        hal->setBufferFrameSize(device, 64);
        hal->setInputTimeStampFlags(device, kAudioTimeStampHostTimeValid);
        ASSERT_EQ(openInputUnit(c.clientChannels, c.clientInterleaved), noErr);
        ASSERT_EQ(hal->runIOCycles(device, 1), 1);
        ASSERT_EQ(capture.count(), 1u);
        EXPECT_EQ(capture.frames[0], 64u);
        // The scripted flags reach the callback as they are; without scripting, the first test
        // sees sample and host time both valid.
        EXPECT_EQ(capture.flags[0], kAudioTimeStampHostTimeValid);
        ASSERT_EQ(capture.statuses[0], noErr);
        EXPECT_EQ(capture.channel0[0], std::vector<float>(64, c.left));
        // For a mono client channel1 has either no entry or an empty one, depending on the layout.
        if (c.clientChannels == 2) {
            EXPECT_EQ(capture.channel1[0], std::vector<float>(64, c.right));
        }
    }
}

TEST_F(AudioToolboxTest, RenderRefusesBadPullsAndAnswersInjectedStatuses) {
    ASSERT_EQ(openInputUnit(1), noErr);
    // Outside the input callback.
    AudioBufferListStorage list(1, 480 * 4);
    AudioTimeStamp time;
    AudioUnitRenderActionFlags flags = 0;
    // The unit is running, yet a pull is accepted only while its input callback is being served.
    EXPECT_EQ(toolbox->AudioUnitRender(unit, &flags, &time, 1, 480, list.list()), kAudioUnitErr_CannotDoInCurrentContext);
    // More frames than the cycle holds.
    capture.framesToRender = 481;
    // One frame more than the 480 on offer is refused outright instead of being answered with a
    // short buffer.
    hal->runIOCycles(device, 1);
    // An injected status, twice.
    capture.framesToRender = 0;
    toolbox->injectRenderStatus(-9999, 2);
    hal->runIOCycles(device, 3);
    ASSERT_EQ(capture.count(), 4u);
    // One refused pull, two injected failures and one good render make four entries. The last
    // shows that failed callbacks do not stop the unit.
    EXPECT_EQ(capture.statuses, (std::vector<OSStatus>{kAudioUnitErr_TooManyFramesToProcess, -9999, -9999, noErr}));
    EXPECT_EQ(toolbox->failedCallbackCount(), 3);
}

TEST_F(AudioToolboxTest, ScriptedComponentInstanceAndCallFaults) {
    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    // Differs from the usual description in its subtype alone, which is enough to match nothing.
    AudioComponentDescription other{kAudioUnitType_Output, fourCharCode("vpio"), kAudioUnitManufacturer_Apple, 0, 0};
    EXPECT_EQ(toolbox->AudioComponentFindNext(nullptr, &other), nullptr);
    AudioComponent component = toolbox->AudioComponentFindNext(nullptr, &description);
    ASSERT_NE(component, nullptr);
    // Passing the previous match continues the search after it, and there is no second match.
    EXPECT_EQ(toolbox->AudioComponentFindNext(component, &description), nullptr);

    toolbox->setComponentAvailable(false);
    // This and the -2 below come from openInputUnit itself, not from the toolbox.
    EXPECT_EQ(openInputUnit(1), -1);
    toolbox->setComponentAvailable(true);
    toolbox->setInstanceCreationYieldsNone(true);
    EXPECT_EQ(openInputUnit(1), -2);
    toolbox->setInstanceCreationYieldsNone(false);
    // Used up by the next creation, so the later attempts get past this step.
    toolbox->injectStatus(AudioUnitCall::instanceNew, -66666);
    EXPECT_EQ(openInputUnit(1), -66666);
    // Narrowed to one property because openInputUnit sets EnableIO twice before it gets to the
    // device.
    toolbox->injectStatus(AudioUnitCall::setProperty, -12345, 1, kAudioOutputUnitProperty_CurrentDevice);
    EXPECT_EQ(openInputUnit(1), -12345);
    toolbox->injectStatus(AudioUnitCall::outputUnitStart, kAudioHardwareNotRunningError);
    EXPECT_EQ(openInputUnit(1), kAudioHardwareNotRunningError);
    // Neither a failed start nor the earlier failures may leave a unit counted as running.
    EXPECT_EQ(toolbox->runningInstanceCount(), 0);

    const auto log = toolbox->callLog();
    ASSERT_FALSE(log.empty());
    // The refused start was the last unit call made, and it is logged together with the status it
    // returned.
    EXPECT_EQ(log.back(), (AudioUnitCallRecord{AudioUnitCall::outputUnitStart, 0, kAudioHardwareNotRunningError}));
    EXPECT_EQ(toString(AudioUnitCall::outputUnitStart), "AudioOutputUnitStart");
}

TEST_F(AudioToolboxTest, HungStartHoldsTheCallerUntilReleased) {
    // Scripted before the thread exists, so the start cannot slip through ahead of the hang.
    auto gate = toolbox->hang(AudioUnitCall::outputUnitStart, 1);
    // 1 is not noErr, so reading it later means that openInputUnit has not returned yet.
    std::atomic<OSStatus> result{1};
    std::thread starter([&] { result = openInputUnit(1); });
    // Waits until one caller is really held; checking the result earlier would prove nothing, as
    // the thread might not have reached the start.
    ASSERT_TRUE(gate->waitUntilHeld(1, std::chrono::seconds(10)));
    EXPECT_EQ(result.load(), 1);
    gate->release();
    starter.join();
    EXPECT_EQ(result.load(), noErr);
    EXPECT_EQ(toolbox->runningInstanceCount(), 1);
}

TEST_F(AudioToolboxTest, StallsDeathStopAndDisposeEndTheCallbacks) {
    ASSERT_EQ(openInputUnit(1), noErr);
    toolbox->setStalled(true);
    // A stall silences the unit but not the device: both cycles run and neither reaches the
    // callback.
    EXPECT_EQ(hal->runIOCycles(device, 2), 2);
    EXPECT_EQ(capture.count(), 0u);
    toolbox->setStalled(false);
    hal->runIOCycles(device, 1);
    EXPECT_EQ(capture.count(), 1u);

    EXPECT_EQ(toolbox->AudioOutputUnitStop(unit), noErr);
    // Stopping takes the unit off the device, so no cycle is left to run and no IO procedure stays
    // registered.
    EXPECT_EQ(hal->runIOCycles(device, 1), 0);
    EXPECT_EQ(hal->ioProcCount(device), 0);
    // A stopped unit keeps its initialised state and can start again without another
    // AudioUnitInitialize.
    EXPECT_EQ(toolbox->AudioOutputUnitStart(unit), noErr);
    hal->runIOCycles(device, 1);
    EXPECT_EQ(capture.count(), 2u);

    hal->killDevice(device);
    EXPECT_EQ(hal->runIOCycles(device, 1), 0);
    // Teardown has to go through on a dead device as well, in the order stop, uninitialise,
    // dispose.
    EXPECT_EQ(toolbox->AudioOutputUnitStop(unit), noErr);
    EXPECT_EQ(toolbox->AudioUnitUninitialize(unit), noErr);
    EXPECT_EQ(toolbox->AudioComponentInstanceDispose(unit), noErr);
    EXPECT_EQ(toolbox->liveInstanceCount(), 0);
    // A disposed handle is answered with a parameter error, and so is a second dispose.
    EXPECT_EQ(toolbox->AudioOutputUnitStart(unit), kAudio_ParamError);
    EXPECT_EQ(toolbox->AudioComponentInstanceDispose(unit), kAudio_ParamError);
}

TEST_F(AudioToolboxTest, RefusesFormatsAndDevicesItCannotServe) {
    // A client rate other than the device's.
    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = toolbox->AudioComponentFindNext(nullptr, &description);
    // The calls are made one by one here instead of through openInputUnit, because the point is
    // which step does the refusing.
    ASSERT_EQ(toolbox->AudioComponentInstanceNew(component, &unit), noErr);
    const UInt32 on = 1;
    ASSERT_EQ(toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on,
                                            sizeof(on)),
              noErr);
    const AudioObjectID missing = 4242;
    // No device has this ID. The refusal comes when the property is set, and the valid device is
    // accepted right after it.
    EXPECT_EQ(toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                            &missing, sizeof(missing)),
              kAudioOutputUnitErr_InvalidDevice);
    ASSERT_EQ(toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                            &device, sizeof(device)),
              noErr);
    auto wrongRate = makeLinearPCMDescription(44100, 1, 32, true, false);
    // A float format with the wrong rate is accepted here and refused only at initialisation,
    // where it meets the device's 48000.
    ASSERT_EQ(toolbox->AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &wrongRate,
                                            sizeof(wrongRate)),
              noErr);
    EXPECT_EQ(toolbox->AudioUnitInitialize(unit), kAudioUnitErr_FormatNotSupported);
    auto integer = makeLinearPCMDescription(48000, 1, 16, false, false);
    // An integer client format, unlike a wrong rate, is turned down as soon as it is set.
    EXPECT_EQ(toolbox->AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &integer,
                                            sizeof(integer)),
              kAudioUnitErr_FormatNotSupported);
    // The failed initialisation above leaves the unit uninitialised, so it cannot start.
    EXPECT_EQ(toolbox->AudioOutputUnitStart(unit), kAudioUnitErr_Uninitialized);
    EXPECT_EQ(toolbox->AudioUnitSetProperty(unit, 9999, kAudioUnitScope_Global, 0, &on, sizeof(on)),
              kAudioUnitErr_InvalidProperty);

    // A device without input: its input format has no channels and the unit will not initialise on it.
    CoreAudioDeviceConfiguration speaker;
    speaker.uid = "speaker";
    speaker.name = "Speaker";
    const AudioObjectID output = hal->addDevice(speaker);
    // A fresh instance, so the wrong rate left on the first unit cannot be the cause of the
    // refusal below.
    AudioUnit second = nullptr;
    ASSERT_EQ(toolbox->AudioComponentInstanceNew(component, &second), noErr);
    ASSERT_EQ(toolbox->AudioUnitSetProperty(second, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on,
                                            sizeof(on)),
              noErr);
    ASSERT_EQ(toolbox->AudioUnitSetProperty(second, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                            &output, sizeof(output)),
              noErr);
    AudioStreamBasicDescription hardware;
    UInt32 size = sizeof(hardware);
    // Reading the format succeeds even without input; a client has to check for zero channels
    // itself or wait for initialisation to fail.
    ASSERT_EQ(toolbox->AudioUnitGetProperty(second, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &hardware,
                                            &size),
              noErr);
    EXPECT_EQ(hardware.mChannelsPerFrame, 0u);
    EXPECT_EQ(toolbox->AudioUnitInitialize(second), kAudioOutputUnitErr_InvalidDevice);
}

TEST(AudioToolboxRealTimeTest, CallbacksRunOnTheHALsIOThread) {
    auto hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::realTime);
    CoreAudioDeviceConfiguration microphone;
    microphone.uid = "mic";
    microphone.name = "Mic";
    microphone.inputChannels = 1;
    // At 48000 frames a second this is a cycle of one millisecond, so the three callbacks awaited
    // below take little time.
    microphone.bufferFrameSize = 48;
    microphone.inputSignal = makeConstantSignal(0.125f);
    const AudioObjectID device = hal->addDevice(microphone);
    auto toolbox = std::make_shared<InProcessAudioToolbox>(hal);
    Capture capture;
    capture.toolbox = toolbox.get();
    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    AudioUnit unit = nullptr;
    ASSERT_EQ(toolbox->AudioComponentInstanceNew(toolbox->AudioComponentFindNext(nullptr, &description), &unit), noErr);
    capture.unit = unit;
    const UInt32 on = 1;
    toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, sizeof(on));
    toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                                  sizeof(device));
    AURenderCallbackStruct callback{&captureInput, &capture};
    // No client format is set in this test, so the unit's default has to fit Capture's defaults:
    // one channel of float, not interleaved.
    toolbox->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &callback,
                                  sizeof(callback));
    ASSERT_EQ(toolbox->AudioUnitInitialize(unit), noErr);
    ASSERT_EQ(toolbox->AudioOutputUnitStart(unit), noErr);
    // The HAL's own thread runs the cycles here, so the test waits for them instead of counting
    // cycles it asked for.
    ASSERT_TRUE(capture.waitForCount(3));
    EXPECT_EQ(toolbox->AudioOutputUnitStop(unit), noErr);
    // Read before the block below, because count() takes the same mutex and that mutex is not
    // recursive.
    const size_t stopped = capture.count();
    {
        std::lock_guard lock(capture.mutex);
        EXPECT_NE(capture.threads[0], std::this_thread::get_id());
        EXPECT_EQ(capture.channel0[0], std::vector<float>(48, 0.125f));
        // No callback may be recorded after the stop has returned.
        EXPECT_EQ(capture.frames.size(), stopped);
    }
    toolbox->AudioComponentInstanceDispose(unit);
}

}  // namespace
