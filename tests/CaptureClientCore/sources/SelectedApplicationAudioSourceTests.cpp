// The selected-application source on the Core Audio stand-in: a meeting
// application's processes, process taps in private aggregate devices, IO
// cycles run by the test, a catalog and monitors the test controls, and
// virtual time for every deadline and recovery pause.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/BoundedBackendTeardown.h"
#include "CaptureClientCore/sources/BoundedHardwareCall.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource.h"
#include "foundation/async/CaptureTask.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "SourcesTestSupport.h"
#include "tests/support/clocks/CaptureTestClocks.h"

namespace {

using namespace CaptureClientCore;
using CaptureCapability::AudioApplicationIdentity;
using CaptureCapability::AudioApplicationScope;
using CaptureCapability::CaptureCapabilityError;
using CaptureCapability::CoreAudioProcessTapBackend;
using CaptureSourcesTestSupport::DiagnosticsRecorder;
using namespace CapturePlatform;

constexpr const char* kZoom = "us.zoom.xos";

// The catalog: the application's process ids as the test sets them (none:
// not running); reads may be held at a gate.
class TestCatalog final : public CaptureCapability::CapturableApplicationCatalog {
public:
    using CapturableApplicationCatalog::applicationProcessGroup;
    CaptureCapability::ProcessGroup applicationProcessGroup(const std::string& bundleIdentifier) override {
        std::shared_ptr<CaptureSourcesTestSupport::Gate> gate;
        {
            std::lock_guard lock(mutex);
            ++reads;
            gate = readGate;
        }
        if (gate) gate->pass();
        std::lock_guard lock(mutex);
        if (!ids) throw CaptureCapabilityError::noCapturableProcessGroup(bundleIdentifier);
        CaptureCapability::ProcessGroup group{bundleIdentifier, {}};
        for (auto id : *ids) group.processes.push_back({id, static_cast<int32_t>(id), bundleIdentifier, true, {}});
        return group;
    }
    std::shared_ptr<CaptureSourcesTestSupport::Gate> holdReads() {
        std::lock_guard lock(mutex);
        readGate = std::make_shared<CaptureSourcesTestSupport::Gate>();
        return readGate;
    }
    void releaseReads() {
        std::shared_ptr<CaptureSourcesTestSupport::Gate> gate;
        {
            std::lock_guard lock(mutex);
            gate = std::move(readGate);
        }
        if (gate) gate->open();
    }
    void set(std::optional<std::vector<uint32_t>> value) {
        std::lock_guard lock(mutex);
        ids = std::move(value);
    }
    std::mutex mutex;
    std::optional<std::vector<uint32_t>> ids;
    std::shared_ptr<CaptureSourcesTestSupport::Gate> readGate;
    int64_t reads = 0;
};

class TestProcessMonitor final : public CaptureCapability::AudioProcessChangeMonitoring {
public:
    void start(OnChange onChange) override {
        std::lock_guard lock(mutex);
        handler = std::move(onChange);
        ++starts;
    }
    void stop() override {
        std::lock_guard lock(mutex);
        handler = nullptr;
        ++stops;
    }
    void fire() {
        OnChange h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (h) h();
    }
    std::mutex mutex;
    OnChange handler;
    int64_t starts = 0, stops = 0;
};

class TestSleepWake final : public CaptureSleepWakeMonitoring {
public:
    void start(Handler onSleepWake) override {
        std::lock_guard lock(mutex);
        handler = std::move(onSleepWake);
    }
    void stop() override {
        std::lock_guard lock(mutex);
        handler = nullptr;
    }
    void fire(CaptureSleepWakeInterval interval) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (h) h(interval);
    }
    std::mutex mutex;
    Handler handler;
};

// A Core Audio backend whose tap the test can stop from outside, as when
// the hand-off is shut off under the source (its worker then fences).
class ObservedBackend final : public CaptureCapability::TimedProcessTapBackend, public CaptureCapability::ProcessTapFormatProviding {
public:
    explicit ObservedBackend(std::shared_ptr<CoreAudioHAL> hal)
        : inner_(std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(), CoreAudioProcessTapBackend::Scope::selectedProcesses,
                 std::move(hal)) {}
    void start(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapSampleHandler onSamples) override {
        std::lock_guard lock(mutex_);
        inner_.start(ids, std::move(onSamples));
    }
    void startTimed(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapEventHandler onEvent) override {
        std::lock_guard lock(mutex_);
        ++starts;
        inner_.startTimed(ids, std::move(onEvent));
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        ++stops;
        inner_.stop();
    }
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override {
        std::lock_guard lock(mutex_);
        return inner_.captureFormat();
    }
    void stopFromOutside() {
        std::lock_guard lock(mutex_);
        inner_.stop();
    }
    std::atomic<int64_t> starts{0}, stops{0};

private:
    mutable std::mutex mutex_;
    CoreAudioProcessTapBackend inner_;
};

