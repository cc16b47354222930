#include "tools/meeting_sim/MeetingRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <sys/resource.h>
#include <time.h>

#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/CoreAudioProcessCatalog.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/SelectedProcessTapController.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource.h"
#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "foundation/Url.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/processinfo/ProcessInformation.h"
#include "platform/workspace/InProcessWorkspace.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"
#include "tools/meeting_sim/CaptureTimelineSvg.h"
#include "tools/meeting_sim/EchoReturnLossEnhancementMeter.h"
#include "tools/meeting_sim/FileCaptureSessionPersistence.h"
#include "tools/meeting_sim/MeetingAppStorage.h"
#include "tools/meeting_sim/MeetingAudioScene.h"

namespace CaptureTools {

namespace {

using namespace CaptureClientCore;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackPacket;
using CapturePlatform::AudioObjectID;

constexpr int64_t kCycleMilliseconds = 10;
constexpr int64_t kSamplesPerFrame = 1600;  // 100 ms at 16 kHz
constexpr const char* kSessionId = "meeting-run-1";
constexpr const char* kMicrophoneId = "microphone";
constexpr const char* kMeetingAudioId = "meeting-audio";
constexpr const char* kOwnBundle = "com.kelbrin.capture.dev";
constexpr int32_t kOwnProcessID = 1000;

// ---- the clocks on the virtual time -------------------------------------------------------

// The virtual time of the run outlives each engine: an engine's runtime
// starts where the last one ended, so host times stay one clock across a
// relaunch as they do on a machine.
class VirtualWall final : public CaptureClock {
public:
    VirtualWall(std::shared_ptr<const CaptureFoundation::CaptureVirtualTime> time, int64_t wallAtZero)
        : time_(std::move(time)), wallAtZero_(wallAtZero) {}
    int64_t nowMilliseconds() const override { return wallAtZero_ + time_->nowNanoseconds() / 1'000'000; }

private:
    std::shared_ptr<const CaptureFoundation::CaptureVirtualTime> time_;
    int64_t wallAtZero_;
};

class VirtualHost final : public CaptureMonotonicClock {
public:
    VirtualHost(std::shared_ptr<const CaptureFoundation::CaptureVirtualTime> time, bool uptime)
        : time_(std::move(time)), uptime_(uptime) {}
    uint64_t nowNanoseconds() const override {
        const int64_t value = uptime_ ? time_->uptimeNanoseconds() : time_->nowNanoseconds();
        return value > 0 ? static_cast<uint64_t>(value) : 0;
    }

private:
    std::shared_ptr<const CaptureFoundation::CaptureVirtualTime> time_;
    bool uptime_;
};

// ---- the backends on the scene's clock ----------------------------------------------------

// Counts the IO cycles the backends' workers have handled, so the run can
// let each device's cycle be consumed before the next device runs (the
// stand-in's hand-off would otherwise drop cycles as a real one under load).
struct CycleProgress {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t events = 0;
    void note() {
        std::lock_guard lock(mutex);
        ++events;
        changed.notify_all();
    }
    bool waitFor(int64_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return events >= n; });
    }
    int64_t count() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Where the meeting is: the first frame of the cycle under way, and the
// host time of the meeting's first frame.
struct SceneClock {
    std::atomic<int64_t> frame{0};
    uint64_t hostAtZero = 0;
    double rate = 48000;
};

// The stand-in gives each device sample times from its own start; the run
// puts every packet on the one host clock of the meeting by the scene frame
// its first cycle read.
class ScenePacketTimes {
public:
    explicit ScenePacketTimes(std::shared_ptr<SceneClock> clock) : clock_(std::move(clock)) {}
    CaptureAudioCallbackPacket place(CaptureAudioCallbackPacket packet) {
        if (!packet.timing.sampleTime) return packet;
        const auto sampleTime = static_cast<int64_t>(std::llround(*packet.timing.sampleTime));
        if (!offset_) offset_ = clock_->frame.load(std::memory_order_acquire) - sampleTime;
        const int64_t frame = *offset_ + sampleTime;
        packet.timing.hostTimeNanoseconds =
            clock_->hostAtZero + static_cast<uint64_t>(std::llround(static_cast<double>(std::max<int64_t>(frame, 0)) * 1e9 / clock_->rate));
        return packet;
    }

private:
    std::shared_ptr<SceneClock> clock_;
    std::optional<int64_t> offset_;  // touched only by the backend's one worker
};

CaptureAudioCallbackEvent placed(CaptureAudioCallbackEvent event, ScenePacketTimes& times) {
    if (const auto* packet = event.packetValue()) return CaptureAudioCallbackEvent::packet(times.place(*packet));
    return event;
}

class SceneMicrophoneBackend final : public TimedMicrophoneCaptureBackend, public MicrophoneVoiceProcessingConfiguring {
public:
    SceneMicrophoneBackend(std::shared_ptr<MacOSMicrophoneCaptureBackend> inner, std::shared_ptr<SceneClock> clock,
                           std::shared_ptr<CycleProgress> progress)
        : inner_(std::move(inner)), clock_(std::move(clock)), progress_(std::move(progress)) {}
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override { return inner_->captureFormat(); }
    void start(std::optional<uint32_t> deviceID, MicrophoneSampleHandler onSamples) override {
        inner_->start(deviceID, std::move(onSamples));
    }
    void startTimed(std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent) override {
        auto times = std::make_shared<ScenePacketTimes>(clock_);
        inner_->startTimed(deviceID, [onEvent, times, progress = progress_](CaptureAudioCallbackEvent event) {
            const bool fenced = event.isFenced();
            onEvent(placed(std::move(event), *times));
            if (!fenced) progress->note();
        });
    }
    void stop() override { inner_->stop(); }
    void configureVoiceProcessing(const MicrophoneVoiceProcessingDecision& decision) override {
        inner_->configureVoiceProcessing(decision);
    }

private:
    std::shared_ptr<MacOSMicrophoneCaptureBackend> inner_;
    std::shared_ptr<SceneClock> clock_;
    std::shared_ptr<CycleProgress> progress_;
};

class SceneProcessTapBackend final : public CaptureCapability::CallbackDiscontinuityAwareTimedProcessTapBackend,
                                     public CaptureCapability::ProcessTapFormatProviding {
public:
    SceneProcessTapBackend(std::shared_ptr<CaptureCapability::CoreAudioProcessTapBackend> inner,
                           std::shared_ptr<SceneClock> clock, std::shared_ptr<CycleProgress> progress)
        : inner_(std::move(inner)), clock_(std::move(clock)), progress_(std::move(progress)) {}
    void start(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapSampleHandler onSamples) override {
        inner_->start(ids, std::move(onSamples));
    }
    void startTimed(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapEventHandler onEvent) override {
        startTimed(ids, [] { return uint64_t{0}; }, std::move(onEvent));
    }
    void startTimed(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapDiscontinuityProvider onDiscontinuity,
                    CaptureCapability::ProcessTapEventHandler onEvent) override {
        auto times = std::make_shared<ScenePacketTimes>(clock_);
        inner_->startTimed(ids, std::move(onDiscontinuity),
                           [onEvent, times, progress = progress_](CaptureAudioCallbackEvent event) {
                               const bool fenced = event.isFenced();
                               onEvent(placed(std::move(event), *times));
                               if (!fenced) progress->note();
                           });
    }
    void stop() override { inner_->stop(); }
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override { return inner_->captureFormat(); }

private:
    std::shared_ptr<CaptureCapability::CoreAudioProcessTapBackend> inner_;
    std::shared_ptr<SceneClock> clock_;
    std::shared_ptr<CycleProgress> progress_;
};

// ---- what each source hands the controller -----------------------------------------------

struct LaneChunks {
    std::mutex mutex;
    std::vector<CaptureAudioChunk> chunks;  // in the order handed over, across relaunches
};

// The source as the controller sees it, with every chunk it hands over
// copied for the run's checks. Every capability of the source passes
// through unchanged.
class ObservedSource final : public CaptureAudioSource,
                             public CaptureSourceSelectionRebinding,
                             public CaptureSourceRestartReporting,
                             public CaptureSourceTimingReporting,
                             public CaptureSourceSelfRestarting,
                             public CaptureSourceFallbackReporting {
public:
    ObservedSource(std::shared_ptr<CaptureAudioSource> inner, std::shared_ptr<LaneChunks> lane)
        : inner_(std::move(inner)), lane_(std::move(lane)) {}

    std::string sourceId() const override { return inner_->sourceId(); }
    CaptureSourceKind kind() const override { return inner_->kind(); }
    boost::asio::awaitable<CaptureSourceReadiness> readiness() override { co_return co_await inner_->readiness(); }
    boost::asio::awaitable<void> start(int64_t epoch, CaptureAudioChunkHandler onChunk) override {
        CaptureAudioChunkHandler observed = observe(std::move(onChunk));
        co_await inner_->start(epoch, std::move(observed));
    }
    boost::asio::awaitable<void> stop() override { co_await inner_->stop(); }

    std::optional<CaptureSourceRebindSelection> committedSelection() const override {
        auto* rebinding = dynamic_cast<CaptureSourceSelectionRebinding*>(inner_.get());
        return rebinding ? rebinding->committedSelection() : std::nullopt;
    }
    boost::asio::awaitable<void> rebind(CaptureSourceRebindSelection selection, int64_t epoch,
                                        CaptureAudioChunkHandler onChunk) override {
        auto* rebinding = dynamic_cast<CaptureSourceSelectionRebinding*>(inner_.get());
        if (!rebinding) throw std::logic_error("the source cannot be rebound");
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
    std::shared_ptr<LaneChunks> lane_;
};

// ---- one launch of the engine -------------------------------------------------------------

struct EngineFiles {
    std::filesystem::path keychain;
    std::filesystem::path spool;
    std::filesystem::path record;
};

// Everything a launch of the app holds; nothing of it survives the launch
// but what it wrote to disk.
class Engine {
public:
    Engine(int64_t startNanoseconds, int64_t wallAtZero, const EngineFiles& files, MeetingAudioScene& scene,
           std::shared_ptr<SceneClock> sceneClock, std::shared_ptr<CycleProgress> progress,
           const std::string& gatewayURL, bool meetingMix, std::shared_ptr<LaneChunks> microphoneChunks,
           std::shared_ptr<LaneChunks> meetingChunks)
        : runtime_(std::make_unique<CaptureFoundation::CaptureTestRuntime>(startNanoseconds)) {
        const auto& time = runtime_->virtualTime();
        auto wall = std::make_shared<VirtualWall>(time, wallAtZero);
        auto uptime = std::make_shared<VirtualHost>(time, true);
        auto continuous = std::make_shared<VirtualHost>(time, false);
        sleeper_ = std::make_shared<TaskCaptureRetrySleeper>(*runtime_);

        // The Keychain, the spool and the session record on disk.
        storage_ = std::make_unique<MeetingAppStorage>(files.keychain, files.spool,
                                                       [wall] { return wall->nowMilliseconds(); });

        // The machine's services over the scene's HAL.
        auto workspace = std::make_shared<CapturePlatform::InProcessWorkspace>();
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
        auto newTap = [hal, sceneClock, progress](CaptureCapability::CoreAudioProcessTapBackend::Scope scope) {
            return std::make_shared<SceneProcessTapBackend>(
                std::make_shared<CaptureCapability::CoreAudioProcessTapBackend>(
                    std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(), scope, hal),
                sceneClock, progress);
        };
        auto toolbox = scene.toolbox();
        auto newMicrophone = [toolbox, deviceCatalog, sceneClock, progress]() {
            return std::make_shared<SceneMicrophoneBackend>(
                std::make_shared<MacOSMicrophoneCaptureBackend>(
                    MacOSMicrophoneCaptureBackend::Environment{toolbox, deviceCatalog, nullptr, nullptr}),
                sceneClock, progress);
        };

        // The microphone with its output reference and canceller.
        MicrophoneAudioSource::Environment microphone;
        microphone.sourceId = kMicrophoneId;
        microphone.catalog = deviceCatalog;
        microphone.backend = newMicrophone();
        microphone.backendFactory = newMicrophone;
        microphone.monotonicClock = uptime;
        microphone.recoverySleeper = sleeper_;
        microphone.capturesOutputReference = true;
        microphone.referenceBackend = newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference);
        microphone.referenceBackendFactory = [newTap]() -> std::shared_ptr<CaptureCapability::TimedProcessTapBackend> {
            return newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference);
        };
        microphone.processCatalog = processCatalog;
        microphone.outputPathProvider =
            std::make_shared<CaptureCapability::CoreAudioApplicationOutputPathProvider>(meetingApplication, processCatalog, hal);
        microphone.routeLatencyEstimator = std::make_shared<CaptureCapability::SystemAudioRouteLatencyEstimator>(hal);
        microphone_ = MicrophoneAudioSource::create(*runtime_, std::move(microphone));

        // The meeting application's process tap.
        SelectedApplicationAudioSource::Dependencies dependencies;
        dependencies.runtime = runtime_.get();
        dependencies.processCatalog = processCatalog;
        dependencies.monotonicClock = uptime;
        dependencies.recoverySleeper = sleeper_;
        auto firstTap = newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::selectedProcesses);
        meetingAudio_ = SelectedApplicationAudioSource::createRestoring(
            kMeetingAudioId, meetingApplication, std::make_shared<CaptureCapability::SelectedProcessTapController>(firstTap),
            dependencies, [newTap]() -> std::shared_ptr<CaptureCapability::ProcessTapBackend> {
                return newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::selectedProcesses);
            });

        // The transport to the peer.
        CaptureHTTPClientConfiguration http;
        http.tls.trustSystemRoots = false;
        transport_ = URLSessionCaptureGatewayTransport::create(*runtime_, *CaptureFoundation::Url::parse(gatewayURL),
                                                               CaptureHTTPClient(*runtime_, http), std::nullopt);

        CaptureSessionController::Configuration configuration;
        configuration.sources = {std::make_shared<ObservedSource>(microphone_, std::move(microphoneChunks)),
                                 std::make_shared<ObservedSource>(meetingAudio_, std::move(meetingChunks))};
        configuration.identityStore = storage_->identity();
        configuration.transport = transport_;
        configuration.persistence = std::make_shared<FileCaptureSessionPersistence>(files.record);
        configuration.clock = wall;
        configuration.monotonicClock = uptime;
        configuration.livenessClock = continuous;
        configuration.spool = storage_->spool();
        // Enough patience for an outage of several seconds.
        configuration.retryPolicy = CaptureRetryPolicy(30, 250, 2000);
        configuration.retrySleeper = sleeper_;
        configuration.initialHandshakeRetrySleeper = sleeper_;
        configuration.controlPollSleeper = sleeper_;
        configuration.sourceReplacementRetrySleeper = sleeper_;
        configuration.freshnessWatchdogSleeper = sleeper_;
        configuration.freshnessHeartbeatSleeper = sleeper_;
        configuration.laneWatchdogSleeper = sleeper_;
        configuration.deliveryWatchdogSleeper = sleeper_;
        CaptureClientCapabilities enabled;
        enabled.dualWatermarkVersion = 1;
        if (meetingMix) enabled.meetingMixVersion = 1;
        configuration.enabledClientCapabilities = enabled;
        configuration.meetingMixEnabled = meetingMix;
        controller_ = CaptureSessionController::create(*runtime_, configuration);
    }

    CaptureFoundation::CaptureTestRuntime& runtime() { return *runtime_; }
    const std::shared_ptr<CaptureSessionController>& controller() const { return controller_; }

    // Runs `body` on the runtime until it ends, letting the sockets work in
    // real time and moving virtual time in steps when nothing is ready:
    // through `tick` when given (one cycle of the meeting, which moves the
    // runtime's time too), else by a cycle's length.
    template <class F>
    std::exception_ptr run(F body, int64_t virtualLimitMs = 60'000, const std::function<void()>& tick = {}) {
        auto task = runtime_->spawn(std::move(body));
        for (int64_t waited = 0; !task.isFinished() && waited <= virtualLimitMs; waited += kCycleMilliseconds) {
            runtime_->runUntil([&] { return task.isFinished(); }, std::chrono::milliseconds(2));
            if (task.isFinished()) break;
            if (tick) {
                tick();
            } else {
                runtime_->advance(kCycleMilliseconds);
            }
        }
        if (!task.isFinished()) {
            return std::make_exception_ptr(std::runtime_error("the engine did not finish a call within its time"));
        }
        return task.error();
    }

    std::map<std::string, int64_t> nextSequences() {
        std::map<std::string, int64_t> sequences;
        run([&, controller = controller_]() -> boost::asio::awaitable<void> {
            sequences = co_await controller->nextSequencesValue();
        });
        return sequences;
    }

    CaptureClientSnapshot snapshot() {
        CaptureClientSnapshot value;
        run([&, controller = controller_]() -> boost::asio::awaitable<void> { value = co_await controller->snapshot(); });
        return value;
    }

    // The process ends: the controller's tasks and the sources' hardware
    // go, then everything else; what is on disk stays.
    void tearDown() {
        run([controller = controller_]() -> boost::asio::awaitable<void> { co_await controller->shutdown(); });
        run([source = microphone_]() -> boost::asio::awaitable<void> { co_await source->stop(); });
        run([source = meetingAudio_]() -> boost::asio::awaitable<void> { co_await source->stop(); });
        run([transport = transport_]() -> boost::asio::awaitable<void> { co_await transport->close(); });
        runtime_->runUntil([] { return false; }, std::chrono::milliseconds(20));
        controller_.reset();
        microphone_.reset();
        meetingAudio_.reset();
        transport_.reset();
        runtime_->runUntil([] { return false; }, std::chrono::milliseconds(5));
        storage_.reset();
        runtime_.reset();
    }

    ~Engine() {
        if (runtime_) tearDown();
    }

