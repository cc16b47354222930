/*
 * Runs the real capture session controller, sources and gateway transport against a simulated
 * machine whose time moves one audio cycle at a time. MeetingSceneDriver::step() publishes the
 * scene frame, runs the device cycles, waits for the backends to report their packets, and then
 * advances the engine's virtual time. The backends here restamp packets onto the meeting's host
 * clock and count them in a shared progress object. A MeetingEngine is one launch: its constructor
 * wires storage, sources, transport and controller, run() drives a coroutine to its end, and
 * tearDown() releases the parts in dependency order.
 */
#include "tools/meeting_sim/MeetingEngine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "aec_bridge/kelbrin_aec.h"
#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/CoreAudioProcessCatalog.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/SelectedProcessTapController.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "CaptureClientCore/spool/FileCaptureSessionPersistence.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/EchoCancellationEngine.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource.h"
#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "foundation/Url.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/processinfo/ProcessInformation.h"
#include "platform/workspace/InProcessWorkspace.h"
#include "tools/meeting_sim/MeetingAppStorage.h"
#include "tools/meeting_sim/MeetingAudioScene.h"
#include "tools/meeting_sim/MeetingSound.h"

namespace CaptureTools {

namespace {

using namespace CaptureClientCore;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackPacket;

constexpr const char* kOwnBundle = "com.kelbrin.capture.dev";
constexpr int32_t kOwnProcessID = 1000;

// ---- the clocks on the virtual time -------------------------------------------------------

// The virtual time of a meeting outlives each engine: an engine's runtime
// starts where the last one ended, so host times stay one clock across a
// relaunch as they do on a machine.
class VirtualWall final : public CaptureClock {
public:
    VirtualWall(std::shared_ptr<const CaptureFoundation::CaptureVirtualTime> time, int64_t wallAtZero)
        : time_(std::move(time)), wallAtZero_(wallAtZero) {}
    // Counts whole milliseconds, dropping the rest: with 2,500,000 ns on the virtual time the
    // result is wallAtZero_ + 2.
    int64_t nowMilliseconds() const override { return wallAtZero_ + time_->nowNanoseconds() / 1'000'000; }

private:
    std::shared_ptr<const CaptureFoundation::CaptureVirtualTime> time_;
    int64_t wallAtZero_;
};

// One class serves two clocks, chosen by the flag: uptimeNanoseconds() for intervals and timers,
// nowNanoseconds() for the controller's liveness clock. Both read the same virtual time object, so
// they move only when the runtime is advanced.
class VirtualHost final : public CaptureMonotonicClock {
public:
    VirtualHost(std::shared_ptr<const CaptureFoundation::CaptureVirtualTime> time, bool uptime)
        : time_(std::move(time)), uptime_(uptime) {}
    uint64_t nowNanoseconds() const override {
        const int64_t value = uptime_ ? time_->uptimeNanoseconds() : time_->nowNanoseconds();
        // The result is unsigned, so a negative time is held at 0 instead of wrapping round to a
        // huge value.
        return value > 0 ? static_cast<uint64_t>(value) : 0;
    }

private:
    std::shared_ptr<const CaptureFoundation::CaptureVirtualTime> time_;
    bool uptime_;
};

}  // namespace

// The microphone backend's stall watchdog would count real seconds, and a
// run moves the meeting's time at its own pace: a slow stretch of real time
// would look like a device that stopped calling back. Its ticks come here
// instead, once a second of the meeting.
class MeetingEngine::VirtualTimers {
public:
    // The first tick comes one period after `nowNanoseconds`, not at once. The list and the
    // returned handle share the Timer, so whoever lets go last frees it. `nowNanoseconds` has to
    // come from the clock that runDue() is given, or the due time means nothing.
    std::unique_ptr<MicrophoneWatchdogTimer> arm(std::function<void()> tick, int64_t nowNanoseconds) {
        auto timer = std::make_shared<Timer>();
        timer->tick = std::move(tick);
        timer->dueNanoseconds = nowNanoseconds + kPeriodNanoseconds;
        std::lock_guard lock(mutex_);
        timers_.push_back(timer);
        return std::make_unique<Handle>(timer);
    }
    // Runs each timer as often as it came due by `nowNanoseconds`.
    void runDue(int64_t nowNanoseconds) {
        // Due timers are copied out under the lock and ticked after it is released, so a tick may
        // arm another timer without deadlocking on mutex_. The shared pointers keep a timer alive
        // through its tick even if its handle is dropped meanwhile.
        std::vector<std::shared_ptr<Timer>> due;
        {
            std::lock_guard lock(mutex_);
            // Cancelling only sets a flag; the entry leaves the list here, at the next call.
            std::erase_if(timers_, [](const auto& timer) { return timer->cancelled.load(); });
            for (const auto& timer : timers_) {
                if (timer->dueNanoseconds <= nowNanoseconds) due.push_back(timer);
            }
        }
        for (const auto& timer : due) {
            // Catches up one period at a time: a timer due at 1.0 s, seen at 3.2 s, ticks three
            // times and is left due at 4.0 s. The flag is read again before each tick, so a tick
            // that cancels its own timer ends the loop.
            while (timer->dueNanoseconds <= nowNanoseconds && !timer->cancelled.load()) {
                timer->dueNanoseconds += kPeriodNanoseconds;
                timer->tick();
            }
        }
    }

private:
    static constexpr int64_t kPeriodNanoseconds = 1'000'000'000;
    struct Timer {
        std::function<void()> tick;
        int64_t dueNanoseconds = 0;  // touched only by the thread that moves time
        std::atomic<bool> cancelled{false};
    };
    // Owning the handle is what keeps a timer going, since destroying it cancels. Cancelling does
    // not wait for a tick already under way.
    class Handle final : public MicrophoneWatchdogTimer {
    public:
        explicit Handle(std::shared_ptr<Timer> timer) : timer_(std::move(timer)) {}
        ~Handle() override { cancel(); }
        void cancel() override { timer_->cancelled.store(true); }

