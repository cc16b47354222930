/*
 * Exercises the in-process CoreAudio HAL through the calls a client would make: property reads and
 * writes, symbol lookup, process taps, aggregate devices, IO procedures and listeners. The usual
 * path creates a tap, names its UID in an aggregate's description, registers an IO procedure on
 * that aggregate, starts it and inspects the cycles it recorded. Fixture tests use a manual clock,
 * where cycles run when the test asks for them; the two real-time tests have a HAL thread call the
 * procedure, so they wait on a condition variable. Listener results are read after draining their
 * serial queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/async/SerialQueue.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

using namespace CapturePlatform;

namespace {

// What an IO procedure saw, one entry per call.
struct Cycle {
    Float64 sampleTime = 0;
    uint64_t hostTime = 0;
    UInt32 flags = 0;
    UInt32 bufferCount = 0;
    // One entry per buffer: interleaved stereo gives one, and a format with a buffer per channel
    // gives two.
    std::vector<UInt32> byteSizes;
    // Stays empty when the input has no buffers or the first one has no data.
    std::vector<float> firstBufferSamples;
};

// Shared between a test and the thread that runs the IO procedure. The mutex guards the fields,
// and changed is signalled both when a call enters and when its cycle has been stored. It is
// passed as client data by address, so it must outlive the procedure's registration.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Cycle> cycles;
    // When set, each call waits until `release` is set.
    bool blockInside = false;
    // Set under the mutex and followed by a notify, or a blocked call would not wake to see it.
    bool release = false;
    // True from a call's entry until its cycle is stored, so a test can tell that a call is in
    // progress.
    bool inside = false;

    size_t count() {
        std::lock_guard lock(mutex);
        return cycles.size();
    }
    // Waits for at least n cycles, since more may arrive before the waiter wakes. Gives false
    // after ten seconds, so a stalled clock fails the test and does not hang it.
    bool waitForCount(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return cycles.size() >= n; });
    }
};

// Copies what it needs out of the input before taking the lock, because the buffers belong to the
// caller and are not kept past the call. The cycle is stored last, after any wait, so a blocked
// call is not yet counted.
OSStatus recordingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                       AudioBufferList*, const AudioTimeStamp*, void* clientData) {
    auto* recorder = static_cast<Recorder*>(clientData);
    Cycle cycle;
    cycle.sampleTime = inputTime->mSampleTime;
    cycle.hostTime = inputTime->mHostTime;
    cycle.flags = inputTime->mFlags;
    if (input) {
        cycle.bufferCount = input->mNumberBuffers;
        for (UInt32 b = 0; b < input->mNumberBuffers; ++b) cycle.byteSizes.push_back(input->mBuffers[b].mDataByteSize);
        if (input->mNumberBuffers > 0 && input->mBuffers[0].mData) {
            const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
            // Samples are 4-byte floats, so 4096 bytes become 1024 values. In an interleaved
            // buffer these cover both channels.
            cycle.firstBufferSamples.assign(samples, samples + input->mBuffers[0].mDataByteSize / 4);
        }
    }
    std::unique_lock lock(recorder->mutex);
    recorder->inside = true;
    recorder->changed.notify_all();
    // Waiting gives up the mutex, which lets the test see inside and set release while this call
    // is held.
    if (recorder->blockInside) recorder->changed.wait(lock, [&] { return recorder->release; });
    recorder->cycles.push_back(std::move(cycle));
    recorder->inside = false;
    recorder->changed.notify_all();
    return noErr;
}

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Reads a list of IDs in two steps: ask for its size, then fetch the data. The expectations do not
// end the test, so a failed size call leaves size at 0 and yields an empty list.
std::vector<AudioObjectID> readIDs(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertySelector selector) {
    auto address = global(selector);
    UInt32 size = 0;
    EXPECT_EQ(hal.AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size), noErr);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(hal.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()), noErr);
    // The data call writes the size it really filled, so the list is cut to that if it came back
    // shorter than announced.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

// The sub-tap is named by UID and not by object ID, so the UID has to be that of an existing tap
// when the aggregate is created.
CFDictionary aggregateDescription(const std::string& uid, const std::string& tapUID) {
    CFDictionary subTap{{"uid", tapUID}, {"drift", true}};
    return CFDictionary{{"name", "Test Aggregate"}, {"uid", uid}, {"private", true}, {"tapautostart", true},
                        {"taps", CFArray{CFPropertyList(subTap)}}};
}

// Gives each test its own machine, so devices, taps and injected faults do not leak from one to
// the next.
class CoreAudioHALTest : public ::testing::Test {
protected:
    void SetUp() override {
        hal = InProcessCoreAudioHAL::makeDefaultMachine(CoreAudioIOClock::manual);
        // The default machine lists its output device first; at(0) throws if the list is empty.
        speaker = readIDs(*hal, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).at(0);
    }

    // A tap over `processes` in an aggregate device; returns the aggregate.
    AudioObjectID makeTapAggregate(const std::vector<AudioObjectID>& processes, bool exclusive = false) {
        // The same list means opposite things here: the processes to hear, or with exclusive the
        // ones to leave out.
        CATapDescription description = exclusive ? CATapDescription::stereoGlobalTapButExcludeProcesses(processes)
                                                 : CATapDescription::stereoMixdownOfProcesses(processes);
        AudioObjectID tap = 0;
        EXPECT_EQ(hal->AudioHardwareCreateProcessTap(&description, &tap), noErr);
        AudioObjectID aggregate = 0;
        // The tap's ID is part of the aggregate's UID because a UID already in use is refused, and
        // a test may build several aggregates.
        EXPECT_EQ(hal->AudioHardwareCreateAggregateDevice(
                      aggregateDescription("com.test.aggregate." + std::to_string(tap), description.uuidString()),
                      &aggregate),
                  noErr);
        return aggregate;
    }

    std::shared_ptr<InProcessCoreAudioHAL> hal;
    AudioObjectID speaker = 0;
};

}  // namespace

TEST(CoreAudioFourCharCodeTest, PacksFirstCharacterHighest) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    // The first character goes into the top byte: "glob" is 67 6C 6F 62 in hex. A text that is not
    // four characters long, such as "abc", gives 0.
    const Case cases[] = {
        {"!hog", 560492391u}, {"glob", 0x676C6F62u}, {"lpcm", 0x6C70636Du}, {"prs#", 0x70727323u}, {"abc", 0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fourCharCode(c.text), c.value) << c.text;
    }
    EXPECT_EQ(kAudioDevicePermissionsError, 560492391);
    EXPECT_EQ(fourCharCodeText(fourCharCode("tfmt")), "tfmt");
}

TEST_F(CoreAudioHALTest, DefaultMachineListsItsDevicesAndDefaults) {
    auto devices = readIDs(*hal, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    ASSERT_EQ(devices.size(), 2u);
    AudioObjectID output = 0;
    AudioObjectID input = 0;
    ASSERT_EQ(readCoreAudioProperty(*hal, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice), output), noErr);
    ASSERT_EQ(readCoreAudioProperty(*hal, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice), input), noErr);
    // The default output is the first listed device and the default input the second, an order the
    // fixture's speaker relies on.
    EXPECT_EQ(output, devices[0]);
    EXPECT_EQ(input, devices[1]);
    std::string name;
    auto nameAddress = global(kAudioObjectPropertyName);
    ASSERT_EQ(hal->AudioObjectGetPropertyString(output, &nameAddress, &name), noErr);
    EXPECT_EQ(name, "Built-in Output");
    UInt32 transport = 0;
    ASSERT_EQ(readCoreAudioProperty(*hal, input, global(kAudioDevicePropertyTransportType), transport), noErr);
    EXPECT_EQ(transport, kAudioDeviceTransportTypeBuiltIn);
}

TEST_F(CoreAudioHALTest, PropertyReadsAnswerThePlatformStatuses) {
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        UInt32 size;
        OSStatus status;
    };
    // The size is the room the caller offers. Too little room is an error and not a short read: 2
    // bytes for a 4-byte frame count fails. A stream format takes 40 bytes, and asking the speaker
    // for one in input scope fails because it has no input side. The nominal rate, by contrast, is
    // still found when asked for in output scope.
    const Case cases[] = {
        {"fixed size read", speaker, global(kAudioDevicePropertyBufferFrameSize), 4, noErr},
        {"too small for the value", speaker, global(kAudioDevicePropertyBufferFrameSize), 2, kAudioHardwareBadPropertySizeError},
        {"unknown property", speaker, global(fourCharCode("zzzz")), 4, kAudioHardwareUnknownPropertyError},
        {"unknown object", 9999, global(kAudioDevicePropertyBufferFrameSize), 4, kAudioHardwareBadObjectError},
        {"input scope missing on output-only device",
         speaker, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0}, 40, kAudioHardwareUnknownPropertyError},
        {"output scope format", speaker, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput, 0}, 40, noErr},
        {"global property asked in another scope", speaker,
         {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeOutput, 0}, 8, noErr},
        {"string property read as bytes", speaker, global(kAudioDevicePropertyDeviceUID), 8, kAudioHardwareBadPropertySizeError},
    };
    for (const auto& c : cases) {
        // 64 bytes is more than the largest size in the table, so a successful read stays within
        // the buffer.
        std::vector<uint8_t> buffer(64);
        // The size is both input and output, so a copy is passed and the table stays constant.
        UInt32 size = c.size;
        EXPECT_EQ(hal->AudioObjectGetPropertyData(c.object, &c.address, 0, nullptr, &size, buffer.data()), c.status)
            << c.what;
    }
}

TEST_F(CoreAudioHALTest, TranslatesProcessIDsAndDeviceUIDs) {
    CoreAudioProcessConfiguration process;
    process.pid = 4242;
    process.bundleIdentifier = "us.zoom.xos";
    AudioObjectID object = hal->addProcess(process);
    auto address = global(kAudioHardwarePropertyTranslatePIDToProcessObject);
    // An unknown process ID is not an error: the call succeeds and the answer is
    // kAudioObjectUnknown.
    for (auto [pid, expected] : {std::pair<int32_t, AudioObjectID>{4242, object}, {7, kAudioObjectUnknown}}) {
        // Starts at a value that neither case expects, so a call that left it untouched would
        // show.
        AudioObjectID found = 99;
        UInt32 size = sizeof(found);
        // The process ID travels as the qualifier, while the data buffer carries just the answer.
        ASSERT_EQ(hal->AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(pid), &pid, &size, &found), noErr);
        EXPECT_EQ(found, expected) << pid;
    }
    std::string bundle;
    auto bundleAddress = global(kAudioProcessPropertyBundleID);
    ASSERT_EQ(hal->AudioObjectGetPropertyString(object, &bundleAddress, &bundle), noErr);
    EXPECT_EQ(bundle, "us.zoom.xos");
    auto uidAddress = global(kAudioHardwarePropertyTranslateUIDToDevice);
    std::string uid = "BuiltInSpeakerDevice";
    AudioObjectID device = 0;
    UInt32 size = sizeof(device);
    // The qualifier here is the UID's characters, with their count as its size and no terminator
    // included.
    ASSERT_EQ(hal->AudioObjectGetPropertyData(kAudioObjectSystemObject, &uidAddress, static_cast<UInt32>(uid.size()),
                                              uid.data(), &size, &device),
              noErr);
    EXPECT_EQ(device, speaker);
}

TEST_F(CoreAudioHALTest, SettableDeviceProperties) {
    auto frames = global(kAudioDevicePropertyBufferFrameSize);
    Boolean settable = false;
    ASSERT_EQ(hal->AudioObjectIsPropertySettable(speaker, &frames, &settable), noErr);
    EXPECT_TRUE(settable);
    UInt32 value = 256;
    ASSERT_EQ(hal->AudioObjectSetPropertyData(speaker, &frames, 0, nullptr, sizeof(value), &value), noErr);
    UInt32 read = 0;
    ASSERT_EQ(readCoreAudioProperty(*hal, speaker, frames, read), noErr);
    EXPECT_EQ(read, 256u);
    auto uid = global(kAudioDevicePropertyTransportType);
    // The transport type exists but cannot be written, so the answer is an illegal operation and
    // not an unknown property.
    EXPECT_EQ(hal->AudioObjectSetPropertyData(speaker, &uid, 0, nullptr, sizeof(value), &value),
              kAudioHardwareIllegalOperationError);
}

TEST_F(CoreAudioHALTest, ProcessTapSymbolsResolveUntilRemoved) {
    EXPECT_TRUE(resolveCoreAudioSymbol<AudioHardwareCreateProcessTapFunction>(*hal, kAudioHardwareCreateProcessTapSymbol));
    EXPECT_TRUE(resolveCoreAudioSymbol<AudioHardwareDestroyProcessTapFunction>(*hal, kAudioHardwareDestroyProcessTapSymbol));
    // A name of the wrong kind does not resolve as the other.
    EXPECT_FALSE(resolveCoreAudioSymbol<AudioHardwareDestroyProcessTapFunction>(*hal, kAudioHardwareCreateProcessTapSymbol));
    EXPECT_FALSE(hal->lookupSymbol("AudioHardwareSomethingElse"));
    // Availability is kept per symbol: taking away the destroy function leaves the create function
    // resolvable, and switching it back on restores it.
    hal->setSymbolAvailable(kAudioHardwareDestroyProcessTapSymbol, false);
    EXPECT_FALSE(resolveCoreAudioSymbol<AudioHardwareDestroyProcessTapFunction>(*hal, kAudioHardwareDestroyProcessTapSymbol));
    EXPECT_TRUE(resolveCoreAudioSymbol<AudioHardwareCreateProcessTapFunction>(*hal, kAudioHardwareCreateProcessTapSymbol));
    hal->setSymbolAvailable(kAudioHardwareDestroyProcessTapSymbol, true);
    EXPECT_TRUE(resolveCoreAudioSymbol<AudioHardwareDestroyProcessTapFunction>(*hal, kAudioHardwareDestroyProcessTapSymbol));
}

TEST_F(CoreAudioHALTest, ProcessTapCreationOutcomes) {
    CoreAudioProcessConfiguration configuration;
    configuration.pid = 10;
    AudioObjectID process = hal->addProcess(configuration);
    struct Case {
        const char* what;
        CoreAudioProcessTapPermission permission;
        std::vector<AudioObjectID> processes;
        bool exclusive;
        OSStatus status;
    };
    // Denial at start still lets the tap be created, so a successful creation does not prove that
    // permission was given. An unknown process fails a tap that should hear it, as with 777 in the
    // mixdown, but is accepted in a list of processes to exclude.
    const Case cases[] = {
        {"granted", CoreAudioProcessTapPermission::granted, {process}, false, noErr},
        {"denied at creation", CoreAudioProcessTapPermission::deniedAtCreation, {process}, false, kAudioDevicePermissionsError},
        {"denied only at start", CoreAudioProcessTapPermission::deniedAtStart, {process}, false, noErr},
        {"unknown process", CoreAudioProcessTapPermission::granted, {process, 777}, false, kAudioHardwareBadObjectError},
        {"unknown excluded process is fine", CoreAudioProcessTapPermission::granted, {777}, true, noErr},
    };
    for (const auto& c : cases) {
        // The permission is set before each creation, since the HAL keeps the last one given.
        hal->setProcessTapPermission(c.permission);
        auto description = c.exclusive ? CATapDescription::stereoGlobalTapButExcludeProcesses(c.processes)
                                       : CATapDescription::stereoMixdownOfProcesses(c.processes);
        AudioObjectID tap = 0;
        EXPECT_EQ(hal->AudioHardwareCreateProcessTap(&description, &tap), c.status) << c.what;
        // A failed creation must leave the output at 0, so the ID alone tells whether there is
        // something to destroy.
        EXPECT_EQ(tap != 0, c.status == noErr) << c.what;
        if (tap) {
            std::string uid;
            auto address = global(kAudioTapPropertyUID);
            ASSERT_EQ(hal->AudioObjectGetPropertyString(tap, &address, &uid), noErr);
            EXPECT_EQ(uid, description.uuidString());
            EXPECT_EQ(hal->AudioHardwareDestroyProcessTap(tap), noErr);
            // The first call removed the object, so its ID now counts as unknown.
            EXPECT_EQ(hal->AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
        }
    }
}

TEST_F(CoreAudioHALTest, AggregateDescriptionsAreChecked) {
    auto description = CATapDescription::stereoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = 0;
    ASSERT_EQ(hal->AudioHardwareCreateProcessTap(&description, &tap), noErr);
    CFDictionary good = aggregateDescription("com.test.one", description.uuidString());
    // The copy is independent: emptying its UID leaves good unchanged, which the first case and
    // the later comparison depend on.
    CFDictionary noUID = good;
    noUID.set("uid", std::string());
    CFDictionary unknownTap = aggregateDescription("com.test.two", "00000000-0000-4000-8000-000000000000");
    CFDictionary withSubDevice = aggregateDescription("com.test.three", description.uuidString());
    withSubDevice.set("subdevices", CFArray{CFPropertyList(CFDictionary{{"uid", "BuiltInSpeakerDevice"}})});
    struct Case {
        const char* what;
        CFDictionary dictionary;
        OSStatus status;
    };
    // The order matters. The first case leaves its aggregate in place, which is what makes the
    // second one collide on the same UID. The remaining three are refused for their own content.
    const Case cases[] = {
        {"good", good, noErr},
        {"the same UID again", good, kAudioHardwareIllegalOperationError},
        {"empty UID", noUID, kAudioHardwareIllegalOperationError},
        {"unknown tap", unknownTap, kAudioHardwareBadObjectError},
        {"sub-devices", withSubDevice, kAudioHardwareUnsupportedOperationError},
    };
    for (const auto& c : cases) {
        AudioObjectID device = 0;
        EXPECT_EQ(hal->AudioHardwareCreateAggregateDevice(c.dictionary, &device), c.status) << c.what;
    }
    // One success and four refusals must leave exactly one device, so a refused description adds
    // nothing.
    auto aggregates = hal->aggregateDevices();
    ASSERT_EQ(aggregates.size(), 1u);
    EXPECT_EQ(aggregates[0].description, good);
    AudioStreamBasicDescription format;
    ASSERT_EQ(readCoreAudioProperty(*hal, aggregates[0].deviceID,
                                    {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0}, format),
              noErr);
    // The aggregate takes on the tap's shape: 48 kHz, two channels of 32-bit float in a single
    // interleaved buffer.
    EXPECT_EQ(format, makeLinearPCMDescription(48000, 2, 32, true, true));
    UInt32 frames = 0;
    ASSERT_EQ(readCoreAudioProperty(*hal, aggregates[0].deviceID, global(kAudioDevicePropertyBufferFrameSize), frames), noErr);
    EXPECT_EQ(frames, 512u);
    EXPECT_EQ(hal->AudioHardwareDestroyAggregateDevice(aggregates[0].deviceID), noErr);
    EXPECT_TRUE(hal->aggregateDevices().empty());
}

TEST_F(CoreAudioHALTest, TapAggregateHearsTheTappedProcessesMixedDown) {
    CoreAudioProcessConfiguration a;
    a.pid = 1001;
    // Constant signals make a mix easy to check, and 0.25, 0.5 and 0.125 are exact in binary, as
    // are their sums.
    a.outputSignal = makeConstantSignal(0.25f);
    CoreAudioProcessConfiguration b;
    b.pid = 1002;
    b.outputSignal = makeConstantSignal(0.5f);
    CoreAudioProcessConfiguration other;
    other.pid = 1003;
    other.outputSignal = makeConstantSignal(0.125f);
    AudioObjectID first = hal->addProcess(a);
    AudioObjectID second = hal->addProcess(b);
    hal->addProcess(other);
    struct Case {
        const char* what;
        std::vector<AudioObjectID> processes;
        bool exclusive;
        float expected;
    };
    // The mix is a plain sum: 0.25 + 0.5 = 0.75. Excluding the first process leaves the second and
    // the untapped third, 0.5 + 0.125 = 0.625.
    const Case cases[] = {
        {"mixdown of two", {first, second}, false, 0.75f},
        {"one of them", {second}, false, 0.5f},
        {"everything but the first", {first}, true, 0.625f},
    };
    for (const auto& c : cases) {
        AudioObjectID aggregate = makeTapAggregate(c.processes, c.exclusive);
        // A new recorder per case starts the count at 0 again, so the three cycles checked belong
        // to this aggregate.
        Recorder recorder;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(hal->AudioDeviceCreateIOProcID(aggregate, recordingProc, &recorder, &proc), noErr);
        ASSERT_EQ(hal->AudioDeviceStart(aggregate, proc), noErr);
        EXPECT_EQ(hal->runIOCycles(aggregate, 3), 3);
        ASSERT_EQ(recorder.count(), 3u) << c.what;
        for (size_t i = 0; i < 3; ++i) {
            const Cycle& cycle = recorder.cycles[i];
            // Sample time starts at 0 after a start and grows by the buffer size: 0, 512, 1024.
            EXPECT_EQ(cycle.sampleTime, 512.0 * static_cast<double>(i)) << c.what;
            EXPECT_EQ(cycle.flags, kAudioTimeStampSampleHostTimeValid);
            ASSERT_EQ(cycle.bufferCount, 1u);
            // 512 frames of two 4-byte channels make 4096 bytes, all in one buffer.
            ASSERT_EQ(cycle.byteSizes[0], 512u * 2 * 4);
            EXPECT_FLOAT_EQ(cycle.firstBufferSamples.front(), c.expected) << c.what;
            EXPECT_FLOAT_EQ(cycle.firstBufferSamples.back(), c.expected) << c.what;
        }
        // 512 frames at 48 kHz apart on the host clock.
        EXPECT_NEAR(static_cast<double>(recorder.cycles[2].hostTime - recorder.cycles[1].hostTime), 512e9 / 48000, 1.0);
        // Stop comes before the destruction, and running cycles in between returns 0 because no
        // started procedure is left.
        ASSERT_EQ(hal->AudioDeviceStop(aggregate, proc), noErr);
        EXPECT_EQ(hal->runIOCycles(aggregate, 1), 0);
        ASSERT_EQ(hal->AudioDeviceDestroyIOProcID(aggregate, proc), noErr);
        EXPECT_EQ(hal->ioProcCount(aggregate), 0);
    }
}

TEST_F(CoreAudioHALTest, FormatChangesOverloadsAndTimeStampFlags) {
    CoreAudioProcessConfiguration a;
    a.pid = 1001;
    a.outputSignal = makeConstantSignal(0.5f);
    AudioObjectID aggregate = makeTapAggregate({hal->addProcess(a)});
    Recorder recorder;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(hal->AudioDeviceCreateIOProcID(aggregate, recordingProc, &recorder, &proc), noErr);
    ASSERT_EQ(hal->AudioDeviceStart(aggregate, proc), noErr);
    CaptureFoundation::SerialQueue queue("com.test.listeners");
    std::atomic<int> overloads{0};
    auto overloadAddress = global(kAudioDevicePropertyProcessorOverload);
    // The HAL calls this on the queue's thread, so the counter is atomic. It counts a call that
    // carries this one address and nothing else.
    auto block = makeListenerBlock([&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        if (count == 1 && addresses[0].mSelector == kAudioDevicePropertyProcessorOverload) overloads.fetch_add(1);
    });
    ASSERT_EQ(hal->AudioObjectAddPropertyListenerBlock(aggregate, &overloadAddress, &queue, block), noErr);

    hal->runIOCycles(aggregate, 1);
    // Drops two buffers between the first and second cycle. The first covers sample 0, the skipped
    // ones 512 and 1024, so the next recorded cycle starts at 1536.
    hal->injectOverload(aggregate, 2);
    hal->runIOCycles(aggregate, 1);
    // The last argument turns interleaving off while the device is running, and the new layout
    // applies from the next cycle.
    hal->setStreamFormat(aggregate, kAudioObjectPropertyScopeInput, makeLinearPCMDescription(48000, 2, 32, true, false));
    hal->setInputTimeStampFlags(aggregate, kAudioTimeStampSampleTimeValid);
    hal->runIOCycles(aggregate, 1);
    // Waits for the overload notification, which may still be queued when the cycles are done.
    queue.sync([] {});

    ASSERT_EQ(recorder.count(), 3u);
    EXPECT_EQ(recorder.cycles[1].sampleTime, 512.0 * 3);  // two buffers skipped
    EXPECT_EQ(overloads.load(), 1);
    EXPECT_EQ(recorder.cycles[2].bufferCount, 2u);  // one buffer per channel now
    // Each channel now has its own buffer of 512 frames at 4 bytes, so 2048 and not 4096.
    EXPECT_EQ(recorder.cycles[2].byteSizes, (std::vector<UInt32>{2048, 2048}));
    EXPECT_FLOAT_EQ(recorder.cycles[2].firstBufferSamples.at(0), 0.5f);
    EXPECT_EQ(recorder.cycles[2].flags, kAudioTimeStampSampleTimeValid);
    EXPECT_EQ(hal->AudioObjectRemovePropertyListenerBlock(aggregate, &overloadAddress, &queue, block), noErr);
    // The registration is gone after the first removal, so repeating it is an error and not a
    // silent success.
    EXPECT_EQ(hal->AudioObjectRemovePropertyListenerBlock(aggregate, &overloadAddress, &queue, block),
              kAudioHardwareIllegalOperationError);
}

TEST_F(CoreAudioHALTest, ListenersHearDeviceListChangesOnTheirQueue) {
    CaptureFoundation::SerialQueue queue("com.test.listeners");
    std::mutex mutex;
    std::vector<AudioObjectPropertySelector> heard;
    std::vector<bool> onQueue;
    auto block = makeListenerBlock([&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        std::lock_guard lock(mutex);
        for (UInt32 i = 0; i < count; ++i) heard.push_back(addresses[i].mSelector);
        // Records one entry per call, not per address, so its length also shows how many separate
        // notifications came.
        onQueue.push_back(queue.isCurrent());
    });
    // Wildcards in all three parts match whatever changes on the system object.
    auto wildcard = AudioObjectPropertyAddress{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                               kAudioObjectPropertyElementWildcard};
    ASSERT_EQ(hal->AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &wildcard, &queue, block), noErr);
    CoreAudioDeviceConfiguration usb;
    usb.uid = "usb-1";
    usb.name = "USB Headset";
    usb.transportType = kAudioDeviceTransportTypeUSB;
    AudioObjectID device = hal->addDevice(usb);
    hal->setDefaultOutputDevice(device);
    // Drains the queue before the removal, so both changes have been delivered while the listener
    // was still registered.
    queue.sync([] {});
    ASSERT_EQ(hal->AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &wildcard, &queue, block), noErr);
    // Killing the device changes the device list too, but the listener is gone by now, so nothing
    // is added to the two selectors below.
    hal->killDevice(device);
    queue.sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<AudioObjectPropertySelector>{kAudioHardwarePropertyDevices,
                                                               kAudioHardwarePropertyDefaultOutputDevice}));
    // Two calls, both on the listener queue: the new device and the new default are reported
    // separately and in that order.
    EXPECT_EQ(onQueue, (std::vector<bool>{true, true}));
}

TEST_F(CoreAudioHALTest, DeviceDeathStopsIOAndFailsLaterCalls) {
    CoreAudioProcessConfiguration a;
    a.pid = 1;
    AudioObjectID aggregate = makeTapAggregate({hal->addProcess(a)});
    Recorder recorder;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(hal->AudioDeviceCreateIOProcID(aggregate, recordingProc, &recorder, &proc), noErr);
    ASSERT_EQ(hal->AudioDeviceStart(aggregate, proc), noErr);
    CaptureFoundation::SerialQueue queue("com.test.listeners");
    std::atomic<int> aliveChanges{0};
    auto alive = global(kAudioDevicePropertyDeviceIsAlive);
    ASSERT_EQ(hal->AudioObjectAddPropertyListenerBlock(aggregate, &alive, &queue,
                                                       makeListenerBlock([&](UInt32, const AudioObjectPropertyAddress*) {
                                                           aliveChanges.fetch_add(1);
                                                       })),
              noErr);
    EXPECT_EQ(hal->runIOCycles(aggregate, 2), 2);
    // The device dies while its procedure is still started, without a stop first.
    hal->killDevice(aggregate);
    queue.sync([] {});
    EXPECT_EQ(aliveChanges.load(), 1);
    // No cycles run on a dead device, and the recorder keeps the two it had.
    EXPECT_EQ(hal->runIOCycles(aggregate, 2), 0);
    EXPECT_EQ(recorder.count(), 2u);
    UInt32 frames = 0;
    // A dead device answers with a bad device status, unlike an ID that was never known, which
    // gives a bad object.
    EXPECT_EQ(readCoreAudioProperty(*hal, aggregate, global(kAudioDevicePropertyBufferFrameSize), frames),
              kAudioHardwareBadDeviceError);
    EXPECT_EQ(hal->AudioDeviceStart(aggregate, proc), kAudioHardwareBadDeviceError);
    auto devices = readIDs(*hal, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    EXPECT_EQ(std::count(devices.begin(), devices.end(), aggregate), 0);
}

TEST_F(CoreAudioHALTest, InjectedStatusesApplyToMatchingCallsOnly) {
    // Limited to one call and one selector. The nominal rate read further down has a different
    // selector, so it succeeds and does not use up the fault.
    hal->injectStatus(CoreAudioCall::getPropertyData, kAudioHardwareNotReadyError, 1, kAudioDevicePropertyBufferFrameSize);
    // Without a selector, this hits the next two creation calls whatever they ask for.
    hal->injectStatus(CoreAudioCall::createAggregateDevice, kAudioHardwareUnspecifiedError, 2);
    UInt32 frames = 0;
    Float64 rate = 0;
    EXPECT_EQ(readCoreAudioProperty(*hal, speaker, global(kAudioDevicePropertyNominalSampleRate), rate), noErr);
    EXPECT_EQ(readCoreAudioProperty(*hal, speaker, global(kAudioDevicePropertyBufferFrameSize), frames),
              kAudioHardwareNotReadyError);
    EXPECT_EQ(readCoreAudioProperty(*hal, speaker, global(kAudioDevicePropertyBufferFrameSize), frames), noErr);
    // The two injected failures are used up by u0 and u1, so u2 is created normally. A description
    // without taps is enough for that.
    const OSStatus expected[] = {kAudioHardwareUnspecifiedError, kAudioHardwareUnspecifiedError, noErr};
    for (int i = 0; i < 3; ++i) {
        AudioObjectID device = 0;
        EXPECT_EQ(hal->AudioHardwareCreateAggregateDevice(CFDictionary{{"uid", "u" + std::to_string(i)}}, &device),
                  expected[i])
            << i;
    }
    auto log = hal->callLog();
    ASSERT_GE(log.size(), 3u);
    // The last three log entries are the three creations, so this is the first of them. Calls that
    // failed by injection are logged with the status they returned.
    EXPECT_EQ(log[log.size() - 3].status, kAudioHardwareUnspecifiedError);
    EXPECT_EQ(log.back().call, CoreAudioCall::createAggregateDevice);
    EXPECT_EQ(log.back().status, noErr);
    EXPECT_EQ(toString(log.back().call), "AudioHardwareCreateAggregateDevice");
}

TEST_F(CoreAudioHALTest, HungCallWaitsForItsGate) {
    auto gate = hal->hang(CoreAudioCall::deviceStop, 1);
    std::atomic<bool> returned{false};
    // The stop has to run on another thread, because it does not return until the gate is released
    // below.
    std::thread caller([&] {
        hal->AudioDeviceStop(speaker, nullptr);
        returned = true;
    });
    // Makes sure the call has reached the gate. Without this wait, returned could be false just
    // because the thread had not started yet.
    ASSERT_TRUE(gate->waitUntilHeld(1, std::chrono::seconds(10)));
    EXPECT_FALSE(returned.load());
    gate->release();
    caller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(gate->heldCount(), 0);
    // The fault applied once: the next stop is not held.
    EXPECT_EQ(hal->AudioDeviceStop(speaker, nullptr), kAudioHardwareIllegalOperationError);
}

TEST(CoreAudioHALRealTimeTest, IOThreadRunsAtTheDeviceRateOnTheHostClock) {
    auto hal = InProcessCoreAudioHAL::makeDefaultMachine(CoreAudioIOClock::realTime);
    CoreAudioDeviceConfiguration input;
    input.uid = "fast";
    input.name = "Fast Input";
    input.inputChannels = 1;
    input.outputChannels = 0;
    input.bufferFrameSize = 48;  // 1 ms cycles
    input.inputSignal = makeConstantSignal(0.5f);
    AudioObjectID device = hal->addDevice(input);
    Recorder recorder;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(hal->AudioDeviceCreateIOProcID(device, recordingProc, &recorder, &proc), noErr);
    // Taken before the start, so a cycle's host time can't be earlier than this.
    const uint64_t before = coreAudioHostTicksNow();
    ASSERT_EQ(hal->AudioDeviceStart(device, proc), noErr);
    // The device runs on its own thread here, so the test waits for cycles where the manual clock
    // would run them on request.
    ASSERT_TRUE(recorder.waitForCount(5));
    ASSERT_EQ(hal->AudioDeviceStop(device, proc), noErr);
    const size_t stopped = recorder.count();
    // Five milliseconds would hold about five more cycles of 1 ms, so a thread that was still
    // running would raise the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(recorder.count(), stopped);  // no call after the stop returned
    std::lock_guard lock(recorder.mutex);
    for (size_t i = 0; i < recorder.cycles.size(); ++i) {
        // Real-time cycles count samples as manual ones do, so the third starts at 96.
        EXPECT_EQ(recorder.cycles[i].sampleTime, 48.0 * static_cast<double>(i));
        EXPECT_GE(recorder.cycles[i].hostTime, before);
        EXPECT_FLOAT_EQ(recorder.cycles[i].firstBufferSamples.at(0), 0.5f);
    }
    // Cycle i runs once its buffer is complete: not before its time.
    EXPECT_LE(recorder.cycles.back().hostTime, coreAudioHostTicksNow());
}

TEST(CoreAudioHALRealTimeTest, StopWaitsForTheCycleInProgress) {
    auto hal = InProcessCoreAudioHAL::makeDefaultMachine(CoreAudioIOClock::realTime);
    CoreAudioDeviceConfiguration input;
    input.uid = "slow";
    input.inputChannels = 1;
    input.outputChannels = 0;
    input.bufferFrameSize = 48;
    AudioObjectID device = hal->addDevice(input);
    Recorder recorder;
    // Set before the start, because the IO thread reads it as soon as the first cycle comes.
    recorder.blockInside = true;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(hal->AudioDeviceCreateIOProcID(device, recordingProc, &recorder, &proc), noErr);
    ASSERT_EQ(hal->AudioDeviceStart(device, proc), noErr);
    {
        // The destruction must begin while a call is held, so the test first waits for the
        // procedure to be inside. The block ends the lock's scope, since the procedure needs the
        // mutex again to finish.
        std::unique_lock lock(recorder.mutex);
        ASSERT_TRUE(recorder.changed.wait_for(lock, std::chrono::seconds(10), [&] { return recorder.inside; }));
    }
    std::atomic<bool> stopped{false};
    // Destroying the procedure blocks until the held call returns. On the test thread that would
    // deadlock, as this thread is the one that releases it.
    std::thread stopper([&] {
        hal->AudioDeviceDestroyIOProcID(device, proc);
        stopped = true;
    });
    // Gives the destruction time to return too early, which the next check would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(stopped.load());
    {
        std::lock_guard lock(recorder.mutex);
        // The lock is dropped again before the join. The held call must retake the mutex to store
        // its cycle, and the stopper waits for that call.
        recorder.release = true;
        recorder.changed.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(stopped.load());
    const size_t calls = recorder.count();
    // The held call stores its cycle after the release, so at least one is certain to be there.
    EXPECT_GE(calls, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(recorder.count(), calls);  // never called after the destruction returned
    EXPECT_EQ(hal->ioProcCount(device), 0);
}