private:
    std::unique_ptr<CaptureFoundation::CaptureTestRuntime> runtime_;
    std::shared_ptr<TaskCaptureRetrySleeper> sleeper_;
    std::unique_ptr<MeetingAppStorage> storage_;
    std::shared_ptr<MicrophoneAudioSource> microphone_;
    std::shared_ptr<SelectedApplicationAudioSource> meetingAudio_;
    std::shared_ptr<URLSessionCaptureGatewayTransport> transport_;
    std::shared_ptr<CaptureSessionController> controller_;
};

// ---- the checks -----------------------------------------------------------------------

std::vector<int16_t> pcmOf(const CaptureAudioChunk& chunk) {
    std::vector<int16_t> samples(chunk.data.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(chunk.data[2 * i]) |
                                          static_cast<uint16_t>(chunk.data[2 * i + 1]) << 8);
    }
    return samples;
}

// Seconds into the meeting of a chunk's first sample, from its host time.
std::optional<double> meetingSecondsOf(const CaptureAudioChunk& chunk, uint64_t hostAtZero) {
    if (!chunk.sourceHostTimeNanoseconds || *chunk.sourceHostTimeNanoseconds < hostAtZero) return std::nullopt;
    return static_cast<double>(*chunk.sourceHostTimeNanoseconds - hostAtZero) / 1e9;
}

