#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/diagnostics/CaptureHostTime.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

using namespace CaptureCapability;
using namespace CapturePlatform;

namespace {

// Collects events. The offers of a backend test are made while the worker
// is idle (the first one) or from inside the handler (the next ones, through
// `onPacket`): never while the worker might hold the hand-off's lock, which
// would turn them into callback overruns.
class Events {
public:
    // Runs on the worker for each packet, before that packet is stored. The handler reads it
    // without a lock, so assign it before the first cycle is run.
    std::function<void()> onPacket;

    // The handler keeps a pointer to this object, so the object must outlive the last delivery.
    // That is why tests stop the backend and wait for the fence before an Events goes out of
    // scope.
    ProcessTapEventHandler handler() {
        return [this](CaptureAudioCallbackEvent event) {
            const bool isPacket = event.packetValue() != nullptr;
            // Called before mutex_ is taken: the mutex is not recursive, so a callback that called
            // all() under the lock would deadlock.
            if (isPacket && onPacket) onPacket();
            std::unique_lock lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
            if (hold_ && events_.back().packetValue()) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !hold_; });
            }
        };
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Looks only at the newest event, so it succeeds when the fence is the last thing delivered.
    // It returns at once if the fence is already in, and false after 20 seconds so that a lost
    // fence fails the test and does not hang it.
    bool waitForFence() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !events_.empty() && events_.back().isFenced(); });
    }
    // Returns a copy made under the lock, so a test can poll or index it while the worker is still
    // appending.
    std::vector<CaptureAudioCallbackEvent> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CaptureAudioCallbackEvent> events_;
    bool hold_ = false;
    bool held_ = false;
};

// Keeps just the kind of each logged call, so a whole sequence can be compared with one expected
// vector. Objects and selectors are dropped and need checks on the log itself.
std::vector<CoreAudioCall> callsOf(const std::vector<CoreAudioCallRecord>& log) {
    std::vector<CoreAudioCall> calls;
    for (const auto& record : log) calls.push_back(record.call);
    return calls;
}

// Gives each test a machine with two processes playing different constant levels, 0.25 and 0.5.
// The level of a captured sample therefore tells which processes were mixed in: 0.25, 0.5 or, for
// both, 0.75.
class CoreAudioProcessTapBackendTest : public ::testing::Test {
protected:
    // Replaces the whole machine, so a test may call it again to drop faults and leftovers. The
    // authorization object is not replaced and has to be reset separately.
    void SetUp() override {
        hal = InProcessCoreAudioHAL::makeDefaultMachine(CoreAudioIOClock::manual);
        CoreAudioProcessConfiguration meeting;
        meeting.pid = 700;
        meeting.bundleIdentifier = "us.zoom.xos";
        meeting.isRunningOutput = true;
        meeting.outputSignal = makeConstantSignal(0.25f);
        zoom = hal->addProcess(meeting);
        CoreAudioProcessConfiguration music;
        music.pid = 800;
        music.bundleIdentifier = "com.apple.Music";
        music.outputSignal = makeConstantSignal(0.5f);
        other = hal->addProcess(music);
        // Empties the log after the processes are added, so that what a test finds in it comes
        // from the backend.
        hal->clearCallLog();
    }

    // The backend shares the fixture's machine and authorization state, which is how a test sees
    // the effect of a start or stop on both.
    std::shared_ptr<CoreAudioProcessTapBackend> makeBackend(CoreAudioProcessTapBackend::Scope scope) {
        return std::make_shared<CoreAudioProcessTapBackend>(authorization, scope, hal);
    }

    // The one aggregate's id, or 0.
    AudioObjectID aggregate() {
        // Looked up afresh on each call because a start builds a new aggregate. The result is
        // useful only after a successful start; with no aggregate it is 0.
        auto aggregates = hal->aggregateDevices();
        return aggregates.empty() ? 0 : aggregates.front().deviceID;
    }

    // The tap and the aggregate are separate objects with separate destroy calls, so a leak of
    // either one makes this false.
    bool nothingLeft() {
        return hal->processTaps().empty() && hal->aggregateDevices().empty();
    }