    private:
        std::shared_ptr<Timer> timer_;
    };

    // Guards the list alone; the tick function and due time inside a Timer are used without it.
    std::mutex mutex_;
    std::vector<std::shared_ptr<Timer>> timers_;
};

namespace {

// ---- the backends on the scene's clock ----------------------------------------------------

// The stand-in gives each device sample times from its own start; every
// packet is put on the one host clock of the meeting by the scene frame
// its first cycle read.
class ScenePacketTimes {
public:
    explicit ScenePacketTimes(std::shared_ptr<MeetingSceneClock> clock) : clock_(std::move(clock)) {}
    // Replaces the packet's host time with one worked out from the scene. The first packet fixes
    // the distance between the device's sample count and the scene's frames, and later packets
    // reuse it, so gaps in sample time stay visible as gaps in host time.
    CaptureAudioCallbackPacket place(CaptureAudioCallbackPacket packet) {
        // Without a sample time there is nothing to place, so the packet keeps the host time it
        // came with and does not fix the offset.
        if (!packet.timing.sampleTime) return packet;
        const auto sampleTime = static_cast<int64_t>(std::llround(*packet.timing.sampleTime));
        // For a device started at scene frame 4,800 with sample time 0, the offset is 4,800. Its
        // packet at sample time 480 is then frame 5,280, which at 48,000 Hz is 110 ms after
        // hostAtZero. This needs the frame of the packet's own step, which holds because the
        // driver stores it before the cycles and waits for the packets before the next step.
        if (!offset_) offset_ = clock_->frame.load(std::memory_order_acquire) - sampleTime;
        const int64_t frame = *offset_ + sampleTime;
        // A frame before the meeting's start is held at 0, since a negative value could not be
        // added to the unsigned host time.
        packet.timing.hostTimeNanoseconds =
            clock_->hostAtZero + static_cast<uint64_t>(std::llround(static_cast<double>(std::max<int64_t>(frame, 0)) * 1e9 / clock_->rate));
        return packet;
    }

private:
    std::shared_ptr<MeetingSceneClock> clock_;
    std::optional<int64_t> offset_;  // touched only by the backend's one worker
};

// Only packets carry a time to replace; other events go on as they are.
CaptureAudioCallbackEvent placed(const CaptureAudioCallbackEvent& event, ScenePacketTimes& times) {
    if (const auto* packet = event.packetValue()) return CaptureAudioCallbackEvent::packet(times.place(*packet));
    return event;
}

// Wraps the real microphone backend for the scene. Only timed starts are restamped and counted: a
// start() with the plain sample handler goes straight through, and the driver would not see its
// deliveries.
class SceneMicrophoneBackend final : public TimedMicrophoneCaptureBackend, public MicrophoneVoiceProcessingConfiguring {
public:
    SceneMicrophoneBackend(std::shared_ptr<MacOSMicrophoneCaptureBackend> inner, std::shared_ptr<MeetingSceneClock> clock,
                           std::shared_ptr<MeetingCycleProgress> progress)
        : inner_(std::move(inner)), clock_(std::move(clock)), progress_(std::move(progress)) {}
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override { return inner_->captureFormat(); }
    void start(std::optional<uint32_t> deviceID, MicrophoneSampleHandler onSamples) override {
        inner_->start(deviceID, std::move(onSamples));
    }
    void startTimed(std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent) override {
        // A new placement for each start, because the device's sample times may begin again and
        // the old offset would put the packets at the wrong frame.
        auto times = std::make_shared<ScenePacketTimes>(clock_);
        inner_->startTimed(deviceID, [onEvent, times, progress = progress_](const CaptureAudioCallbackEvent& event) {
            // The fence is read before the handler runs, so the count depends on the event's state
            // at arrival. A fenced event is still passed on but not counted. The count goes up
            // after onEvent returns, so a driver released from its wait knows the handler has
            // finished with that packet.
            const bool fenced = event.isFenced();
            onEvent(placed(event, *times));
            if (!fenced) progress->note();
        });
    }
    void stop() override { inner_->stop(); }
    void configureVoiceProcessing(const MicrophoneVoiceProcessingDecision& decision) override {
        inner_->configureVoiceProcessing(decision);
    }

private:
    std::shared_ptr<MacOSMicrophoneCaptureBackend> inner_;
    std::shared_ptr<MeetingSceneClock> clock_;
    std::shared_ptr<MeetingCycleProgress> progress_;
};

// The tap's counterpart of the microphone wrapper, with the same restamping and counting, so
// packets from both lanes share one host clock and one progress count.
class SceneProcessTapBackend final : public CaptureCapability::CallbackDiscontinuityAwareTimedProcessTapBackend,
                                     public CaptureCapability::ProcessTapFormatProviding {
public:
    SceneProcessTapBackend(std::shared_ptr<CaptureCapability::CoreAudioProcessTapBackend> inner,
                           std::shared_ptr<MeetingSceneClock> clock, std::shared_ptr<MeetingCycleProgress> progress)
        : inner_(std::move(inner)), clock_(std::move(clock)), progress_(std::move(progress)) {}
    void start(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapSampleHandler onSamples) override {
        inner_->start(ids, std::move(onSamples));
    }
    void startTimed(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapEventHandler onEvent) override {
        // A caller without a discontinuity provider gets one that reports a constant 0, so both
        // timed overloads share the path below.
        startTimed(ids, [] { return uint64_t{0}; }, std::move(onEvent));
    }
    void startTimed(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapDiscontinuityProvider onDiscontinuity,
                    CaptureCapability::ProcessTapEventHandler onEvent) override {
        auto times = std::make_shared<ScenePacketTimes>(clock_);
        inner_->startTimed(ids, std::move(onDiscontinuity),
                           [onEvent, times, progress = progress_](const CaptureAudioCallbackEvent& event) {
                               const bool fenced = event.isFenced();
                               onEvent(placed(event, *times));
                               if (!fenced) progress->note();
                           });
    }
    void stop() override { inner_->stop(); }
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override { return inner_->captureFormat(); }

private:
    std::shared_ptr<CaptureCapability::CoreAudioProcessTapBackend> inner_;
    std::shared_ptr<MeetingSceneClock> clock_;
    std::shared_ptr<MeetingCycleProgress> progress_;
};

// ---- what each source hands the controller -----------------------------------------------

// The source as the controller sees it, with every chunk it hands over
// copied for a run's checks. Every capability of the source passes
// through unchanged.
class ObservedSource final : public CaptureAudioSource,
                             public CaptureSourceSelectionRebinding,
                             public CaptureSourceRestartReporting,
                             public CaptureSourceTimingReporting,
                             public CaptureSourceSelfRestarting,
                             public CaptureSourceFallbackReporting {
public:
    // Wrapping is by shared ownership, so the engine can keep its own pointer to the inner source
    // and stop it directly while the controller works through this wrapper.
    ObservedSource(std::shared_ptr<CaptureAudioSource> inner, std::shared_ptr<MeetingLaneChunks> lane)
        : inner_(std::move(inner)), lane_(std::move(lane)) {}

    std::string sourceId() const override { return inner_->sourceId(); }
    CaptureSourceKind kind() const override { return inner_->kind(); }
    boost::asio::awaitable<CaptureSourceReadiness> readiness() override { co_return co_await inner_->readiness(); }
    // The handler is wrapped before the inner source sees it, so recording begins with the first
    // chunk of the epoch.
    boost::asio::awaitable<void> start(int64_t epoch, CaptureAudioChunkHandler onChunk) override {
        CaptureAudioChunkHandler observed = observe(std::move(onChunk));
        co_await inner_->start(epoch, std::move(observed));
    }
    boost::asio::awaitable<void> stop() override { co_await inner_->stop(); }

    // This wrapper implements the optional interfaces whatever the inner source can do, so a cast
    // made on it by the controller succeeds. Each forwarding method therefore has to ask the inner
    // source itself and give a neutral answer, such as nullopt, false or an empty handler, when
    // the capability is missing.
    std::optional<CaptureSourceRebindSelection> committedSelection() const override {
        auto* rebinding = dynamic_cast<CaptureSourceSelectionRebinding*>(inner_.get());
        return rebinding ? rebinding->committedSelection() : std::nullopt;
    }
    boost::asio::awaitable<void> rebind(CaptureSourceRebindSelection selection, int64_t epoch,
                                        CaptureAudioChunkHandler onChunk) override {
        auto* rebinding = dynamic_cast<CaptureSourceSelectionRebinding*>(inner_.get());
        // Unlike the queries, a rebind cannot be answered neutrally: returning normally would tell
        // the caller that the new selection is in use.
        if (!rebinding) throw std::logic_error("the source cannot be rebound");
        // A rebind brings a new handler, which has to be wrapped again or the chunks after it
        // would be missing from the lane.
        CaptureAudioChunkHandler observed = observe(std::move(onChunk));
        co_await rebinding->rebind(std::move(selection), epoch, std::move(observed));
    }
    bool restoreCommittedSelection(const std::optional<CaptureSourceRebindSelection>& selection) override {
        auto* rebinding = dynamic_cast<CaptureSourceSelectionRebinding*>(inner_.get());
        return rebinding && rebinding->restoreCommittedSelection(selection);
    }
    CaptureSourceRestartHandler onSourceRestart() const override {
        auto* reporting = dynamic_cast<CaptureSourceRestartReporting*>(inner_.get());
        return reporting ? reporting->onSourceRestart() : CaptureSourceRestartHandler{};
    }
    void setOnSourceRestart(CaptureSourceRestartHandler handler) override {
        if (auto* reporting = dynamic_cast<CaptureSourceRestartReporting*>(inner_.get())) {
            reporting->setOnSourceRestart(std::move(handler));
        }
    }
    CaptureSourceTimingHandler onTimingObservation() const override {
        auto* reporting = dynamic_cast<CaptureSourceTimingReporting*>(inner_.get());
        return reporting ? reporting->onTimingObservation() : CaptureSourceTimingHandler{};
    }
    void setOnTimingObservation(CaptureSourceTimingHandler handler) override {
        if (auto* reporting = dynamic_cast<CaptureSourceTimingReporting*>(inner_.get())) {
            reporting->setOnTimingObservation(std::move(handler));
        }
    }
    // For a source that cannot restart itself the request completes without doing anything and
    // raises no error.
    boost::asio::awaitable<void> requestRestart(CaptureSourceSelfRestartReason reason) override {
        if (auto* restarting = dynamic_cast<CaptureSourceSelfRestarting*>(inner_.get())) {
            co_await restarting->requestRestart(reason);
        }
    }
    bool isUsingDefaultFallback() const override {
        auto* fallback = dynamic_cast<CaptureSourceFallbackReporting*>(inner_.get());
        return fallback && fallback->isUsingDefaultFallback();
    }

private:
    // The chunk is copied into the lane first and the lock is released before the handler runs, so
    // a slow or re-entrant handler does not hold up a reader of the lane. The lambda owns a share
    // of the lane, which keeps it alive for as long as the source holds the handler.
    CaptureAudioChunkHandler observe(CaptureAudioChunkHandler onChunk) {
        return [onChunk = std::move(onChunk), lane = lane_](CaptureAudioChunk chunk) {
            {
                std::lock_guard lock(lane->mutex);
                lane->chunks.push_back(chunk);
            }
            onChunk(std::move(chunk));
        };
    }

    std::shared_ptr<CaptureAudioSource> inner_;
    std::shared_ptr<MeetingLaneChunks> lane_;
};

}  // namespace

CaptureRetryPolicy meetingRetryPolicy() { return CaptureRetryPolicy(30, 250, 2000); }

std::function<int64_t(int64_t)> meetingReconnectJitter(uint64_t seed) {
    // The mutex makes this type uncopyable, while std::function needs a copyable callable. Holding
    // it by shared pointer solves that, and copies of the function then draw from one sequence
    // instead of repeating it.
    struct Draws {
        explicit Draws(uint64_t seed) : random(seed) {}
        std::mutex mutex;
        MeetingRandom random;
    };
    auto draws = std::make_shared<Draws>(seed);
    return [draws](int64_t ceiling) -> int64_t {
        // Returns before drawing, so a call with no room for jitter does not shift the later
        // values of the sequence.
        if (ceiling <= 0) return 0;
        std::lock_guard lock(draws->mutex);
        // The ceiling itself can come out: a ceiling of 250 takes the remainder by 251 and gives 0
        // to 250. The same seed and the same order of calls give the same delays.
        return static_cast<int64_t>(draws->random.next() % (static_cast<uint64_t>(ceiling) + 1));
    };
}

// Sorts a failed restore into worth repeating or final by rethrowing it and looking at its type.
// No failure gives false, and so does an exception of an unlisted type, so an unexpected error
// ends the retries in restoreOnAppLaunch().
bool restoreMayBeAskedAgain(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const CaptureClientError& error) {
        // A provider failure decides for itself through its retryable flag; one without details
        // counts as final.
        if (error.is(CaptureClientError::Case::providerFailure)) return error.failure() && error.failure()->retryable;
        return error.is(CaptureClientError::Case::gatewayRetryable) ||
               error.is(CaptureClientError::Case::gatewayAcknowledgementTimeout);
    } catch (const CaptureURLError&) {
        return true;
    } catch (...) {
        return false;
    }
}