struct Recorded {
    std::mutex mutex;
    std::vector<CaptureSourceRestartEvent> restarts;
    std::vector<CaptureAudioChunk> chunks;
    std::vector<CaptureSourceTimelineGap> gaps;
    template <class T>
    size_t count(std::vector<T>& v) {
        std::lock_guard lock(mutex);
        return v.size();
    }
};

class SelectedApplicationAudioSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = DiagnosticsRecorder::install();
        CoreAudioProcessConfiguration meeting;
        meeting.pid = 700;
        meeting.bundleIdentifier = kZoom;
        meeting.isRunningOutput = true;
        meeting.outputSignal = makeSineSignal(440, 0.3f);
        processA = hal->addProcess(meeting);
        catalog->set(std::vector<uint32_t>{processA});
    }
    void TearDown() override {
        if (runtimeDestroyed) {
            DiagnosticsRecorder::uninstall();
            return;
        }
        if (source) {
            stop();
            // No platform call or stop of the source is still on its way back.
            EXPECT_TRUE(until([&] { return source->hardwareCall().runningCallCount() == 0 && source->teardown().runningStopCount() == 0; }));
            source.reset();
        }
        DiagnosticsRecorder::uninstall();
    }

    std::shared_ptr<SelectedApplicationAudioSource> make(bool withFactory = true) {
        SelectedApplicationAudioSource::Dependencies d;
        d.runtime = &clocks.runtime();
        d.processCatalog = catalog;
        d.processMonitor = monitor;
        d.sleepWakeMonitor = sleepWake;
        d.monotonicClock = clocks.monotonicClock();
        d.recoveryPolicy = CaptureRetryPolicy(1, 100, 100);
        d.recoverySleeper = std::make_shared<TaskCaptureRetrySleeper>(clocks.runtime());
        auto first = newBackend();
        auto controller = std::make_shared<CaptureCapability::SelectedProcessTapController>(first);
        SelectedApplicationAudioSource::TapBackendFactory factory;
        if (withFactory) factory = [this] { return newBackend(); };
        AudioApplicationIdentity identity(kZoom, "Zoom", AudioApplicationScope::meetingApplicationProcessGroup);
        source = SelectedApplicationAudioSource::createRestoring("meeting", identity, controller, d, factory);
        source->setOnSourceRestart([this](CaptureSourceRestartEvent e) {
            std::lock_guard lock(recorded.mutex);
            recorded.restarts.push_back(e);
        });
        source->setOnTimelineGap([this](const CaptureSourceTimelineGap& g) {
            std::lock_guard lock(recorded.mutex);
            recorded.gaps.push_back(g);
        });
        return source;
    }
    std::shared_ptr<ObservedBackend> newBackend() {
        auto backend = std::make_shared<ObservedBackend>(hal);
        std::lock_guard lock(backendsMutex);
        backends.push_back(backend);
        return backend;
    }
    std::shared_ptr<ObservedBackend> backend(size_t i) {
        std::lock_guard lock(backendsMutex);
        return backends.at(i);
    }
    size_t backendCount() {
        std::lock_guard lock(backendsMutex);
        return backends.size();
    }

    // Drives the runtime until `condition` holds (a bounded real time).
    bool until(const std::function<bool()>& condition) { return clocks.runUntil(condition); }
    // A held platform call's deadline is armed on the virtual timers by the
    // calling thread after the call has begun: waits until the runtime holds
    // `armed` timers more than the `before` it held when the call was made,
    // so that a move of time that follows reaches the deadline.
    bool untilDeadlineArmed(size_t before, size_t armed) {
        return until([&] { return clocks.runtime().pendingTimerCount() >= before + armed; });
    }
    int64_t catalogReads() {
        std::lock_guard lock(catalog->mutex);
        return catalog->reads;
    }

    // Runs an awaitable on the runtime and waits (real time) for it; its error rethrown.
    template <class F>
    void run(F body) {
        auto task = spawn(std::move(body));
        ASSERT_TRUE(clocks.runUntil([&] { return task->done.load(); }));
        if (task->error) std::rethrow_exception(task->error);
    }
    struct Spawned {
        std::atomic<bool> done{false};
        std::exception_ptr error;
    };
    template <class F>
    std::shared_ptr<Spawned> spawn(F body) {
        auto state = std::make_shared<Spawned>();
        tasks.push_back(clocks.runtime().spawn([body = std::move(body), state]() -> boost::asio::awaitable<void> {
            try {
                co_await body();
            } catch (...) {
                state->error = std::current_exception();
            }
            state->done = true;
        }));
        return state;
    }
    void start(int64_t epoch) {
        run([this, epoch]() -> boost::asio::awaitable<void> {
            CaptureAudioChunkHandler onChunk = [this](CaptureAudioChunk chunk) {
                std::lock_guard lock(recorded.mutex);
                recorded.chunks.push_back(std::move(chunk));
            };
            co_await source->start(epoch, std::move(onChunk));
        });
    }
    void stop() {
        run([this]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    }
    std::optional<CaptureCapabilityError::Case> errorCase(const std::function<void()>& f) {
        try {
            f();
        } catch (const CaptureCapabilityError& e) {
            return e.errorCase();
        }
        return std::nullopt;
    }
    AudioObjectID liveAggregate() {
        auto devices = hal->aggregateDevices();
        return devices.empty() ? kAudioObjectUnknown : devices.back().deviceID;
    }
    // Enough IO cycles for `chunks` more 100 ms chunks, waiting for the worker.
    bool deliverChunks(size_t chunks) {
        const size_t wanted = recorded.count(recorded.chunks) + chunks;
        return until([&] {
            hal->runIOCycles(liveAggregate(), 1);
            return recorded.count(recorded.chunks) >= wanted;
        });
    }
    int64_t createTapCalls() {
        int64_t n = 0;
        for (const auto& call : hal->callLog()) n += call.call == CoreAudioCall::createProcessTap ? 1 : 0;
        return n;
    }
    std::vector<CaptureSourceRestartEvent> restarts() {
        std::lock_guard lock(recorded.mutex);
        return recorded.restarts;
    }
    bool restartsReach(size_t n) {
        return until([&] { return recorded.count(recorded.restarts) >= n; });
    }
    // Moves virtual time until the source holds a tap again (or gives up).
    // Time moves only while no platform call runs within its deadline, so
    // that a call a slow machine has not finished yet is not timed out by
    // virtual time racing ahead of it.
    bool advanceUntil(const std::function<bool()>& condition, int rounds = 200) {
        const auto callsSettled = [&] {
            const BoundedHardwareCall& calls = source->hardwareCall();
            return calls.runningCallCount() <= calls.hungCallCount();
        };
        for (int i = 0; i < rounds; ++i) {
            if (condition()) return true;
            if (!until([&] { return condition() || callsSettled(); })) return false;
            if (condition()) return true;
            clocks.advance(50);
            clocks.runUntil([] { return false; }, std::chrono::milliseconds(2));
        }
        return condition();
    }

    // Destroys the runtime as an app's teardown does, after it has let the
    // source go; what its destruction found is kept in `teardownReport`.
    void destroyRuntime() {
        clocks.runtime().setTeardownObserver([this](const CaptureFoundation::CaptureRuntimeTeardownReport& report) {
            teardownReport = report;
        });
        runtimeDestroyed = true;
        clocks.destroyRuntime();
    }
    bool lateAnswerLogged(const std::string& operation) {
        for (const auto& detail : recorder->details("hardware_call")) {
            if (detail.find("op=" + operation) != std::string::npos && detail.find("outcome=late") != std::string::npos) return true;
        }
        return false;
    }

    CaptureTestSupport::CaptureTestClocks clocks;
    bool runtimeDestroyed = false;
    std::optional<CaptureFoundation::CaptureRuntimeTeardownReport> teardownReport;
    std::vector<CaptureFoundation::CaptureTask<void>> tasks;
    std::shared_ptr<DiagnosticsRecorder> recorder;
    std::shared_ptr<InProcessCoreAudioHAL> hal = InProcessCoreAudioHAL::makeDefaultMachine(CoreAudioIOClock::manual);
    AudioObjectID processA = 0;
    std::shared_ptr<TestCatalog> catalog = std::make_shared<TestCatalog>();
    std::shared_ptr<TestProcessMonitor> monitor = std::make_shared<TestProcessMonitor>();
    std::shared_ptr<TestSleepWake> sleepWake = std::make_shared<TestSleepWake>();
    std::mutex backendsMutex;
    std::vector<std::shared_ptr<ObservedBackend>> backends;
    std::shared_ptr<SelectedApplicationAudioSource> source;
    Recorded recorded;
};

