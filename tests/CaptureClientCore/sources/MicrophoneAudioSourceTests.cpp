// The microphone source's construction, start, route search, stop,
// readiness and packet path, on the scenario harness.

#include <algorithm>
#include <atomic>

#include "CaptureClientCore/sources/MicrophoneBackendStart.h"
#include "MicrophoneAudioSourceScenario.h"

using namespace MicrophoneScenario;

namespace {

// gtest builds a new fixture object for each test, so state does not carry from one test to the
// next. Tests that loop over cases stay on one fixture and must reset it themselves.
class MicrophoneAudioSourceTest : public Harness {};

// Building the source neither reads the device list nor starts a backend; it only keeps the
// selection, with the epoch at 1 until a start supplies another. The selected device and the voice
// processing decision are filled in by a start, so here they are still empty and default.
TEST_F(MicrophoneAudioSourceTest, ConstructionStartsNothingAndTheSelectionIsOnlyStored) {
    make("usb-b");
    EXPECT_EQ(source->sourceEpoch(), 1);
    EXPECT_EQ(source->committedSelection(), CaptureSourceRebindSelection::microphone("usb-b"));
    EXPECT_EQ(source->selectedDeviceIdentifier(), std::nullopt);
    EXPECT_EQ(source->selectedVoiceProcessingDecision(), MicrophoneVoiceProcessingDecision{});
    EXPECT_EQ(catalog->reads, 0);
    EXPECT_EQ(backend(0)->starts.load(), 0);

    // A selection of another kind is refused and the stored one stays as it was. An empty
    // selection, by contrast, is accepted and clears it, so the return value tells whether the
    // selection was taken, not whether one is set.
    EXPECT_FALSE(source->restoreCommittedSelection(
        CaptureSourceRebindSelection::meetingApplication(CaptureCapability::AudioApplicationIdentity(
            "us.zoom.xos", "Zoom", CaptureCapability::AudioApplicationScope::meetingApplicationProcessGroup))));
    EXPECT_EQ(source->committedSelection(), CaptureSourceRebindSelection::microphone("usb-b"));
    EXPECT_TRUE(source->restoreCommittedSelection(std::nullopt));
    EXPECT_EQ(source->committedSelection(), std::nullopt);
    EXPECT_TRUE(source->restoreCommittedSelection(CaptureSourceRebindSelection::microphone("usb-a")));
    EXPECT_EQ(source->committedSelection(), CaptureSourceRebindSelection::microphone("usb-a"));
    EXPECT_EQ(backend(0)->starts.load(), 0);
}

// Separates a fallback from a plain default. With "gone" preferred, no listed device matches, so
// device 1 runs and the fallback flag is set. With no preference device 1 runs too, but the flag
// stays false because no wish went unmet.
TEST_F(MicrophoneAudioSourceTest, StartsThePreferredDeviceOrFallsBackToTheDefault) {
    struct Case {
        std::optional<std::string> preferred;
        uint32_t device;
        bool fallback;
    };
    const Case cases[] = {{"usb-b", 2, false}, {"gone", 1, true}, {std::nullopt, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferred.value_or("none"));
        // Drops the previous case's backends before a new source is made, so that the running
        // backend and the counts below belong to this case alone.
        backends.clear();
        make(c.preferred);
        ASSERT_EQ(start(7), "ok");
        auto running = runningBackend();
        ASSERT_TRUE(running);
        EXPECT_EQ(running->device(), c.device);
        EXPECT_EQ(source->isUsingDefaultFallback(), c.fallback);
        EXPECT_EQ(source->sourceEpoch(), 7);
        EXPECT_EQ(source->selectedVoiceProcessingDecision().reason, MicrophoneVoiceProcessingReason::explicitReferenceAEC);
        EXPECT_EQ(running->decisions.size(), 1u);
        // The refused second start must leave the session untouched: its epoch 8 is not taken
        // over, and the epoch still reads 7 after the stop.
        EXPECT_EQ(start(8), "already running");
        stop();
        EXPECT_EQ(runningCount(), 0);
        // A stop clears the device and the fallback flag but keeps the epoch, so the number of the
        // last session stays readable.
        EXPECT_EQ(source->selectedDeviceIdentifier(), std::nullopt);
        EXPECT_FALSE(source->isUsingDefaultFallback());
        EXPECT_EQ(source->sourceEpoch(), 7);
    }
    // The recorder is not reset between the cases, so it holds one line for each successful start
    // in case order: usb-b, then usb-a for the fallback, then usb-a for the default.
    EXPECT_EQ(recorder->details("microphone_device"),
              (std::vector<std::string>{"name=Mic_usb-b uid=usb-b", "name=Mic_usb-a uid=usb-a", "name=Mic_usb-a uid=usb-a"}));
}

// Calls a backend's handler after its route has ended, once through a restart and once through a
// stop. The chunk count must stand still both times, and a packet from the new backend in between
// shows that delivery itself still works.
TEST_F(MicrophoneAudioSourceTest, PacketsBecomeChunksOnlyForTheCurrentRoute) {
    make(std::nullopt);
    ASSERT_EQ(start(), "ok");
    auto first = runningBackend();
    ASSERT_TRUE(first->deliver(CaptureAudioCallbackEvent::packet(packet())));
    ASSERT_TRUE(first->deliver(CaptureAudioCallbackEvent::packet(packet())));
    EXPECT_EQ(chunkCount(), 2u);
    {
        // Keep the guard inside this block: the packets delivered further down are recorded into
        // the same vectors.
        std::lock_guard guard(eventsLock);
        EXPECT_EQ(chunks[0].data.size(), 3200u);
        ASSERT_EQ(timings.size(), 2u);
        EXPECT_EQ(timings[0].kind, CaptureSourceTimingObservation::Kind::workerAdmission);
        EXPECT_EQ(timings[0].preWorkerAgeNanoseconds, 1000u);
    }
    // A restart moves the route on: the old handler's packets are dropped.
    auto stale = first->lastHandler();
    EXPECT_EQ(source->restart(), 4);
    stale(CaptureAudioCallbackEvent::packet(packet()));
    EXPECT_EQ(chunkCount(), 2u);
    ASSERT_TRUE(runningBackend()->deliver(CaptureAudioCallbackEvent::packet(packet())));
    EXPECT_EQ(chunkCount(), 3u);
    // After stop nothing is delivered.
    auto last = runningBackend()->lastHandler();
    // The handler is fetched before this stop because afterwards there is no running backend to
    // ask for it.
    stop();
    last(CaptureAudioCallbackEvent::packet(packet()));
    EXPECT_EQ(chunkCount(), 3u);
}

// The route has to be checked for each chunk, not once for each packet. The handler restarts the
// source on the first chunk, which moves the epoch from 3 to 4, so the second chunk of the same
// packet belongs to an old route and must not arrive.
TEST_F(MicrophoneAudioSourceTest, ARestartBetweenTwoChunksOfOnePacketCutsTheDeliveryThere) {
    make(std::nullopt);
    std::atomic<int> delivered{0};
    // The restart is called from inside the chunk handler. A restart that waited for the delivery
    // in progress would wait for itself and hang here.
    CaptureAudioChunkHandler restartOnFirst = [&](CaptureAudioChunk) {
        if (++delivered == 1) source->restart();
    };
    run([&]() -> boost::asio::awaitable<void> { co_await source->start(3, std::move(restartOnFirst)); });
    auto first = runningBackend();
    CaptureAudioCallbackPacket twoChunks = packet();
    // The samples and the frame count are changed together to keep the packet consistent. 9600
    // frames fill two chunks, so one is still to come when the handler restarts the source.
    twoChunks.samples.assign(9600, 0.25f);
    twoChunks.frameCount = 9600;
    ASSERT_TRUE(first->deliver(CaptureAudioCallbackEvent::packet(twoChunks)));
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(source->sourceEpoch(), 4);
}

// A gap event from the backend must come out twice: as a timeline gap with the reason
// ringOverflow, and as a timing observation that carries the drop count.
TEST_F(MicrophoneAudioSourceTest, HandOffGapsAreReportedAsTimelineGaps) {
    make(std::nullopt);
    ASSERT_EQ(start(), "ok");
    auto running = runningBackend();
    // The first packet places the stream at host time 2.0 s and sample time 0, so the gap below
    // begins 100 ms later on the same clock.
    CaptureAudioCallbackPacket timed = packet();
    timed.timing.hostTimeNanoseconds = 2'000'000'000;
    timed.timing.sampleTime = 0;
    ASSERT_TRUE(running->deliver(CaptureAudioCallbackEvent::packet(timed)));
    CaptureCapability::CaptureAudioCallbackGap gap;
    // The numbers agree with each other: 1440 frames are 30 ms at 48 kHz, which is also the
    // distance from 2.10 s to 2.13 s.
    gap.droppedPacketCount = 3;
    gap.droppedFrameCount = 1440;
    gap.startedAtHostTimeNanoseconds = 2'100'000'000;
    gap.endedAtHostTimeNanoseconds = 2'130'000'000;
    ASSERT_TRUE(running->deliver(CaptureAudioCallbackEvent::gap(gap)));
    std::lock_guard guard(eventsLock);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].reason, CaptureSourceTimelineGapReason::ringOverflow);
    ASSERT_FALSE(timings.empty());
    EXPECT_EQ(timings.back().kind, CaptureSourceTimingObservation::Kind::gap);
    EXPECT_EQ(timings.back().droppedPacketCount, 3);
    // Compared with the bounds of the reported gap rather than with a fixed 30 ms: what matters is
    // that both reports describe the same interval.
    EXPECT_EQ(timings.back().gapDurationNanoseconds,
              gaps[0].endedAtHostTimeNanoseconds - gaps[0].startedAtHostTimeNanoseconds);
}

