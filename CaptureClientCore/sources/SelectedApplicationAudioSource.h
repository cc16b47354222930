#pragma once

// The meeting-audio source over a process tap on the meeting application
// the user chose: 100 ms chunks of the engine's PCM contract, stamped with
// the source timeline's host times, restart events with a new epoch for
// every change of the tap, timing observations, self-restarts for the lane
// watchdog and rebinding to another application.
//
// Structural work (start, stop, rebind, refresh, restart, readiness probes
// and every background reaction) runs one at a time on the serial queue
// "com.kelbrin.capture.process-refresh"; the public awaitables hop onto it
// and wait for the answer without blocking the caller's executor. `lock_`
// guards the state only and is never held while a tap starts or stops, the
// catalog or a monitor is called, or a handler runs.
//
// Every tap run is a TapInstance with a runner of its own when a backend
// factory exists; without one the runs share the injected controller, and
// each instance's stop only stops the controller while that instance's own
// run is the active one, so a late or retried stop never ends a newer tap.
// At most one tap creation of the source is unanswered at a time: while one
// is, further starts answer "not yet" without a platform call.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/model/CaptureAudioSource.h"
#include "CaptureClientCore/sources/CaptureSleepWakeMonitor.h"
#include "CaptureClientCore/sources/CaptureSourceQueues.h"
#include "CaptureClientCore/sources/CaptureSourceTimeline.h"
#include "capture_capability/CapturableApplicationCatalog.h"
#include "capture_capability/CaptureAudioCallbackEvent.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/PCMFrameNormalizer.h"
#include "capture_capability/SelectedAudioApplication.h"
#include "capture_capability/SelectedProcessTapController.h"

namespace CaptureFoundation {
class CaptureRuntime;
class SerialQueue;
}  // namespace CaptureFoundation