    std::shared_ptr<InProcessCoreAudioHAL> hal;
    std::shared_ptr<SystemAudioAuthorizationState> authorization = std::make_shared<SystemAudioAuthorizationState>();
    AudioObjectID zoom = 0;
    AudioObjectID other = 0;
};

}  // namespace

TEST_F(CoreAudioProcessTapBackendTest, BuildsATapOnlyAggregateAndTearsItDownInOrder) {
    auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
    Events events;
    backend->startTimed({zoom}, events.handler());
    EXPECT_TRUE(backend->isStarted());
    EXPECT_EQ(authorization->status(), SystemAudioAuthorizationStatus::granted);
    EXPECT_EQ(backend->captureFormat(), (AudioFormat{48000, 2, 32, true, true}));

    // The tap comes first because the aggregate's description names it by its UUID. The two reads
    // after the aggregate's creation need that device's id, and starting needs the IO procedure,
    // so the sequence cannot be shuffled freely.
    const std::vector<CoreAudioCall> built{CoreAudioCall::createProcessTap,   CoreAudioCall::getPropertyData,
                                           CoreAudioCall::createAggregateDevice, CoreAudioCall::getPropertyData,
                                           CoreAudioCall::getPropertyData,    CoreAudioCall::createIOProcID,
                                           CoreAudioCall::deviceStart};
    auto log = hal->callLog();
    EXPECT_EQ(callsOf(log), built);
    // Ends the test on a length mismatch, so the indexing into the log below stays in range.
    ASSERT_EQ(log.size(), built.size());
    EXPECT_EQ(log[1].selector, fourCharCode("tfmt"));
    EXPECT_EQ(log[1].object, log[0].object);  // the tap's own format
    // Entries 3 and 4 are the reads made on the new aggregate: first its stream format, then its
    // buffer frame size.
    EXPECT_EQ(log[3].selector, fourCharCode("sfmt"));
    EXPECT_EQ(log[4].selector, fourCharCode("fsiz"));

    auto taps = hal->processTaps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].description.processes(), std::vector<AudioObjectID>{zoom});
    // Not exclusive means the process list names what to capture; an exclusive tap would capture
    // everything except the list. Unmuted keeps the captured processes audible to the user.
    EXPECT_FALSE(taps[0].description.isExclusive());
    EXPECT_EQ(taps[0].description.muteBehavior(), CATapMuteBehavior::unmuted);
    auto aggregates = hal->aggregateDevices();
    ASSERT_EQ(aggregates.size(), 1u);
    const CFDictionary& description = aggregates[0].description;
    // The key list is compared in full, so it also proves that no sub-device is named: the tap is
    // the aggregate's only source.
    EXPECT_EQ(description.keys(), (std::vector<std::string>{"name", "uid", "private", "tapautostart", "taps"}));
    EXPECT_EQ(*description.string("name"), "Kelbrin Selected Browser Tap");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with this prefix".
    EXPECT_EQ(description.string("uid")->rfind("com.kelbrin.capture.internal-tap.", 0), 0u);
    // Exactly 36 characters follow the prefix, as many as the text form of a UUID has.
    EXPECT_EQ(description.string("uid")->size(), std::string("com.kelbrin.capture.internal-tap.").size() + 36);
    EXPECT_EQ(description.boolean("private"), true);
    EXPECT_EQ(description.boolean("tapautostart"), true);
    ASSERT_EQ(description.array("taps")->size(), 1u);
    // The entry carries the UUID of the tap just created, which ties this aggregate to that tap,
    // and it asks for drift compensation.
    EXPECT_EQ(*description.array("taps")->at(0).get<CFDictionary>(),
              (CFDictionary{{"uid", taps[0].description.uuidString()}, {"drift", true}}));

    hal->clearCallLog();
    backend->stop();
    // Teardown runs opposite to construction: IO stops before its procedure is removed, and the
    // tap goes last because the aggregate refers to it until it is destroyed.
    EXPECT_EQ(callsOf(hal->callLog()),
              (std::vector<CoreAudioCall>{CoreAudioCall::deviceStop, CoreAudioCall::destroyIOProcID,
                                          CoreAudioCall::destroyAggregateDevice, CoreAudioCall::destroyProcessTap}));
    EXPECT_TRUE(nothingLeft());
    EXPECT_FALSE(backend->isStarted());
    EXPECT_FALSE(backend->captureFormat());
    ASSERT_TRUE(events.waitForFence());
    hal->clearCallLog();
    backend->stop();  // harmless again, touches nothing
    EXPECT_TRUE(hal->callLog().empty());
}

