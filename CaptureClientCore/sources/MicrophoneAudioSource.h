#pragma once

// The microphone capture source: captures the selected input device
// through a microphone backend, cuts its packets into 100 ms chunks and
// hands them to the session's consumer; follows the device list (falling
// back to the default input and back again), restarts on request or after
// its backend's watchdog fenced it, retries through its recovery loop while
// a session has no running route, and reports sleep and device gaps.
//
// With an output reference, every route also starts a whole-system output
// tap (less the processes the exclusion provider names) whose packets feed
// the route's echo canceller and nothing else; each microphone packet then
// passes the echo gate (cancelled, passed unprocessed, or withheld during
// the first half second) before it is cut into chunks. A 100 ms health
// tick rebuilds a starved or unhealthy reference on a back-off ladder.
//
// With a device-change monitor, each session claims one and registers its
// listeners: a topology change re-reads the devices and re-selects; an
// output-route change resets the canceller's echo-path delay. Without one,
// device changes reach the source through `refreshDeviceSelection`.
//
// Threads: every route change (start, rebind, refresh, restart, the queued
// self-restart, the readiness probe) runs on one serial route queue; stop,
// late answers and sleep reports on a serial refresh queue; device calls
// under their deadlines on the hardware-call threads. One lock guards all
// changeable state; it is never held across a device call, a wait or a
// consumer callback. Work that may finish late carries the session
// (lifecycle generation) or capture generation of its time and changes
// nothing once that is stale.

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_capability/AudioDeviceIdentity.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/MicrophoneSelectionResolver.h"
#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/model/CaptureAudioSource.h"
#include "CaptureClientCore/sources/BoundedBackendTeardown.h"
#include "CaptureClientCore/sources/BoundedHardwareCall.h"
#include "CaptureClientCore/sources/CaptureSleepWakeMonitor.h"
#include "CaptureClientCore/sources/CaptureSourceQueues.h"
#include "CaptureClientCore/sources/CaptureSourceRecoveryLoop.h"
#include "CaptureClientCore/sources/CaptureSourceTimeline.h"
#include "CaptureClientCore/sources/InFlightBackend.h"
#include "CaptureClientCore/sources/MicrophoneAudioSourceTypes.h"
#include "CaptureClientCore/sources/MicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneChunkAssembler.h"
#include "CaptureClientCore/sources/MicrophoneDeviceSnapshot.h"
#include "CaptureClientCore/sources/AudioContinuityGate.h"
#include "CaptureClientCore/sources/EchoPathDelay.h"
#include "CaptureClientCore/sources/MicrophoneEchoGate.h"
#include "CaptureClientCore/sources/MicrophoneLaneRecorderNotes.h"
#include "CaptureClientCore/sources/MicrophoneMonitorClaim.h"
#include "CaptureClientCore/sources/MicrophoneReferencePath.h"
#include "CaptureClientCore/sources/MicrophoneReferenceRebuildLadder.h"
#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"
#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/MarkerPresencePolicy.h"
#include "CaptureClientCore/sources/MicrophoneVoiceProcessingPolicy.h"

namespace CaptureFoundation {
class CaptureRuntime;
class SerialQueue;
}  // namespace CaptureFoundation

