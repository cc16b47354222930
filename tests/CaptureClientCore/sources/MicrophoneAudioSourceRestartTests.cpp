// The microphone source following the devices: tables of device-change
// scripts through refresh, explicit and requested restarts, rebind, and
// restarts racing stop.

#include <thread>

#include "MicrophoneAudioSourceScenario.h"

using namespace MicrophoneScenario;

namespace {

// Drives one microphone source per scenario through device changes, restarts, rebinds and stops,
// then compares its epoch, selected device, backends and reported events with expected values.
// Sessions are mostly started at epoch 3, so the expected epochs count the switches since then.
// Restart events collect in two lists that the take methods empty, so every check sees only what
// happened since the previous take. Where a race matters, a gate holds a backend start or a device
// lookup at a known point, and the test opens it once the competing call is in place.
class MicrophoneAudioSourceRestartTest : public Harness {
protected:
    // Swaps the list for an empty one under the lock that guards it, so an event reported
    // meanwhile lands in this take or the next.
    std::vector<CaptureSourceRestartEvent> takeSourceRestarts() {
        std::lock_guard guard(eventsLock);
        return std::exchange(sourceRestarts, {});
    }
    std::vector<MicrophoneRestartEvent> takeRestarts() {
        std::lock_guard guard(eventsLock);
        return std::exchange(restarts, {});
    }
};

// The first argument is the number that a step's defaultInput and a backend's device() use; the
// string is what a preference or selection names.
const AudioDeviceIdentity kA = inputDevice(1, "usb-a", true);
const AudioDeviceIdentity kB = inputDevice(2, "usb-b");
const AudioDeviceIdentity kC = inputDevice(3, "usb-c");

TEST_F(MicrophoneAudioSourceRestartTest, DeviceChangeScripts) {
    struct Step {
        std::vector<AudioDeviceIdentity> devices;
        std::optional<uint32_t> defaultInput;
        // Expected after the refresh: the running device (none: waiting),
        // the epoch, and the restart reasons reported (onSourceRestart).
        std::optional<std::string> running;
        int64_t epoch;
        std::vector<std::string> reasons;
        // True only when a preferred device is missing and the default stands in; running the
        // default with no preference, or waiting with no device, is false.
        bool fallback;
    };
    struct Script {
        std::string what;
        std::optional<std::string> preferred;
        std::vector<Step> steps;
    };
    // Epochs continue from 3. In the second script, losing usb-b moves to usb-a at 4 and its
    // return moves back at 5. In the third, losing every device also takes an epoch (4), a second
    // empty list takes none, and usb-c gets 5.
    const Script scripts[] = {
        {"same list changes nothing", "usb-b", {{{kA, kB}, 1, "usb-b", 3, {}, false}}},
        {"preferred unplugged, then back",
         "usb-b",
         {{{kA}, 1, "usb-a", 4, {"default_device_fallback"}, true},
          {{kA, kB}, 1, "usb-b", 5, {"preferred_device_reappeared"}, false}}},
        {"all devices gone, then still none, then one back",
         std::nullopt,
         {{{}, std::nullopt, std::nullopt, 4, {"device_changed"}, false},
          {{}, std::nullopt, std::nullopt, 4, {}, false},
          {{kC}, 3, "usb-c", 5, {"device_changed"}, false}}},
        {"the default moves", std::nullopt, {{{kA, kB}, 2, "usb-b", 4, {"device_changed"}, false}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.what);
        // Forgets the previous script's backends, so the running checks see only this script's.
        backends.clear();
        make(script.preferred);
        catalog->set({kA, kB}, 1);
        ASSERT_EQ(start(3), "ok");
        // Discards anything start reported, so the first step's reasons come from its own refresh
        // alone.
        takeSourceRestarts();
        for (size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            SCOPED_TRACE(i);
            int64_t epoch = 0;
            // Catching here fails the test while the script and step traces are still in scope, so
            // the message says which row threw.
            try {
                epoch = source->refreshDeviceSelection(step.devices, step.defaultInput);
            } catch (const std::exception& error) {
                FAIL() << error.what();
            }
            EXPECT_EQ(epoch, step.epoch);
            EXPECT_EQ(source->sourceEpoch(), step.epoch);
            auto running = runningBackend();
            if (step.running) {
                ASSERT_TRUE(running);
                EXPECT_EQ(source->selectedDeviceIdentifier(), step.running);
            } else {
                EXPECT_FALSE(running);
                EXPECT_EQ(source->selectedDeviceIdentifier(), std::nullopt);
                // With no device left the session is not over: recovery keeps running, which tells
                // waiting apart from stopped.
                EXPECT_TRUE(source->isRecoveryRunning());
            }
            EXPECT_EQ(source->isUsingDefaultFallback(), step.fallback);
            std::vector<std::string> reasons;
            for (const auto& event : takeSourceRestarts()) {
                reasons.push_back(event.reason);
                // A switch to no device is still reported, but as unavailable, with the epoch the
                // refresh returned.
                EXPECT_EQ(event.isAvailable, step.running.has_value());
                EXPECT_EQ(event.sourceEpoch, step.epoch);
                EXPECT_EQ(event.usedDefaultFallback, step.fallback);
            }
            EXPECT_EQ(reasons, step.reasons);
            const auto local = takeRestarts();
            // This list was not emptied after start, so the first step also requires that start
            // itself adds no restart event to it.
            ASSERT_EQ(local.size(), step.reasons.size());
            if (!local.empty()) {
                EXPECT_EQ(local[0].selectedDeviceIdentifier, step.running);
            }
        }
        stop();
        EXPECT_EQ(runningCount(), 0);
        EXPECT_FALSE(source->isRecoveryRunning());
    }
}

TEST_F(MicrophoneAudioSourceRestartTest, ForcedAndExplicitRestarts) {
    make(std::nullopt);
    EXPECT_EQ(outcome([&] { source->restart(); }), "not running") << "no session";
    ASSERT_EQ(start(3), "ok");
    auto first = runningBackend();
    EXPECT_EQ(source->restart(), 4);
    // A restart opens another backend instead of reusing the old one, which must be stopped
    // exactly once.
    EXPECT_NE(runningBackend(), first);
    EXPECT_EQ(first->stops.load(), 1);
    auto events = takeSourceRestarts();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, "explicit_restart");
    EXPECT_EQ(events[0].sourceEpoch, 4);
    EXPECT_EQ(takeRestarts(), (std::vector<MicrophoneRestartEvent>{{4, MicrophoneRestartReason::explicitRestart, "usb-a", false}}));

    // A device list that does not answer within 1000 ms fails the restart and leaves capture running.
    Gate hang;
    catalog->hangAt = &hang;
    std::string result;
    // restart() blocks its caller, so it runs on its own thread while this one moves the clock.
    std::thread restarter([&] { result = outcome([&] { source->restart(); }); });
    ASSERT_TRUE(hang.waitForWaiters(1));
    // The deadline timer must be pending before the clock moves; advancing 1000 ms earlier would
    // miss it and the join below would hang.
    ASSERT_TRUE(runtime.runUntil([&] { return runtime.pendingTimerCount() >= 1; }));
    runtime.advance(1000);
    restarter.join();
    // Cleared first so that the next restart's lookup does not meet this gate; opening it then
    // lets the late lookup end.
    catalog->hangAt = nullptr;
    hang.open();
    EXPECT_EQ(result, "the device list did not answer within 1000 ms");
    EXPECT_EQ(runningCount(), 1);
    // The epoch is still the 4 of the first restart: a timed-out attempt uses none.
    EXPECT_EQ(source->sourceEpoch(), 4);

    // No candidate: reported unavailable, not running.
    catalog->set({}, std::nullopt);
    EXPECT_EQ(outcome([&] { source->restart(); }), "not running");
    events = takeSourceRestarts();
    // The list was last emptied before the timeout, so a single event also shows that the
    // timed-out restart reported nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].isAvailable);
    EXPECT_EQ(events[0].reason, "explicit_restart");
}

TEST_F(MicrophoneAudioSourceRestartTest, RequestsWhileOneIsQueuedAreMerged) {
    make(std::nullopt);
    ASSERT_EQ(start(3), "ok");
    // Hold the route queue in an explicit restart so that the requests queue behind it.
    Gate gate;
    script->hangStartAt = &gate;
    std::thread explicitRestart([&] { (void)outcome([&] { source->restart(); }); });
    ASSERT_TRUE(gate.waitForWaiters(1));
    // Only the explicit restart's start should hang; the requested one that follows must pass
    // straight through.
    script->hangStartAt = nullptr;
    auto a = runtime.spawn([&]() -> boost::asio::awaitable<void> {
        co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall);
    });
    auto b = runtime.spawn([&]() -> boost::asio::awaitable<void> {
        co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall);
    });
    // The gate is still closed here, so b finishing proves that it did not wait for the queued
    // restart it was merged into.
    ASSERT_TRUE(runtime.runUntil([&] { return b.isFinished(); })) << "the merged request returns at once";
    gate.open();
    explicitRestart.join();
    ASSERT_TRUE(runtime.runUntil([&] { return a.isFinished(); }));
    EXPECT_EQ(recorder->details("microphone_restart_coalesced"), std::vector<std::string>{"reason=watchdog_stall"});
    EXPECT_EQ(takeSourceRestarts().size(), 2u) << "the explicit restart and one requested restart";
    // Three calls make two restarts: the explicit one takes epoch 4, the merged requests share 5.
    EXPECT_EQ(source->sourceEpoch(), 5);
    EXPECT_EQ(runningCount(), 1);
}