CaptureHandoff meetingHandoff(const std::string& sessionId) {
    return CaptureHandoff(sessionId, "meeting-run", "run-bearer-token", std::string("Simulated meeting"), std::nullopt,
                          {"handshake", "stream", "stop"});
}

// ---- the cycles -----------------------------------------------------------------------

void MeetingCycleProgress::note() {
    // Called from the backends' delivery threads. The count changes under the mutex that waitFor()
    // checks it with, so a waiter cannot miss the wake-up between its check and its sleep.
    std::lock_guard lock(mutex);
    ++events;
    changed.notify_all();
}

// `n` is a running total, not a number of new events, so a packet that arrived before the call
// satisfies it at once. The limit is real time, not meeting time; false means it passed with the
// total still short.
bool MeetingCycleProgress::waitFor(int64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return events >= n; });
}

int64_t MeetingCycleProgress::count() {
    std::lock_guard lock(mutex);
    return events;
}

// The scene is held by reference and has to outlive the driver. The clock and progress objects are
// shared with the backends, which may still hold them after an engine is gone.
MeetingSceneDriver::MeetingSceneDriver(MeetingAudioScene& scene, int64_t hostAtZeroNanoseconds)
    : scene_(scene),
      clock_(std::make_shared<MeetingSceneClock>()),
      progress_(std::make_shared<MeetingCycleProgress>()),
      hostAtZero_(hostAtZeroNanoseconds) {
    clock_->hostAtZero = static_cast<uint64_t>(hostAtZeroNanoseconds);
    clock_->rate = scene.configuration().sound.sampleRate;
    // Starts from the present count so that the first step waits only for its own packets.
    expectedEvents_ = progress_->count();
}