namespace CaptureClientCore {

class BoundedCallRuntime;

// What the source's echo reference is doing, for the application's status
// and its checks.
struct MicrophoneEchoReferenceStatus {
    ReferencePathState state = ReferencePathState::stopped;
    std::optional<ReferencePathReason> reason;
    int64_t attempt = 0;
    bool bypass = false;
    bool rebuildInFlight = false;
    bool rebuildLadderRunning = false;
    int64_t rebuildRung = 0;
    bool rebuiltTapInstalled = false;  // the rung in flight has its new tap
};

using ReferenceBackendFactory = std::function<std::shared_ptr<CaptureCapability::TimedProcessTapBackend>()>;
// Makes the echo canceller's pipeline for a coarse echo-path delay in ms (none: no canceller).
using EchoCancellationPipelineFactory = std::function<std::shared_ptr<ReferenceEchoCancellationPipeline>(int64_t)>;
using EchoCancellationMetricsHandler = std::function<void(const EchoCancellationMetrics&)>;

using MicrophoneBackendFactory = std::function<std::shared_ptr<MicrophoneCaptureBackend>()>;

class MicrophoneAudioSource final : public CaptureAudioSource,
                                    public CaptureSourceRestartReporting,
                                    public CaptureSourceFallbackReporting,
                                    public CaptureSourceSelectionRebinding,
                                    public CaptureSourceTimingReporting,
                                    public CaptureSourceSelfRestarting,
                                    public std::enable_shared_from_this<MicrophoneAudioSource> {
public:
    static constexpr int64_t kReadinessProbeMilliseconds = 800;
    static constexpr std::string_view kRouteQueueLabel = "com.kelbrin.capture.microphone-route";
    static constexpr std::string_view kRefreshQueueLabel = "com.kelbrin.capture.microphone-refresh";
    static constexpr std::string_view kHardwareCallLabel = "com.kelbrin.capture.microphone-hardware";

    struct Environment {
        std::string sourceId;
        std::optional<std::string> preferredDeviceIdentifier;  // none: follow the default input
        std::shared_ptr<CaptureCapability::AudioDeviceCatalog> catalog;
        std::shared_ptr<MicrophoneCaptureBackend> backend;  // the first backend
        // Makes later backends. Empty: a new MacOSMicrophoneCaptureBackend
        // when `backend` is exactly one, else `backend` again every time.
        MicrophoneBackendFactory backendFactory;
        std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor;  // optional
        std::shared_ptr<const CaptureMonotonicClock> monotonicClock;
        CaptureRetryPolicy recoveryPolicy{5, 500, 10'000};
        std::shared_ptr<CaptureRetrySleeper> recoverySleeper;
        CaptureSourceTimelineConfiguration timelineConfiguration;
        std::shared_ptr<MicrophoneOrderingSeam> orderingSeam;  // a no-op seam when null

        // The echo reference. Without `capturesOutputReference` none is
        // captured and microphone packets reach no canceller. With it, the
        // first reference backend is `referenceBackend`, or a whole-system
        // output tap when `backend` is exactly a MacOSMicrophoneCaptureBackend;
        // later ones come from `referenceBackendFactory` (empty: a new output
        // tap when the first one is exactly one, else the first again).
        bool capturesOutputReference = false;
        std::shared_ptr<CaptureCapability::TimedProcessTapBackend> referenceBackend;
        ReferenceBackendFactory referenceBackendFactory;
        // Needed with a reference: the processes the tap leaves out, and the
        // route latencies of the echo-path delay.
        std::shared_ptr<CaptureCapability::AECReferenceExclusionProviding> processCatalog;
        std::shared_ptr<CaptureCapability::AudioOutputPathProviding> outputPathProvider;  // optional
        std::shared_ptr<CaptureCapability::AudioRouteLatencyEstimating> routeLatencyEstimator;
        std::shared_ptr<MicrophoneLaneRecorderNotes> laneRecorderNotes;  // null notes when null

        // Device-change monitoring (none when both are empty). Later
        // monitors come from the factory; without one, a new
        // CoreAudioDeviceChangeMonitor over `outputPathProvider` when the
        // first is exactly one, else the first again.
        std::shared_ptr<CaptureCapability::AudioDeviceChangeMonitoring> changeMonitor;
        MicrophoneMonitorClaim::Factory changeMonitorFactory;
    };

    // Starts nothing and reads no device. `runtime` must outlive the
    // source. Throws std::invalid_argument without a catalog, backend,
    // clock or recovery sleeper, or with a reference but without a process
    // catalog or route latency estimator.
    static std::shared_ptr<MicrophoneAudioSource> create(CaptureFoundation::CaptureRuntime& runtime, Environment environment);
    // No teardown here: the owner calls stop() first.
    ~MicrophoneAudioSource() override;
    MicrophoneAudioSource(const MicrophoneAudioSource&) = delete;
    MicrophoneAudioSource& operator=(const MicrophoneAudioSource&) = delete;

    // The source contracts.
    std::string sourceId() const override { return sourceId_; }
    CaptureSourceKind kind() const override { return CaptureSourceKind::microphone; }
    boost::asio::awaitable<CaptureSourceReadiness> readiness() override;
    boost::asio::awaitable<void> start(int64_t epoch, CaptureAudioChunkHandler onChunk) override;
    boost::asio::awaitable<void> stop() override;
    boost::asio::awaitable<void> rebind(CaptureSourceRebindSelection selection, int64_t epoch,
                                        CaptureAudioChunkHandler onChunk) override;
    std::optional<CaptureSourceRebindSelection> committedSelection() const override;
    bool restoreCommittedSelection(const std::optional<CaptureSourceRebindSelection>& selection) override;
    bool isUsingDefaultFallback() const override;
    boost::asio::awaitable<void> requestRestart(CaptureSourceSelfRestartReason reason) override;
    CaptureSourceRestartHandler onSourceRestart() const override;
    void setOnSourceRestart(CaptureSourceRestartHandler handler) override;
    CaptureSourceTimingHandler onTimingObservation() const override;
    void setOnTimingObservation(CaptureSourceTimingHandler handler) override;

    // The application's members. Both run on the route queue, blocking the
    // caller (not to be called from the route queue itself).
    int64_t refreshDeviceSelection(const std::vector<CaptureCapability::AudioDeviceIdentity>& devices,
                                   std::optional<uint32_t> defaultInputDeviceID);
    int64_t restart();

    using RestartHandler = std::function<void(MicrophoneRestartEvent)>;
    using TimelineGapHandler = std::function<void(CaptureSourceTimelineGap)>;
    RestartHandler onRestart() const;
    void setOnRestart(RestartHandler handler);
    TimelineGapHandler onTimelineGap() const;
    void setOnTimelineGap(TimelineGapHandler handler);

    int64_t sourceEpoch() const;
    std::optional<std::string> selectedDeviceIdentifier() const;
    MicrophoneVoiceProcessingDecision selectedVoiceProcessingDecision() const;
    bool isRecoveryRunning() const { return recoveryLoop_->isRunning(); }

    // The echo canceller (with an output reference).
    bool hasReferencePath() const { return hasReferencePath_; }
    // The reference has been unhealthy long enough that echo cancellation
    // is declared bypassed.
    bool isEchoCancellationBypassed() const;
    MicrophoneEchoReferenceStatus echoReferenceStatus() const;
    // How often a set bypass was cleared because cancellation worked again.
    int64_t echoCancellationBypassResetCount() const;
    // Called on the microphone's worker for every packet the echo gate
    // evaluated (withheld ones included).
    EchoCancellationMetricsHandler onEchoCancellationMetrics() const;
    void setOnEchoCancellationMetrics(EchoCancellationMetricsHandler handler);
    // Default: a pipeline over WebRTC AEC3 at 48 kHz. Used by the next
    // reference start.
    EchoCancellationPipelineFactory echoCancellationPipelineFactory() const;
    void setEchoCancellationPipelineFactory(EchoCancellationPipelineFactory factory);
    static std::shared_ptr<ReferenceEchoCancellationPipeline> defaultEchoCancellationPipeline(int64_t coarseDelayMilliseconds);

    MicrophoneAudioSource(CaptureFoundation::CaptureRuntime& runtime, Environment environment);

private:
    struct StartedRoute {
        CaptureCapability::MicrophoneSelectionResolution resolution;
        CaptureCapability::AudioFormat format;
        MicrophoneVoiceProcessingDecision decision;
    };
    struct StartContext {
        std::shared_ptr<MicrophoneCaptureBackend> backend;
        std::shared_ptr<InFlightBackend> record;
        int64_t generation = 0;
    };
    struct SessionEndFence {
        int64_t session = 0;
        int64_t capture = 0;
        int64_t teardownOwner = 0;
        std::shared_ptr<CaptureSleepWakeMonitoring> sleepWake;
    };
    struct ProbeRefusedSessionRunning {};
    enum class MonitorHealth { healthy, unhealthy, installing };
    // The facts a revalidation of a fallback delay must still find unchanged.
    struct EchoDelayRevalidationStamp {
        int64_t lifecycleGeneration = 0;
        int64_t captureGeneration = 0;
        int64_t referenceGeneration = 0;
        std::optional<int64_t> monitorInstance;
        uint32_t inputDeviceID = 0;
        const void* pipeline = nullptr;
        int64_t outputPathChangeSequence = 0;
        EchoPathDelay delay;
        bool operator==(const EchoDelayRevalidationStamp&) const = default;
        // The same generations, device, pipeline and delay (monitor and route changes aside).
        bool ownsSameHint(const EchoDelayRevalidationStamp& other) const {
            return lifecycleGeneration == other.lifecycleGeneration && captureGeneration == other.captureGeneration &&
                   referenceGeneration == other.referenceGeneration && inputDeviceID == other.inputDeviceID &&
                   pipeline == other.pipeline && delay == other.delay;
        }
    };
    struct EchoDelayRevalidationDebt {
        EchoDelayRevalidationStamp stamp;
        std::shared_ptr<ReferenceEchoCancellationPipeline> pipeline;
        int64_t attemptsUsed = 0;
        uint64_t notBeforeNanoseconds = 0;
        bool inFlight = false;
    };
    struct EchoDelayRevalidationContext {
        int64_t token = 0;
        EchoDelayRevalidationStamp stamp;
        std::shared_ptr<ReferenceEchoCancellationPipeline> pipeline;
    };
    struct ReferenceStartContext {
        std::shared_ptr<CaptureCapability::TimedProcessTapBackend> backend;
        std::shared_ptr<InFlightBackend> record;
        int64_t referenceGeneration = 0;
        uint64_t referenceContinuitySequence = 0;
        uint64_t outputPathContinuitySequence = 0;
    };

    // State steps, each under the lock.
    int64_t beginSessionLocked(int64_t epoch, CaptureAudioChunkHandler onChunk);  // throws captureAlreadyRunning
    void advanceCaptureGenerationLocked();
    void parkRouteLocked();
    void unrouteLocked();
    SessionEndFence endSessionFenceLocked();
    bool sessionCurrentLocked(int64_t session) const { return session == lifecycleGeneration_ && callback_ != nullptr; }
    MicrophoneChunkAssembler makeAssemblerLocked(const CaptureCapability::AudioFormat& format) const;
    void startSleepWakeMonitoringLocked(int64_t session);

    // Start, route search, stop (MicrophoneAudioSource+Start.cpp).
    CaptureSourceReadiness readinessBlocking();
    void startSerialized(int64_t epoch, CaptureAudioChunkHandler onChunk);
    void startFailureCleanup(int64_t session);
    StartedRoute startFirstAvailableRoute(const std::vector<CaptureCapability::MicrophoneSelectionResolution>& candidates,
                                          int64_t session, bool readOwnSnapshot);
    MicrophoneDeviceSnapshot readDeviceSnapshot(int64_t generation);
    std::vector<CaptureCapability::MicrophoneSelectionResolution> candidatesFor(const MicrophoneDeviceSnapshot& snapshot) const;
    void stopSerialized();
    void endSessionTeardown(const SessionEndFence& fence, std::shared_ptr<MicrophoneCaptureBackend> backend,
                            std::vector<std::shared_ptr<InFlightBackend>> inFlight);
    void logMicrophoneDevice(const CaptureCapability::AudioDeviceIdentity& device) const;

    // Backends.
    StartContext takePendingMicrophoneBackend(int64_t session, bool probeTake);
    void configureAndStart(const StartContext& context, const CaptureCapability::AudioDeviceIdentity& device,
                           MicrophoneEventHandler onEvent);
    void untrackInFlightLocked(const std::shared_ptr<InFlightBackend>& record);
    void stopCaptureBackends();
    void stopCaptureBackendsUnlessSessionOpen();
    MicrophoneEventHandler eventFilter(int64_t generation);

    // Restart paths (MicrophoneAudioSource+Restart.cpp).
    int64_t refreshDeviceSelectionSerialized(const std::vector<CaptureCapability::AudioDeviceIdentity>& devices,
                                             std::optional<uint32_t> defaultInputDeviceID,
                                             std::optional<uint64_t> transitionStartedAt, bool forceRestart);
    void rebindSerialized(const std::string& identifier, int64_t epoch, CaptureAudioChunkHandler onChunk);
    int64_t restartSerialized();
    std::optional<int64_t> reportSourceUnavailable(int64_t session, MicrophoneRestartReason reason,
                                                   std::optional<std::string> identifier, bool announcingRestart);
    void startRecoveryIfNeeded(int64_t session);
    void refreshFromCatalog(int64_t session, std::optional<uint64_t> transitionStartedAt, bool forceRestart);
    void markUnavailableForCatalogFailure(int64_t session, std::optional<uint64_t> transitionStartedAt);
    void recoverFencedBackend(int64_t generation);
    std::optional<CaptureSourceTimelineGap> takePendingDeviceGap();
    void emitRestartEvents(MicrophoneRestartEvent event, CaptureSourceRestartEvent sourceEvent,
                           std::optional<CaptureSourceTimelineGap> gap);

    // Packet path (MicrophoneAudioSource+Packets.cpp).
    void receive(const CaptureCapability::CaptureAudioCallbackEvent& event, int64_t generation);
    void receivePacket(const CaptureCapability::CaptureAudioCallbackPacket& packet, int64_t generation);
    void emitTimelineGap(const std::optional<CaptureSourceTimelineGap>& gap, std::optional<int64_t> droppedPacketCount);
    void receiveMicrophoneEvent(const CaptureCapability::CaptureAudioCallbackEvent& event, int64_t generation);

    // The echo reference (MicrophoneAudioSource+Reference.cpp).
    void startReferenceCaptureForInitialStart(uint32_t inputDeviceID, int64_t generation, bool holdForOutputMonitor);
    std::optional<ReferenceStartContext> openReferenceGeneration(int64_t capture);
    void installReferenceCanceller(int64_t generation, const EchoPathDelay& delay,
                                   std::optional<int64_t> measuredForOutputChangeSequence);
    std::function<void()> referenceCreateWork(const ReferenceStartContext& context, int64_t generation);
    void receiveReference(const CaptureCapability::CaptureAudioCallbackEvent& event, int64_t generation,
                          int64_t referenceGeneration);
    bool finishReferenceCaptureStart(const ReferenceStartContext& context, int64_t generation, bool holdForOutputMonitor);
    bool installReferenceBackendLocked(const ReferenceStartContext& context, int64_t generation);
    // `previousDeadline`: the tick that re-arms (the next comes 100 ms after
    // its deadline, or at once when that has passed), none for a first arm.
    void scheduleReferenceHealthTick(int64_t generation, std::optional<uint64_t> previousDeadline = std::nullopt);
    void referenceHealthTick(int64_t generation, uint64_t deadline);
    void onRefreshQueueAt(uint64_t deadline, std::function<void(MicrophoneAudioSource&)> work);
    void beginReferenceRebuild(int64_t generation, ReferencePathReason reason);
    void stopReferenceBackend(std::function<void()> then);
    void startReferenceCaptureForRebuild(uint32_t inputDeviceID, int64_t generation, ReferencePathReason reason,
                                         int64_t token);
    void failReferenceRebuildAttempt(int64_t generation, ReferencePathReason reason, int64_t token);
    void finishReferenceRebuild(int64_t generation, ReferencePathReason reason, int64_t token);
    void scheduleReferenceRebuildRung(int64_t generation, ReferencePathReason reason);
    void fenceRetiredReferenceGeneration(int64_t referenceGeneration);
    void markReferenceUnhealthy(ReferencePathReason reason, uint64_t since, uint64_t now);
    void finishReferencePathForStop(int64_t session);
    // Takes the reference backend for a stop of the capture backends and
    // ends the ladder; the stop closure to run (empty without a backend).
    std::function<void()> takeReferenceBackendForStop();
    void onRefreshQueueAfter(int64_t milliseconds, std::function<void(MicrophoneAudioSource&)> work);
    void disposeReferenceRecord(const std::shared_ptr<InFlightBackend>& record, bool detached);

    // The echo-path delay.
    EchoPathDelay estimateEchoPathDelay(uint32_t inputDeviceID, int64_t generation);
    // One route reading for a hardware call to run, from the last estimate
    // as it stands now (also returned); refused once the source is gone.
    struct EchoPathReadingWork {
        std::optional<int64_t> last;
        std::function<MicrophoneEchoPathReading()> work;
    };
    EchoPathReadingWork echoPathReadingWork(uint32_t inputDeviceID);
    // The reading, or none on an error or a missed deadline, on the refresh queue.
    void readEchoPath(uint32_t inputDeviceID, int64_t generation, bool rememberEstimate,
                      std::function<void(std::optional<MicrophoneEchoPathReading>)> completion);

    // Device-change monitoring and the output path (MicrophoneAudioSource+Monitor.cpp).
    static MicrophoneMonitorClaim::Factory defaultChangeMonitorFactory(
        const MicrophoneMonitorClaim::Monitor& monitor, MicrophoneMonitorClaim::Factory factory,
        std::shared_ptr<CaptureCapability::AudioOutputPathProviding> outputPathProvider);
    void startDeviceChangeMonitoring(int64_t session);
    void ensureDeviceChangeMonitoring(int64_t session);
    void requestDeviceChangeMonitoring();
    void stopDeviceChangeMonitorWithinDeadline(std::optional<int64_t> session);
    void stopDeviceChangeMonitorDetached(const MicrophoneMonitorClaim::Monitor& monitor);
    void abandonDeviceChangeMonitor(const MicrophoneMonitorClaim::Monitor& monitor, int64_t instance);
    bool isOutputPathMonitoringHealthy();
    void readOutputPathMonitoringHealth(std::function<void(MonitorHealth)> completion);
    void rebaselineOutputPathContinuity(int64_t session);
    void resetEchoPathAfterOutputChange(int64_t session, int64_t resetSequence, int64_t attempt,
                                        int64_t processGoneRetry, int64_t installingRetry);
    void failEchoPathRead(int64_t session, int64_t captureAtRead, int64_t resetSequence, int64_t attempt);
    void applyEchoPathReading(const MicrophoneEchoPathReading& reading, int64_t session, int64_t captureAtRead,
                              int64_t resetSequence, int64_t attempt, int64_t processGoneRetry, int64_t changeAtRead);

    // Revalidation of a fallback delay (MicrophoneAudioSource+Revalidation.cpp).
    std::optional<EchoDelayRevalidationStamp> echoDelayRevalidationStampLocked(bool requiresHealthy) const;
    void armEchoDelayRevalidationLocked(const std::shared_ptr<ReferenceEchoCancellationPipeline>& pipeline);
    std::optional<EchoDelayRevalidationContext> serviceEchoDelayRevalidationLocked(uint64_t now);
    bool echoDelayRevalidationIsCurrentLocked(const EchoDelayRevalidationContext& context) const;
    void dropEchoDelayRevalidationLocked();
    void runEchoDelayRevalidation(uint64_t now);
    void revalidateEchoDelay(const EchoDelayRevalidationContext& context);
    void finishEchoDelayRevalidation(const EchoDelayRevalidationContext& context);
    void logEchoDelayRevalidation(std::string_view outcome, const EchoDelayRevalidationContext& context,
                                  std::optional<int64_t> measuredMilliseconds);
    void readEchoPathKeepingLastEstimate(uint32_t inputDeviceID, int64_t generation,
                                         std::function<void(EchoPathDelay)> completion);

    // The echo gate (MicrophoneAudioSource+EchoGate.cpp).
    std::optional<CaptureCapability::CaptureAudioCallbackPacket> processMicrophoneForTransport(
        const CaptureCapability::CaptureAudioCallbackPacket& packet, int64_t generation);
    void noteBypassSignal(uint64_t now);
    void noteUncancelledOutput(uint64_t now);
    bool resumeEchoCancellationIfBypassing(const std::shared_ptr<ReferenceEchoCancellationPipeline>& pipeline,
                                           int64_t generation);
    void reportEchoCancellationMetrics(const EchoCancellationMetrics& metrics);
    std::optional<CaptureCapability::CaptureAudioCallbackPacket> bypassMicrophoneForTransport(
        const CaptureCapability::CaptureAudioCallbackPacket& packet,
        const std::shared_ptr<ReferenceEchoCancellationPipeline>& pipeline);
    void deliverEchoMetrics(const EchoCancellationMetrics& metrics);

    CaptureFoundation::CaptureRuntime& runtime_;
    const std::string sourceId_;
    const std::shared_ptr<CaptureCapability::AudioDeviceCatalog> catalog_;
    const MicrophoneBackendFactory backendFactory_;
    const std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor_;
    const std::shared_ptr<const CaptureMonotonicClock> monotonicClock_;
    const std::shared_ptr<MicrophoneOrderingSeam> orderingSeam_;
    const CaptureSourceTimelineConfiguration timelineConfiguration_;
    const std::shared_ptr<CaptureSourceRecoveryLoop> recoveryLoop_;
    std::shared_ptr<CaptureFoundation::SerialQueue> refreshQueue_;
    std::shared_ptr<CaptureFoundation::SerialQueue> routeQueue_;
    const std::shared_ptr<BoundedBackendTeardown> microphoneTeardown_;
    const std::shared_ptr<BoundedBackendTeardown> referenceTeardown_;
    const std::shared_ptr<BoundedHardwareCall> hardwareCall_;
    const std::shared_ptr<BoundedCallRuntime> timers_;  // delayed work on the refresh queue; awaited queue work
    // After every bounded-call runtime above: the end of the two queues.
    const std::unique_ptr<CaptureSourceQueues> queues_;
    const bool hasReferencePath_;
    const ReferenceBackendFactory referenceBackendFactory_;
    const std::shared_ptr<CaptureCapability::AECReferenceExclusionProviding> processCatalog_;
    const std::shared_ptr<CaptureCapability::AudioOutputPathProviding> outputPathProvider_;
    const std::shared_ptr<CaptureCapability::AudioRouteLatencyEstimating> routeLatencyEstimator_;
    const std::shared_ptr<MicrophoneLaneRecorderNotes> laneRecorderNotes_;
    const bool hasChangeMonitor_;
    // Lock-free: the packet path and the tap callbacks raise and read them.
    AudioContinuityGate referenceContinuity_;
    AudioContinuityGate outputPathContinuity_;

    mutable std::mutex lock_;
    int64_t lifecycleGeneration_ = 0;
    int64_t captureGeneration_ = 0;
    int64_t sourceEpoch_ = 1;
    // Shared so that a delivery copies a pointer, not the handler.
    std::shared_ptr<const CaptureAudioChunkHandler> callback_;
    // The room of the last packet the echo gate passed on, reused by the
    // next one (under lock_ while it waits here).
    std::vector<float> transportSamples_;
    bool running_ = false;
    bool callbackReceived_ = false;
    bool needsReattach_ = false;
    bool restartRequestQueued_ = false;
    int64_t restartsInProgress_ = 0;
    std::condition_variable restartFinished_;
    std::optional<CaptureCapability::AudioDeviceIdentity> selectedDevice_;
    MicrophoneVoiceProcessingDecision voiceProcessingDecision_;
    std::optional<std::string> preferredDeviceIdentifier_;
    bool usingDefaultFallback_ = false;
    std::optional<uint64_t> pendingDeviceDiscontinuityStart_;
    std::optional<int64_t> sleepWakeGeneration_;
    std::optional<MicrophoneChunkAssembler> chunkAssembler_;
    CaptureSourceTimeline timeline_;
    std::shared_ptr<MicrophoneCaptureBackend> currentBackend_;
    std::vector<std::shared_ptr<InFlightBackend>> inFlightBackends_;

    // The echo reference and canceller.
    std::shared_ptr<CaptureCapability::TimedProcessTapBackend> currentReferenceBackend_;
    std::shared_ptr<ReferenceEchoCancellationPipeline> echoCancellationPipeline_;
    std::optional<int64_t> echoCancellationPipelineGeneration_;
    std::optional<EchoPathDelay> echoPathDelayStorage_;
    std::optional<int64_t> lastEchoPathDelayMilliseconds_;
    int64_t referenceGeneration_ = 0;
    MicrophoneReferencePath referencePath_;
    MicrophoneReferenceRebuildLadder rebuildLadder_;
    std::optional<int64_t> referenceHealthTickGeneration_;
    bool referenceHasCancelled_ = false;
    std::optional<uint64_t> firstMicrophonePacketNanoseconds_;
    int64_t outputPathChangeSequence_ = 0;
    bool outputPathResetPending_ = false;
    int64_t outputPathResetSequence_ = 0;
    uint64_t outputPathResetContinuitySequence_ = 0;
    MicrophoneMonitorClaim monitorClaim_;
    bool monitorRegistrationPending_ = false;
    MicrophoneMonitorReregistrationBudget monitorReregistration_;
    int64_t echoDelayRevalidationToken_ = 0;
    std::optional<EchoDelayRevalidationDebt> owedEchoDelayRevalidation_;
    MicrophoneEchoHealthLogThrottle echoHealthThrottle_;
    EchoCancellationPipelineFactory echoCancellationPipelineFactory_;

    mutable std::mutex handlerLock_;  // the consumer-set closures only
    RestartHandler onRestart_;
    CaptureSourceRestartHandler onSourceRestart_;
    TimelineGapHandler onTimelineGap_;
    CaptureSourceTimingHandler onTimingObservation_;
    EchoCancellationMetricsHandler onEchoCancellationMetrics_;
};

}  // namespace CaptureClientCore
