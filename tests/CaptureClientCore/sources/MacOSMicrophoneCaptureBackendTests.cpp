/*
 * Drives the microphone backend against an in-process audio toolbox and HAL whose IO cycles the
 * tests run by hand. Each cycle's samples go through the backend's hand-off, whose worker thread
 * delivers packets, gaps and the final fence to a locked event log that the tests wait on. The
 * monotonic clock and the watchdog tick are manual too, so a fence for missing progress needs the
 * clock moved first and the tick fired after it. The last tests check the voice-processing policy
 * and the channel picker as plain functions, without a device.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_capability/CaptureAudioCallbackHandoff.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneChannelPicker.h"
#include "CaptureClientCore/sources/MicrophoneVoiceProcessingPolicy.h"
#include "tests/support/ManualCaptureClock.h"
#include "platform/audiounit/InProcessAudioToolbox.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

using namespace CaptureClientCore;
using CaptureCapability::CaptureAudioCallbackChannels;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureCapabilityError;
using namespace CapturePlatform;

namespace {

// Polls in real time, for effects of the worker thread that the manual clock does not control. The
// condition is tried before the deadline is looked at, so one that already holds returns at once.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A watchdog timer the test fires by hand.
struct ManualWatchdog {
    struct Timer final : MicrophoneWatchdogTimer {
        explicit Timer(ManualWatchdog& owner) : owner(owner) {}
        // The flag lives on the owner, not on this timer, so cancelling silences whichever tick
        // was armed last. Arming again clears it.
        void cancel() override {
            std::lock_guard lock(owner.mutex);
            owner.cancelled = true;
        }
        ManualWatchdog& owner;
    };
    std::mutex mutex;
    std::function<void()> tick;
    bool cancelled = false;
    // Counts arms over the fixture's whole life, as reset() leaves the watchdog alone. It shows
    // that a refused second start arms no second timer.
    int64_t armed = 0;

    MicrophoneWatchdogScheduler scheduler() {
        return [this](std::function<void()> t) -> std::unique_ptr<MicrophoneWatchdogTimer> {
            std::lock_guard lock(mutex);
            tick = std::move(t);
            cancelled = false;
            ++armed;
            return std::make_unique<Timer>(*this);
        };
    }
    // Copies the tick under the lock and runs it after the lock is released, because a tick that
    // cancels or re-arms its timer takes the same non-recursive mutex. Returns false, running
    // nothing, when no timer was armed or the last one was cancelled.
    bool fire() {
        std::function<void()> t;
        {
            std::lock_guard lock(mutex);
            if (cancelled || !tick) return false;
            t = tick;
        }
        t();
        return true;
    }
};

// Shared with the hand-off's worker, which may deliver its final fence
// after the backend and the test are gone.
struct EventLog : std::enable_shared_from_this<EventLog> {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CaptureAudioCallbackEvent> events;

    // The returned handler holds a strong reference, so the log lives as long as someone still has
    // the handler. This needs a log owned by a shared_ptr, otherwise shared_from_this() throws.
    MicrophoneEventHandler handler() {
        return [self = shared_from_this()](CaptureAudioCallbackEvent event) {
            std::lock_guard lock(self->mutex);
            self->events.push_back(std::move(event));
            self->changed.notify_all();
        };
    }
    // Waits (bounded) for the worker thread to deliver `n` events.
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    }
    // Returns a copy, so a caller can look through it while the worker goes on appending.
    std::vector<CaptureAudioCallbackEvent> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    size_t packetCount() {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& e : events) n += e.packetValue() ? 1 : 0;
        return n;
    }
    std::vector<CaptureCapability::CaptureAudioCallbackPacket> packets() {
        std::lock_guard lock(mutex);
        std::vector<CaptureCapability::CaptureAudioCallbackPacket> result;
        for (const auto& e : events) {
            if (const auto* p = e.packetValue()) result.push_back(*p);
        }
        return result;
    }
    size_t fencedCount() {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& e : events) n += e.isFenced() ? 1 : 0;
        return n;
    }
};

class MicrophoneBackendTest : public ::testing::Test {
protected:
    MicrophoneBackendTest() { reset(); }

    // Replaces the HAL, device, toolbox, clock and backend but keeps the event log and the
    // watchdog, so events from earlier rounds stay in the log. The previous backend is destroyed
    // only when the new one has been built and is assigned over it.
    void reset(UInt32 channels = 2) {
        hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::manual);
        CoreAudioDeviceConfiguration microphone;
        microphone.uid = "usb-mic";
        microphone.name = "USB Microphone";
        microphone.inputChannels = channels;
        microphone.outputChannels = 0;
        microphone.bufferFrameSize = 480;
        microphone.inputSignal = makeConstantSignal(0.5f);
        device = hal->addDevice(microphone);
        toolbox = std::make_shared<InProcessAudioToolbox>(hal);
        clock = std::make_shared<CaptureTestSupport::ManualCaptureMonotonicClock>(1'000'000'000);
        backend = std::make_unique<MacOSMicrophoneCaptureBackend>(MacOSMicrophoneCaptureBackend::Environment{
            toolbox, std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(hal), clock, watchdog.scheduler()});
    }

    // Runs device cycles one at a time until `n` packets arrived. The
    // hand-off only tries its lock on the IO thread, so a cycle that meets
    // the worker inside it is dropped (and reported as a gap): a test cannot
    // count on every cycle becoming a packet.
    bool runUntilPackets(size_t n) {
        // `n` is a total over the whole log, not a number of new packets: with two packets already
        // logged, asking for 2 runs no cycle at all.
        for (int cycle = 0; cycle < 100 && events.packetCount() < n; ++cycle) {
            // Counting all events before the cycle lets the wait end on anything new, a gap report
            // as well as a packet. The wait's result is ignored, because a cycle that brought no
            // packet is simply followed by the next, up to 100.
            const size_t before = events.snapshot().size();
            if (hal->runIOCycles(device, 1) != 1) return false;
            events.waitFor(before + 1);
        }
        return events.packetCount() >= n;
    }

    // Turns the outcome of a start into one string that tables can compare: "started", "already
    // running" for that error case, or the error's own detail. Exceptions of other types pass
    // through and fail the test.
    std::string startError(std::optional<uint32_t> deviceID) {
        try {
            backend->startTimed(deviceID, events.handler());
        } catch (const CaptureCapabilityError& error) {
            if (error.errorCase() == CaptureCapabilityError::Case::captureAlreadyRunning) return "already running";
            return error.detail();
        }
        return "started";
    }

    std::shared_ptr<InProcessCoreAudioHAL> hal;
    std::shared_ptr<InProcessAudioToolbox> toolbox;
    std::shared_ptr<CaptureTestSupport::ManualCaptureMonotonicClock> clock;
    ManualWatchdog watchdog;
    std::shared_ptr<EventLog> eventLog = std::make_shared<EventLog>();
    EventLog& events = *eventLog;
    AudioObjectID device = 0;
    // Being declared last, it is destroyed first, while the watchdog that its timer refers to
    // still exists.
    std::unique_ptr<MacOSMicrophoneCaptureBackend> backend;
};

TEST_F(MicrophoneBackendTest, DeliversEachCycleAsATimedMonoPacket) {
    ASSERT_EQ(startError(device), "started");
    EXPECT_EQ(backend->captureFormat(), (CaptureCapability::AudioFormat{48000, 2, 32, true, false}));
    ASSERT_TRUE(runUntilPackets(2));
    const auto delivered = events.packets();
    const auto* packet = &delivered[0];
    // captureFormat() reports the device's two channels, while a start without a channel choice
    // delivers one. Both inputs carry the constant 0.5, so the mono samples are 0.5 as well.
    EXPECT_EQ(packet->channelCount, 1);
    EXPECT_EQ(packet->frameCount, 480);
    EXPECT_EQ(packet->sampleRate, 48000);
    EXPECT_EQ(packet->samples, std::vector<float>(480, 0.5f));
    ASSERT_TRUE(packet->timing.sampleTime.has_value());
    // Only the multiple of 480 is checked, not an exact sample time, because dropped cycles can
    // make the first packet come from a later cycle.
    EXPECT_EQ(std::fmod(*packet->timing.sampleTime, 480.0), 0.0);
    ASSERT_TRUE(packet->timing.hostTimeNanoseconds.has_value());
    // Host time follows sample time: 480 frames are 10 ms.
    const auto* second = &delivered[1];
    // The two packets need not be neighbours. With one dropped cycle between them the sample times
    // differ by 960, `cycles` is 2 and the host times must differ by 20,000,000 ns.
    const double cycles = (*second->timing.sampleTime - *packet->timing.sampleTime) / 480.0;
    EXPECT_GE(cycles, 1.0);
    EXPECT_EQ(*second->timing.hostTimeNanoseconds - *packet->timing.hostTimeNanoseconds,
              static_cast<uint64_t>(cycles) * 10'000'000u);

    // Started once: a second start is refused and leaves the unit running.
    EXPECT_EQ(startError(device), "already running");
    EXPECT_EQ(toolbox->runningInstanceCount(), 1);
    EXPECT_EQ(watchdog.armed, 1);

    // Dropped cycles make the log's length vary from run to run, so the wait for the fence is
    // counted from here.
    const size_t beforeStop = events.snapshot().size();
    backend->stop();
    EXPECT_EQ(backend->captureFormat(), std::nullopt);
    EXPECT_EQ(toolbox->liveInstanceCount(), 0);
    ASSERT_TRUE(events.waitFor(beforeStop + 1));
    EXPECT_TRUE(events.snapshot().back().isFenced());
    // A repeated stop must be accepted and must not add a second fence.
    backend->stop();
    EXPECT_EQ(events.fencedCount(), 1u);
    // The stop cancelled the timer, so the tick must not run any more.
    EXPECT_FALSE(watchdog.fire());
}

TEST_F(MicrophoneBackendTest, TimeStampFlagsDecideTheTiming) {
    // Only the sample time is flagged as valid, so the packet must carry that one and no host
    // time.
    hal->setInputTimeStampFlags(device, kAudioTimeStampSampleTimeValid);
    ASSERT_EQ(startError(device), "started");
    ASSERT_TRUE(runUntilPackets(1));
    const auto packet = events.packets()[0];
    EXPECT_EQ(packet.timing.hostTimeNanoseconds, std::nullopt);
    EXPECT_TRUE(packet.timing.sampleTime.has_value());
}

TEST_F(MicrophoneBackendTest, PreservedChannelsComeInterleaved) {
    backend->startTimed(device, CaptureAudioCallbackChannels::preserve, events.handler());
    ASSERT_TRUE(runUntilPackets(1));
    const auto packet = events.packets()[0];
    EXPECT_EQ(packet.channelCount, 2);
    // 480 frames of two channels are 960 samples; frames are not mixed down here.
    EXPECT_EQ(packet.samples.size(), 960u);
}

TEST_F(MicrophoneBackendTest, DefaultDeviceIsTheSystemsDefaultInput) {
    // The fixture adds a device but makes none the default, so the first start has nothing to
    // resolve to. The same backend must still start once a default exists, which shows that a
    // refused start leaves no state behind to block it.
    EXPECT_EQ(startError(std::nullopt), "no input device is available");
    EXPECT_EQ(toolbox->liveInstanceCount(), 0);
    hal->setDefaultInputDevice(device);
    ASSERT_EQ(startError(std::nullopt), "started");
    EXPECT_TRUE(runUntilPackets(1));
}

TEST_F(MicrophoneBackendTest, HardwareFormatRuleNamesRateAndChannels) {
    struct Case {
        double rate;
        UInt32 channels;
        std::string expected;
    };
    // The accepted cases sit at 8000 Hz, 192000 Hz and 8 channels; the refused ones have 9
    // channels or 4000 Hz. The error text has to name both values, whichever of them is at fault.
    const Case cases[] = {
        {48000, 9, "input hardware format is unavailable (rate=48000 channels=9)"},
        {4000, 1, "input hardware format is unavailable (rate=4000 channels=1)"},
        {192000, 8, "started"},
        {8000, 2, "started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The device is rebuilt with the case's channel count, so that it agrees with the stream
        // format set next.
        reset(c.channels);
        hal->setStreamFormat(device, kAudioObjectPropertyScopeInput,
                             makeLinearPCMDescription(c.rate, c.channels, 32, true, true));
        EXPECT_EQ(startError(device), c.expected);
        if (c.expected == "started") {
            EXPECT_EQ(backend->captureFormat()->channels, c.channels);
            EXPECT_EQ(backend->captureFormat()->sampleRate, static_cast<int64_t>(c.rate));
        } else {
            EXPECT_EQ(toolbox->liveInstanceCount(), 0);
        }
        backend->stop();
    }
}

TEST_F(MicrophoneBackendTest, UnitFailuresLeaveNothingRunning) {
    struct Case {
        std::function<void(InProcessAudioToolbox&)> script;
        std::string expected;
    };
    // The cases fail at later and later steps: no component, no instance, a failing instance
    // creation, then initialisation, then the final start. Each has more setup to undo, yet all
    // must end in the same empty state.
    const Case cases[] = {
        {[](InProcessAudioToolbox& t) { t.setComponentAvailable(false); }, "input audio component is unavailable"},
        {[](InProcessAudioToolbox& t) { t.setInstanceCreationYieldsNone(true); }, "input audio unit is unavailable"},
        {[](InProcessAudioToolbox& t) { t.injectStatus(AudioUnitCall::instanceNew, -10875); },
         "input audio unit failed (OSStatus -10875)"},
        {[](InProcessAudioToolbox& t) { t.injectStatus(AudioUnitCall::initialize, -10868); },
         "input audio unit failed (OSStatus -10868)"},
        {[](InProcessAudioToolbox& t) { t.injectStatus(AudioUnitCall::outputUnitStart, kAudioHardwareNotRunningError); },
         "input audio unit failed (OSStatus " + std::to_string(kAudioHardwareNotRunningError) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A new toolbox per case keeps one case's injected failure from reaching the next.
        reset();
        c.script(*toolbox);
        EXPECT_EQ(startError(device), c.expected);
        EXPECT_EQ(toolbox->liveInstanceCount(), 0);
        EXPECT_EQ(hal->ioProcCount(device), 0);
        EXPECT_EQ(backend->captureFormat(), std::nullopt);
        EXPECT_FALSE(backend->isRunning());
    }
    // A failure after the hand-off was made fences it: its worker ends with the fence.
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_TRUE(events.snapshot().back().isFenced());
}

TEST_F(MicrophoneBackendTest, WatchdogFencesAfterThreeSecondsWithoutAcceptedPackets) {
    ASSERT_EQ(startError(device), "started");
    auto handoff = backend->handoff();
    // Packets accepted every second keep it quiet.
    for (size_t i = 0; i < 5; ++i) {
        // Each round asks for one packet more than the last, then moves one second and ticks. The
        // watchdog thus sees progress at each tick, although five seconds pass in total.
        ASSERT_TRUE(runUntilPackets(i + 1));
        clock->advance(1'000'000'000);
        ASSERT_TRUE(watchdog.fire());
        EXPECT_FALSE(handoff->snapshot().isFenced);
    }
    // The last progress was seen at the last tick; a pause of 2.9 s from
    // there does not fence, 3.0 s does, once.
    clock->advance(2'900'000'000);
    watchdog.fire();
    EXPECT_FALSE(handoff->snapshot().isFenced);
    // This brings the pause to exactly 3.0 s, so the limit counts as reached at equality and not
    // only beyond it.
    clock->advance(100'000'000);
    watchdog.fire();
    EXPECT_TRUE(handoff->snapshot().isFenced);
    clock->advance(5'000'000'000);
    watchdog.fire();
    // The unit keeps running after the fence; only the hand-off stopped.
    EXPECT_TRUE(backend->isRunning());
    // The hand-off's snapshot shows the fence at once, but the event reaches the log on the worker
    // thread, hence the polling.
    EXPECT_TRUE(eventually([&] { return events.fencedCount() == 1; }));
    backend->stop();
    EXPECT_EQ(events.fencedCount(), 1u);
}

TEST_F(MicrophoneBackendTest, OversizedCyclesAndRenderErrorsOfferNothingAndEndInAFence) {
    // 40000 frames are more than the backend takes in one cycle, so the cycles must end before any
    // render, which the render count of 0 shows.
    hal->setBufferFrameSize(device, 40000);
    ASSERT_EQ(startError(device), "started");
    hal->runIOCycles(device, 3);
    EXPECT_EQ(toolbox->renderCount(), 0);
    hal->setBufferFrameSize(device, 480);
    toolbox->injectRenderStatus(-1, -1);
    hal->runIOCycles(device, 2);
    EXPECT_EQ(toolbox->failedCallbackCount(), 2);
    auto handoff = backend->handoff();
    // Failed renders never reach the hand-off, so they count neither as accepted nor as dropped
    // packets.
    EXPECT_EQ(handoff->snapshot().acceptedPacketCount, 0);
    EXPECT_EQ(handoff->snapshot().droppedPacketCount, 0);
    // No packet was ever accepted, so the three seconds run from the start itself and a single
    // tick is enough to fence.
    clock->advance(3'000'000'000);
    watchdog.fire();
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_TRUE(events.snapshot()[0].isFenced());
}

TEST_F(MicrophoneBackendTest, VoiceProcessingIsRawOnly) {
    const MicrophoneVoiceProcessingDecision raw{MicrophoneVoiceProcessingMode::raw,
                                                MicrophoneVoiceProcessingReason::explicitReferenceAEC};
    const MicrophoneVoiceProcessingDecision system{MicrophoneVoiceProcessingMode::systemVoiceProcessing,
                                                   MicrophoneVoiceProcessingReason::exposedSpeaker};
    EXPECT_NO_THROW(backend->configureVoiceProcessing(raw));
    try {
        backend->configureVoiceProcessing(system);
        ADD_FAILURE() << "system voice processing accepted";
    } catch (const CaptureCapabilityError& error) {
        EXPECT_EQ(error.errorCase(), CaptureCapabilityError::Case::microphoneUnavailable);
        EXPECT_EQ(error.detail(), "input-only capture requires explicit-reference AEC");
    }
    ASSERT_EQ(startError(device), "started");
    // While the unit runs, the running state is judged before the mode: raw, which was accepted
    // above, is refused with the same error as the system mode.
    for (const auto& decision : {raw, system}) {
        try {
            backend->configureVoiceProcessing(decision);
            ADD_FAILURE() << "configured while running";
        } catch (const CaptureCapabilityError& error) {
            EXPECT_EQ(error.errorCase(), CaptureCapabilityError::Case::captureAlreadyRunning);
        }
    }
    EXPECT_EQ(backend->activeVoiceProcessingMode(), MicrophoneVoiceProcessingMode::raw);
}

TEST(MicrophoneVoiceProcessingPolicyTest, DecidesRawWithExplicitReferenceAndParsesExactWords) {
    CaptureCapability::AudioDeviceIdentity headset;
    const auto decision = MicrophoneVoiceProcessingPolicy::decide(headset, {headset});
    EXPECT_EQ(decision, (MicrophoneVoiceProcessingDecision{MicrophoneVoiceProcessingMode::raw,
                                                           MicrophoneVoiceProcessingReason::explicitReferenceAEC}));
    // Equality has to cover the reason as well; the same raw mode with another reason is a
    // different decision.
    EXPECT_NE(decision, (MicrophoneVoiceProcessingDecision{MicrophoneVoiceProcessingMode::raw,
                                                           MicrophoneVoiceProcessingReason::missingOutputRoute}));
    // The pointer stays null. Its type alone picks the fromString overload, and `mode` below does
    // the same for the other enum.
    MicrophoneVoiceProcessingReason* reason = nullptr;
    EXPECT_EQ(fromString("explicit_reference_aec", reason), MicrophoneVoiceProcessingReason::explicitReferenceAEC);
    // Parsing is exact: hyphens in place of underscores, upper case and, further down, a trailing
    // space all give no value.
    EXPECT_EQ(fromString("explicit-reference-aec", reason), std::nullopt);
    EXPECT_EQ(fromString("EXPLICIT_REFERENCE_AEC", reason), std::nullopt);
    EXPECT_EQ(toString(MicrophoneVoiceProcessingReason::virtualOrUnknownRoute), "virtual_or_unknown_route");
    MicrophoneVoiceProcessingMode* mode = nullptr;
    EXPECT_EQ(fromString("system_voice_processing", mode), MicrophoneVoiceProcessingMode::systemVoiceProcessing);
    EXPECT_EQ(fromString("raw ", mode), std::nullopt);
}

TEST(MicrophoneChannelPickerTest, AveragesOrPicksChannels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> samples;
        int64_t channels;
        std::optional<int64_t> index;
        std::vector<float> expected;
    };
    // Samples that do not fill a frame are left out: five samples on two channels are two frames,
    // averaging (1+2)/2 = 1.5 and (3+4)/2 = 3.5. An index below 0 or not below the channel count
    // gives an empty result. NaN is taken as 0 but still counts in the divisor, so {nan, 2}
    // averages to 1. With zero channels the samples come back unchanged.
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, 2, std::nullopt, {1.5f, 3.5f}},
        {{1, 2, 3, 4, 5}, 2, 1, {2, 4}},
        {{1, 2, 3, 4, 5}, 2, 2, {}},
        {{1, 2, 3, 4, 5}, 2, -1, {}},
        {{nan, 2, 3, nan}, 2, std::nullopt, {1, 1.5f}},
        {{nan, 2}, 2, 0, {0}},
        {{1}, 2, std::nullopt, {}},
        {{1, 2}, 0, std::nullopt, {1, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MicrophoneChannelPicker::select(c.samples, c.channels, c.index), c.expected);
    }
}

}  // namespace