TEST_F(SelectedApplicationAudioSourceTest, StartDeliversTimedChunksAndStopReleasesTheTap) {
    make();
    start(0);
    EXPECT_EQ(source->sourceEpoch(), 1);
    EXPECT_EQ(source->processObjectIDs(), std::vector<uint32_t>{processA});
    EXPECT_EQ(hal->processTaps().size(), 1u);
    ASSERT_TRUE(deliverChunks(3));
    {
        std::lock_guard lock(recorded.mutex);
        for (const auto& chunk : recorded.chunks) {
            EXPECT_EQ(chunk.data.size(), 3200u);
            EXPECT_FALSE(chunk.echoCancellationVerified);
        }
        // Each chunk carries the timeline's host time, in order.
        for (size_t i = 1; i < recorded.chunks.size(); ++i) {
            ASSERT_TRUE(recorded.chunks[i].sourceHostTimeNanoseconds && recorded.chunks[i - 1].sourceHostTimeNanoseconds);
            EXPECT_GT(*recorded.chunks[i].sourceHostTimeNanoseconds, *recorded.chunks[i - 1].sourceHostTimeNanoseconds);
        }
    }
    // A second claim is refused and leaves the first untouched.
    EXPECT_EQ(errorCase([&] { start(7); }), CaptureCapabilityError::Case::captureAlreadyRunning);
    EXPECT_EQ(source->sourceEpoch(), 1);

    stop();
    EXPECT_TRUE(hal->processTaps().empty());
    EXPECT_TRUE(hal->aggregateDevices().empty());
    EXPECT_EQ(monitor->stops, 1);
    const auto delivered = recorded.count(recorded.chunks);
    EXPECT_EQ(recorder->details("backend_teardown").size(), 1u);
    EXPECT_NE(recorder->details("backend_teardown").at(0).find("outcome=ok"), std::string::npos);
    // stop() works in every state, also again.
    stop();
    EXPECT_EQ(recorded.count(recorded.chunks), delivered);
    EXPECT_TRUE(restarts().empty());
}