int64_t MeetingSceneDriver::nowNanoseconds() const {
    // Time comes from the number of steps and a fixed cycle length in milliseconds, not from the
    // scene's frames. The two agree only if cycleFrames at the scene's sample rate lasts
    // meetingCycleMilliseconds, as 480 frames at 48 kHz last 10 ms.
    return hostAtZero_ + scene_.steps() * meetingCycleMilliseconds * 1'000'000;
}

void MeetingSceneDriver::step(MeetingEngine* engine) {
    // Has to be stored before the cycles run, because a backend's first packet reads it to fix its
    // offset.
    clock_->frame.store(scene_.framePosition(), std::memory_order_release);
    scene_.step([&](CapturePlatform::AudioObjectID) {
        // Each device cycle is expected to bring one counted event. Waiting here, between devices,
        // lets the taps' packets be handled before the microphone's cycle runs and keeps the order
        // the scene sets up.
        ++expectedEvents_;
        if (!progress_->waitFor(expectedEvents_, std::chrono::seconds(2))) {
            ++stalls_;
            // After a timeout the target falls back to what has arrived. Otherwise one lost packet
            // would leave the target ahead for good, and later cycles would wait out the two
            // seconds as well.
            expectedEvents_ = progress_->count();
        }
    });
    if (engine) {
        // Virtual time moves after the packets of the cycle are in, so timers that fire now see a
        // source that has already delivered.
        engine->advance(meetingCycleMilliseconds);
        // The predicate is never true, so the 1 ms limit ends the call. It gives the runtime a
        // little real time on every fifth step, for work that moving virtual time does not
        // complete.
        if (scene_.steps() % 5 == 0) engine->runtime().runUntil([] { return false; }, std::chrono::milliseconds(1));
    } else {
        // With no engine running, between launches, nothing else moves the published meeting time;
        // with one, MeetingEngine::advance() does it.
        clock_->meetingNanoseconds.store(nowNanoseconds() - hostAtZero_, std::memory_order_release);
    }
}