struct Sample {
    double seconds;
    std::map<std::string, int64_t> captured;
    std::map<std::string, std::pair<int64_t, int64_t>> acceptedDurable;
};

std::string lifecycleName(CaptureClientLifecycle lifecycle) {
    switch (lifecycle) {
        case CaptureClientLifecycle::idle: return "idle";
        case CaptureClientLifecycle::active: return "active";
        case CaptureClientLifecycle::degraded: return "degraded";
        case CaptureClientLifecycle::reconnecting: return "reconnecting";
        case CaptureClientLifecycle::stopping: return "stopping";
        case CaptureClientLifecycle::ended: return "ended";
        case CaptureClientLifecycle::error: return "error";
    }
    return "unknown";
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::string MeetingRunReport::text() const {
    std::ostringstream out;
    char line[256];
    out << "Meeting run, session " << sessionId << (meetingMix ? " (meeting mix)" : " (per source)") << "\n";
    for (const auto& lane : lanes) {
        std::snprintf(line, sizeof line,
                      "  %-14s %-13s captured %lld (before restart %lld), accepted %lld, durable %lld, gaps %lld, "
                      "unaccounted %zu run(s) (%lld from before the restart), resent %lld, repeated audio %lld, "
                      "matching the source %lld\n",
                      lane.sourceId.c_str(), lane.kind.c_str(), static_cast<long long>(lane.capturedThrough),
                      static_cast<long long>(lane.capturedBeforeRestart), static_cast<long long>(lane.framesAccepted),
                      static_cast<long long>(lane.framesDurable), static_cast<long long>(lane.gapFrames),
                      lane.unaccounted.size(), static_cast<long long>(lane.lostBeforeRestart),
                      static_cast<long long>(lane.framesRepeated), static_cast<long long>(lane.repeatedAudioFrames),
                      static_cast<long long>(lane.framesMatchingSource));
        out << line;
    }
    if (erleDecibels) {
        std::snprintf(line, sizeof line, "  microphone ERLE %.1f dB over %lld far-end-only windows after warm-up\n",
                      *erleDecibels, static_cast<long long>(erleWindows));
        out << line;
    } else {
        out << "  microphone ERLE: no window to judge\n";
    }
    if (nearEndKeptDecibels) {
        std::snprintf(line, sizeof line, "  the user's speech at the peer: %.1f dB against what the user said\n",
                      *nearEndKeptDecibels);
        out << line;
    }
    out << "  handshakes " << handshakes << ", calls refused during the outage " << outageRefusals
        << ", IO cycles not waited out " << unconsumedCycles << ", protocol violations " << protocolViolations << ", finalized " << (finalized ? "yes" : "no")
        << ", lifecycle " << lifecycle << "\n";
    for (const auto& violation : violations) out << "  violation: " << violation << "\n";
    for (const auto& problem : problems) out << "  problem: " << problem << "\n";
    return out.str();
}

MeetingRunReport runMeeting(const MeetingRunOptions& options) {
    const double seconds = options.meetingSeconds;
    if (!(seconds >= 10 && seconds <= 600)) throw std::invalid_argument("a meeting lasts 10 to 600 seconds");
    const double outageEnd = options.outageStartSeconds + options.outageSeconds;
    const double restartEnd = options.restartAtSeconds + options.restartDownSeconds;
    if (!(options.outageStartSeconds > 0 && options.outageSeconds > 0 && outageEnd < seconds - 1)) {
        throw std::invalid_argument("the outage must lie within the meeting");
    }
    if (!(options.restartAtSeconds > 0 && options.restartDownSeconds >= 0 && restartEnd < seconds - 1)) {
        throw std::invalid_argument("the restart must lie within the meeting");
    }
    if (options.restartAtSeconds < outageEnd + 0.5 && restartEnd > options.outageStartSeconds - 0.5) {
        throw std::invalid_argument("the outage and the restart must not overlap");
    }
    const auto log = [&](const std::string& text) {
        if (options.log) options.log(text);
    };

    MeetingRunReport report;
    report.sessionId = kSessionId;
    report.meetingMix = options.meetingMix;
    const std::filesystem::path out = options.outputDirectory;
    makePrivateDirectories(out);
    const std::filesystem::path state = out / "app-state";
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);
    makePrivateDirectories(state / "spool");
    EngineFiles files{state / "keychain", state / "spool" / "capture.spool", state / "spool" / "session.json"};

    // The meeting.
    MeetingAudioSceneConfiguration sceneConfiguration;
    sceneConfiguration.sound.seed = options.seed;
    sceneConfiguration.sound.seconds = seconds;
    MeetingAudioScene scene(sceneConfiguration);
    const MeetingSound& sound = scene.sound();
    const double rate = sceneConfiguration.sound.sampleRate;
    const int64_t stepsPerSecond = static_cast<int64_t>(rate) / sceneConfiguration.cycleFrames;

    // The gateway.
    CaptureGatewayPeerOptions peerOptions;
    peerOptions.grantDualWatermarks = true;
    peerOptions.grantMeetingMix = options.meetingMix;
    peerOptions.recordingDirectory = out / "recording";
    CaptureGatewayPeer peer(peerOptions);

    auto sceneClock = std::make_shared<SceneClock>();
    const int64_t startNanoseconds = 1'000'000'000'000;
    sceneClock->hostAtZero = static_cast<uint64_t>(startNanoseconds);
    sceneClock->rate = rate;
    const int64_t wallAtZero = 1'700'000'000'000 - startNanoseconds / 1'000'000;
    auto progress = std::make_shared<CycleProgress>();
    auto microphoneChunks = std::make_shared<LaneChunks>();
    auto meetingChunks = std::make_shared<LaneChunks>();
    const std::string gatewayURL = peer.baseURL() + "/gw/";

    auto launch = [&]() {
        const int64_t now = startNanoseconds + scene.steps() * kCycleMilliseconds * 1'000'000;
        return std::make_unique<Engine>(now, wallAtZero, files, scene, sceneClock, progress, gatewayURL,
                                        options.meetingMix, microphoneChunks, meetingChunks);
    };

    // The handoff the web API would give.
    const CaptureHandoff handoff(kSessionId, "meeting-run", "run-bearer-token", std::string("Simulated meeting"),
                                 std::nullopt, {"handshake", "stream", "stop"});

    std::vector<Sample> samples;
    std::map<std::string, int64_t> capturedBeforeRestart;
    const auto sample = [&](Engine& engine) {
        Sample value;
        value.seconds = scene.seconds();
        {
            std::lock_guard lock(microphoneChunks->mutex);
            value.captured[kMicrophoneId] = static_cast<int64_t>(microphoneChunks->chunks.size());
        }
        {
            std::lock_guard lock(meetingChunks->mutex);
            value.captured[kMeetingAudioId] = static_cast<int64_t>(meetingChunks->chunks.size());
        }
        for (const auto& session : peer.recordingSummaries()) {
            if (session.sessionId != kSessionId) continue;
            for (const auto& source : session.sources) {
                value.acceptedDurable[source.sourceId] = {source.framesAccepted, source.framesDurable};
            }
        }
        (void)engine;
        samples.push_back(std::move(value));
    };

    // One step of the meeting: every running device's cycle, each consumed
    // before the next runs, then the engine's turn at the new time.
    int64_t expectedEvents = progress->count();
    int64_t stalls = 0;
    const auto processCpuSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    const auto userCpuSeconds = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    };
    const auto step = [&](Engine* engine) {
        const double cpuBefore = processCpuSeconds();
        const double userBefore = userCpuSeconds();
        sceneClock->frame.store(scene.framePosition(), std::memory_order_release);
        scene.step([&](AudioObjectID) {
            ++expectedEvents;
            if (!progress->waitFor(expectedEvents, std::chrono::seconds(2))) {
                ++stalls;
                expectedEvents = progress->count();
            }
        });
        if (engine) {
            engine->runtime().advance(kCycleMilliseconds);
            if (scene.steps() % 5 == 0) engine->runtime().runUntil([] { return false; }, std::chrono::milliseconds(1));
            report.pipelineCpuSeconds += processCpuSeconds() - cpuBefore;
            report.pipelineUserCpuSeconds += userCpuSeconds() - userBefore;
            report.pipelineAudioSeconds += static_cast<double>(sceneConfiguration.cycleFrames) / rate;
        }
    };

    auto engine = launch();
    // The meeting goes on while the app starts: its probes hear it.
    const auto meetingGoesOn = [&] { step(engine.get()); };
    log("starting the session");
    if (auto error = engine->run([&, controller = engine->controller()]() -> boost::asio::awaitable<void> {
            co_await controller->start(handoff, CaptureSessionRestorePolicy::crashRecovery);
        }, 60'000, meetingGoesOn)) {
        report.problems.push_back("the session did not start: " + describe(error));
    }

    const auto outageFrom = static_cast<int64_t>(std::llround(options.outageStartSeconds * stepsPerSecond));
    const auto outageTo = static_cast<int64_t>(std::llround(outageEnd * stepsPerSecond));
    const auto restartFrom = static_cast<int64_t>(std::llround(options.restartAtSeconds * stepsPerSecond));
    const auto restartTo = static_cast<int64_t>(std::llround(restartEnd * stepsPerSecond));
    const int64_t meetingSteps = scene.meetingSteps();
    const int64_t sampleEvery = stepsPerSecond / 4;
    if (report.problems.empty()) {
        bool outageBegun = false, outageEnded = false, restarted = false;
        while (scene.steps() < meetingSteps) {
            const int64_t at = scene.steps();
            if (at >= outageFrom && !outageBegun) {
                outageBegun = true;
                log("the gateway goes down");
                peer.setOutage(true);
            }
            if (at >= outageTo && !outageEnded) {
                outageEnded = true;
                log("the gateway comes back");
                peer.setOutage(false);
            }
            if (at >= restartFrom && !restarted) {
                restarted = true;
                log("the app ends mid-meeting");
                for (const auto& [sourceId, last] : engine->nextSequences()) capturedBeforeRestart[sourceId] = last;
                engine->tearDown();
                engine.reset();
                while (scene.steps() < restartTo) step(nullptr);
                expectedEvents = progress->count();
                log("the app is launched again and restores the session");
                engine = launch();
                if (auto error = engine->run([&, controller = engine->controller()]() -> boost::asio::awaitable<void> {
                        co_await controller->restoreOnAppLaunch(handoff);
                    }, 60'000, meetingGoesOn)) {
                    report.problems.push_back("the relaunch did not restore: " + describe(error));
                    break;
                }
                continue;
            }
            step(engine.get());
            if (scene.steps() % sampleEvery == 0) sample(*engine);
        }
    }
    if (peer.isDown()) peer.setOutage(false);

    // Stop, then let delivery and finalization finish.
    std::map<std::string, int64_t> capturedThrough;
    if (engine) {
        log("stopping the session");
        if (auto error = engine->run([controller = engine->controller()]() -> boost::asio::awaitable<void> {
                co_await controller->stop();
            })) {
            report.problems.push_back("the stop failed: " + describe(error));
        }
        for (int round = 0; round < 3000 && peer.finalizations().empty(); ++round) {
            engine->runtime().runUntil([] { return false; }, std::chrono::milliseconds(2));
            engine->runtime().advance(kCycleMilliseconds);
            if (round % 25 == 0) sample(*engine);
        }
        sample(*engine);
        // The last sequence the controller gave out per source (its record keeps
        // the last one, not the next), the stop's last chunks included.
        for (const auto& [sourceId, last] : engine->nextSequences()) capturedThrough[sourceId] = last;
        report.lifecycle = lifecycleName(engine->snapshot().lifecycle);
        engine->tearDown();
        engine.reset();
    }
    report.unconsumedCycles = stalls;
    report.finalized = !peer.finalizations().empty();
    if (!report.finalized) report.problems.push_back("the session was not finalized");

    // The lanes at the peer.
    report.handshakes = static_cast<int64_t>(peer.handshakes().size());
    report.outageRefusals = peer.outageRefusals();
    report.protocolViolations = peer.protocolViolations();
    std::vector<CaptureGatewayPeerRecorder::SourceSummary> received;
    for (const auto& session : peer.recordingSummaries()) {
        for (const auto& violation : session.violations) report.violations.push_back(session.sessionId + ": " + violation);
        if (session.sessionId == kSessionId) received = session.sources;
    }
    std::map<std::string, std::shared_ptr<LaneChunks>> chunksOf{{kMicrophoneId, microphoneChunks},
                                                                {kMeetingAudioId, meetingChunks}};
    std::set<std::string> laneIds;
    for (const auto& [sourceId, through] : capturedThrough) laneIds.insert(sourceId);
    for (const auto& source : received) laneIds.insert(source.sourceId);
    const auto framesOf = [](const std::vector<int16_t>& samples, int64_t sequence) {
        const auto from = static_cast<size_t>((sequence - 1) * kSamplesPerFrame);
        if (from + kSamplesPerFrame > samples.size()) return std::span<const int16_t>{};
        return std::span<const int16_t>(samples).subspan(from, kSamplesPerFrame);
    };
    for (const std::string& sourceId : laneIds) {
        MeetingLaneReport lane;
        lane.sourceId = sourceId;
        lane.kind = sourceId == kMicrophoneId ? "microphone" : sourceId == kMeetingAudioId ? "meeting_audio" : "mix";
        bool atPeer = false;
        lane.capturedThrough = capturedThrough.count(sourceId) ? capturedThrough[sourceId] : 0;
        lane.capturedBeforeRestart = capturedBeforeRestart.count(sourceId) ? capturedBeforeRestart[sourceId] : 0;
        for (const auto& source : received) {
            if (source.sourceId != sourceId) continue;
            atPeer = true;
            if (source.sourceKind && !options.meetingMix) lane.kind = std::string(toString(*source.sourceKind));
            lane.framesAccepted = source.framesAccepted;
            lane.framesDurable = source.framesDurable;
            lane.gapFrames = source.gapFrames;
            lane.framesRepeated = source.framesRepeated;
        }
        // In a meeting-mix session a source's own lane feeds the mix and is
        // not sent; only what is sent is accounted for at the peer.
        const bool mixInput = options.meetingMix && chunksOf.count(sourceId) && !atPeer;
        if (!mixInput) lane.unaccounted = peer.unaccounted(kSessionId, sourceId, lane.capturedThrough);
        for (const auto& range : lane.unaccounted) {
            const int64_t last = std::min(range.last, lane.capturedBeforeRestart);
            if (last >= range.first) lane.lostBeforeRestart += last - range.first + 1;
        }
        // The audio at the peer: no frame's audio twice, and (for a source's
        // own lane) each sequence the audio the source gave under it.
        const std::vector<int16_t> audio = peer.recordedSamples(kSessionId, sourceId);
        std::set<std::string> seen;
        for (int64_t sequence = 1; sequence <= static_cast<int64_t>(audio.size()) / kSamplesPerFrame; ++sequence) {
            const auto frame = framesOf(audio, sequence);
            if (std::all_of(frame.begin(), frame.end(), [](int16_t v) { return v == 0; })) continue;
            std::string bytes(reinterpret_cast<const char*>(frame.data()), frame.size_bytes());
            if (!seen.insert(std::move(bytes)).second) lane.repeatedAudioFrames += 1;
        }
        if (auto chunks = chunksOf.find(sourceId); chunks != chunksOf.end()) {
            std::lock_guard lock(chunks->second->mutex);
            lane.chunksFromSource = static_cast<int64_t>(chunks->second->chunks.size());
            for (size_t i = 0; i < chunks->second->chunks.size(); ++i) {
                const auto frame = framesOf(audio, static_cast<int64_t>(i) + 1);
                const auto given = pcmOf(chunks->second->chunks[i]);
                if (!frame.empty() && std::equal(frame.begin(), frame.end(), given.begin(), given.end())) {
                    lane.framesMatchingSource += 1;
                }
            }
        }
        report.lanes.push_back(std::move(lane));
    }

    // The canceller's work, at the microphone source's output: its chunks
    // placed on the meeting's time against what the microphone heard.
    const double warmUp = options.echoWarmUpSeconds;
    const auto inRestartShadow = [&](double from, double to) {
        return to > options.restartAtSeconds && from < restartEnd + warmUp;
    };
    const auto length16 = static_cast<size_t>(sound.microphone.size() / 3);
    std::vector<float> input(length16), output(length16, 0.0f);
    std::vector<uint8_t> covered(length16, 0);
    for (size_t i = 0; i < length16; ++i) input[i] = sound.microphone[3 * i];
    std::vector<std::pair<double, const CaptureAudioChunk*>> microphoneTimes;
    {
        std::lock_guard lock(microphoneChunks->mutex);
        for (const auto& chunk : microphoneChunks->chunks) {
            const auto at = meetingSecondsOf(chunk, sceneClock->hostAtZero);
            microphoneTimes.push_back({at.value_or(-1), &chunk});
            if (!at) continue;
            const auto first = static_cast<size_t>(std::llround(*at * 16000));
            const auto pcm = pcmOf(chunk);
            for (size_t i = 0; i < pcm.size() && first + i < length16; ++i) {
                output[first + i] = static_cast<float>(pcm[i] / 32768.0);
                covered[first + i] = 1;
            }
        }
    }
    EchoReturnLossEnhancementMeter meter(16000, 0.5, warmUp, -50);
    meter.setWindowFilter([&](double from, double to) {
        const auto a = std::min(length16, static_cast<size_t>(std::max(0.0, from) * 16000));
        const auto b = std::min(length16, static_cast<size_t>(std::max(0.0, to) * 16000));
        const bool whole = b > a && std::all_of(covered.begin() + static_cast<std::ptrdiff_t>(a),
                                                covered.begin() + static_cast<std::ptrdiff_t>(b), [](uint8_t c) { return c != 0; });
        return whole && sound.farEndOnly(from - 0.15, to + 0.15) && !inRestartShadow(from, to);
    });
    meter.append(std::span<const float>(input), std::span<const float>(output));
    report.erleDecibels = meter.overallDecibels();
    report.erleWindows = meter.judgedWindows();

    // The user's speech as the peer has it: the microphone's lane, or the
    // mix, over the user's own turns.
    {
        std::string laneId = kMicrophoneId;
        if (options.meetingMix) {
            // The mix goes out under the meeting audio's source, unless the
            // gateway names another.
            laneId = kMeetingAudioId;
            for (const auto& lane : report.lanes) {
                if (lane.sourceId != kMicrophoneId && lane.sourceId != kMeetingAudioId) laneId = lane.sourceId;
            }
        }
        const std::vector<int16_t> audio = peer.recordedSamples(kSessionId, laneId);
        double said = 0, heard = 0;
        for (size_t i = 0; i < microphoneTimes.size(); ++i) {
            const double at = microphoneTimes[i].first;
            if (at < warmUp || inRestartShadow(at, at + 0.1)) continue;
            bool userAlone = false;
            for (const auto& turn : sound.turns) {
                userAlone = userAlone || (turn.speaker == MeetingTurn::Speaker::user && at >= turn.startSeconds + 0.2 &&
                                          at + 0.1 <= turn.endSeconds);
            }
            const auto frame = framesOf(audio, static_cast<int64_t>(i) + 1);
            if (!userAlone || frame.empty()) continue;
            const auto first = static_cast<size_t>(std::llround(at * 48000));
            for (size_t k = 0; k < frame.size(); ++k) {
                const double user = first + 3 * k < sound.user.size() ? sound.user[first + 3 * k] : 0.0;
                said += user * user;
                heard += (frame[k] / 32768.0) * (frame[k] / 32768.0);
            }
        }
        if (said > 0 && heard > 0) report.nearEndKeptDecibels = 10 * std::log10(heard / said);
    }

    // The timeline.
    CaptureTimeline timeline;
    timeline.title = std::string("Simulated meeting, ") + (options.meetingMix ? "meeting mix" : "per source") +
                     ": frames captured, accepted and durable";
    timeline.durationSeconds = std::max(seconds, samples.empty() ? seconds : samples.back().seconds) + 0.5;
    for (const auto& lane : report.lanes) {
        std::vector<CaptureTimelinePoint> captured, accepted, durable;
        double last = -1;
        int64_t tick = 0;
        for (const auto& point : samples) {
            // After the meeting's end the samples share its time; space them out a little.
            const double at = point.seconds > last ? point.seconds : last + 0.002 * static_cast<double>(++tick);
            last = at;
            if (auto found = point.captured.find(lane.sourceId); found != point.captured.end()) {
                captured.push_back({at, static_cast<double>(found->second)});
            }
            if (auto found = point.acceptedDurable.find(lane.sourceId); found != point.acceptedDurable.end()) {
                accepted.push_back({at, static_cast<double>(found->second.first)});
                durable.push_back({at, static_cast<double>(found->second.second)});
            }
        }
        timeline.lanes.push_back(makeFrameLane(lane.sourceId + " (" + lane.kind + ")", std::move(captured),
                                               std::move(accepted), std::move(durable)));
    }
    timeline.marks.push_back({"gateway outage", options.outageStartSeconds, outageEnd, "#d62728"});
    timeline.marks.push_back({"app restart", options.restartAtSeconds, restartEnd, "#9467bd"});
    timeline.erle.push_back(erleSeries(meter));
    timeline.erleTargetDecibels = 15;
    report.timeline = out / "timeline.svg";
    timeline.write(report.timeline);

    // The recording and the run's report.
    report.files = peer.writeRecording(out / "recording");
    report.protocolViolations = peer.protocolViolations();
    report.report = out / "report.txt";
    const std::string text = report.text();
    writeFileAtomically(report.report, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::filesystem::remove_all(state, ignored);
    return report;
}

}  // namespace CaptureTools