// The preferred device 2 fails to start, so the source moves on to device 1. The failed backend
// must be stopped even though its start threw no usable session, and the next candidate gets a
// backend object of its own.
TEST_F(MicrophoneAudioSourceTest, AFailedCandidateIsStoppedAndTheNextRunsUnderANewGeneration) {
    script->failingDevices = {2};
    make("usb-b");
    ASSERT_EQ(start(), "ok");
    EXPECT_EQ(seam->count(MicrophoneOrderingPoint::beforeSecondCandidateTake), 1);
    EXPECT_EQ(backend(0)->starts.load(), 1);
    EXPECT_EQ(backend(0)->stops.load(), 1) << "the failed candidate's backend is disposed of";
    // Compares the objects, not the device numbers: reusing backend 0 for the second candidate
    // would fail here.
    ASSERT_EQ(runningBackend(), backend(1));
    EXPECT_EQ(backend(1)->device(), 1u);
    EXPECT_TRUE(source->isUsingDefaultFallback());
}

// A failed start reports its error but does not close the session. Recovery goes on in the
// background, a second start is refused, and once the device works the source runs without another
// call to start.
TEST_F(MicrophoneAudioSourceTest, StartFailuresLeaveTheSessionWaitingWithRecoveryRunning) {
    struct Case {
        std::string what;
        std::function<void(Harness&)> script;
        std::string error;
    };
    const Case cases[] = {
        {"no input device", [](Harness& h) { h.catalog->set({}, std::nullopt); }, "selected microphone is not available"},
        {"device list fails", [](Harness& h) { h.catalog->failNext(1); }, "device list failed"},
        {"no format", [](Harness& h) { h.script->formatlessDevices = {1, 2}; }, "microphone format was not exposed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backends.clear();
        // Undoes what the previous case changed in the catalog and the script. The case's own
        // script has to run after these resets, or they would wipe out the failure it sets up.
        catalog->set({inputDevice(1, "usb-a", true)}, 1);
        script->formatlessDevices.clear();
        make(std::nullopt);
        c.script(*this);
        EXPECT_EQ(start(), c.error);
        EXPECT_EQ(runningCount(), 0);
        EXPECT_TRUE(source->isRecoveryRunning());
        EXPECT_EQ(start(), "already running") << "the session stays open until stop";
        // Once the device works, the recovery attempt starts it.
        script->formatlessDevices.clear();
        catalog->set({inputDevice(1, "usb-a", true)}, 1);
        // The recovery waits on the test runtime's clock, so nothing is retried until the clock
        // moves. The wait below asks for both a running backend and an ended recovery, since the
        // backend can be up before the recovery has finished.
        runtime.advance(500);
        ASSERT_TRUE(runtime.runUntil([&] { return runningCount() == 1 && !source->isRecoveryRunning(); }));
        EXPECT_EQ(source->selectedDeviceIdentifier(), "usb-a");
        stop();
        EXPECT_EQ(runningCount(), 0);
    }
}

// An app quits while the recovery reads the device list: the read hangs,
// the source is stopped and let go, the runtime goes, and only then does the
// read answer. The attempt on the route queue (which holds the source) must
// end, and its waiter be given back to the runtime, before the runtime's
// teardown returns; the late answer then reaches nothing.
TEST_F(MicrophoneAudioSourceTest, ARecoveryCaughtInADeviceReadWhenTheAppQuitsEndsWithTheRuntime) {
    make(std::nullopt);
    catalog->set({}, std::nullopt);
    EXPECT_EQ(start(), "selected microphone is not available");
    ASSERT_TRUE(source->isRecoveryRunning());
    Gate read;
    // Set only after the failed start, so that the read caught in the gate is the recovery's and
    // not the one made by start.
    catalog->hangAt = &read;
    runtime.advance(500);
    // Wait until the read really sits in the gate. Without this the stop could come first, and the
    // test would pass without a hanging read.
    ASSERT_TRUE(read.waitForWaiters(1));
    stop();
    std::weak_ptr<MicrophoneAudioSource> released = source;
    // Gives up the fixture's own reference. From here on only the attempt can keep the source
    // alive, which is what makes the expired weak pointer a proof that the attempt ended.
    source.reset();
    destroyRuntime();
    EXPECT_TRUE(released.expired()) << "the attempt holding the source ended with the runtime";
    ASSERT_TRUE(teardownReport);
    EXPECT_EQ(teardownReport->abandonedTasks, teardownReport->liveTasks)
        << "no task frame was held outside the runtime when it went";
    catalog->hangAt = nullptr;
    read.open();
    // With the runtime gone there is nothing left to run or advance, so the late answer is awaited
    // in real time by polling the log.
    EXPECT_TRUE(CaptureSourcesTestSupport::eventually([&] {
        for (const auto& detail : recorder->details("hardware_call")) {
            if (detail.find("op=read_devices") != std::string::npos && detail.find("outcome=late") != std::string::npos) return true;
        }
        return false;
    }));
}

// An app quits while the microphone's start hangs: the start gives up at
// its deadline, the app stops the source, lets it go and destroys the
// runtime, and only then does the start return. The late answer must still
// stop the backend it started (on the call's own thread, the runtime being
// gone), or the microphone stays captured until the process exits.
TEST_F(MicrophoneAudioSourceTest, AStartAnsweringAfterTheRuntimeIsGoneStillStopsItsBackend) {
    Gate gate;
    script->hangStartAt = &gate;
    make(std::nullopt);
    std::string outcome;
    startPastHungDeadline(gate, kMicrophoneStartDeadlineMilliseconds, outcome);
    EXPECT_EQ(outcome, "the microphone device did not start within 3000 ms");
    stop();
    std::weak_ptr<MicrophoneAudioSource> released = source;
    source.reset();
    destroyRuntime();
    EXPECT_TRUE(released.expired());
    // Holds the backend itself, so its counters stay readable after the source has been released.
    const auto started = backend(0);
    EXPECT_EQ(started->stops.load(), 0) << "nothing stopped it before it answered";

    script->hangStartAt = nullptr;
    gate.open();
    EXPECT_TRUE(CaptureSourcesTestSupport::eventually([&] { return started->stops.load() == 1 && !started->isRunning(); }));
    EXPECT_EQ(started->starts.load(), 1);
    EXPECT_EQ(started->stops.load(), 1);
    // Polled apart from the stop count, because the count rises inside the stop while the outcome
    // can only be logged after it. The late=1 field marks a backend that answered after its start
    // had been given up.
    EXPECT_TRUE(CaptureSourcesTestSupport::eventually([&] {
        const auto lines = recorder->details("backend_teardown");
        return std::find(lines.begin(), lines.end(), "backend=microphone outcome=ok ms=0 late=1") != lines.end();
    }));
}

// A stop must win over a start that hangs in the backend: the start ends with captureNotRunning,
// the backend is stopped once it answers, and no recovery is left behind to bring the microphone
// back.
TEST_F(MicrophoneAudioSourceTest, StopDuringAStartEndsItAndALaterStartSucceeds) {
    Gate gate;
    script->hangStartAt = &gate;
    make(std::nullopt);
    std::string first;
    // Spawned instead of run to its end, because the test has to go on while the start hangs. The
    // catch keeps captureNotRunning apart from other errors, so a deadline message could not pass
    // for the expected outcome.
    auto task = runtime.spawn([&]() -> boost::asio::awaitable<void> {
        try {
            CaptureAudioChunkHandler ignore = [](CaptureAudioChunk) {};
            co_await source->start(2, std::move(ignore));
            first = "ok";
        } catch (const CaptureCapabilityError& error) {
            first = error.errorCase() == CaptureCapabilityError::Case::captureNotRunning ? "not running" : error.detail();
        }
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(gate.waitForWaiters(1));
    stop();
    // Checked before the gate opens, so the stop has passed its fence while the backend's start is
    // still hanging.
    EXPECT_EQ(seam->count(MicrophoneOrderingPoint::afterLifecycleFence), 1);
    script->hangStartAt = nullptr;
    gate.open();
    ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
    EXPECT_EQ(first, "not running");
    // The stop follows the backend's late answer and may come after the start task has ended, so
    // it is waited for rather than read at once.
    EXPECT_TRUE(runtime.runUntil([&] { return backend(0)->stops.load() == 1; }));
    EXPECT_EQ(runningCount(), 0);
    EXPECT_FALSE(source->isRecoveryRunning());
    // Had the first session stayed open, this start would answer "already running".
    ASSERT_EQ(start(), "ok");
    EXPECT_EQ(runningCount(), 1);
}

TEST_F(MicrophoneAudioSourceTest, AStopWhoseBackendHangsReturnsAtTheEndOfItsBudget) {
    make(std::nullopt);
    ASSERT_EQ(start(), "ok");
    // This stop never returns: its thread outlives the test, so its gate does too.
    static Gate* const never = new Gate;
    Gate& gate = *never;
    script->hangStopAt = &gate;
    auto stopping = runtime.spawn([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    runtime.runUntilIdle();
    ASSERT_TRUE(gate.waitForWaiters(1));
    // The budget's timer must exist before the clock moves. Advancing too early would count the
    // budget from a later time, and the stop would still be waiting after 2000 ms.
    ASSERT_TRUE(runtime.runUntil([&] { return runtime.pendingTimerCount() >= 1; }));
    // 1999 ms leave the stop waiting and one more ends it, which pins the budget at exactly 2000
    // ms.
    runtime.advance(1999);
    EXPECT_FALSE(stopping.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(runtime.runUntil([&] { return stopping.isFinished(); }));
    // Abandoned at the budget; the session's end then reports it as leaked.
    const auto teardowns = recorder->details("backend_teardown");
    ASSERT_GE(teardowns.size(), 2u);
    EXPECT_EQ(teardowns[teardowns.size() - 2], "backend=microphone outcome=abandoned ms=2000");
    EXPECT_EQ(teardowns.back(), "backend=microphone outcome=leaked ms=2000");
    // Affects later stops only. The one already in the gate stays there.
    script->hangStopAt = nullptr;
}

TEST_F(MicrophoneAudioSourceTest, ReadinessProbesWithoutASessionAndAnswersForARunningOne) {
    make(std::nullopt);
    // No session: the probe starts a backend, waits up to 800 ms for a packet and stops it.
    auto idle = readiness();
    EXPECT_TRUE(idle.isReady);
    EXPECT_EQ(runningCount(), 0);
    EXPECT_EQ(backend(0)->starts.load(), 1);
    // Running: answered from the running backend, nothing probed.
    ASSERT_EQ(start(), "ok");
    // This holds the number of backends made so far, so the equality below shows that readiness
    // created none while a session was running.
    const auto starts = backendCount();
    EXPECT_TRUE(readiness().isReady);
    EXPECT_EQ(backendCount(), starts);
    EXPECT_EQ(runningCount(), 1);
    stop();
    // No device at all.
    catalog->set({}, std::nullopt);
    auto none = readiness();
    EXPECT_FALSE(none.isReady);
    EXPECT_EQ(none.reason, "no microphone input device is available");
}

// The first answer takes two starts, device 2 failing and device 1 succeeding. The second takes
// two more, both failing, which gives the total of 4. Each probe also has to leave nothing
// running.
TEST_F(MicrophoneAudioSourceTest, ReadinessTriesTheNextCandidateAndAnswersTheLastFailure) {
    make("usb-b");
    script->failingDevices = {2};
    auto answer = readiness();
    EXPECT_TRUE(answer.isReady) << "the default input answered after the preferred device failed";
    EXPECT_EQ(runningCount(), 0);
    script->failingDevices = {1, 2};
    answer = readiness();
    EXPECT_FALSE(answer.isReady);
    EXPECT_EQ(runningCount(), 0);
    // Summed over all the backends made, so the total does not depend on which backend object
    // served which attempt.
    size_t starts = 0;
    for (size_t i = 0; i < backendCount(); ++i) starts += static_cast<size_t>(backend(i)->starts.load());
    EXPECT_EQ(starts, 4u);
}

// A probe that fails must clean up after itself only. The session's backend is still starting at
// that moment, and stopping it by mistake would end a capture that readiness never owned.
TEST_F(MicrophoneAudioSourceTest, ReadinessFailingWhileASessionStartsNeverStopsThatSessionsBackend) {
    Gate gate;
    script->hangStartAt = &gate;
    make(std::nullopt);
    std::string started;
    auto task = runtime.spawn([&]() -> boost::asio::awaitable<void> {
        CaptureAudioChunkHandler ignore = [](CaptureAudioChunk) {};
        co_await source->start(2, std::move(ignore));
        started = "ok";
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(gate.waitForWaiters(1));
    // Readiness sees no running session and reads the devices behind the start; that read fails.
    catalog->failNext(1);
    CaptureSourceReadiness answer;
    auto probe = runtime.spawn([&]() -> boost::asio::awaitable<void> { answer = co_await source->readiness(); });
    runtime.runUntilIdle();
    script->hangStartAt = nullptr;
    gate.open();
    ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished() && probe.isFinished(); }));
    EXPECT_EQ(started, "ok");
    EXPECT_FALSE(answer.isReady);
    EXPECT_EQ(runningCount(), 1) << "the session's backend keeps running";
    EXPECT_EQ(backend(0)->stops.load(), 0);
}

// A sleep interval reported during a session becomes a gap, while one reported after the stop is
// dropped, even though the observer's handler can still be called.
TEST_F(MicrophoneAudioSourceTest, SleepIntervalsOfTheCurrentSessionBecomeGaps) {
    make(std::nullopt);
    ASSERT_EQ(start(), "ok");
    EXPECT_EQ(sleepWake->starts, 1);
    sleepWake->report(5'000'000'000, 65'000'000'000);
    ASSERT_TRUE(runtime.runUntil([&] {
        std::lock_guard guard(eventsLock);
        return gaps.size() == 1;
    }));
    {
        std::lock_guard guard(eventsLock);
        EXPECT_EQ(gaps[0].reason, CaptureSourceTimelineGapReason::sleepWake);
    }
    // Copied before the stop so that a report arriving late can be played afterwards.
    auto handler = sleepWake->handler;
    stop();
    EXPECT_EQ(sleepWake->stops, 1);
    // The second stop queues behind this report, so its return means the report has been handled.
    // Checking the gaps at once could pass merely because the report had not been reached yet.
    handler(CaptureSleepWakeInterval{70'000'000'000, 80'000'000'000});
    stop();  // runs on the refresh queue behind the report
    std::lock_guard guard(eventsLock);
    EXPECT_EQ(gaps.size(), 1u);
}

// When the running backend reports itself fenced, the source replaces it without a call from
// outside. The diagnostics name the cause, callback_fenced, while the restart event gives
// device_changed as its reason and raises the epoch from 5 to 6.
TEST_F(MicrophoneAudioSourceTest, AFencedBackendOfTheRunningRouteIsRestartedFromTheCatalog) {
    make(std::nullopt);
    ASSERT_EQ(start(5), "ok");
    auto running = runningBackend();
    ASSERT_TRUE(running->deliver(CaptureAudioCallbackEvent::fenced()));
    // There may be no running backend for a moment during the change, so the wait first asks for
    // one and then that it differs from the fenced one.
    ASSERT_TRUE(runtime.runUntil([&] { return runningBackend() && runningBackend() != running; }));
    EXPECT_EQ(recorder->details("microphone_backend_recovery"), std::vector<std::string>{"reason=callback_fenced"});
    ASSERT_TRUE(runtime.runUntil([&] {
        std::lock_guard guard(eventsLock);
        return sourceRestarts.size() == 1;
    }));
    std::lock_guard guard(eventsLock);
    EXPECT_EQ(sourceRestarts[0].sourceEpoch, 6);
    EXPECT_TRUE(sourceRestarts[0].isAvailable);
    EXPECT_EQ(sourceRestarts[0].reason, "device_changed");
}

}  // namespace