// Drops the target to the events seen so far, for use after devices or backends changed outside
// step() and the two counts may have drifted apart.
void MeetingSceneDriver::resynchronize() { expectedEvents_ = progress_->count(); }

// ---- one launch -----------------------------------------------------------------------

MeetingEngine::MeetingEngine(MeetingSceneDriver& driver, const MeetingEngineFiles& files, const MeetingEngineOptions& options)
    : sceneClock_(driver.clock()),
      runtime_(std::make_unique<CaptureFoundation::CaptureTestRuntime>(driver.nowNanoseconds())),
      timers_(std::make_shared<VirtualTimers>()) {
    MeetingAudioScene& scene = driver.scene();
    const std::shared_ptr<MeetingSceneClock> sceneClock = driver.clock();
    const std::shared_ptr<MeetingCycleProgress> progress = driver.progress();
    // The clocks below hold this time object by shared pointer, so a component that keeps a clock
    // can still read it after the runtime is released. The runtime was started at the driver's
    // present time, so a later launch carries on from there.
    const auto& time = runtime_->virtualTime();
    auto wall = std::make_shared<VirtualWall>(time, meetingWallAtZeroMilliseconds);
    auto uptime = std::make_shared<VirtualHost>(time, true);
    auto continuous = std::make_shared<VirtualHost>(time, false);
    sleeper_ = std::make_shared<TaskCaptureRetrySleeper>(*runtime_);

    // The Keychain, the spool and the session record on disk.
    storage_ = std::make_unique<MeetingAppStorage>(files.keychain, files.spool, [wall] { return wall->nowMilliseconds(); },
                                                   options.spoolMaxBytes);
    // A decorator may replace the spool the controller sees, to watch or disturb it. It is handed
    // the loaded spool, so the key and file are already in place when it runs.
    spool_ = options.wrapSpool ? options.wrapSpool(storage_->spool()) : storage_->spool();
    if (!spool_) throw std::invalid_argument("the spool decorator gave no spool");
    persistence_ = std::make_shared<FileCaptureSessionPersistence>(files.record);

    // The machine's services over the scene's HAL.
    auto workspace = std::make_shared<CapturePlatform::InProcessWorkspace>();
    // The meeting process has to be known under the same process ID to the workspace, the process
    // information and the scene's HAL, since the process catalog is built over all three.
    workspace->launch(CapturePlatform::RunningApplication{scene.configuration().meetingProcessID,
                                                          scene.configuration().meetingBundleIdentifier,
                                                          std::string("zoom.us")});
    workspace->launch(CapturePlatform::RunningApplication{kOwnProcessID, std::string(kOwnBundle), std::string("Capture")});
    auto processes = std::make_shared<CapturePlatform::InMemoryProcessInformation>(kOwnProcessID);
    processes->setProcess(scene.configuration().meetingProcessID, 1);
    processes->setProcess(kOwnProcessID, 1);
    auto processCatalog = std::make_shared<CaptureCapability::CoreAudioProcessCatalog>(
        CaptureCapability::CoreAudioProcessEnvironment{scene.hal(), workspace, processes,
                                                       std::make_shared<CapturePlatform::InProcessCodeSigning>(), {}});
    const CaptureCapability::AudioApplicationIdentity meetingApplication(
        scene.configuration().meetingBundleIdentifier, "zoom.us",
        CaptureCapability::AudioApplicationScope::meetingApplicationProcessGroup);
    auto deviceCatalog = std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(scene.hal());
    auto hal = scene.hal();
    // Makes a fresh tap backend per call, so the first one and later replacements are wrapped
    // alike. An unwrapped replacement would keep its device's own times and would leave the driver
    // waiting for events that are not counted.
    auto newTap = [hal, sceneClock, progress](CaptureCapability::CoreAudioProcessTapBackend::Scope scope) {
        return std::make_shared<SceneProcessTapBackend>(
            std::make_shared<CaptureCapability::CoreAudioProcessTapBackend>(
                std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(), scope, hal),
            sceneClock, progress);
    };
    auto toolbox = scene.toolbox();
    // The stall watchdog on the meeting's clock (see VirtualTimers).
    std::weak_ptr<VirtualTimers> timers = timers_;
    // The sources keep this function, so it holds the timers weakly and does not prolong their
    // life past the engine. Arming reads the uptime clock, the same one advance() passes to
    // runDue().
    const MicrophoneWatchdogScheduler watchdogs = [timers, uptime](std::function<void()> tick)
        -> std::unique_ptr<MicrophoneWatchdogTimer> {
        const auto live = timers.lock();
        if (!live) throw std::logic_error("a microphone started after its launch was torn down");
        return live->arm(std::move(tick), static_cast<int64_t>(uptime->nowNanoseconds()));
    };
    auto newMicrophone = [toolbox, deviceCatalog, sceneClock, progress, uptime, watchdogs]() {
        return std::make_shared<SceneMicrophoneBackend>(
            std::make_shared<MacOSMicrophoneCaptureBackend>(
                MacOSMicrophoneCaptureBackend::Environment{toolbox, deviceCatalog, uptime, watchdogs}),
            sceneClock, progress);
    };

    // The microphone with its output reference and canceller.
    MicrophoneAudioSource::Environment microphone;
    microphone.sourceId = meetingMicrophoneSourceId;
    microphone.catalog = deviceCatalog;
    // The first backend and the factory for its replacements are the same function, so a
    // microphone rebuilt during recovery still runs on the meeting's clock and watchdog.
    microphone.backend = newMicrophone();
    microphone.backendFactory = newMicrophone;
    microphone.monotonicClock = uptime;
    microphone.recoverySleeper = sleeper_;
    microphone.capturesOutputReference = true;
    // The echo reference listens to the whole system's output rather than the meeting process, and
    // is a tap separate from the meeting lane's. When both run, a step expects an event from each
    // of their devices.
    microphone.referenceBackend = newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference);
    microphone.referenceBackendFactory = [newTap]() -> std::shared_ptr<CaptureCapability::TimedProcessTapBackend> {
        return newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference);
    };
    microphone.processCatalog = processCatalog;
    microphone.outputPathProvider =
        std::make_shared<CaptureCapability::CoreAudioApplicationOutputPathProvider>(meetingApplication, processCatalog, hal);
    microphone.routeLatencyEstimator = std::make_shared<CaptureCapability::SystemAudioRouteLatencyEstimator>(hal);
    microphone_ = MicrophoneAudioSource::create(*runtime_, std::move(microphone));
    // The canceller's pipeline times its recovery after a failure on the
    // meeting's clock too (the packets' host times are on it).
    microphone_->setEchoCancellationPipelineFactory(
        [uptime](int64_t coarseDelayMilliseconds) -> std::shared_ptr<ReferenceEchoCancellationPipeline> {
            kelbrin_aec* handle = kelbrin_aec_create(48000);
            // If the canceller cannot be created, the factory gives no pipeline instead of an
            // engine around a null handle.
            if (!handle) return nullptr;
            return std::make_shared<ReferenceEchoCancellationPipeline>(
                coarseDelayMilliseconds, std::make_shared<WebRTCEchoCancellationEngine>(handle), uptime);
        });

    // The meeting application's process tap.
    SelectedApplicationAudioSource::Dependencies dependencies;
    // A raw pointer: the source does not keep the runtime alive, which is one reason tearDown()
    // releases the source before the runtime.
    dependencies.runtime = runtime_.get();
    dependencies.processCatalog = processCatalog;
    dependencies.monotonicClock = uptime;
    dependencies.recoverySleeper = sleeper_;
    auto firstTap = newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::selectedProcesses);
    // The controller is given the first tap ready made; the factory at the end supplies later ones
    // with the same scope and wrapping.
    meetingAudio_ = SelectedApplicationAudioSource::createRestoring(
        meetingAudioSourceId, meetingApplication, std::make_shared<CaptureCapability::SelectedProcessTapController>(firstTap),
        dependencies, [newTap]() -> std::shared_ptr<CaptureCapability::ProcessTapBackend> {
            return newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::selectedProcesses);
        });

    // The transport to the peer.
    const std::optional<CaptureFoundation::Url> gateway = CaptureFoundation::Url::parse(options.gatewayURL);
    if (!gateway) throw std::invalid_argument("the gateway URL is not a URL: " + options.gatewayURL);
    CaptureHTTPClientConfiguration http;
    http.tls.trustSystemRoots = false;
    // Its wait for a batch's turn on the meeting's clock too.
    const CaptureHTTPClient client(*runtime_, http);
    // Both closures hold their own copy of the client, so they do not depend on the local
    // variable. The nullopt and default arguments are spelled out only to reach the last
    // parameter, the clock.
    transport_ = URLSessionCaptureGatewayTransport::create(
        *runtime_, *gateway, [client](CaptureHTTPRequest request) { return client.load(std::move(request)); },
        [client](CaptureHTTPRequest request) { return client.makeWebSocketTask(std::move(request)); }, std::nullopt,
        URLSessionCaptureGatewayTransport::defaultFinalizationTimeoutMilliseconds, std::nullopt,
        URLSessionCaptureGatewayTransport::defaultBatchTurnWaitTimeoutMilliseconds, uptime);

    CaptureSessionController::Configuration configuration;
    // Without a lane the source goes to the controller unwrapped, so a run that does no checks
    // keeps no copies of its chunks.
    const auto observed = [](std::shared_ptr<CaptureAudioSource> source,
                             std::shared_ptr<MeetingLaneChunks> lane) -> std::shared_ptr<CaptureAudioSource> {
        if (!lane) return source;
        return std::make_shared<ObservedSource>(std::move(source), std::move(lane));
    };
    configuration.sources = {observed(microphone_, options.microphoneChunks), observed(meetingAudio_, options.meetingChunks)};
    configuration.identityStore = storage_->identity();
    configuration.transport = transport_;
    // The app polls the session's control over the same transport: a stop
    // the gateway gives only there reaches the session.
    configuration.controlPoller = transport_;
    configuration.persistence = persistence_;
    configuration.clock = wall;
    configuration.monotonicClock = uptime;
    // The liveness clock follows nowNanoseconds() and the monotonic clock uptimeNanoseconds(), so
    // the two differ wherever the runtime lets uptime fall behind.
    configuration.livenessClock = continuous;
    configuration.spool = spool_;
    // Enough patience for an outage of several seconds.
    configuration.retryPolicy = meetingRetryPolicy();
    // One sleeper, built on this engine's runtime, serves the retries, polls and watchdogs below.
    // A new sleeper setting left at its default could wait on another clock than the rest of the
    // session.
    configuration.retrySleeper = sleeper_;
    configuration.initialHandshakeRetrySleeper = sleeper_;
    configuration.controlPollSleeper = sleeper_;
    configuration.sourceReplacementRetrySleeper = sleeper_;
    configuration.freshnessWatchdogSleeper = sleeper_;
    configuration.freshnessHeartbeatSleeper = sleeper_;
    configuration.laneWatchdogSleeper = sleeper_;
    configuration.deliveryWatchdogSleeper = sleeper_;
    // Left alone when no function is given, so the controller's own default jitter stays in force.
    if (options.reconnectJitter) configuration.reconnectJitter = options.reconnectJitter;
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    // The mix is switched on in two places, the advertised capability here and meetingMixEnabled
    // below. Both follow the same option and need to change together.
    if (options.meetingMix) enabled.meetingMixVersion = 1;
    configuration.enabledClientCapabilities = enabled;
    configuration.meetingMixEnabled = options.meetingMix;
    controller_ = CaptureSessionController::create(*runtime_, configuration);
}

