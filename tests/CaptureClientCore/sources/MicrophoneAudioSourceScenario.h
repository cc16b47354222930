/*
 * Replaces what a microphone source depends on with fakes and drives the source on virtual time
 * from a gtest fixture. A test first sets the shared script objects, then calls make(), which
 * wires the fakes and event recorders into a new source, and then start(). From there the test
 * pushes packets, fires listeners or advances the clock, and reads what was recorded. Replacement
 * backends, taps and monitors share the script of the first one, so a scripted fault also reaches
 * instances that the source creates later. Fakes wait at gates without holding their locks, so a
 * test can inspect or change them while a call hangs.
 */
#pragma once

// One scenario harness for the microphone source: a scriptable catalog, a
// factory of fake backends (each start recorded, hangs and failures
// scriptable per device, packets pushed by the test), a sleep and wake
// monitor, an ordering seam that records the points it sees, virtual
// clocks, and recorders of every event the source reports.

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "SourcesTestSupport.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/clocks/CaptureTestClocks.h"

namespace MicrophoneScenario {

using CaptureCapability::AudioDeviceIdentity;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackPacket;
using CaptureCapability::CaptureCapabilityError;
using namespace CaptureClientCore;
using CaptureSourcesTestSupport::Gate;

// The name is built from the uid, so "usb-a" gives "Mic usb-a". isDefault sets only the flag on
// the device; the catalog keeps its default ID separately, and a test has to keep the two in step.
inline AudioDeviceIdentity inputDevice(uint32_t id, std::string uid, bool isDefault = false) {
    AudioDeviceIdentity device;
    device.deviceID = id;
    device.uid = uid;
    device.name = "Mic " + uid;
    device.inputChannels = 1;
    device.transport = CaptureCapability::AudioDeviceTransport::usb;
    device.isDefaultInput = isDefault;
    return device;
}

// 100 ms of 48 kHz mono at a constant level: exactly one chunk.
inline CaptureAudioCallbackPacket packet(float level = 0.25f) {
    CaptureAudioCallbackPacket p;
    p.samples.assign(4800, level);
    p.sampleRate = 48000;
    p.frameCount = 4800;
    p.preWorkerAgeNanoseconds = 1000;
    return p;
}

// Device list whose reads can be made to fail or hang. The plain fields are guarded by the public
// lock, which a test takes to read them directly; hangAt is atomic and can be set without it.
class FakeCatalog final : public CaptureCapability::AudioDeviceCatalog {
public:
    // A read is counted before it can fail, so failed reads show in `reads` too. A scripted
    // failure comes before the gate, so a failing read does not hang.
    std::vector<AudioDeviceIdentity> devices() override {
        Gate* hang = nullptr;
        {
            std::lock_guard guard(lock);
            ++reads;
            if (failures > 0) {
                --failures;
                throw CaptureCapabilityError::audioDeviceUnavailable("device list failed");
            }
            hang = hangAt.load();
        }
        // The lock is released by now, so set() can run while this call waits. The list is copied
        // only after the gate opens, and the caller therefore gets the devices as they are then,
        // not as they were when it asked.
        if (hang) hang->pass();
        std::lock_guard guard(lock);
        return list;
    }
    // This query does not use the failure count or the gate and is not counted in `reads`. It can
    // answer while devices() is hanging.
    std::optional<uint32_t> defaultInputDeviceID() override {
        std::lock_guard guard(lock);
        return defaultInput;
    }
    void set(std::vector<AudioDeviceIdentity> devices, std::optional<uint32_t> defaultID) {
        std::lock_guard guard(lock);
        list = std::move(devices);
        defaultInput = defaultID;
    }
    // Replaces the remaining count and does not add to it. After failNext(2), two devices() calls
    // throw and the third returns the list.
    void failNext(int count) {
        std::lock_guard guard(lock);
        failures = count;
    }

