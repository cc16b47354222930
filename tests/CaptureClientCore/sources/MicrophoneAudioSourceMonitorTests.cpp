// The microphone source's device-change monitoring on the scenario harness:
// device-change scripts driven through the monitor's listeners, the claim's
// lifecycle, registrations and stops that miss their deadlines, and the
// echo-path reset after output-route changes.

#include <algorithm>

#include "MicrophoneAudioSourceScenario.h"

using namespace MicrophoneScenario;

namespace {

// Adds the checks that the monitor tests share. Time is virtual, while a hanging registration or
// stop blocks on a real gate. A test therefore waits until the call has reached the gate and a
// timer is pending, and only then moves the clock.
class MicrophoneMonitorTest : public Harness {
public:
    uint64_t now() const { return clocks.monotonicClock()->nowNanoseconds(); }
    // With a device given, exactly one backend may run and it must be on that device, so an old
    // backend that has not stopped yet makes this false. Without one, no backend may run.
    bool runsOn(std::optional<uint32_t> device) {
        std::lock_guard guard(backendsLock);
        int running = 0;
        std::optional<uint32_t> on;
        for (const auto& b : backends) {
            if (b->isRunning()) {
                ++running;
                on = b->device();
            }
        }
        return device ? (running == 1 && on == device) : running == 0;
    }
    // Compares the whole detail text, so a test that expects 1 also rejects a repeated line.
    size_t count(const std::string& stage, const std::string& detail) {
        const auto details = recorder->details(stage);
        return static_cast<size_t>(std::count(details.begin(), details.end(), detail));
    }
    // Runs a start whose calls hang at the gate `waiters` times in turn, ends each by its deadline
    // and returns "ok" or the error's detail. The start runs as a task because it waits on timers
    // that only this function moves.
    std::string startInTask(Gate& gate, int waiters, int64_t deadline) {
        std::string result = "unfinished";
        auto task = runtime.spawn([&]() -> boost::asio::awaitable<void> {
            try {
                CaptureAudioChunkHandler onChunk = [](CaptureAudioChunk) {};
                co_await source->start(3, std::move(onChunk));
                result = "ok";
            } catch (const CaptureCapabilityError& error) {
                result = error.detail();
            }
        });
        runtime.runUntilIdle();
        for (int i = 1; i <= waiters; ++i) {
            EXPECT_TRUE(gate.waitForWaiters(i));
            EXPECT_TRUE(runtime.runUntil([&] { return runtime.pendingTimerCount() >= 1; }));
            // With a deadline of 3000 the clock goes to 2999, where the start must still be
            // waiting, and then 1 further. This pins the deadline to the millisecond.
            runtime.advance(deadline - 1);
            EXPECT_FALSE(task.isFinished());
            runtime.advance(1);
        }
        EXPECT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
        return result;
    }
};

TEST_F(MicrophoneMonitorTest, DeviceChangeScriptsReachTheSourceThroughItsMonitor) {
    enum class Action { topology, fence };
    struct Step {
        Action action;
        std::vector<AudioDeviceIdentity> devices;
        std::optional<uint32_t> defaultInput;
        std::optional<uint32_t> runsOn;  // none: no route
    };
    struct Script {
        const char* name;
        std::optional<std::string> preferred;
        uint32_t startsOn;
        std::vector<Step> steps;
    };
    const auto a = inputDevice(1, "usb-a", true);
    const auto b = inputDevice(2, "usb-b");
    auto bDefault = inputDevice(2, "usb-b", true);
    auto aPlain = inputDevice(1, "usb-a");
    // In the first script usb-b is preferred, so capture starts on 2, falls back to 1 when only
    // usb-a is left, and returns to 2 when usb-b is back, although the default input stays 1. The
    // preference thus outlives the unplugging.
    const Script scripts[] = {
        {"preferred device unplugged and back", "usb-b", 2,
         {{Action::topology, {a}, 1, 1}, {Action::topology, {a, b}, 1, 2}}},
        {"all devices gone, then one back", std::nullopt, 1,
         {{Action::topology, {}, std::nullopt, std::nullopt}, {Action::topology, {bDefault}, 2, 2}}},
        {"the default moves", std::nullopt, 1, {{Action::topology, {aPlain, bDefault}, 2, 2}}},
        {"a forced restart after the backend's fence", std::nullopt, 1, {{Action::fence, {a, b}, 1, 1}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // Each script leaves its own device list behind, so both devices and the default are put
        // back before the next source is made.
        catalog->set({a, b}, 1);
        make(script.preferred, false, true);
        ASSERT_EQ(start(), "ok");
        ASSERT_TRUE(runsOn(script.startsOn));
        ASSERT_EQ(monitor(0)->starts.load(), 1);
        for (const Step& step : script.steps) {
            const size_t startsBefore = backendCount();
            // The catalog changes before the handler is called, because the handler carries no
            // device list and the source has to read the catalog for it.
            catalog->set(step.devices, step.defaultInput);
            if (step.action == Action::topology) {
                monitor(0)->topologyHandler()();
            } else {
                // No topology call is made here; the backend's fence alone has to bring a new
                // backend on the same device.
                ASSERT_TRUE(runningBackend()->deliver(CaptureAudioCallbackEvent::fenced()));
            }
            // Waiting for a backend beyond those counted before the step matters when the device
            // stays the same: in the fence script runsOn(1) could still be true of the old
            // backend. A step that ends without a route skips this wait.
            ASSERT_TRUE(runtime.runUntil([&] { return backendCount() > startsBefore || !step.runsOn; }));
            ASSERT_TRUE(runtime.runUntil([&] { return runsOn(step.runsOn); }));
        }
        // The session's monitor stays the one claimed; stop releases it.
        EXPECT_EQ(monitorCount(), 1u);
        stop();
        EXPECT_EQ(monitor(0)->stops.load(), 1);
        // Emptying the lists makes index 0 and the counts refer to the next script's objects
        // again.
        backends.clear();
        monitors.clear();
    }
}

TEST_F(MicrophoneMonitorTest, EachSessionClaimsAFreshMonitorAndAStaleInstanceChangesNothing) {
    make(std::nullopt, false, true);
    ASSERT_EQ(start(), "ok");
    auto staleTopology = monitor(0)->topologyHandler();
    stop();
    EXPECT_EQ(monitor(0)->stops.load(), 1);
    ASSERT_EQ(start(), "ok");
    // A monitor stopped in time is not claimed again: the factory makes the next.
    ASSERT_EQ(monitorCount(), 2u);
    EXPECT_EQ(monitor(1)->starts.load(), 1);
    // The catalog's read count tells whether the first session's handler had any effect: called
    // after a second session has begun, it must not cause a single read.
    const int reads = catalog->reads;
    staleTopology();
    runtime.runUntilIdle();
    EXPECT_EQ(catalog->reads, reads);
    EXPECT_EQ(recorder->details("hardware_call").size() > 0, true);
}

TEST_F(MicrophoneMonitorTest, ARegistrationThatHangsIsAbandonedAndTheSameObjectIsNeverClaimedAgain) {
    make(std::nullopt, false, true);
    reuseMonitor = true;
    Gate gate;
    monitorScript->hangStartAt = &gate;
    EXPECT_EQ(startInTask(gate, 1, 3000), "the device-change listeners did not register within 3000 ms");
    EXPECT_EQ(recorder->details("microphone_monitor_abandoned"), (std::vector<std::string>{"instance=1"}));
    // The start's cleanup asks for monitoring again and the factory hands out the abandoned object.
    EXPECT_EQ(recorder->details("microphone_monitor_reuse_refused"), (std::vector<std::string>{"session=1"}));
    // The refused object was not started a second time; its first registration is still parked on
    // the gate.
    EXPECT_EQ(monitor(0)->starts.load(), 1);
    EXPECT_EQ(runningCount(), 0);
    // Clearing the pointer keeps later registrations from hanging, while opening the gate lets the
    // parked one return.
    monitorScript->hangStartAt = nullptr;
    gate.open();
    // The late registration is undone by a detached stop.
    EXPECT_TRUE(runtime.runUntil([&] { return monitor(0)->stops.load() == 1; }));
}

// The app quits while the listeners' registration hangs: the start gives
// up, the app stops the source, lets it go and destroys the runtime, and
// only then does the registration return. Its listeners are still removed.
TEST_F(MicrophoneMonitorTest, ARegistrationAnsweringAfterTheRuntimeIsGoneIsStillUndone) {
    make(std::nullopt, false, true);
    reuseMonitor = true;
    Gate gate;
    monitorScript->hangStartAt = &gate;
    EXPECT_EQ(startInTask(gate, 1, 3000), "the device-change listeners did not register within 3000 ms");
    stop();
    // The weak pointer proves that the source is really gone, so the pending registration neither
    // keeps it alive nor relies on it for the undo.
    std::weak_ptr<MicrophoneAudioSource> released = source;
    source.reset();
    destroyRuntime();
    EXPECT_TRUE(released.expired());
    const auto registered = monitor(0);
    // The registration has not returned yet, so there is nothing to undo at this point and no stop
    // may have been made.
    EXPECT_EQ(registered->stops.load(), 0);
    monitorScript->hangStartAt = nullptr;
    gate.open();
    // With the runtime destroyed there is no virtual time left to run, so this wait polls in real
    // time.
    EXPECT_TRUE(CaptureSourcesTestSupport::eventually([&] { return registered->stops.load() == 1; }));
    EXPECT_EQ(registered->starts.load(), 1);
    EXPECT_EQ(registered->stops.load(), 1);
}

TEST_F(MicrophoneMonitorTest, AStopThatHangsIsAbandonedAt500MsAndFreedWhenItAnswers) {
    make(std::nullopt, false, true);
    ASSERT_EQ(start(), "ok");
    Gate gate;
    monitorScript->hangStopAt = &gate;
    // The stop runs as a task, because it waits for a deadline that this test has to move the
    // clock to.
    auto stopping = runtime.spawn([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    runtime.runUntilIdle();
    ASSERT_TRUE(gate.waitForWaiters(1));
    ASSERT_TRUE(runtime.runUntil([&] { return runtime.pendingTimerCount() >= 1; }));
    runtime.advance(499);
    EXPECT_FALSE(stopping.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(runtime.runUntil([&] { return stopping.isFinished(); }));
    // The source's stop has finished and given up on the monitor, while the monitor's own stop
    // call is still parked on the gate.
    EXPECT_EQ(recorder->details("microphone_monitor_abandoned"), (std::vector<std::string>{"instance=1"}));
    EXPECT_EQ(runningCount(), 0);
    monitorScript->hangStopAt = nullptr;
    gate.open();
    // Its late answer frees it: the next session may claim the same object.
    ASSERT_TRUE(runtime.runUntil([&] {
        const auto calls = recorder->details("hardware_call");
        // rfind from position 0 is a prefix test, so whatever follows the outcome on the line does
        // not matter.
        return std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("op=stop_monitor outcome=late", 0) == 0; });
    }));
    reuseMonitor = true;
    ASSERT_EQ(start(), "ok");
    // Two starts on one object and no refusal: a late answer to a stop clears the object, unlike a
    // registration that is still hanging, which gets it refused.
    EXPECT_EQ(monitor(0)->starts.load(), 2);
    EXPECT_TRUE(recorder->details("microphone_monitor_reuse_refused").empty());
}

class MicrophoneOutputPathTest : public MicrophoneMonitorTest {
public:
    // Stamps the packet with the virtual clock, so that the reference and the microphone share one
    // time base.
    CaptureAudioCallbackPacket timed(CaptureAudioCallbackPacket p) const {
        p.timing.hostTimeNanoseconds = now();
        return p;
    }
    // 4800 frames at 48000 Hz are 100 ms, and two channels make 9600 samples. One packet thus
    // fills the 100 ms between two deliveries in the loops below.
    CaptureAudioCallbackPacket referencePacket() const {
        CaptureAudioCallbackPacket p;
        p.samples.assign(9600, 0.5f);
        p.channelCount = 2;
        p.sampleRate = 48000;
        p.frameCount = 4800;
        return timed(p);
    }
    // Nothing moves the clock between the two deliveries, so both packets carry the same host
    // time.
    void step() {
        tap(0)->deliver(CaptureAudioCallbackEvent::packet(referencePacket()));
        runningBackend()->deliver(CaptureAudioCallbackEvent::packet(timed(packet(0.25f))));
    }
    // Moves time in 10 ms steps, the reference and the microphone delivering
    // every 100 ms (so the canceller keeps working), until `condition` holds.
    void advanceUntil(const std::function<bool()>& condition, int64_t limitMilliseconds) {
        // `waited` counts virtual time. A limit of 400 allows at most 40 moves and four
        // deliveries, at 0, 100, 200 and 300.
        for (int64_t waited = 0; !condition() && waited < limitMilliseconds; waited += 10) {
            if (waited % 100 == 0) step();
            runtime.advance(10);
            // The short real wait after each move gives work on other threads the chance to show
            // its result before more virtual time passes.
            runtime.runUntil(condition, std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(condition()) << ::testing::PrintToString(recorder->details("aec_output_path_reset"))
                                 << ::testing::PrintToString(recorder->details("reference_path"))
                                 << ::testing::PrintToString(recorder->details("hardware_call"));
    }
};

TEST_F(MicrophoneOutputPathTest, OutputRouteChangesResetTheEchoPathOnceAndUnreadableRoutesEndInARebuild) {
    make(std::nullopt, true, true);
    ASSERT_EQ(start(), "ok");
    // The route was held until the monitor registered and re-baselined it.
    step();
    {
        std::lock_guard guard(eventsLock);
        ASSERT_FALSE(echoMetrics.empty());
        EXPECT_NE(echoMetrics.back().gateState, EchoCancellationMetrics::GateState::outputPathUnavailable);
    }
    // Three changes within 120 ms raise the gate three times and give one reset.
    latency->milliseconds = 60;
    auto onOutputPath = monitor(0)->outputPathHandler();
    ASSERT_TRUE(onOutputPath);
    onOutputPath();
    onOutputPath();
    onOutputPath();
    // No time has passed since the three calls, so this delivery shows that the gate is raised at
    // once, ahead of the reset itself.
    step();
    {
        std::lock_guard guard(eventsLock);
        EXPECT_EQ(echoMetrics.back().gateState, EchoCancellationMetrics::GateState::outputPathUnavailable);
    }
    advanceUntil([&] { return count("aec_output_path_reset", "delay_ms=60 outcome=reference_rewarming") == 1; }, 400);
    EXPECT_EQ(pipeline(0)->state().coarseDelayMilliseconds, 60);
    // Ten more rounds give one second in which a reset owed to the second or third change could
    // still turn up; the total must stay at 1.
    for (int i = 0; i < 10; ++i) {
        step();
        runtime.advance(100);
    }
    EXPECT_EQ(recorder->details("aec_output_path_reset").size(), 1u);

    // A route whose monitoring is not healthy is read four times, 500 ms
    // apart; the fourth failure rebuilds the reference.
    monitorScript->healthy = false;
    // One call is enough, since the further reads are the source's own retries and the test only
    // moves the time.
    onOutputPath();
    for (int retry = 1; retry <= 4; ++retry) {
        SCOPED_TRACE(retry);
        // 700 ms leave room for one 500 ms interval but not for two, so the retries have to appear
        // one by one.
        advanceUntil(
            [&] { return count("aec_output_path_reset", "outcome=route_unavailable retry=" + std::to_string(retry)) == 1; },
            700);
    }
    advanceUntil([&] { return count("reference_path", "state=rebuilding reason=route_unavailable attempt=0 bypass=0") == 1; },
                 200);
    // By the time the rebuild is logged, the rewarming line for the same reason must be there too,
    // exactly once.
    EXPECT_EQ(count("reference_path", "state=rewarming reason=route_unavailable attempt=4 bypass=0"), 1u);
}

// A rebuilt reference that cancels again on a fallback delay owes a
// revalidation: a fresh measurement of the same milliseconds promotes the
// delay to measured (and chunks become echo-verified); a different one is
// logged as a mismatch and the fallback stays.
TEST_F(MicrophoneOutputPathTest, AFallbackDelayIsRevalidatedAfterARebuild) {
    struct Case {
        int64_t measured;
        std::string outcome;
        bool verifiedLater;
    };
    // Both cases start from an installed 35 ms. Measuring 35 again promotes it; measuring 50 keeps
    // 35 and logs the two numbers.
    const Case cases[] = {{35, "outcome=promoted", true}, {50, "outcome=mismatch installed_ms=35 measured_ms=50", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        latency->milliseconds = 35;
        // While the devices are unknown the delay cannot count as measured, so the rebuild ends on
        // the fallback. The flag is turned on below only after the rebuilt tap is in place;
        // earlier, the rebuild could measure the delay itself and owe no revalidation.
        outputPath->knowsDevices = false;
        make(std::nullopt, true, true);
        ASSERT_EQ(start(), "ok");
        // The recorder keeps the lines of the case before, so each case compares only what is
        // logged from here on.
        const size_t before = recorder->details("aec_delay_revalidation").size();
        auto revalidations = [&] {
            const auto all = recorder->details("aec_delay_revalidation");
            return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        };
        // Starved: rebuilt at 1.5 s on the fallback delay.
        for (int i = 0; i < 15; ++i) {
            runtime.advance(100);
            // Waiting for a pending timer after each move lets the source arm its next one before
            // the clock goes on. The 15 moves of 100 ms add up to 1.5 s without a single reference
            // packet.
            ASSERT_TRUE(runtime.runUntil([&] { return runtime.pendingTimerCount() >= 1; }));
        }
        ASSERT_TRUE(runtime.runUntil([&] { return source->echoReferenceStatus().rebuiltTapInstalled; }));
        outputPath->knowsDevices = true;
        latency->milliseconds = c.measured;
        // The rebuild put in a new tap, so packets have to go to the last one made; the first
        // belongs to the replaced reference.
        auto rebuilt = tap(tapCount() - 1);
        for (int i = 0; i < 40 && revalidations().empty(); ++i) {
            rebuilt->deliver(CaptureAudioCallbackEvent::packet(referencePacket()));
            runningBackend()->deliver(CaptureAudioCallbackEvent::packet(timed(packet(0.25f))));
            runtime.advance(100);
            runtime.runUntil([&] { return !revalidations().empty(); }, std::chrono::milliseconds(20));
        }
        EXPECT_EQ(revalidations(), (std::vector<std::string>{c.outcome}));
        // Chunks made before the outcome may still carry the earlier verdict, so five more rounds
        // are fed and only the last chunk is judged.
        for (int i = 0; i < 5; ++i) {
            rebuilt->deliver(CaptureAudioCallbackEvent::packet(referencePacket()));
            runningBackend()->deliver(CaptureAudioCallbackEvent::packet(timed(packet(0.25f))));
            runtime.advance(100);
        }
        {
            std::lock_guard guard(eventsLock);
            ASSERT_FALSE(chunks.empty());
            EXPECT_EQ(chunks.back().echoCancellationVerified, c.verifiedLater);
            // After a mismatch chunks keep coming, but unverified, and they must name the
            // unmeasured delay as the cause.
            if (!c.verifiedLater) {
                EXPECT_EQ(chunks.back().echoCancellationRefusal, CaptureCapability::EchoCancellationEvidenceRefusal::delayUnmeasured);
            }
            // Left in place, these chunks would satisfy the next case's check that some arrived.
            chunks.clear();
        }
        stop();
        backends.clear();
        taps.clear();
        monitors.clear();
    }
}

}  // namespace