TEST_F(MicrophoneAudioSourceRestartTest, ARequestedRestartNeverReopensADeviceAfterStop) {
    make(std::nullopt);
    ASSERT_EQ(start(3), "ok");
    // The requested restart is inside its backend start when stop comes.
    Gate gate;
    script->hangStartAt = &gate;
    auto request = runtime.spawn([&]() -> boost::asio::awaitable<void> {
        co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall);
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(gate.waitForWaiters(1));
    // Spawned instead of run to its end, because stop cannot finish until the gate opens further
    // down.
    auto stopping = runtime.spawn([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    // The session is fenced (the selection is gone); stop then waits for the restart under way.
    ASSERT_TRUE(runtime.runUntil([&] { return !source->selectedDeviceIdentifier(); }));
    runtime.runUntilIdle();
    // Stop has dropped the selection but must still be waiting, short of the point after its
    // fence, while the backend start hangs.
    EXPECT_FALSE(stopping.isFinished());
    EXPECT_EQ(seam->count(MicrophoneOrderingPoint::afterLifecycleFence), 0);
    script->hangStartAt = nullptr;
    gate.open();
    ASSERT_TRUE(runtime.runUntil([&] { return stopping.isFinished() && request.isFinished(); }));
    EXPECT_EQ(runningCount(), 0) << "the restart's backend was released before stop returned";
    const auto made = backendCount();
    // Starts are summed over all backends, so the later comparison catches both a new backend and
    // an old one started again.
    int startsBefore = 0;
    for (size_t i = 0; i < made; ++i) startsBefore += backend(i)->starts.load();
    // A request arriving after stop opens nothing.
    run([&]() -> boost::asio::awaitable<void> {
        co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall);
    });
    int startsAfter = 0;
    for (size_t i = 0; i < backendCount(); ++i) startsAfter += backend(i)->starts.load();
    EXPECT_EQ(startsAfter, startsBefore);
    EXPECT_EQ(runningCount(), 0);
    // Events are allowed here, even none at all, but none may claim that a device is available
    // after stop.
    for (const auto& event : takeSourceRestarts()) EXPECT_FALSE(event.isAvailable) << event.reason;
}

TEST_F(MicrophoneAudioSourceRestartTest, ASourceReleasedWithARequestedRestartUnderWayEndsCleanly) {
    make(std::nullopt);
    ASSERT_EQ(start(3), "ok");
    Gate gate;
    script->hangStartAt = &gate;
    auto request = runtime.spawn([&]() -> boost::asio::awaitable<void> {
        co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall);
    });
    // The coroutine reads source by reference, so it must have entered requestRestart before the
    // reset below empties that pointer.
    runtime.runUntilIdle();
    ASSERT_TRUE(gate.waitForWaiters(1));
    // The queued work now holds the last reference: the source ends on its own route queue.
    std::weak_ptr<MicrophoneAudioSource> weak = source;
    source.reset();
    script->hangStartAt = nullptr;
    gate.open();
    ASSERT_TRUE(runtime.runUntil([&] { return request.isFinished(); }));
    // Once the request has finished nothing may still own the source; a leftover reference, such
    // as a cycle, would show here.
    EXPECT_TRUE(weak.expired());
}

TEST_F(MicrophoneAudioSourceRestartTest, RebindCommitsOnlyAnExactDevice) {
    make("usb-a");
    // Turns a rebind at epoch 9 into its outcome text; the chunks are ignored because only the
    // selection and the session matter.
    const auto rebind = [&](CaptureSourceRebindSelection selection) {
        return outcome([&] {
            run([&]() -> boost::asio::awaitable<void> {
                CaptureAudioChunkHandler ignore = [](CaptureAudioChunk) {};
                co_await source->rebind(selection, 9, std::move(ignore));
            });
        });
    };
    EXPECT_EQ(rebind(CaptureSourceRebindSelection::microphone("")), "the rebind selection is not a microphone");
    EXPECT_EQ(rebind(CaptureSourceRebindSelection::microphone("usb-z")), "selected microphone is not available");
    // A refused rebind leaves the earlier selection committed and no backend running.
    EXPECT_EQ(source->committedSelection(), CaptureSourceRebindSelection::microphone("usb-a"));
    EXPECT_EQ(runningCount(), 0);
    EXPECT_EQ(start(), "ok") << "the failed rebind ended its session";
    // A rebind does not replace a live session, even for a device that exists; the stop below has
    // to come first.
    EXPECT_EQ(rebind(CaptureSourceRebindSelection::microphone("usb-b")), "already running");
    stop();
    EXPECT_EQ(rebind(CaptureSourceRebindSelection::microphone("usb-b")), "ok");
    EXPECT_EQ(source->committedSelection(), CaptureSourceRebindSelection::microphone("usb-b"));
    // The epoch is the 9 passed to rebind, not a step up from the earlier session's.
    EXPECT_EQ(source->sourceEpoch(), 9);
    ASSERT_TRUE(runningBackend());
    EXPECT_EQ(runningBackend()->device(), 2u);
}

TEST_F(MicrophoneAudioSourceRestartTest, ARefreshOfAnIdleSourceOnlyRecordsTheSelection) {
    make("usb-b");
    // The preferred usb-b is absent, so the default usb-a is recorded as a fallback, yet the one
    // existing backend is never started and no restart is reported.
    EXPECT_EQ(source->refreshDeviceSelection({kA}, 1), 1);
    EXPECT_EQ(source->selectedDeviceIdentifier(), "usb-a");
    EXPECT_TRUE(source->isUsingDefaultFallback());
    EXPECT_EQ(backendCount(), 1u);
    EXPECT_EQ(backend(0)->starts.load(), 0);
    EXPECT_TRUE(takeSourceRestarts().empty());
}

}  // namespace