    std::mutex lock;
    std::vector<AudioDeviceIdentity> list;
    std::optional<uint32_t> defaultInput;
    int failures = 0;
    int reads = 0;
    std::atomic<Gate*> hangAt{nullptr};
};

// Shared by the backends of one harness. The two sets need `lock`, also when a test edits them
// during a run; the atomics do not. Gates are held as raw pointers, so a gate must outlive the
// calls that wait at it.
struct BackendScript {
    std::mutex lock;
    std::set<uint32_t> failingDevices;    // startTimed throws
    std::set<uint32_t> formatlessDevices;  // starts but exposes no format
    std::atomic<Gate*> hangStartAt{nullptr};  // startTimed waits here
    std::atomic<Gate*> hangStopAt{nullptr};   // stop waits here
    // The first packet comes with the start (what a readiness probe waits for).
    std::atomic<bool> packetOnStart{true};
};

// Keeps the handler of the current run and passes events to it. lock_ is never held while waiting
// at a gate or calling the handler, because the handler may ask this backend for its format or
// stop it, and the mutex is not recursive.
class FakeBackend final : public TimedMicrophoneCaptureBackend, public MicrophoneVoiceProcessingConfiguring {
public:
    explicit FakeBackend(std::shared_ptr<BackendScript> script) : script_(std::move(script)) {}

    // A format exists only between a completed start and the stop. A formatless device runs and
    // delivers packets but still answers nullopt here.
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override {
        std::lock_guard guard(lock_);
        if (!running_ || formatless_) return std::nullopt;
        return CaptureCapability::AudioFormat{48000, 1, 32, true, false};
    }
    void start(std::optional<uint32_t>, MicrophoneSampleHandler) override { ADD_FAILURE() << "untimed start"; }
    void startTimed(std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent) override {
        Gate* hang = nullptr;
        bool fails = false;
        bool formatless = false;
        {
            // The script is read once, before the gate. Adding a device to failingDevices while
            // its start hangs does not change that start, only later ones. A start without a
            // device ID never matches either set.
            std::lock_guard guard(script_->lock);
            hang = script_->hangStartAt.load();
            fails = deviceID && script_->failingDevices.count(*deviceID);
            formatless = deviceID && script_->formatlessDevices.count(*deviceID);
        }
        // Counts attempts, including those that hang or then throw.
        ++starts;
        // A stop() that arrives during this wait does not cancel the start. Once the gate opens,
        // the start still stores its handler and marks the backend as running, like a device call
        // that finishes late.
        if (hang) hang->pass();
        if (fails) throw CaptureCapabilityError::microphoneUnavailable("input audio unit failed (OSStatus -10851)");
        // Copied before onEvent is moved into the member, so the first packet can be delivered
        // below without the lock.
        MicrophoneEventHandler handler = onEvent;
        {
            std::lock_guard guard(lock_);
            device_ = deviceID;
            handler_ = std::move(onEvent);
            running_ = true;
            formatless_ = formatless;
        }
        // Sent after running_ is set, so a handler that asks for captureFormat() during this first
        // packet already gets an answer. With packetOnStart off, the start succeeds but stays
        // silent until the test calls deliver().
        if (script_->packetOnStart.load()) handler(CaptureAudioCallbackEvent::packet(packet()));
    }
    void stop() override {
        ++stops;
        // Until the gate opens the backend still counts as running and deliver() still reaches the
        // handler, so packets can arrive during a hanging stop.
        if (Gate* hang = script_->hangStopAt.load()) hang->pass();
        MicrophoneEventHandler handler;
        {
            std::lock_guard guard(lock_);
            running_ = false;
            // Taking the handler out under the lock makes the fence a one-time event: a second
            // stop, or a stop before any start, raises `stops` but sends nothing.
            handler = std::exchange(handler_, nullptr);
        }
        // A stopped hand-off ends with its fence, as the real one does.
        if (handler) handler(CaptureAudioCallbackEvent::fenced());
    }
    void configureVoiceProcessing(const MicrophoneVoiceProcessingDecision& decision) override {
        std::lock_guard guard(lock_);
        decisions.push_back(decision);
    }