TEST_F(SelectedApplicationAudioSourceTest, FenceOfTheCurrentTapRebuildsWithTheNextEpochAndADeviceGap) {
    make();
    start(5);
    ASSERT_TRUE(deliverChunks(1));
    backend(0)->stopFromOutside();  // the hand-off fences under the source
    ASSERT_TRUE(restartsReach(1));
    auto events = restarts();
    EXPECT_EQ(events[0].sourceEpoch, 6);
    EXPECT_TRUE(events[0].isAvailable);
    EXPECT_EQ(events[0].reason, "process_group_changed");
    EXPECT_EQ(recorder->details("meeting_audio_backend_recovery"), std::vector<std::string>{"reason=callback_fenced"});
    EXPECT_TRUE(until([&] {
        std::lock_guard lock(recorded.mutex);
        return std::count_if(recorded.gaps.begin(), recorded.gaps.end(), [](const CaptureSourceTimelineGap& g) {
                   return g.reason == CaptureSourceTimelineGapReason::deviceDiscontinuity;
               }) == 1;
    }));
    // The rebuilt tap has a backend of its own and delivers.
    EXPECT_EQ(backendCount(), 2u);
    EXPECT_EQ(backend(1)->starts, 1);
    ASSERT_TRUE(deliverChunks(1));
    // The retired tap's own fence (it was stopped as it was replaced) changed nothing.
    EXPECT_EQ(restarts().size(), 1u);
    EXPECT_EQ(source->sourceEpoch(), 6);
}

TEST_F(SelectedApplicationAudioSourceTest, QuitAndRelaunchGiveOneUnavailableThenOneAvailableEventAndOneGap) {
    make();
    start(1);
    hal->removeProcess(processA);
    catalog->set(std::nullopt);
    monitor->fire();
    ASSERT_TRUE(restartsReach(1));
    EXPECT_EQ(restarts()[0].sourceEpoch, 2);
    EXPECT_FALSE(restarts()[0].isAvailable);
    EXPECT_FALSE(source->isRunning());
    EXPECT_TRUE(source->needsReattach());
    EXPECT_TRUE(until([&] { return hal->processTaps().empty(); }));

    // Recovery polls the catalog; failed attempts announce nothing more.
    const auto readsBefore = [&] { std::lock_guard l(catalog->mutex); return catalog->reads; }();
    advanceUntil([&] { std::lock_guard l(catalog->mutex); return catalog->reads >= readsBefore + 3; });
    EXPECT_EQ(restarts().size(), 1u);

    CoreAudioProcessConfiguration meeting;
    meeting.pid = 701;
    meeting.bundleIdentifier = kZoom;
    meeting.isRunningOutput = true;
    const auto relaunched = hal->addProcess(meeting);
    catalog->set(std::vector<uint32_t>{relaunched});
    ASSERT_TRUE(advanceUntil([&] { return source->isRunning(); }));
    ASSERT_TRUE(restartsReach(2));
    auto events = restarts();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].sourceEpoch, 3);
    EXPECT_TRUE(events[1].isAvailable);
    EXPECT_EQ(source->processObjectIDs(), std::vector<uint32_t>{relaunched});
    ASSERT_TRUE(until([&] { return recorded.count(recorded.gaps) >= 1; }));
    std::lock_guard lock(recorded.mutex);
    ASSERT_EQ(recorded.gaps.size(), 1u);
    EXPECT_EQ(recorded.gaps[0].reason, CaptureSourceTimelineGapReason::deviceDiscontinuity);
    EXPECT_GT(recorded.gaps[0].endedAtHostTimeNanoseconds, recorded.gaps[0].startedAtHostTimeNanoseconds);
}