MeetingEngine::~MeetingEngine() {
    // tearDown() clears runtime_, so an engine torn down by hand is not torn down twice. The check
    // is here and not in tearDown(), which needs a live runtime when it is called.
    if (runtime_) tearDown();
}

// Starts the coroutine and alternates between letting it work and moving time by one cycle until
// it ends or the limit is used up. The result is the coroutine's error, null on success; nothing
// it throws leaves through this call. The limit is inclusive: with a cycle of 10 ms, a limit of
// 60,000 allows 6,001 passes.
std::exception_ptr MeetingEngine::run(std::function<boost::asio::awaitable<void>()> body, int64_t virtualLimitMs,
                                      const std::function<void()>& tick) {
    auto task = runtime_->spawn(std::move(body));
    for (int64_t waited = 0; !task.isFinished() && waited <= virtualLimitMs; waited += meetingCycleMilliseconds) {
        // Work gets its turn before time moves, so a call that can finish at once costs no virtual
        // time. The 2 ms are real time.
        runtime_->runUntil([&] { return task.isFinished(); }, std::chrono::milliseconds(2));
        if (task.isFinished()) break;
        // A tick takes the place of advance() and is expected to move the engine's time itself,
        // for example through the driver's step(). `waited` grows by a cycle either way, so a tick
        // that moves nothing still uses up the limit.
        if (tick) {
            tick();
        } else {
            advance(meetingCycleMilliseconds);
        }
    }
    if (!task.isFinished()) {
        // The task is not cancelled here; the error only reports that it was still unfinished when
        // the time ran out.
        return std::make_exception_ptr(std::runtime_error("the engine did not finish a call within its time"));
    }
    return task.error();
}