    // Delivers one event as the hand-off worker would (false when not running).
    bool deliver(CaptureAudioCallbackEvent event) {
        MicrophoneEventHandler handler;
        {
            std::lock_guard guard(lock_);
            // The handler is called from a copy, outside the lock. If stop() runs between the copy
            // and the call, this event can reach the source after the fence.
            handler = handler_;
        }
        if (!handler) return false;
        handler(std::move(event));
        return true;
    }
    // The handler of the last start, kept to replay a stale generation's events.
    MicrophoneEventHandler lastHandler() const {
        // stop() empties handler_, so a test has to take this copy while the backend is running.
        // The copy stays callable after the stop, which is what makes the replay possible.
        std::lock_guard guard(lock_);
        return handler_;
    }
    bool isRunning() const {
        std::lock_guard guard(lock_);
        return running_;
    }
    // Keeps its value after a stop. It is nullopt before the first completed start, or when the
    // source started without naming a device.
    std::optional<uint32_t> device() const {
        std::lock_guard guard(lock_);
        return device_;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Appended under the private lock_, so read it only when no configuration call can be running.
    std::vector<MicrophoneVoiceProcessingDecision> decisions;

private:
    std::shared_ptr<BackendScript> script_;
    mutable std::mutex lock_;
    MicrophoneEventHandler handler_;
    std::optional<uint32_t> device_;
    bool running_ = false;
    bool formatless_ = false;
};

// The echo reference's tap: started with the excluded processes, scriptable
// to fail, hang, start without a format; events pushed by the test.
struct ReferenceScript {
    // Read after the start gate, unlike the device sets of BackendScript: a test can let a tap
    // start hang and decide its result before opening the gate.
    std::atomic<bool> fails{false};
    std::atomic<bool> formatless{false};
    std::atomic<Gate*> hangStartAt{nullptr};
};

// Accepts only the timed start that carries a discontinuity callback; the other two overloads fail
// the test. It has the same locking rule as FakeBackend, with no lock held at the gate or during a
// handler call.
class FakeReferenceTap final : public CaptureCapability::CallbackDiscontinuityAwareTimedProcessTapBackend,
                               public CaptureCapability::ProcessTapFormatProviding {
public:
    explicit FakeReferenceTap(std::shared_ptr<ReferenceScript> script) : script_(std::move(script)) {}

    void start(const std::vector<uint32_t>&, CaptureCapability::ProcessTapSampleHandler) override {
        ADD_FAILURE() << "untimed reference start";
    }
    void startTimed(const std::vector<uint32_t>&, CaptureCapability::ProcessTapEventHandler) override {
        ADD_FAILURE() << "reference started without its discontinuity callback";
    }
    void startTimed(const std::vector<uint32_t>& processObjectIDs, CaptureCapability::ProcessTapDiscontinuityProvider onDiscontinuity,
                    CaptureCapability::ProcessTapEventHandler onEvent) override {
        ++starts;
        if (Gate* hang = script_->hangStartAt.load()) hang->pass();
        if (script_->fails.load()) throw CaptureCapabilityError::processTapStartFailed("tap refused (OSStatus 560947818)");
        // Nothing is delivered here, unlike the microphone fake, so the first reference event
        // comes from the test through deliver(). A refused start has already thrown and leaves the
        // earlier state as it was.
        std::lock_guard guard(lock_);
        excluded = processObjectIDs;
        discontinuity_ = std::move(onDiscontinuity);
        handler_ = std::move(onEvent);
        running_ = true;
        formatless_ = script_->formatless.load();
    }
    // Sends no fence and keeps discontinuity_. raiseDiscontinuity() can therefore still call into
    // the source after the stop, which is how a test checks the answer for a retired tap.
    void stop() override {
        ++stops;
        std::lock_guard guard(lock_);
        running_ = false;
        handler_ = nullptr;
    }
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override {
        std::lock_guard guard(lock_);
        if (!running_ || formatless_) return std::nullopt;
        // Two channels, while the microphone fake reports one, so the reference and the microphone
        // differ in layout.
        return CaptureCapability::AudioFormat{48000, 2, 32, true, false};
    }
    bool deliver(CaptureAudioCallbackEvent event) {
        CaptureCapability::ProcessTapEventHandler handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        if (!handler) return false;
        handler(std::move(event));
        return true;
    }
    // What the tap's discontinuity callback answers now (0: a retired tap).
    uint64_t raiseDiscontinuity() {
        CaptureCapability::ProcessTapDiscontinuityProvider provider;
        {
            std::lock_guard guard(lock_);
            provider = discontinuity_;
        }
        // A tap that never completed a start has no provider and also gives 0, so check that it
        // was started before reading 0 as retired.
        return provider ? provider() : 0;
    }
    // Empty after stop(); take the copy while the tap is running.
    CaptureCapability::ProcessTapEventHandler lastHandler() const {
        std::lock_guard guard(lock_);
        return handler_;
    }
    bool isRunning() const {
        std::lock_guard guard(lock_);
        return running_;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // The process IDs given to the last start that succeeded. They stay readable after a stop.
    std::vector<uint32_t> excluded;

private:
    std::shared_ptr<ReferenceScript> script_;
    mutable std::mutex lock_;
    CaptureCapability::ProcessTapDiscontinuityProvider discontinuity_;
    CaptureCapability::ProcessTapEventHandler handler_;
    bool running_ = false;
    bool formatless_ = false;
};

// Constant IDs, so a test can compare a tap's `excluded` list with 77 and 78.
class FixedExclusions final : public CaptureCapability::AECReferenceExclusionProviding {
public:
    std::vector<uint32_t> currentProcessObjectIDs() override { return {77, 78}; }
};

class FixedLatency final : public CaptureCapability::AudioRouteLatencyEstimating {
public:
    int64_t estimateDelayMilliseconds(uint32_t, const std::vector<uint32_t>&) override {
        if (Gate* hang = hangAt.load()) hang->pass();
        // Read after the gate, so a value set while the estimate hangs is the one returned.
        // Without a change the answer is 35.
        return milliseconds.load();
    }
    std::atomic<int64_t> milliseconds{35};
    std::atomic<Gate*> hangAt{nullptr};
};

// The meeting application's output route: its process, and the speakers
// only once `knowsDevices` is set (until then readings are fallbacks).
class FakeOutputPath final : public CaptureCapability::AudioOutputPathProviding {
public:
    CaptureCapability::CoreAudioOutputPathSnapshot currentOutputPath() override {
        if (knowsDevices.load()) return {{4242}, {9}};
        return {{4242}, {}};
    }
    std::atomic<bool> knowsDevices{false};
};

// A canceller that passes the microphone through unchanged and counts the
// far-end blocks it was given.
class CountingEngine final : public EchoCancellationEngine {
public:
    // The setup calls accept any value, so the engine is never the reason for a pipeline failing
    // to configure.
    bool reset() override { return true; }
    bool setRenderChannels(int32_t) override { return true; }
    bool setStreamDelayMilliseconds(int32_t) override { return true; }
    bool processRender(const int16_t*, size_t) override {
        ++renderBlocks;
        return true;
    }
    bool processCapture(int16_t*, size_t) override {
        // Near-end blocks are counted as well, so a test can compare them with the render count.
        ++captureBlocks;
        return true;
    }
    EchoCancellationEngineStatistics metrics() override { return {}; }
    std::atomic<int64_t> renderBlocks{0};
    std::atomic<int64_t> captureBlocks{0};
};

// A device-change monitor whose registration and stop can hang or fail and
// whose two listeners the test fires.
struct MonitorScript {
    std::atomic<Gate*> hangStartAt{nullptr};
    std::atomic<Gate*> hangStopAt{nullptr};
    std::atomic<bool> startFails{false};
    std::atomic<bool> healthy{true};
};

// Holds two listeners, one for device changes and one for output path changes. Both are stored
// only by a start that gets past the gate and does not fail, and both are dropped by stop().
class FakeMonitor final : public CaptureCapability::AudioOutputPathChangeMonitoring,
                          public CaptureCapability::AudioOutputPathMonitoringHealth {
public:
    explicit FakeMonitor(std::shared_ptr<MonitorScript> script) : script_(std::move(script)) {}
    // The short form registers no output path listener, so outputPathHandler() is empty after it.
    void start(OnChange onChange) override { start(std::move(onChange), nullptr); }
    void start(OnChange onChange, OnChange onOutputPathChange) override {
        ++starts;
        if (Gate* hang = script_->hangStartAt.load()) hang->pass();
        // Checked after the gate, so a hanging registration can still be turned into a failure
        // before it is released.
        if (script_->startFails.load()) {
            throw CaptureCapabilityError::audioDeviceUnavailable("device-change listener failed (OSStatus -50)");
        }
        std::lock_guard guard(lock_);
        topology_ = std::move(onChange);
        outputPath_ = std::move(onOutputPathChange);
    }
    void stop() override {
        ++stops;
        // The listeners stay in place while the stop hangs, and a change can still be reported
        // during that time.
        if (Gate* hang = script_->hangStopAt.load()) hang->pass();
        std::lock_guard guard(lock_);
        topology_ = nullptr;
        outputPath_ = nullptr;
    }
    // Read from the shared script, so one change alters the answer of every monitor made from it.
    bool isOutputPathMonitoringHealthy() const override { return script_->healthy.load(); }
    // The listeners of the last start (kept to replay a stale instance's calls).
    OnChange topologyHandler() const {
        // Like the backend's handler, this is cleared by stop() and must be copied before it to
        // replay a stale call.
        std::lock_guard guard(lock_);
        return topology_;
    }
    OnChange outputPathHandler() const {
        std::lock_guard guard(lock_);
        return outputPath_;
    }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    std::shared_ptr<MonitorScript> script_;
    mutable std::mutex lock_;
    OnChange topology_;
    OnChange outputPath_;
};

class FakeSleepWake final : public CaptureSleepWakeMonitoring {
public:
    void start(Handler onSleepWake) override {
        std::lock_guard guard(lock);
        handler = std::move(onSleepWake);
        ++starts;
    }
    void stop() override {
        std::lock_guard guard(lock);
        handler = nullptr;
        ++stops;
    }
    // Calls a copy of the handler outside the lock, so the handler may call stop() on this
    // monitor. Before a start or after a stop, the report is dropped without an error.
    void report(uint64_t start, uint64_t end) {
        Handler h;
        {
            std::lock_guard guard(lock);
            h = handler;
        }
        if (h) h(CaptureSleepWakeInterval{start, end});
    }
    std::mutex lock;
    Handler handler;
    int starts = 0;
    int stops = 0;
};

class RecordingSeam final : public MicrophoneOrderingSeam {
public:
    // Only records and returns at once, so it never delays the source. Points from several threads
    // are kept in the order in which they took the lock.
    void pass(MicrophoneOrderingPoint point) override {
        std::lock_guard guard(lock);
        points.push_back(point);
    }
    int count(MicrophoneOrderingPoint point) {
        std::lock_guard guard(lock);
        return static_cast<int>(std::count(points.begin(), points.end(), point));
    }
    std::mutex lock;
    std::vector<MicrophoneOrderingPoint> points;
};

// Owns the fakes, the clocks and the source. SetUp does not create the source, which lets a test
// script failures and devices before make(). The helpers drive the runtime from the test's thread,
// and virtual time moves when a test advances it.
class Harness : public ::testing::Test {
public:
    void SetUp() override {
        recorder = CaptureSourcesTestSupport::DiagnosticsRecorder::install();
        // Device 1 is the default both in its own flag and in the catalog's ID.
        catalog->set({inputDevice(1, "usb-a", true), inputDevice(2, "usb-b")}, 1);
    }
    // Starts the source while one of its start steps hangs at `gate`: once
    // that step's deadline timer is armed, the start is still pending 1 ms
    // before `deadlineMilliseconds` and finished at it; `outcome` is then
    // "ok" or the start error's detail.
    void startPastHungDeadline(Gate& gate, int64_t deadlineMilliseconds, std::string& outcome) {
        // The task writes through references to this call's arguments, so `outcome` and the gate
        // must live until the start has finished.
        auto task = runtime.spawn([&]() -> boost::asio::awaitable<void> {
            try {
                CaptureAudioChunkHandler onChunk = [](CaptureAudioChunk) {};
                co_await source->start(3, std::move(onChunk));
                outcome = "ok";
            } catch (const CaptureCapabilityError& error) {
                outcome = error.detail();
            }
        });
        runtime.runUntilIdle();
        ASSERT_TRUE(gate.waitForWaiters(1));
        // The timer must be armed before time moves, or the deadline would be counted from a later
        // moment. For a deadline of 5000, the clock goes to 4999 with the start still pending,
        // then one more millisecond ends it.
        ASSERT_TRUE(runtime.runUntil([&] { return runtime.pendingTimerCount() >= 1; }));
        runtime.advance(deadlineMilliseconds - 1);
        EXPECT_FALSE(task.isFinished());
        runtime.advance(1);
        ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
    }
    void TearDown() override {
        // With the runtime gone, no coroutine can run, so neither the stop nor the wait for the
        // source's release is possible.
        if (runtimeDestroyed) {
            CaptureSourcesTestSupport::DiagnosticsRecorder::uninstall();
            return;
        }
        // A gate that would hold this stop has to be open by now.
        if (source) run([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
        // Work of the source still on its queues (a rebuild's last answers)
        // may call the fakes below until the source is gone.
        std::weak_ptr<MicrophoneAudioSource> released = source;
        source.reset();
        EXPECT_TRUE(runtime.runUntil([&] { return released.expired(); }));
        CaptureSourcesTestSupport::DiagnosticsRecorder::uninstall();
    }

    void make(std::optional<std::string> preferred) { make(std::move(preferred), false); }

    // With `withReference`, the source captures an echo reference from fake
    // taps (each new one recorded) over counting cancellers (each recorded);
    // with `withMonitor`, it claims fake device-change monitors (each new
    // one recorded; `reuseMonitor` makes the factory hand out the first again).
    void make(std::optional<std::string> preferred, bool withReference, bool withMonitor = false) {
        // The first backend, monitor and tap go into the environment directly and take index 0.
        // Those the source asks for through the factories follow from index 1. The factories and
        // callbacks capture this fixture, which therefore has to outlive the source.
        MicrophoneAudioSource::Environment environment;
        if (withMonitor) {
            auto firstMonitor = std::make_shared<FakeMonitor>(monitorScript);
            monitors.push_back(firstMonitor);
            environment.changeMonitor = firstMonitor;
            environment.changeMonitorFactory = [this]() -> std::shared_ptr<CaptureCapability::AudioDeviceChangeMonitoring> {
                std::lock_guard guard(backendsLock);
                // The reused monitor is not recorded again, so monitorCount() does not grow in
                // this mode.
                if (reuseMonitor.load()) return monitors.front();
                monitors.push_back(std::make_shared<FakeMonitor>(monitorScript));
                return monitors.back();
            };
        }
        if (withReference) {
            environment.capturesOutputReference = true;
            auto firstTap = std::make_shared<FakeReferenceTap>(referenceScript);
            taps.push_back(firstTap);
            environment.referenceBackend = firstTap;
            environment.referenceBackendFactory = [this]() -> std::shared_ptr<CaptureCapability::TimedProcessTapBackend> {
                auto next = std::make_shared<FakeReferenceTap>(referenceScript);
                std::lock_guard guard(backendsLock);
                taps.push_back(next);
                // The first tap has no entry here, so the times are shifted by one: entry 0
                // belongs to tap(1), entry 1 to tap(2).
                tapMadeAtMilliseconds.push_back(runtime.elapsedMilliseconds());
                return next;
            };
            environment.processCatalog = std::make_shared<FixedExclusions>();
            environment.routeLatencyEstimator = latency;
            environment.outputPathProvider = outputPath;
        }
        environment.sourceId = "mic";
        environment.preferredDeviceIdentifier = std::move(preferred);
        environment.catalog = catalog;
        auto first = std::make_shared<FakeBackend>(script);
        backends.push_back(first);
        environment.backend = first;
        environment.backendFactory = [this]() -> std::shared_ptr<MicrophoneCaptureBackend> {
            auto next = std::make_shared<FakeBackend>(script);
            std::lock_guard guard(backendsLock);
            backends.push_back(next);
            return next;
        };
        environment.sleepWakeMonitor = sleepWake;
        environment.monotonicClock = clocks.monotonicClock();
        environment.recoveryPolicy = CaptureRetryPolicy(5, 500, 4000);
        // Built on the test runtime, so a test passes recovery waits by advancing virtual time
        // instead of sleeping.
        environment.recoverySleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
        environment.orderingSeam = seam;
        source = MicrophoneAudioSource::create(runtime, std::move(environment));
        if (withReference) {
            source->setEchoCancellationPipelineFactory([this](int64_t delay) -> std::shared_ptr<ReferenceEchoCancellationPipeline> {
                // A null result stands for a canceller that cannot be made; nothing is recorded
                // for it. Otherwise engine and pipeline are added together, and engines[i] is the
                // one inside pipelines[i].
                if (!pipelinesAvailable.load()) return nullptr;
                auto engine = std::make_shared<CountingEngine>();
                auto pipeline = std::make_shared<ReferenceEchoCancellationPipeline>(delay, engine, clocks.monotonicClock());
                std::lock_guard guard(backendsLock);
                engines.push_back(engine);
                pipelines.push_back(pipeline);
                return pipeline;
            });
            source->setOnEchoCancellationMetrics([this](const EchoCancellationMetrics& metrics) {
                std::lock_guard guard(eventsLock);
                echoMetrics.push_back(metrics);
            });
        }
        // The recorders are attached before any start, so events raised during the start itself
        // are captured too.
        source->setOnRestart([this](MicrophoneRestartEvent event) {
            std::lock_guard guard(eventsLock);
            restarts.push_back(event);
        });
        source->setOnSourceRestart([this](CaptureSourceRestartEvent event) {
            std::lock_guard guard(eventsLock);
            sourceRestarts.push_back(event);
        });
        source->setOnTimelineGap([this](CaptureSourceTimelineGap gap) {
            std::lock_guard guard(eventsLock);
            gaps.push_back(gap);
        });
        source->setOnTimingObservation([this](CaptureSourceTimingObservation observation) {
            std::lock_guard guard(eventsLock);
            timings.push_back(observation);
        });
    }

    // Runs a coroutine to its end on the test runtime. An exception is carried out of the task and
    // thrown again here, so callers such as outcome() can catch it as from an ordinary call.
    template <class F>
    void run(F body) {
        std::exception_ptr error;
        auto task = runtime.spawn([body, &error]() -> boost::asio::awaitable<void> {
            try {
                co_await body();
            } catch (...) {
                error = std::current_exception();
            }
        });
        ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
        if (error) std::rethrow_exception(error);
    }

    // "ok" or the error's detail ("not running", "already running" for those cases).
    template <class F>
    std::string outcome(F body) {
        try {
            // Only capability errors become text; any other exception goes on to the test and
            // fails it.
            body();
        } catch (const CaptureCapabilityError& error) {
            if (error.errorCase() == CaptureCapabilityError::Case::captureNotRunning) return "not running";
            if (error.errorCase() == CaptureCapabilityError::Case::captureAlreadyRunning) return "already running";
            return error.detail();
        }
        return "ok";
    }

    // Chunks are appended to one list that is not cleared between starts, so after a restart
    // compare chunkCount() with its earlier value.
    std::string start(int64_t epoch = 3) {
        return outcome([&] {
            run([&, epoch]() -> boost::asio::awaitable<void> {
                CaptureAudioChunkHandler collect = [this](CaptureAudioChunk chunk) {
                    std::lock_guard guard(eventsLock);
                    chunks.push_back(std::move(chunk));
                };
                co_await source->start(epoch, std::move(collect));
            });
        });
    }
    void stop() {
        run([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    }
    CaptureSourceReadiness readiness() {
        CaptureSourceReadiness answer;
        run([&]() -> boost::asio::awaitable<void> { answer = co_await source->readiness(); });
        return answer;
    }

    std::shared_ptr<FakeBackend> backend(size_t index) {
        std::lock_guard guard(backendsLock);
        // Null past the end, so a test can ask for a replacement that has not been created yet.
        return index < backends.size() ? backends[index] : nullptr;
    }
    size_t backendCount() {
        std::lock_guard guard(backendsLock);
        return backends.size();
    }
    std::shared_ptr<FakeBackend> runningBackend() {
        std::lock_guard guard(backendsLock);
        std::shared_ptr<FakeBackend> found;
        for (const auto& b : backends) {
            if (b->isRunning()) {
                // Finding a second running backend fails the test but does not end the search; the
                // later one is returned. With none running the result is null. Use runningCount()
                // where an overlap is expected.
                EXPECT_FALSE(found) << "two backends running";
                found = b;
            }
        }
        return found;
    }
    int runningCount() {
        std::lock_guard guard(backendsLock);
        int n = 0;
        for (const auto& b : backends) n += b->isRunning() ? 1 : 0;
        return n;
    }
    std::shared_ptr<FakeMonitor> monitor(size_t index) {
        std::lock_guard guard(backendsLock);
        return index < monitors.size() ? monitors[index] : nullptr;
    }
    size_t monitorCount() {
        std::lock_guard guard(backendsLock);
        return monitors.size();
    }
    std::shared_ptr<FakeReferenceTap> tap(size_t index) {
        std::lock_guard guard(backendsLock);
        return index < taps.size() ? taps[index] : nullptr;
    }
    size_t tapCount() {
        std::lock_guard guard(backendsLock);
        return taps.size();
    }
    std::shared_ptr<ReferenceEchoCancellationPipeline> pipeline(size_t index) {
        std::lock_guard guard(backendsLock);
        return index < pipelines.size() ? pipelines[index] : nullptr;
    }
    size_t chunkCount() {
        std::lock_guard guard(eventsLock);
        return chunks.size();
    }

    // Destroys the runtime as an app's teardown does, after it has let the
    // source go; what its destruction found is kept in `teardownReport`.
    void destroyRuntime() {
        // Set before the destruction, since the report is made while the runtime is being
        // destroyed.
        runtime.setTeardownObserver([this](const CaptureFoundation::CaptureRuntimeTeardownReport& report) {
            teardownReport = report;
        });
        // This tells TearDown to skip its coroutine work. After this call, run() and the helpers
        // built on it must not be used, because `runtime` refers to the destroyed object.
        runtimeDestroyed = true;
        clocks.destroyRuntime();
    }

    // Declared first so that it is destroyed last, after the source and the fakes that use its
    // clocks. `runtime` is bound from it and must stay below it.
    CaptureTestSupport::CaptureTestClocks clocks;
    CaptureFoundation::CaptureTestRuntime& runtime = clocks.runtime();
    bool runtimeDestroyed = false;
    std::optional<CaptureFoundation::CaptureRuntimeTeardownReport> teardownReport;
    std::shared_ptr<CaptureSourcesTestSupport::DiagnosticsRecorder> recorder;
    std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    std::shared_ptr<FakeSleepWake> sleepWake = std::make_shared<FakeSleepWake>();
    std::shared_ptr<RecordingSeam> seam = std::make_shared<RecordingSeam>();
    std::shared_ptr<ReferenceScript> referenceScript = std::make_shared<ReferenceScript>();
    std::shared_ptr<FixedLatency> latency = std::make_shared<FixedLatency>();
    std::shared_ptr<FakeOutputPath> outputPath = std::make_shared<FakeOutputPath>();
    std::atomic<bool> pipelinesAvailable{true};
    std::shared_ptr<MonitorScript> monitorScript = std::make_shared<MonitorScript>();
    std::atomic<bool> reuseMonitor{false};
    std::vector<std::shared_ptr<FakeMonitor>> monitors;
    // Guards the lists of created objects: monitors, backends, taps with their times, engines and
    // pipelines. The accessors take it because factories may add to these lists while a test is
    // looking. A backend's own lock may be taken inside it, never the other way round.
    std::mutex backendsLock;
    std::vector<std::shared_ptr<FakeBackend>> backends;
    std::vector<std::shared_ptr<FakeReferenceTap>> taps;
    std::vector<int64_t> tapMadeAtMilliseconds;
    std::vector<std::shared_ptr<CountingEngine>> engines;
    std::vector<std::shared_ptr<ReferenceEchoCancellationPipeline>> pipelines;
    // Guards the recorded events from `restarts` to `echoMetrics`. Take it to read those lists
    // while the source may still be reporting.
    std::mutex eventsLock;
    std::vector<MicrophoneRestartEvent> restarts;
    std::vector<CaptureSourceRestartEvent> sourceRestarts;
    std::vector<CaptureSourceTimelineGap> gaps;
    std::vector<CaptureSourceTimingObservation> timings;
    std::vector<CaptureAudioChunk> chunks;
    std::vector<EchoCancellationMetrics> echoMetrics;
    // Declared last so that it is released first, while the locks and lists its callbacks write to
    // still exist.
    std::shared_ptr<MicrophoneAudioSource> source;
};

}  // namespace MicrophoneScenario