TEST_F(SelectedApplicationAudioSourceTest, WatchdogRequestsAreSkippedCoalescedOrRebuild) {
    make();
    start(1);
    auto request = [&] { return spawn([this]() -> boost::asio::awaitable<void> { co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall); }); };
    // Fresh tap, same processes, nothing delivered yet: skipped.
    auto first = request();
    ASSERT_TRUE(clocks.runUntil([&] { return first->done.load(); }));
    EXPECT_EQ(recorder->details("process_tap_restart_skipped"),
              std::vector<std::string>{"reason=unchanged_never_delivered objects=1 age_ms=0"});
    EXPECT_TRUE(restarts().empty());

    // A request while one waits on the queue (behind a refresh held at the
    // catalog) is coalesced at once.
    const int64_t readsBefore = catalogReads();
    catalog->holdReads();
    monitor->fire();
    ASSERT_TRUE(until([&] { return catalogReads() > readsBefore; }));
    auto held = request();
    clocks.runUntilIdle();
    auto second = request();
    ASSERT_TRUE(clocks.runUntil([&] { return second->done.load(); }));
    EXPECT_EQ(recorder->details("process_tap_restart_coalesced"), std::vector<std::string>{"reason=watchdog_stall"});
    catalog->releaseReads();
    ASSERT_TRUE(clocks.runUntil([&] { return held->done.load(); }));
    EXPECT_EQ(recorder->details("process_tap_restart_skipped").size(), 2u);

    // Past the identical-rebuild window the tap is rebuilt.
    clocks.advance(30'000);
    auto late = request();
    ASSERT_TRUE(clocks.runUntil([&] { return late->done.load(); }));
    EXPECT_EQ(recorder->details("process_tap_restart"),
              std::vector<std::string>{"reason=watchdog_stall objects=1 changed=0 packets=0 age_ms=30000"});
    ASSERT_EQ(restarts().size(), 1u);
    EXPECT_EQ(restarts()[0].sourceEpoch, 2);
    EXPECT_TRUE(restarts()[0].isAvailable);
}

TEST_F(SelectedApplicationAudioSourceTest, HungCreateTimesOutAnswersNotYetAndIsDisposedOnceWhenItAnswers) {
    make();
    start(1);
    auto gate = hal->hang(CoreAudioCall::createProcessTap, 1);
    const size_t timers = clocks.runtime().pendingTimerCount();
    auto restarting = spawn([this]() -> boost::asio::awaitable<void> { co_await source->restart(); });
    ASSERT_TRUE(until([&] { return gate->heldCount() >= 1; }));
    // The replaced tap's stop and the creation each wait on a deadline.
    ASSERT_TRUE(untilDeadlineArmed(timers, 2));
    clocks.advance(SelectedApplicationAudioSource::kTapStartDeadlineMilliseconds);
    ASSERT_TRUE(clocks.runUntil([&] { return restarting->done.load(); }));
    EXPECT_EQ(errorCase([&] { std::rethrow_exception(restarting->error); }), CaptureCapabilityError::Case::processTapStartTimedOut);
    ASSERT_EQ(restarts().size(), 1u);
    EXPECT_EQ(restarts()[0].sourceEpoch, 2);
    EXPECT_FALSE(restarts()[0].isAvailable);
    EXPECT_TRUE(source->needsReattach());

    // While the creation is unanswered, a process change and the recovery it
    // starts answer "not yet": no new platform call, no new epoch, no new event.
    const auto calls = createTapCalls();
    monitor->fire();
    const auto minted = source->mintedTapInstanceCount();
    for (int i = 0; i < 10; ++i) {
        clocks.advance(100);
        clocks.runUntil([] { return false; }, std::chrono::milliseconds(3));
    }
    EXPECT_EQ(createTapCalls(), calls);
    EXPECT_EQ(source->mintedTapInstanceCount(), minted);
    EXPECT_EQ(source->sourceEpoch(), 2);
    EXPECT_EQ(restarts().size(), 1u);
    auto hw = recorder->details("hardware_call");
    EXPECT_TRUE(std::any_of(hw.begin(), hw.end(), [](const std::string& d) { return d.find("op=create outcome=timeout") != std::string::npos; }));

    // The late answer disposes of its tap, once; recovery then rebuilds.
    gate->release();
    ASSERT_TRUE(until([&] { return backend(1)->stops.load() == 1; }));
    ASSERT_TRUE(advanceUntil([&] { return source->isRunning(); }));
    ASSERT_TRUE(restartsReach(2));
    EXPECT_EQ(restarts()[1].sourceEpoch, 3);
    EXPECT_TRUE(restarts()[1].isAvailable);
    EXPECT_EQ(backend(1)->stops.load(), 1);
    EXPECT_TRUE(until([&] { return hal->processTaps().size() == 1u; }));
}