// Repeats the restore while the failure may pass and attempts remain. With 3 attempts there are at
// most three calls and two waits between them; onRetry hears of a failure just before each wait.
// The last failure is returned, or null after a success.
std::exception_ptr MeetingEngine::restoreOnAppLaunch(const CaptureHandoff& handoff, const std::function<void()>& tick,
                                                     const std::function<void(const std::exception_ptr&)>& onRetry,
                                                     int attempts, int64_t retryMilliseconds) {
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure = run([controller = controller_, handoff]() -> boost::asio::awaitable<void> {
            co_await controller->restoreOnAppLaunch(handoff);
        }, 60'000, tick);
        // The snapshot comes last because it runs the runtime and may move time; the cheaper
        // checks make it unnecessary in most endings. A lifecycle other than idle means the
        // controller has moved on from its starting state, so the restore is not asked for again.
        if (!failure || attempt >= attempts || !restoreMayBeAskedAgain(failure) ||
            snapshot().lifecycle != CaptureClientLifecycle::idle) {
            return failure;
        }
        if (onRetry) onRetry(failure);
        // Waits in whole cycles, so a delay that is not a multiple of the cycle is rounded up.
        // Going through tick keeps the scene's audio moving during the wait.
        for (int64_t waited = 0; waited < retryMilliseconds; waited += meetingCycleMilliseconds) {
            if (tick) {
                tick();
            } else {
                advance(meetingCycleMilliseconds);
            }
        }
    }
}