namespace CaptureClientCore {

class BoundedHardwareCall;
class BoundedBackendTeardown;
class BoundedCallRuntime;
class CaptureSourceRecoveryLoop;

class SelectedApplicationAudioSource final : public CaptureAudioSource,
                                             public CaptureSourceRestartReporting,
                                             public CaptureSourceSelectionRebinding,
                                             public CaptureSourceTimingReporting,
                                             public CaptureSourceSelfRestarting,
                                             public std::enable_shared_from_this<SelectedApplicationAudioSource> {
public:
    using TapBackendFactory = std::function<std::shared_ptr<CaptureCapability::ProcessTapBackend>()>;
    using ProcessTapRestartHandler = std::function<void(const CaptureCapability::ProcessTapRestartEvent&)>;
    using TimelineGapHandler = std::function<void(const CaptureSourceTimelineGap&)>;

    static constexpr std::string_view kRefreshQueueLabel = "com.kelbrin.capture.process-refresh";
    static constexpr std::string_view kHardwareCallLabel = "meeting_audio";
    static constexpr int64_t kTapStartDeadlineMilliseconds = 3000;
    static constexpr int64_t kTapStopDeadlineMilliseconds = 2000;
    static constexpr int64_t kProbeWindowMilliseconds = 800;
    static constexpr int64_t kCatalogReadDeadlineMilliseconds = 2000;
    static constexpr int64_t kMonitorCallDeadlineMilliseconds = 2000;
    // How long stop() waits for structural work ahead of it on the queue.
    static constexpr int64_t kStopQueueWaitMilliseconds = 8000;
    static constexpr uint64_t kIdenticalRebuildWindowMilliseconds = 30000;

    // What every initializer shares. `runtime` must outlive the source's
    // tasks (the owner awaits stop() before letting it go).
    struct Dependencies {
        CaptureFoundation::CaptureRuntime* runtime = nullptr;
        std::shared_ptr<CaptureCapability::CapturableApplicationCatalog> processCatalog;
        std::shared_ptr<CaptureCapability::AudioProcessChangeMonitoring> processMonitor;  // optional
        std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor;                     // optional
        std::shared_ptr<const CaptureMonotonicClock> monotonicClock;
        CaptureRetryPolicy recoveryPolicy{1, 250, 5000};
        std::shared_ptr<CaptureRetrySleeper> recoverySleeper;
        CaptureSourceTimelineConfiguration timelineConfiguration;
    };

    // Designated: the selection's identity and process ids, or a restored
    // identity without ids. The first tap run uses `tapController`; later
    // runs get a fresh backend from the factory when there is one.
    static std::shared_ptr<SelectedApplicationAudioSource> create(
        std::string sourceId, const CaptureCapability::SelectedAudioApplication& selectedApplication,
        std::shared_ptr<CaptureCapability::SelectedProcessTapController> tapController, Dependencies dependencies,
        TapBackendFactory tapBackendFactory = {});
    static std::shared_ptr<SelectedApplicationAudioSource> createRestoring(
        std::string sourceId, CaptureCapability::AudioApplicationIdentity restoringApplication,
        std::shared_ptr<CaptureCapability::SelectedProcessTapController> tapController, Dependencies dependencies,
        TapBackendFactory tapBackendFactory = {});
    // Over a backend: the option is admitted first (its refusal is thrown
    // and nothing is built); the factory is `defaultTapBackendFactory`.
    static std::shared_ptr<SelectedApplicationAudioSource> create(
        std::string sourceId, const CaptureCapability::AudioApplicationOption& selectedApplication,
        std::shared_ptr<CaptureCapability::ProcessTapBackend> backend, Dependencies dependencies);
    static std::shared_ptr<SelectedApplicationAudioSource> createRestoring(
        std::string sourceId, CaptureCapability::AudioApplicationIdentity restoringApplication,
        std::shared_ptr<CaptureCapability::ProcessTapBackend> backend, Dependencies dependencies);

    // Fresh Core Audio backends (unknown authorization, selected processes)
    // for a CoreAudioProcessTapBackend; no factory for any other backend.
    static TapBackendFactory defaultTapBackendFactory(const std::shared_ptr<CaptureCapability::ProcessTapBackend>& backend);

    ~SelectedApplicationAudioSource() override;

    std::string sourceId() const override { return sourceId_; }
    CaptureSourceKind kind() const override { return CaptureSourceKind::meetingAudio; }
    int64_t sourceEpoch() const;
    CaptureCapability::AudioApplicationIdentity application() const;
    std::string disclosure() const;
    std::vector<uint32_t> processObjectIDs() const;

    boost::asio::awaitable<CaptureSourceReadiness> readiness() override;
    boost::asio::awaitable<void> start(int64_t epoch, CaptureAudioChunkHandler onChunk) override;
    boost::asio::awaitable<void> stop() override;

    boost::asio::awaitable<void> requestRestart(CaptureSourceSelfRestartReason reason) override;
    // The epoch after the refresh; captureNotRunning when released or owed nothing.
    boost::asio::awaitable<int64_t> refresh(std::vector<uint32_t> processObjectIDs);
    // Always rebuilds with the stored process list; the new epoch.
    boost::asio::awaitable<int64_t> restart();

    std::optional<CaptureSourceRebindSelection> committedSelection() const override;
    boost::asio::awaitable<void> rebind(CaptureSourceRebindSelection selection, int64_t epoch,
                                        CaptureAudioChunkHandler onChunk) override;
    bool restoreCommittedSelection(const std::optional<CaptureSourceRebindSelection>& selection) override;

    CaptureSourceRestartHandler onSourceRestart() const override;
    void setOnSourceRestart(CaptureSourceRestartHandler handler) override;
    CaptureSourceTimingHandler onTimingObservation() const override;
    void setOnTimingObservation(CaptureSourceTimingHandler handler) override;
    ProcessTapRestartHandler onRestart() const;
    void setOnRestart(ProcessTapRestartHandler handler);
    TimelineGapHandler onTimelineGap() const;
    void setOnTimelineGap(TimelineGapHandler handler);

    // What the tests and the diagnostics look at.
    bool isRunning() const;
    bool needsReattach() const;
    int64_t mintedTapInstanceCount() const;
    const BoundedHardwareCall& hardwareCall() const { return *hardwareCall_; }
    const BoundedBackendTeardown& teardown() const { return *meetingAudioTeardown_; }

    struct PrivateTag {};
    SelectedApplicationAudioSource(PrivateTag, std::string sourceId, CaptureCapability::AudioApplicationIdentity application,
                                   std::vector<uint32_t> processObjectIDs,
                                   std::shared_ptr<CaptureCapability::SelectedProcessTapController> tapController,
                                   Dependencies dependencies, TapBackendFactory tapBackendFactory);

private:
    struct TapRunner;
    struct TapInstance;

    void install();
    // Queues `work`; a source released inside it ends its queue elsewhere.
    static void postToRefreshQueue(const std::shared_ptr<CaptureFoundation::SerialQueue>& queue, std::function<void()> work);
    // Runs `work` on the refresh queue and waits for it (its error rethrown).
    template <class T>
    boost::asio::awaitable<T> onRefreshQueue(std::function<T()> work);

    // Structural work, on the refresh queue.
    void startSerialized(int64_t epoch, CaptureAudioChunkHandler onChunk);
    void rebindSerialized(const CaptureCapability::AudioApplicationIdentity& application, int64_t epoch,
                          CaptureAudioChunkHandler onChunk);
    // Claims the source for start or rebind: takes the callback, moves the
    // lifecycle generation, starts sleep/wake monitoring, then moves the
    // capture generation. Throws when already running.
    struct ClaimedGenerations {
        int64_t lifecycle = 0;
        int64_t capture = 0;
    };
    ClaimedGenerations claimForCapture(int64_t epoch, CaptureAudioChunkHandler onChunk);
    CaptureSourceReadiness readinessSerialized();
    std::vector<uint32_t> resolveCurrentProcessObjectIDs(const std::optional<CaptureCapability::AudioApplicationIdentity>& identity);
    std::shared_ptr<TapInstance> mintTapInstanceLocked();
    CaptureCapability::AudioFormat startTapInstance(const std::shared_ptr<TapInstance>& instance, const std::string& bundleIdentifier,
                                                    const std::vector<uint32_t>& processObjectIDs, int64_t epoch,
                                                    CaptureCapability::ProcessTapEventHandler onEvent, bool validateFormat);
    void retireTapInstance(const std::shared_ptr<TapInstance>& instance);
    void stopTapInstanceWithinDeadline(const std::shared_ptr<TapInstance>& instance, std::optional<int64_t> owner);
    CaptureCapability::ProcessTapEventHandler eventHandler(int64_t captureGeneration);
    bool hasUnansweredCreate() const;

    void refreshFromCatalog(int64_t generation, std::optional<uint64_t> transitionStartedAt, bool forceRestart);
    int64_t refreshSerialized(std::vector<uint32_t> processObjectIDs, std::optional<uint64_t> transitionStartedAt, bool forceRestart);
    int64_t restartSerialized(std::vector<uint32_t> processObjectIDs, std::optional<uint64_t> transitionStartedAt);
    void markUnavailableForMissingApplication(std::optional<uint64_t> transitionStartedAt);
    void reportFailedSelfRestart();
    void performRequestedRestart(int64_t generation);
    void scheduleRecoveryIfNeeded(int64_t generation);
    static boost::asio::awaitable<bool> recoveryAttempt(std::weak_ptr<SelectedApplicationAudioSource> weak, int64_t generation);
    void startProcessChangeMonitoring(int64_t generation);
    void stopMonitors();
    void startSleepWakeMonitoring(int64_t generation);
    void handleRestart(const CaptureCapability::ProcessTapRestartEvent& event);
    void noteOutageStart(std::optional<uint64_t> transitionStartedAt);
    // A catalog read as a bounded call; none when it did not answer in time.
    std::optional<CaptureCapability::ProcessGroup> readProcessGroup(const CaptureCapability::AudioApplicationIdentity& identity,
                                                                    std::exception_ptr& error);

    struct IdenticalRebuildAssessment {
        bool skipsRebuild = false;
        bool processObjectsChanged = false;
        bool packetSinceCommit = false;
        std::optional<uint64_t> ageMilliseconds;
    };
    IdenticalRebuildAssessment assessIdenticalRebuild(const std::vector<uint32_t>& freshProcessObjectIDs);

    // Tap events, on the hand-off's worker.
    void receive(const CaptureCapability::CaptureAudioCallbackEvent& event, int64_t generation);
    void receive(const CaptureCapability::CaptureAudioCallbackPacket& packet, int64_t generation);
    void receiveGap(const CaptureCapability::CaptureAudioCallbackGap& gap, int64_t generation);
    void receiveFence(int64_t generation);
    void emitTimelineGap(const std::optional<CaptureSourceTimelineGap>& gap, std::optional<int64_t> droppedPacketCount);
    void emitSourceRestart(int64_t epoch, bool isAvailable, std::string_view reason);

    const std::string sourceId_;
    const std::shared_ptr<CaptureCapability::SelectedProcessTapController> tapController_;
    const TapBackendFactory tapBackendFactory_;
    const std::shared_ptr<CaptureCapability::CapturableApplicationCatalog> processCatalog_;
    const std::shared_ptr<CaptureCapability::AudioProcessChangeMonitoring> processMonitor_;
    const std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor_;
    const std::shared_ptr<const CaptureMonotonicClock> monotonicClock_;
    const CaptureSourceTimelineConfiguration timelineConfiguration_;
    CaptureFoundation::CaptureRuntime& runtime_;
    std::shared_ptr<CaptureSourceRecoveryLoop> recoveryLoop_;
    std::unique_ptr<BoundedHardwareCall> hardwareCall_;
    std::shared_ptr<BoundedBackendTeardown> meetingAudioTeardown_;
    std::shared_ptr<BoundedCallRuntime> boundedRuntime_;
    std::shared_ptr<CaptureFoundation::SerialQueue> refreshQueue_;
    std::unique_ptr<CaptureSourceQueues> queues_;  // the refresh queue's end
    std::shared_ptr<TapRunner> sharedRunner_;

    mutable std::mutex lock_;
    std::shared_ptr<TapInstance> currentTapInstance_;
    std::vector<std::weak_ptr<TapInstance>> unansweredInstances_;
    int64_t tapInstanceGeneration_ = 0;
    bool injectedTapControllerConsumed_ = false;
    std::vector<uint32_t> processObjectIDs_;
    CaptureCapability::AudioApplicationIdentity selectedApplication_;
    // Shared so that a delivery copies a pointer, not the handler.
    std::shared_ptr<const CaptureAudioChunkHandler> callback_;
    std::optional<CaptureCapability::PCMFrameNormalizer> normalizer_;
    CaptureSourceTimeline timeline_;
    bool running_ = false;
    bool callbackReceived_ = false;
    bool needsReattach_ = false;
    std::optional<uint64_t> currentTapCommittedAtNs_;
    bool packetSinceCommit_ = false;
    std::optional<uint64_t> pendingDeviceDiscontinuityStartHostTimeNanoseconds_;
    int64_t lifecycleGeneration_ = 0;
    int64_t captureGeneration_ = 0;
    int64_t sourceEpoch_ = 1;
    bool restartRequestQueued_ = false;
    // An "unavailable" event went out and no tap has committed since.
    bool outageReported_ = false;
    ProcessTapRestartHandler onRestart_;
    CaptureSourceRestartHandler onSourceRestart_;
    TimelineGapHandler onTimelineGap_;
    CaptureSourceTimingHandler onTimingObservation_;
};

}  // namespace CaptureClientCore