TEST_F(SelectedApplicationAudioSourceTest, AStartThatNeverAnswersIsReportedLeakedAtStop) {
    make();
    auto gate = hal->hang(CoreAudioCall::createProcessTap, 1);
    const size_t timers = clocks.runtime().pendingTimerCount();
    auto starting = spawn([this]() -> boost::asio::awaitable<void> { CaptureAudioChunkHandler onChunk = [](CaptureAudioChunk) {};
        co_await source->start(1, std::move(onChunk));
    });
    ASSERT_TRUE(until([&] { return gate->heldCount() >= 1; }));
    ASSERT_TRUE(untilDeadlineArmed(timers, 1));
    clocks.advance(SelectedApplicationAudioSource::kTapStartDeadlineMilliseconds);
    ASSERT_TRUE(clocks.runUntil([&] { return starting->done.load(); }));
    EXPECT_EQ(errorCase([&] { std::rethrow_exception(starting->error); }), CaptureCapabilityError::Case::processTapStartTimedOut);
    EXPECT_TRUE(source->needsReattach());
    stop();
    auto hw = recorder->details("hardware_call");
    EXPECT_TRUE(std::any_of(hw.begin(), hw.end(), [](const std::string& d) { return d.find("op=create outcome=leaked") != std::string::npos; }));
    // The stop neither stopped nor retired the unanswered instance; its late answer disposes it.
    EXPECT_EQ(backend(0)->stops.load(), 0);
    gate->release();
    ASSERT_TRUE(until([&] { return backend(0)->stops.load() == 1; }));
    EXPECT_TRUE(until([&] { return hal->processTaps().empty(); }));
}

// An app quits while a tap's creation hangs: the start gives up at its
// deadline, the app stops the source, lets it go and destroys the runtime,
// and only then does the creation return. The late answer must still
// dispose of the tap it made (on the call's own thread, the runtime being
// gone), or the tap and its aggregate device live until the process exits.
TEST_F(SelectedApplicationAudioSourceTest, ACreationAnsweringAfterTheRuntimeIsGoneStillDisposesOfItsTap) {
    make();
    auto gate = hal->hang(CoreAudioCall::createProcessTap, 1);
    auto starting = spawn([this]() -> boost::asio::awaitable<void> { CaptureAudioChunkHandler onChunk = [](CaptureAudioChunk) {};
        co_await source->start(1, std::move(onChunk));
    });
    ASSERT_TRUE(until([&] { return gate->heldCount() >= 1; }));
    ASSERT_TRUE(until([&] { return clocks.runtime().pendingTimerCount() >= 1; }));
    clocks.advance(SelectedApplicationAudioSource::kTapStartDeadlineMilliseconds);
    ASSERT_TRUE(clocks.runUntil([&] { return starting->done.load(); }));
    EXPECT_EQ(errorCase([&] { std::rethrow_exception(starting->error); }), CaptureCapabilityError::Case::processTapStartTimedOut);
    stop();
    std::weak_ptr<SelectedApplicationAudioSource> released = source;
    source.reset();
    destroyRuntime();
    EXPECT_TRUE(released.expired());
    const auto created = backend(0);
    EXPECT_EQ(created->stops.load(), 0) << "nothing stopped it before it answered";

    gate->release();
    EXPECT_TRUE(CaptureSourcesTestSupport::eventually([&] { return created->stops.load() == 1; }));
    EXPECT_EQ(created->starts.load(), 1);
    EXPECT_TRUE(CaptureSourcesTestSupport::eventually([&] { return hal->processTaps().empty() && hal->aggregateDevices().empty(); }));
    EXPECT_TRUE(CaptureSourcesTestSupport::eventually([&] { return lateAnswerLogged("create"); }));
}

TEST_F(SelectedApplicationAudioSourceTest, AnEmptyProcessListTearsTheTapDownSoTheEventMatchesTheAudio) {
    make();
    start(1);
    ASSERT_TRUE(deliverChunks(1));
    std::optional<int64_t> epoch;
    EXPECT_EQ(errorCase([&] { run([&]() -> boost::asio::awaitable<void> { std::vector<uint32_t> none;
        epoch = co_await source->refresh(none);
    }); }),
              CaptureCapabilityError::Case::emptyProcessGroup);
    ASSERT_EQ(restarts().size(), 1u);
    EXPECT_EQ(restarts()[0].sourceEpoch, 2);
    EXPECT_FALSE(restarts()[0].isAvailable);
    EXPECT_FALSE(source->isRunning());
    EXPECT_TRUE(until([&] { return hal->processTaps().empty(); }));
    const auto delivered = recorded.count(recorded.chunks);
    hal->runIOCycles(liveAggregate(), 20);
    EXPECT_EQ(recorded.count(recorded.chunks), delivered);
}