void MeetingEngine::advance(int64_t milliseconds) {
    // The order matters: the runtime moves first, the watchdogs are then compared with the new
    // time, and the meeting time is published last.
    runtime_->advance(milliseconds);
    timers_->runDue(runtime_->virtualTime()->uptimeNanoseconds());
    // Taking off hostAtZero makes the value count from the meeting's first frame: a host time of
    // 13.13 s with zero at 5 s is published as 8.13 s.
    sceneClock_->meetingNanoseconds.store(runtime_->nowNanoseconds() - static_cast<int64_t>(sceneClock_->hostAtZero),
                                          std::memory_order_release);
}

// Reads the value inside a coroutine on the engine's runtime and waits for it with run(). That
// error is not passed on, so a failed call shows as an empty map.
std::map<std::string, int64_t> MeetingEngine::issuedSequences() {
    std::map<std::string, int64_t> sequences;
    run([&, controller = controller_]() -> boost::asio::awaitable<void> {
        sequences = co_await controller->issuedSequencesValue();
    });
    return sequences;
}

CaptureClientSnapshot MeetingEngine::snapshot() {
    CaptureClientSnapshot value;
    // Like issuedSequences(), this may advance virtual time while it waits, and a failure leaves
    // the default snapshot.
    run([&, controller = controller_]() -> boost::asio::awaitable<void> { value = co_await controller->snapshot(); });
    return value;
}

void MeetingEngine::tearDown() {
    // The controller shuts down first, while its sources and transport still work, and the sources
    // stop before the transport closes. Each coroutine holds its own shared pointer, so its object
    // lives until the call ends. Errors are dropped so that one failed stop does not skip the
    // rest.
    run([controller = controller_]() -> boost::asio::awaitable<void> { co_await controller->shutdown(); });
    run([source = microphone_]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    run([source = meetingAudio_]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    run([transport = transport_]() -> boost::asio::awaitable<void> { co_await transport->close(); });
    // Gives leftover work a short stretch of real time while the objects it may refer to still
    // exist.
    runtime_->runUntil([] { return false; }, std::chrono::milliseconds(20));
    controller_.reset();
    microphone_.reset();
    meetingAudio_.reset();
    transport_.reset();
    // A second, shorter turn for work queued by the releases above, which has to happen before the
    // storage and runtime go.
    runtime_->runUntil([] { return false; }, std::chrono::milliseconds(5));
    // The decorator may hold the spool: both go before the key provider.
    spool_.reset();
    persistence_.reset();
    storage_.reset();
    // Last, because the controller, the sources and the transport were built on this runtime. It
    // also marks the engine as torn down for the destructor.
    runtime_.reset();
}

std::string meetingLifecycleName(CaptureClientLifecycle lifecycle) {
    return std::string(SessionSupport::lifecycleName(lifecycle));
}

std::string describeFailure(const std::exception_ptr& error) {
    try {
        // `error` has to hold an exception, since rethrowing a null exception_ptr is undefined;
        // callers check for success first.
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace CaptureTools