TEST_F(CoreAudioProcessTapBackendTest, DeliversTheMixdownFoldedOrWithItsChannels) {
    struct Case {
        const char* what;
        CoreAudioProcessTapBackend::Scope scope;
        std::vector<AudioObjectID> processes;
        int64_t channels;
        float expected;
        const char* deviceName;
    };
    // The process list is what to include for the first scope and what to leave out for the
    // second. Both channels at 0.25 average to 0.25 in mono; leaving out the first process leaves
    // 0.5; leaving out none gives 0.25 + 0.5 = 0.75.
    const Case cases[] = {
        {"selected processes, folded to mono", CoreAudioProcessTapBackend::Scope::selectedProcesses, {zoom}, 1, 0.25f,
         "Kelbrin Selected Browser Tap"},
        {"everything but the excluded, channels kept", CoreAudioProcessTapBackend::Scope::globalOutputReference, {zoom}, 2,
         0.5f, "Kelbrin Ephemeral AEC Reference"},
        {"a reference without exclusions", CoreAudioProcessTapBackend::Scope::globalOutputReference, {}, 2, 0.75f,
         "Kelbrin Ephemeral AEC Reference"},
    };
    for (const auto& c : cases) {
        auto backend = makeBackend(c.scope);
        Events events;
        // Starts at 1 to count the cycle the test runs itself. The packet callback adds two more,
        // so each case yields three packets.
        std::atomic<int> cycles{1};
        // Atomic because the test thread writes it while the worker reads it in the callback.
        std::atomic<AudioObjectID> device{0};
        events.onPacket = [&] {
            if (cycles.load() < 3 && hal->runIOCycles(device.load(), 1) == 1) cycles.fetch_add(1);
        };
        backend->startTimed(c.processes, events.handler());
        EXPECT_EQ(*hal->aggregateDevices().at(0).description.string("name"), c.deviceName) << c.what;
        // Must be set before the first cycle runs, or the callback would ask for cycles on device
        // 0 and the chain would end after one packet.
        device = aggregate();
        EXPECT_EQ(hal->runIOCycles(aggregate(), 1), 1) << c.what;
        // Waits up to about 20 seconds for the third packet, since stopping earlier could cut the
        // chain short. A timeout is not reported here; the size check below catches it.
        for (int i = 0; i < 20000 && events.all().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        backend->stop();
        ASSERT_TRUE(events.waitForFence()) << c.what;
        auto all = events.all();
        // Three packets and the fence.
        ASSERT_EQ(all.size(), 4u) << c.what;
        for (int i = 0; i < 3; ++i) {
            const auto* packet = all[static_cast<size_t>(i)].packetValue();
            ASSERT_TRUE(packet) << c.what;
            EXPECT_EQ(packet->channelCount, c.channels) << c.what;
            EXPECT_EQ(packet->frameCount, 512) << c.what;
            EXPECT_EQ(packet->samples.size(), static_cast<size_t>(512 * c.channels)) << c.what;
            EXPECT_FLOAT_EQ(packet->samples.front(), c.expected) << c.what;
            EXPECT_EQ(packet->sampleRate, 48000) << c.what;
            // Sample time is a position in frames, so 512-frame cycles give 0, 512 and 1024.
            EXPECT_EQ(packet->timing.sampleTime, 512.0 * i) << c.what;
            ASSERT_TRUE(packet->timing.hostTimeNanoseconds) << c.what;
        }
        const uint64_t first = *all[0].packetValue()->timing.hostTimeNanoseconds;
        const uint64_t second = *all[1].packetValue()->timing.hostTimeNanoseconds;
        // 512 frames at 48000 Hz last about 10,666,667 ns. The 1 ns tolerance covers rounding to
        // whole nanoseconds.
        EXPECT_NEAR(static_cast<double>(second - first), 512e9 / 48000, 1.0) << c.what;
        // Checks that packet times share the time base of CaptureHostTime: the first may lie at
        // most one second ahead of now.
        EXPECT_LE(first, CaptureHostTime::nowNanoseconds() + 1'000'000'000ull) << c.what;
    }
}

TEST_F(CoreAudioProcessTapBackendTest, PlainStartDeliversTheSamplesOfEachPacket) {
    auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
    std::mutex mutex;
    std::vector<std::vector<float>> received;
    std::atomic<AudioObjectID> device{0};
    backend->start({zoom}, [&](std::vector<float> samples) {
        // The lock is still held while the nested cycle runs. This works because the second packet
        // is delivered after this handler returns; delivery from inside the call would lock the
        // mutex twice.
        std::lock_guard lock(mutex);
        received.push_back(std::move(samples));
        if (received.size() == 1) hal->runIOCycles(device.load(), 1);  // the second, from inside the handler
    });
    device = aggregate();
    hal->runIOCycles(aggregate(), 1);
    // Polls for about two seconds. The inner scope releases the lock before sleeping, so the
    // handler can store the next packet.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (received.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    backend->stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    // 512 samples for 512 frames: the two channels arrive folded into one.
    EXPECT_EQ(received[0], std::vector<float>(512, 0.25f));
    EXPECT_EQ(received[1], std::vector<float>(512, 0.25f));
}

TEST_F(CoreAudioProcessTapBackendTest, CallbackTimingFollowsTheTimeStampFlags) {
    struct Case {
        UInt32 flags;
        bool host;
        bool sample;
    };
    // Host time and sample time are independent: each is filled in only when its own flag is set,
    // and is otherwise absent, not zero.
    const Case cases[] = {{kAudioTimeStampSampleHostTimeValid, true, true},
                          {kAudioTimeStampSampleTimeValid, false, true},
                          {kAudioTimeStampHostTimeValid, true, false},
                          {0, false, false}};
    for (const auto& c : cases) {
        auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
        Events events;
        backend->startTimed({zoom}, events.handler());
        // The setting names the aggregate, which exists only after the start, and it must be in
        // place before the cycle runs.
        hal->setInputTimeStampFlags(aggregate(), c.flags);
        hal->runIOCycles(aggregate(), 1);
        backend->stop();
        ASSERT_TRUE(events.waitForFence());
        const auto all = events.all();
        ASSERT_FALSE(all.empty());
        const auto* packet = all.at(0).packetValue();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->timing.hostTimeNanoseconds.has_value(), c.host) << c.flags;
        EXPECT_EQ(packet->timing.sampleTime.has_value(), c.sample) << c.flags;
    }
}

TEST_F(CoreAudioProcessTapBackendTest, RefusesWholeSystemAndSecondStartsWithoutTouchingCoreAudio) {
    auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
    try {
        // An empty list is refused for this scope, whereas the global reference scope accepts it
        // as "no exclusions". The refusal comes before any platform call.
        backend->startTimed({}, [](CaptureAudioCallbackEvent) {});
        ADD_FAILURE();
    } catch (const CaptureCapabilityError& error) {
        EXPECT_EQ(error, CaptureCapabilityError::wholeSystemCaptureForbidden());
    }
    EXPECT_TRUE(hal->callLog().empty());
    EXPECT_FALSE(backend->isStarted());

    Events events;
    backend->startTimed({zoom}, events.handler());
    // Drops the first start's calls, so an empty log afterwards proves that the second start made
    // none.
    hal->clearCallLog();
    try {
        backend->startTimed({zoom}, [](CaptureAudioCallbackEvent) {});
        ADD_FAILURE();
    } catch (const CaptureCapabilityError& error) {
        EXPECT_EQ(error, CaptureCapabilityError::captureAlreadyRunning());
    }
    EXPECT_TRUE(hal->callLog().empty());
    EXPECT_TRUE(backend->isStarted());
    EXPECT_EQ(hal->runIOCycles(aggregate(), 1), 1);  // the running tap is untouched
    backend->stop();
    ASSERT_TRUE(events.waitForFence());
}

// Either symbol missing is enough to refuse a start. The destroy symbol matters too, because a tap
// created without it could not be removed. Each round restores its symbol so the next one tests
// just its own.
TEST_F(CoreAudioProcessTapBackendTest, MissingTapSymbols) {
    for (auto symbol : {kAudioHardwareCreateProcessTapSymbol, kAudioHardwareDestroyProcessTapSymbol}) {
        hal->setSymbolAvailable(symbol, false);
        EXPECT_FALSE(CoreAudioProcessTapBackend::processTapSymbolsAvailable(*hal));
        auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
        try {
            backend->startTimed({zoom}, [](CaptureAudioCallbackEvent) {});
            ADD_FAILURE();
        } catch (const CaptureCapabilityError& error) {
            EXPECT_EQ(error, CaptureCapabilityError::processTapUnavailable("Core Audio process-tap symbols are unavailable"));
        }
        EXPECT_TRUE(nothingLeft());
        hal->setSymbolAvailable(symbol, true);
        EXPECT_TRUE(CoreAudioProcessTapBackend::processTapSymbolsAvailable(*hal));
    }
}

TEST_F(CoreAudioProcessTapBackendTest, RefusedPermissionIsRecordedAsDenied) {
    struct Case {
        CoreAudioProcessTapPermission permission;
        std::string detail;
    };
    // Both rows carry the same status from different calls. In the second, the tap and the
    // aggregate already exist when the refusal comes, so they have to be taken down again.
    const Case cases[] = {
        {CoreAudioProcessTapPermission::deniedAtCreation, "AudioHardwareCreateProcessTap returned OSStatus 560492391"},
        {CoreAudioProcessTapPermission::deniedAtStart, "AudioDeviceStart returned OSStatus 560492391"},
    };
    for (const auto& c : cases) {
        // Begins each round from granted, so a denied status must come from this start and not
        // from the round before.
        authorization->recordGranted();
        hal->setProcessTapPermission(c.permission);
        auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
        try {
            backend->startTimed({zoom}, [](CaptureAudioCallbackEvent) {});
            ADD_FAILURE();
        } catch (const CaptureCapabilityError& error) {
            EXPECT_EQ(error, CaptureCapabilityError::processTapStartFailed(c.detail));
            EXPECT_EQ(error.description(), "Core Audio process tap failed to start: " + c.detail);
        }
        EXPECT_EQ(authorization->status(), SystemAudioAuthorizationStatus::denied);
        EXPECT_TRUE(nothingLeft());
        EXPECT_FALSE(backend->isStarted());
    }
}

TEST_F(CoreAudioProcessTapBackendTest, EveryFailedStepLeavesNothingBehind) {
    using Fault = std::function<void(InProcessCoreAudioHAL&)>;
    // Builds a fault that makes one kind of call return the given status. The selector is needed
    // for property reads, since a start makes three of them through the same call. Capturing by
    // copy keeps the values alive after this lambda returns.
    auto status = [](CoreAudioCall call, OSStatus s, std::optional<AudioObjectPropertySelector> selector = std::nullopt) -> Fault {
        return [=](InProcessCoreAudioHAL& h) { h.injectStatus(call, s, 1, selector); };
    };
    auto aggregateFormat = [](AudioStreamBasicDescription format) -> Fault {
        return [=](InProcessCoreAudioHAL& h) { h.setAggregateStreamFormat(format); };
    };
    // A valid float description with only the format id changed, so the id alone causes the
    // refusal.
    auto aac = makeLinearPCMDescription(48000, 2, 32, true, true);
    aac.mFormatID = fourCharCode("aac ");
    auto zeroFrames = [](InProcessCoreAudioHAL& h) { h.setAggregateBufferFrameSize(0); };
    struct Case {
        const char* what;
        Fault fault;
        CaptureCapabilityError error;
    };
    // Rows follow the order of a start, so later ones have more to undo. The frame size of 0 is a
    // read that succeeds with status 0 and is still treated as a failure; nine channels is one
    // above the limit of eight.
    const Case cases[] = {
        {"tap creation", status(CoreAudioCall::createProcessTap, -50),
         CaptureCapabilityError::processTapStartFailed("AudioHardwareCreateProcessTap returned OSStatus -50")},
        {"tap format read", status(CoreAudioCall::getPropertyData, kAudioHardwareUnknownPropertyError, fourCharCode("tfmt")),
         CaptureCapabilityError::processTapStartFailed("AudioObjectGetPropertyData(format) returned OSStatus 2003332927")},
        {"aggregate creation", status(CoreAudioCall::createAggregateDevice, kAudioHardwareUnspecifiedError),
         CaptureCapabilityError::processTapStartFailed("AudioHardwareCreateAggregateDevice returned OSStatus 2003329396")},
        {"aggregate format read", status(CoreAudioCall::getPropertyData, -1, fourCharCode("sfmt")),
         CaptureCapabilityError::processTapStartFailed("AudioObjectGetPropertyData(format) returned OSStatus -1")},
        {"16-bit aggregate", aggregateFormat(makeLinearPCMDescription(48000, 2, 16, false, true)),
         CaptureCapabilityError::invalidAudioFormat("tap callback currently admits only 32-bit floating-point linear PCM")},
        {"aggregate not linear PCM", aggregateFormat(aac), CaptureCapabilityError::invalidAudioFormat("aggregate is not linear PCM")},
        {"aggregate of nine channels", aggregateFormat(makeLinearPCMDescription(48000, 9, 32, true, true)),
         CaptureCapabilityError::invalidAudioFormat("channel count must be 1 through 8")},
        {"buffer frame size read", status(CoreAudioCall::getPropertyData, -3, fourCharCode("fsiz")),
         CaptureCapabilityError::processTapStartFailed("AudioObjectGetPropertyData(buffer frame size) returned OSStatus -3")},
        {"buffer frame size of 0", zeroFrames,
         CaptureCapabilityError::processTapStartFailed("AudioObjectGetPropertyData(buffer frame size) returned OSStatus 0")},
        {"IO procedure", status(CoreAudioCall::createIOProcID, kAudioHardwareBadDeviceError),
         CaptureCapabilityError::processTapStartFailed("AudioDeviceCreateIOProcID returned OSStatus 560227702")},
        {"device start", status(CoreAudioCall::deviceStart, kAudioHardwareNotRunningError),
         CaptureCapabilityError::processTapStartFailed("AudioDeviceStart returned OSStatus 1937010544")},
    };
    for (const auto& c : cases) {
        // A fresh machine removes the previous row's fault. The authorization state outlives it,
        // hence the separate reset.
        SetUp();
        authorization->reset();
        c.fault(*hal);
        auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
        try {
            backend->startTimed({zoom}, [](CaptureAudioCallbackEvent) {});
            ADD_FAILURE() << c.what;
        } catch (const CaptureCapabilityError& error) {
            EXPECT_EQ(error, c.error) << c.what << ": " << error.description();
        }
        EXPECT_TRUE(nothingLeft()) << c.what;
        // These failures are not permission refusals, so they must not be recorded as denied; nor
        // may a start that failed count as granted.
        EXPECT_EQ(authorization->status(), SystemAudioAuthorizationStatus::unknown) << c.what;
        EXPECT_FALSE(backend->isStarted()) << c.what;
        EXPECT_FALSE(backend->captureFormat()) << c.what;
        // A failed start leaves the backend able to start again.
        hal->clearFaults();
        // The format and frame size are settings, not injected statuses, so they are put back
        // separately before the retry.
        hal->setAggregateStreamFormat(std::nullopt);
        hal->setAggregateBufferFrameSize(512);
        backend->startTimed({zoom}, [](CaptureAudioCallbackEvent) {});
        EXPECT_TRUE(backend->isStarted()) << c.what;
        backend->stop();
    }
}

TEST_F(CoreAudioProcessTapBackendTest, SlotsAreSizedFromTheBufferFrameSize) {
    struct Case {
        UInt32 framesAtRunTime;
        bool fits;
    };
    // Slots of 2 channels x 512 frames x 4 bytes = 4096 bytes.
    const Case cases[] = {{512, true}, {513, false}, {256, true}};
    for (const auto& c : cases) {
        hal->setAggregateBufferFrameSize(512);
        auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
        Events events;
        // Begins at 100 so that the number found in the gap is recognisably the first one this
        // callback handed out.
        std::atomic<uint64_t> discontinuity{100};
        backend->startTimed({zoom}, [&] { return discontinuity.fetch_add(1); }, events.handler());
        // Changes the size after the start, when the slots have already been sized for 512 frames.
        hal->setBufferFrameSize(aggregate(), c.framesAtRunTime);
        hal->runIOCycles(aggregate(), 1);
        backend->stop();
        ASSERT_TRUE(events.waitForFence());
        auto all = events.all();
        // One packet or one gap, then the fence.
        ASSERT_EQ(all.size(), 2u);
        if (c.fits) {
            ASSERT_TRUE(all[0].packetValue()) << c.framesAtRunTime;
            EXPECT_EQ(all[0].packetValue()->frameCount, c.framesAtRunTime);
            continue;
        }
        ASSERT_TRUE(all[0].gapValue()) << c.framesAtRunTime;
        EXPECT_EQ(all[0].gapValue()->reason, CaptureAudioCallbackGapReason::packetTooLarge);
        // The whole cycle is dropped and counted; an oversized packet is not cut down to fit.
        EXPECT_EQ(all[0].gapValue()->droppedFrameCount, c.framesAtRunTime);
        EXPECT_EQ(all[0].gapValue()->discontinuitySequence, 100u);  // the caller's callback, passed through
    }
}

TEST_F(CoreAudioProcessTapBackendTest, EveryStartBuildsANewTapAndAggregate) {
    auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
    backend->startTimed({zoom}, [](CaptureAudioCallbackEvent) {});
    // The identifiers are copied because the tap and aggregate they came from are gone by the time
    // they are compared.
    const std::string firstTap = hal->processTaps().at(0).description.uuidString();
    const std::string firstUID = *hal->aggregateDevices().at(0).description.string("uid");
    backend->stop();
    backend->startTimed({zoom, other}, [](CaptureAudioCallbackEvent) {});
    EXPECT_NE(hal->processTaps().at(0).description.uuidString(), firstTap);
    EXPECT_NE(*hal->aggregateDevices().at(0).description.string("uid"), firstUID);
    EXPECT_EQ(hal->processTaps().at(0).description.processes(), (std::vector<AudioObjectID>{zoom, other}));
    backend->stop();
}

TEST_F(CoreAudioProcessTapBackendTest, StopWithoutTheDestroySymbolLeavesTheTap) {
    auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
    backend->startTimed({zoom}, [](CaptureAudioCallbackEvent) {});
    // Removed only after the start, which would otherwise be refused. The other three teardown
    // steps still run, and the backend still ends up stopped.
    hal->setSymbolAvailable(kAudioHardwareDestroyProcessTapSymbol, false);
    hal->clearCallLog();
    backend->stop();
    EXPECT_EQ(callsOf(hal->callLog()), (std::vector<CoreAudioCall>{CoreAudioCall::deviceStop, CoreAudioCall::destroyIOProcID,
                                                                   CoreAudioCall::destroyAggregateDevice}));
    EXPECT_EQ(hal->processTaps().size(), 1u);
    EXPECT_FALSE(backend->isStarted());
}

TEST_F(CoreAudioProcessTapBackendTest, DeviceDeathWhileRunningAndThenStop) {
    auto backend = makeBackend(CoreAudioProcessTapBackend::Scope::selectedProcesses);
    Events events;
    backend->startTimed({zoom}, events.handler());
    hal->runIOCycles(aggregate(), 1);
    // Saved before the device is killed, so the same id can be used to show that a dead device
    // runs no cycles.
    const AudioObjectID device = aggregate();
    hal->killDevice(device);
    EXPECT_EQ(hal->runIOCycles(device, 1), 0);
    backend->stop();  // the platform calls fail; the stop still ends everything
    ASSERT_TRUE(events.waitForFence());
    // The packet from before the device died, and the fence: the failing platform calls do not
    // keep the stream from being closed.
    EXPECT_EQ(events.all().size(), 2u);
    EXPECT_FALSE(backend->isStarted());
}

TEST(CoreAudioProcessTapBackendDecodeTest, DecodesFloatBufferLists) {
    auto interleaved = makeLinearPCMDescription(48000, 2, 32, true, true);
    auto planar = makeLinearPCMDescription(48000, 2, 32, true, false);
    auto mono = makeLinearPCMDescription(48000, 1, 32, true, false);
    // One buffer of 10 bytes. A stereo float frame takes 8, so one whole frame is decoded, the
    // last 2 bytes are ignored, and the result is (0.5 + 0.25) / 2 = 0.375.
    AudioBufferListStorage tenBytes(1, 10);
    static_cast<float*>(tenBytes.buffer(0).mData)[0] = 0.5f;
    static_cast<float*>(tenBytes.buffer(0).mData)[1] = 0.25f;
    auto decoded = CoreAudioProcessTapBackend::decodeSamples(tenBytes.list(), interleaved);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::vector<float>{0.375f});  // one frame: 10 / 8

    // The format is checked as well as the size: the same bytes described as 16-bit integers give
    // no result.
    EXPECT_FALSE(CoreAudioProcessTapBackend::decodeSamples(tenBytes.list(), makeLinearPCMDescription(48000, 2, 16, false, true)));
    AudioBufferListStorage none(0);
    EXPECT_FALSE(CoreAudioProcessTapBackend::decodeSamples(none.list(), interleaved));
    // One byte short of a stereo frame, so there is nothing whole to decode and the result is
    // empty, not an empty vector.
    AudioBufferListStorage sevenBytes(1, 7);
    EXPECT_FALSE(CoreAudioProcessTapBackend::decodeSamples(sevenBytes.list(), interleaved));

    // Three planar buffers of four floats each, filled with 0.1, 0.2 and 0.3, so the average shows
    // which buffers were used.
    AudioBufferListStorage buffers(3, 16);
    for (UInt32 b = 0; b < 3; ++b) {
        for (int f = 0; f < 4; ++f) static_cast<float*>(buffers.buffer(b).mData)[f] = static_cast<float>(b + 1) * 0.1f;
    }
    buffers.buffer(1).mDataByteSize = 8;  // the shortest buffer sets the frame count
    decoded = CoreAudioProcessTapBackend::decodeSamples(buffers.list(), planar);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);  // two of three buffers, two frames
    // (0.1 + 0.2) / 2 = 0.15; including the third buffer would have given 0.2.
    EXPECT_FLOAT_EQ((*decoded)[0], 0.15f);
    // With one channel, the shortened second buffer no longer matters: 16 bytes / 4 gives four
    // frames.
    decoded = CoreAudioProcessTapBackend::decodeSamples(buffers.list(), mono);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 4u);  // only the first buffer
    EXPECT_FLOAT_EQ((*decoded)[0], 0.1f);
    // The third buffer still has data but lies beyond the two channels of the format, so it cannot
    // stand in for the missing ones.
    buffers.buffer(0).mData = nullptr;
    buffers.buffer(1).mData = nullptr;
    EXPECT_FALSE(CoreAudioProcessTapBackend::decodeSamples(buffers.list(), planar));
}