TEST_F(SelectedApplicationAudioSourceTest, RefreshAndRestartFollowTheProcessList) {
    make();
    const std::vector<uint32_t> one{processA}, twice{processA, processA};
    EXPECT_EQ(errorCase([&] { run([&]() -> boost::asio::awaitable<void> { co_await source->refresh(one); }); }),
              CaptureCapabilityError::Case::captureNotRunning);
    start(3);
    int64_t epoch = 0;
    run([&]() -> boost::asio::awaitable<void> { epoch = co_await source->refresh(twice); });
    EXPECT_EQ(epoch, 3);
    EXPECT_TRUE(restarts().empty());
    monitor->fire();  // same processes: nothing changes
    run([&]() -> boost::asio::awaitable<void> { epoch = co_await source->refresh(one); });
    EXPECT_TRUE(restarts().empty());
    run([&]() -> boost::asio::awaitable<void> { epoch = co_await source->restart(); });
    EXPECT_EQ(epoch, 4);
    ASSERT_EQ(restarts().size(), 1u);
    EXPECT_TRUE(restarts()[0].isAvailable);
    // The replaced tap is retired on a thread of its own, after the restart has answered.
    EXPECT_TRUE(until([&] { return hal->processTaps().size() == 1u; }));
}

TEST_F(SelectedApplicationAudioSourceTest, WithoutAFactoryAStopOfAReplacedRunNeverEndsTheNewerTap) {
    make(false);
    start(1);
    run([&]() -> boost::asio::awaitable<void> { co_await source->restart(); });
    // Both runs share the injected controller and its one backend.
    EXPECT_EQ(backendCount(), 1u);
    EXPECT_EQ(backend(0)->starts, 2);
    EXPECT_EQ(hal->processTaps().size(), 1u);
    // A retried stop of the first run (what resolving an abandoned teardown does) leaves the tap.
    auto& teardown = const_cast<BoundedBackendTeardown&>(source->teardown());
    teardown.resolveAbandonedGenerations(INT64_MAX);
    ASSERT_TRUE(deliverChunks(1));
    stop();
    EXPECT_TRUE(hal->processTaps().empty());
}

TEST_F(SelectedApplicationAudioSourceTest, ReadinessProbesWithATapOfItsOwnAndNeverTouchesTheCurrentOne) {
    make();
    CaptureSourceReadiness readiness;
    // The probe waits for a callback, up to 800 ms of virtual time.
    auto probing = spawn([&]() -> boost::asio::awaitable<void> { readiness = co_await source->readiness(); });
    ASSERT_TRUE(until([&] { return !hal->processTaps().empty(); }));
    ASSERT_TRUE(advanceUntil([&] {
        hal->runIOCycles(liveAggregate(), 1);
        return probing->done.load();
    }));
    EXPECT_TRUE(readiness.isReady);
    EXPECT_TRUE(hal->processTaps().empty());
    EXPECT_EQ(source->processObjectIDs(), std::vector<uint32_t>{processA});

    catalog->set(std::nullopt);
    run([&]() -> boost::asio::awaitable<void> { readiness = co_await source->readiness(); });
    EXPECT_FALSE(readiness.isReady);
    EXPECT_EQ(readiness.reason, "meetingAppNotRunning");
}

TEST_F(SelectedApplicationAudioSourceTest, ARestartRequestQueuedBeforeStopReopensNothing) {
    make();
    start(1);
    clocks.advance(30'000);
    const int64_t readsBefore = catalogReads();
    catalog->holdReads();
    auto requesting = spawn([this]() -> boost::asio::awaitable<void> { co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall); });
    ASSERT_TRUE(until([&] { return catalogReads() > readsBefore; }));
    // stop() releases the claim at once, then waits its turn on the queue.
    auto stopping = spawn([this]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    ASSERT_TRUE(until([&] { return !source->isRunning(); }));
    catalog->releaseReads();
    ASSERT_TRUE(clocks.runUntil([&] { return requesting->done.load() && stopping->done.load(); }));
    EXPECT_TRUE(restarts().empty());
    EXPECT_TRUE(recorder->details("process_tap_restart").empty());
    EXPECT_TRUE(hal->processTaps().empty());
}

TEST_F(SelectedApplicationAudioSourceTest, SleepBecomesASleepGapWhileClaimed) {
    make();
    start(1);
    ASSERT_TRUE(deliverChunks(1));
    const uint64_t now = clocks.monotonicClock()->nowNanoseconds();
    sleepWake->fire({now, now + 60'000'000'000ull});
    EXPECT_TRUE(until([&] {
        std::lock_guard lock(recorded.mutex);
        return std::any_of(recorded.gaps.begin(), recorded.gaps.end(), [&](const CaptureSourceTimelineGap& g) {
            return g.reason == CaptureSourceTimelineGapReason::sleepWake && g.startedAtHostTimeNanoseconds == now;
        });
    }));
    // After a stop the monitor's late intervals change nothing.
    stop();
    const auto gaps = recorded.count(recorded.gaps);
    sleepWake->fire({now, now + 1});
    clocks.runUntilIdle();
    EXPECT_EQ(recorded.count(recorded.gaps), gaps);
}

TEST_F(SelectedApplicationAudioSourceTest, RebindTakesOnlyAReleasedSourceAndAMeetingApplication) {
    make();
    auto teams = AudioApplicationIdentity("com.microsoft.teams2", "Teams", AudioApplicationScope::meetingApplicationProcessGroup);
    auto rebind = [&](CaptureSourceRebindSelection selection, int64_t epoch) {
        run([&, selection, epoch]() -> boost::asio::awaitable<void> { CaptureAudioChunkHandler onChunk = [](CaptureAudioChunk) {};
            co_await source->rebind(selection, epoch, std::move(onChunk));
        });
    };
    EXPECT_EQ(errorCase([&] { rebind(CaptureSourceRebindSelection::microphone("mic"), 1); }),
              CaptureCapabilityError::Case::processTapRuntimeFailed);
    // Teams is not running: the rebind fails and the source ends released.
    catalog->set(std::nullopt);
    EXPECT_EQ(errorCase([&] { rebind(CaptureSourceRebindSelection::meetingApplication(teams), 1); }),
              CaptureCapabilityError::Case::noCapturableProcessGroup);
    EXPECT_EQ(source->committedSelection()->asMeetingApplication()->identity.bundleIdentifier, kZoom);
    catalog->set(std::vector<uint32_t>{processA});
    start(1);
    EXPECT_EQ(errorCase([&] { rebind(CaptureSourceRebindSelection::meetingApplication(teams), 1); }),
              CaptureCapabilityError::Case::captureAlreadyRunning);
    stop();
    rebind(CaptureSourceRebindSelection::meetingApplication(teams), 0);
    EXPECT_EQ(source->sourceEpoch(), 1);
    EXPECT_EQ(source->application().bundleIdentifier, "com.microsoft.teams2");
    EXPECT_TRUE(source->isRunning());
    EXPECT_FALSE(source->restoreCommittedSelection(CaptureSourceRebindSelection::microphone("mic")));
    EXPECT_TRUE(source->restoreCommittedSelection(CaptureSourceRebindSelection::meetingApplication(teams)));
    EXPECT_TRUE(source->processObjectIDs().empty());
}

TEST_F(SelectedApplicationAudioSourceTest, DestroyingTheSourceWithWorkPendingIsSafe) {
    make();
    start(1);
    clocks.advance(30'000);
    const int64_t readsBefore = catalogReads();
    catalog->holdReads();
    auto requesting = spawn([this]() -> boost::asio::awaitable<void> { co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall); });
    ASSERT_TRUE(until([&] { return catalogReads() > readsBefore; }));
    monitor->fire();  // a refresh queued behind the request
    auto stopping = spawn([this]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    ASSERT_TRUE(until([&] { return !source->isRunning(); }));
    std::weak_ptr<SelectedApplicationAudioSource> weak = source;
    source.reset();  // the awaiting tasks keep it alive only as long as they must
    catalog->releaseReads();
    ASSERT_TRUE(clocks.runUntil([&] { return requesting->done.load() && stopping->done.load(); }));
    EXPECT_TRUE(until([&] { return weak.expired(); }));
    EXPECT_TRUE(until([&] { return hal->processTaps().empty(); }));
}

// An app quits while the recovery reads the application's processes: the
// read hangs, the source is stopped and let go, the runtime goes, and only
// then does the read answer. The attempt on the refresh queue (which holds
// the source) must end, and its waiter be given back to the runtime, before
// the runtime's teardown returns; the late answer then reaches nothing.
TEST_F(SelectedApplicationAudioSourceTest, ARecoveryCaughtInAProcessReadWhenTheAppQuitsEndsWithTheRuntime) {
    make();
    start(1);
    hal->removeProcess(processA);
    catalog->set(std::nullopt);
    monitor->fire();
    ASSERT_TRUE(restartsReach(1));
    ASSERT_TRUE(until([&] { return hal->processTaps().empty(); }));
    auto read = catalog->holdReads();
    const int64_t readsBefore = catalogReads();
    ASSERT_TRUE(advanceUntil([&] { return catalogReads() > readsBefore; }));
    ASSERT_TRUE(read->waitForWaiters(1));
    // The stop waits behind the attempt; the app does not wait for it.
    spawn([this]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    clocks.runUntilIdle();
    std::weak_ptr<SelectedApplicationAudioSource> released = source;
    source.reset();
    destroyRuntime();
    EXPECT_TRUE(released.expired()) << "the attempt holding the source ended with the runtime";
    ASSERT_TRUE(teardownReport);
    EXPECT_EQ(teardownReport->abandonedTasks, teardownReport->liveTasks)
        << "no task frame was held outside the runtime when it went";
    catalog->releaseReads();
    EXPECT_TRUE(CaptureSourcesTestSupport::eventually([&] { return lateAnswerLogged("read_processes"); }));
}

}  // namespace
