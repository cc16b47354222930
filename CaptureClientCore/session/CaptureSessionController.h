#pragma once

// The session controller: the actor that implements CaptureClientRuntime and
// drives the sources, the mixer, the spool and the gateway transport through
// one capture session at a time.
//
// This header declares the whole of the controller's state, grouped per
// concern; each private section names the file that owns its members.
//
// The controller is an actor: its state is touched only on its strand, every
// public member hops onto it, and every mutating private helper asserts it
// runs there. Background tasks hold the controller weakly and live in task
// slots; `shutdown()` cancels and joins them all, removes the transport
// handlers and leaves no timer pending. Every controller must be ended
// through `shutdown()` before its runtime goes.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"
#include "CaptureClientCore/delivery/CaptureFreshnessTracker.h"
#include "CaptureClientCore/delivery/CaptureLiveTransportPolicy.h"
#include "CaptureClientCore/delivery/CaptureMeetingMixSpool.h"
#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"
#include "CaptureClientCore/mixer/MeetingAudioMixer.h"
#include "CaptureClientCore/model/CaptureAudioSource.h"
#include "CaptureClientCore/model/CaptureClientCapabilities.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureClientRuntime.h"
#include "CaptureClientCore/model/CaptureFreshnessProjection.h"
#include "CaptureClientCore/model/CaptureGatewayTransport.h"
#include "CaptureClientCore/model/CaptureInstallationIdentity.h"
#include "CaptureClientCore/model/CaptureProviderFailure.h"
#include "CaptureClientCore/model/CaptureSessionPersistence.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/model/CaptureStopIntent.h"
#include "CaptureClientCore/cues/PlatformFrameClock.h"
#include "CaptureClientCore/evidence/CaptureEvidenceDrain.h"
#include "CaptureClientCore/model/CaptureIngestFrame.h"
#include "CaptureClientCore/model/CaptureProgressWatermarkTracker.h"
#include "CaptureClientCore/spool/CaptureSpoolPendingView.h"
#include "CaptureClientCore/session/CaptureDeliveredStreams.h"
#include "CaptureClientCore/session/CaptureDurableDelivery.h"
#include "CaptureClientCore/session/CaptureDurableDeliveryHost.h"
#include "CaptureClientCore/session/CaptureLaneRecords.h"
#include "CaptureClientCore/session/CaptureNegotiatedVersions.h"
#include "CaptureClientCore/session/CaptureSessionCollaborators.h"
#include "CaptureClientCore/session/CaptureSessionCoordination.h"
#include "CaptureClientCore/session/CaptureSessionPolicies.h"
#include "CaptureClientCore/session/CaptureStreamCursors.h"
#include "CaptureClientCore/session/CaptureTaskSlot.h"
#include "foundation/CaptureError.h"
#include "foundation/async/CaptureActor.h"
#include "foundation/async/CaptureRuntime.h"

namespace CaptureTestSupport {
struct CaptureSessionControllerProbe;
}  // namespace CaptureTestSupport

namespace CaptureClientCore {

class CaptureNativeEvidenceObserver;
class CaptureNativeEvidenceCoordinator;
class LaneRecorder;
class LaneRecorderFactory;
class PlatformCueHub;

// A parked back-off or retry wait that may be ended once from any thread.
class CaptureReconnectBackoffWaiter;
class CaptureNetworkPathEventStream;

class CaptureSessionController final : public CaptureClientRuntime,
                                       public CaptureFoundation::CaptureActor,
                                       public std::enable_shared_from_this<CaptureSessionController>,
                                       private CaptureDurableDeliveryHost {
public:
    using RequestKeyMaker = std::function<std::string()>;

    // What the app gives the controller, in the order the controller takes it.
    // `create` refuses a configuration without an identity store, transport,
    // persistence or any of the three clocks (invalidState, with one
    // "controller_configuration" line naming the field). Every sleeper left
    // empty waits on the timers of the controller's runtime.
    struct Configuration {
        // One audio source for each kind of the source plan.
        std::vector<std::shared_ptr<CaptureAudioSource>> sources;
        // Required: the installation identity, loaded at start and at finalization.
        std::shared_ptr<CaptureInstallationIdentityStore> identityStore;
        // Required: the capture gateway; its optional interfaces are resolved once.
        std::shared_ptr<CaptureGatewayTransport> transport;
        // Required: load, save and clear of the persisted session record.
        std::shared_ptr<CaptureSessionPersistence> persistence;
        // Required: wall-clock milliseconds since the Unix epoch.
        std::shared_ptr<const CaptureClock> clock;
        // Required: host time in nanoseconds, for start stamps and durations.
        std::shared_ptr<const CaptureMonotonicClock> monotonicClock;
        // Required: a second nanosecond clock, compared with `monotonicClock` to notice sleep.
        std::shared_ptr<const CaptureMonotonicClock> livenessClock;
        // Optional: receives pipeline facts for capture evidence.
        std::shared_ptr<CaptureNativeEvidenceObserver> evidenceObserver;
        // Optional: the session's evidence reporting.
        std::shared_ptr<CaptureNativeEvidenceCoordinator> evidenceCoordinator;
        // Optional: the durable journal of frames, acknowledgements, gaps and stops.
        std::shared_ptr<CaptureAudioSpool> spool;
        // Bounded retries of delivery, reconnection and finalization.
        CaptureRetryPolicy retryPolicy{3, 1000, 30000};
        // The waits of those retries and of the credential rotation.
        std::shared_ptr<CaptureRetrySleeper> retrySleeper;
        // Attempts and delays of the first handshake.
        CaptureRetryPolicy initialHandshakeRetryPolicy{4, 2000, 30000};
        // The waits between first-handshake attempts.
        std::shared_ptr<CaptureRetrySleeper> initialHandshakeRetrySleeper;
        // Time budget of the first handshake, read as at least 1 ms.
        int64_t initialHandshakeRetryBudgetMs = 60000;
        // Optional: rotates the scoped credential before it expires.
        std::shared_ptr<CaptureCredentialRotating> credentialRotator;
        // Optional: a fresh credential for a session id.
        std::shared_ptr<CaptureCredentialRecovering> credentialRecoverer;
        // Optional: session-control polling; without it no polling and no stop keep-alive.
        std::shared_ptr<CaptureGatewayControlPolling> controlPoller;
        // The waits of control polling, owed-stop recovery and the stop keep-alive.
        std::shared_ptr<CaptureRetrySleeper> controlPollSleeper;
        // Deadlines and poll intervals of start, stop and finalization.
        CaptureStopPathPolicy stopPathPolicy;
        // Optional protocol versions the client may offer at the handshake.
        std::optional<CaptureClientCapabilities> enabledClientCapabilities;
        // Mixes microphone and meeting audio into one lane; needs a mixer-journal spool.
        bool meetingMixEnabled = false;
        // Captures two lanes; needs a spool.
        bool twoLaneEnabled = false;
        // Refuses, at start, a persisted two-lane session the spool can no longer read.
        bool rejectRetiredTwoLaneSessions = false;
        // Offers per-10 ms voice evidence of mixed frames (with meeting mix only).
        bool speakerEvidenceEnabled = false;
        // Optional: speaker cues that travel with outgoing frames.
        std::shared_ptr<PlatformCueHub> platformCueHub;
        // Optional: records each lane.
        std::shared_ptr<LaneRecorderFactory> laneRecorderFactory;
        // Which kinds of source the controller runs.
        CaptureSourcePlan sourcePlan = CaptureSourcePlan::microphoneAndApplication;
        // Optional: limits of live delivery; also seeds the freshness tracker.
        std::optional<CaptureLiveTransportPolicy> liveTransportPolicy;
        // Optional: network reachability changes; cancelled when the controller goes.
        std::shared_ptr<CaptureNetworkPathMonitoring> networkPathMonitor;
        // Draws the reconnect back-off's jitter: given the ceiling, a value
        // in 0...ceiling; the system's random generator when empty.
        std::function<int64_t(int64_t)> reconnectJitter;
        // The waits between source replacement retries.
        std::shared_ptr<CaptureRetrySleeper> sourceReplacementRetrySleeper;
        // The waits of the freshness watchdog.
        std::shared_ptr<CaptureRetrySleeper> freshnessWatchdogSleeper;
        // The waits of the freshness heartbeat.
        std::shared_ptr<CaptureRetrySleeper> freshnessHeartbeatSleeper;
        // The waits of the lane silence watchdog.
        std::shared_ptr<CaptureRetrySleeper> laneWatchdogSleeper;
        // The waits of the delivery watchdog (5000 ms ticks).
        std::shared_ptr<CaptureRetrySleeper> deliveryWatchdogSleeper;
        // Optional: time budget of finalization-job requests, read as at least 1 ms.
        std::optional<int64_t> finalizationJobRequestBudgetMilliseconds;
        // Makes the request key of a finalization job; callable from any thread.
        RequestKeyMaker finalizationJobRequestKey;
    };

    // Refuses a source set that does not fit the plan, meeting mix together
    // with two lanes, and either under a microphone-only plan
    // (invalidSourceSet); meeting mix without a mixer-journal spool and two
    // lanes without a spool (spoolUnavailable). Starts nothing.
    static std::shared_ptr<CaptureSessionController> create(CaptureFoundation::CaptureRuntime& runtime,
                                                            Configuration configuration);
    // The same with the controller's strand on `strandRuntime`, a runtime of
    // its own (one thread): work that blocks the controller inline (an fsync
    // or a seal of the spool) then stalls only the controller, never the
    // shared runtime's threads. Tasks and timers stay on `runtime`; both
    // runtimes must outlive the controller.
    static std::shared_ptr<CaptureSessionController> create(CaptureFoundation::CaptureRuntime& runtime,
                                                            CaptureFoundation::CaptureRuntime& strandRuntime,
                                                            Configuration configuration);
    ~CaptureSessionController() override;

    // ---- CaptureClientRuntime ------------------------------------------------
    using CaptureClientRuntime::setMicrophoneMuted;
    using CaptureClientRuntime::start;

    boost::asio::awaitable<CaptureClientSnapshot> snapshot() override;
    boost::asio::awaitable<CaptureReadiness> readiness(CaptureHandoff handoff) override;
    boost::asio::awaitable<void> start(CaptureHandoff handoff, CaptureSessionRestorePolicy restorationPolicy) override;
    boost::asio::awaitable<void> start(CaptureHandoff handoff, CaptureSessionRestorePolicy restorationPolicy,
                                       bool initialMicrophoneMuted) override;
    boost::asio::awaitable<void> setStartTimingContext(int64_t prepareStartWaitMs,
                                                       std::optional<uint64_t> startOriginNanoseconds) override;
    boost::asio::awaitable<void> restoreOnAppLaunch(std::optional<CaptureHandoff> handoff) override;
    boost::asio::awaitable<void> stop() override;
    boost::asio::awaitable<void> intentionalQuit() override;
    boost::asio::awaitable<void> reconnect() override;
    boost::asio::awaitable<int64_t> restartSource(CaptureSourceKind kind) override;
    boost::asio::awaitable<int64_t> rebindSource(CaptureSourceKind kind, CaptureSourceRebindSelection selection) override;
    boost::asio::awaitable<void> setMicrophoneMuted(bool muted) override;
    boost::asio::awaitable<bool> setMicrophoneMuted(bool muted, CaptureMicrophoneMuteSource source, uint64_t sequence,
                                                    std::string syncDirection, int64_t syncRevision) override;
    boost::asio::awaitable<void> updateMeetingObserverDocumentBinding(MeetingObserverDocumentBinding binding) override;
    boost::asio::awaitable<void> markObserverLinkedRecoveryPause() override;
    boost::asio::awaitable<void> finalizeStoppedSession(CaptureHandoff handoff) override;
    boost::asio::awaitable<void> retryFinalization(CaptureHandoff handoff) override;
    boost::asio::awaitable<void> reconcileConsumedSession(CaptureHandoff handoff) override;

    // Cancels and joins every task, removes the transport handlers and
    // cancels the network path monitor. The controller is idle-equivalent
    // afterwards: nothing of it runs on the runtime any more.
    boost::asio::awaitable<void> shutdown();

    // ---- read-only views for tools -----------------------------------------
    // For tools that show a run's progress: the highest sequence issued per
    // stream (streams that issued none left out).
    boost::asio::awaitable<std::map<std::string, int64_t>> issuedSequencesValue();

private:
    // The tests read private state, and reach the stop path's scheduling,
    // on the strand through this probe.
    friend struct ::CaptureTestSupport::CaptureSessionControllerProbe;

    CaptureSessionController(CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::CaptureStrand strand,
                             Configuration configuration);

    // Aborts the process when called off the controller's strand: a mutating
    // helper that runs elsewhere is a race on the controller's state.
    void assertIsolated(const char* function) const override;

    // Optional interfaces, resolved once at construction.
    struct TransportFeatures {
        CaptureGatewayBoundedHandshakeTransport* boundedHandshake = nullptr;
        CaptureGatewayGapTransport* gaps = nullptr;
        CaptureGatewayFrameBatchTransport* frameBatches = nullptr;
        CaptureGatewayDurableProgressTransport* durableProgress = nullptr;
        CaptureGatewayBatchTurnResync* batchTurnResync = nullptr;
        CaptureGatewayControlTransport* control = nullptr;
        CaptureGatewayPlatformEvidenceTransport* platformEvidence = nullptr;
        CaptureGatewayFreshnessTransport* freshness = nullptr;
        CaptureGatewayFinalizationJobTransport* finalizationJobs = nullptr;
    };
    struct SpoolFeatures {
        CaptureMeetingMixSpool* meetingMix = nullptr;
        CaptureAudioGapTracking* gapTracking = nullptr;
        CaptureAudioRepairDispositionSpool* repairDisposition = nullptr;
        CaptureSpoolCapacityControl* capacityControl = nullptr;
        CapturePlatformEvidenceScrubbing* platformEvidenceScrubbing = nullptr;
        CaptureAudioDispositionSpool* disposition = nullptr;
        CaptureSpoolPendingViewing* pendingViews = nullptr;
    };
    struct SourceFeatures {
        CaptureSourceSelectionRebinding* rebinding = nullptr;
        CaptureSourceRestartReporting* restartReporting = nullptr;
        CaptureSourceTimingReporting* timingReporting = nullptr;
        CaptureSourceSelfRestarting* selfRestarting = nullptr;
        CaptureSourceFallbackReporting* fallbackReporting = nullptr;
    };

    // ==== Construction, state, lifecycle, snapshot, readiness ================
    // (CaptureSessionController.cpp)

    // Every lifecycle assignment goes through here and runs the reaction to
    // the change.
    void setLifecycle(CaptureClientLifecycle value);
    // The lifecycle and, when a session exists, its state.
    void setLifecycleAndSessionState(CaptureClientLifecycle value, CaptureSessionState state);
    bool usesMixAdmission() const;
    int64_t currentDeliveryBacklogMs() const;
    CaptureClientSnapshot makeSnapshot();
    boost::asio::awaitable<CaptureReadiness> collectReadiness(CaptureHandoff handoff);
    CaptureSessionPersistenceRecord currentRecord(const CaptureSession& session) const;
    int64_t continuousNowNanoseconds() const;
    std::vector<std::pair<CaptureSourceKind, std::shared_ptr<CaptureAudioSource>>> sourcesAsPairs() const;
    const SourceFeatures& featuresOf(CaptureSourceKind kind) const;

    CaptureFoundation::CaptureRuntime& runtime_;

    // Collaborators and configuration (constants after construction).
    std::map<CaptureSourceKind, std::shared_ptr<CaptureAudioSource>> sources_;
    std::map<CaptureSourceKind, SourceFeatures> sourceFeatures_;
    std::shared_ptr<CaptureInstallationIdentityStore> identityStore_;
    std::shared_ptr<CaptureGatewayTransport> transport_;
    TransportFeatures transportFeatures_;
    std::shared_ptr<CaptureSessionPersistence> persistence_;
    std::shared_ptr<const CaptureClock> clock_;
    std::shared_ptr<const CaptureMonotonicClock> monotonicClock_;
    std::shared_ptr<const CaptureMonotonicClock> livenessClock_;
    std::shared_ptr<CaptureNativeEvidenceObserver> evidenceObserver_;  // variable: replaced by activation
    std::shared_ptr<CaptureNativeEvidenceCoordinator> evidenceCoordinator_;
    std::shared_ptr<CaptureAudioSpool> spool_;
    SpoolFeatures spoolFeatures_;
    CaptureRetryPolicy retryPolicy_;
    std::shared_ptr<CaptureRetrySleeper> retrySleeper_;
    CaptureRetryPolicy initialHandshakeRetryPolicy_;
    std::shared_ptr<CaptureRetrySleeper> initialHandshakeRetrySleeper_;
    int64_t initialHandshakeRetryBudgetMs_ = 1;
    std::shared_ptr<CaptureCredentialRotating> credentialRotator_;
    std::shared_ptr<CaptureCredentialRecovering> credentialRecoverer_;
    std::shared_ptr<CaptureGatewayControlPolling> controlPoller_;
    std::shared_ptr<CaptureRetrySleeper> controlPollSleeper_;
    CaptureStopPathPolicy stopPathPolicy_;
    std::optional<CaptureClientCapabilities> enabledClientCapabilities_;
    std::optional<int64_t> configuredMeetingMixVersion_;
    std::optional<int64_t> configuredTwoLaneVersion_;
    bool rejectRetiredTwoLaneSessions_ = false;
    bool configuredSpeakerEvidenceEnabled_ = false;
    std::shared_ptr<PlatformCueHub> platformCueHub_;
    std::shared_ptr<LaneRecorderFactory> laneRecorderFactory_;
    CaptureSourcePlan sourcePlan_ = CaptureSourcePlan::microphoneAndApplication;
    std::optional<CaptureLiveTransportPolicy> liveTransportPolicy_;
    std::shared_ptr<CaptureNetworkPathMonitoring> networkPathMonitor_;
    std::shared_ptr<CaptureRetrySleeper> sourceReplacementRetrySleeper_;
    std::shared_ptr<CaptureRetrySleeper> freshnessWatchdogSleeper_;
    std::shared_ptr<CaptureRetrySleeper> freshnessHeartbeatSleeper_;
    std::shared_ptr<CaptureRetrySleeper> laneWatchdogSleeper_;
    std::shared_ptr<CaptureRetrySleeper> deliveryWatchdogSleeper_;
    std::optional<int64_t> finalizationJobRequestBudgetMilliseconds_;
    RequestKeyMaker finalizationJobRequestKey_;
    // Shared with code off the strand (each guards itself).
    CaptureOrderedMailbox<MeetingMixCallback> meetingMixCallbacks_{128};
    CaptureMicrophonePacketGate microphonePacketGate_;
    CaptureGatewaySendSerializer sendSerializer_;

    // Session identity and lifecycle.
    CaptureClientLifecycle lifecycle_ = CaptureClientLifecycle::idle;
    std::optional<CaptureReadiness> currentReadiness_;
    std::optional<CaptureSession> session_;
    std::optional<CaptureHandoff> handoff_;
    std::optional<uint64_t> sessionStartedHostTimeNanoseconds_;
    std::optional<std::string> gatewaySessionToken_;
    CaptureSessionRestorePolicy restorationPolicy_ = CaptureSessionRestorePolicy::none;
    std::optional<CaptureSession> pendingRestorationSession_;
    bool platformCuesRestoredSession_ = false;
    std::optional<std::string> platformEvidenceStoppedSessionId_;
    std::optional<std::string> platformEvidenceAdmittedSessionId_;
    PlatformFrameClock platformFrameClock_;
    bool shutDown_ = false;

    // Capabilities of the current session.
    CaptureNegotiatedVersions negotiated_;

    // ==== Start, first handshake (CaptureSessionController+Start.cpp) ========

    // The start that is in flight, so that a second one is refused before it
    // touches anything.
    bool startInFlight_ = false;
    // What one start measures and how it ended.
    struct StartRun {
        std::string outcome = "incomplete";
        int64_t readinessMs = -1;
        int64_t identityMs = -1;
        int64_t handshakeMs = -1;
        int64_t sourcesMs = -1;
    };
    // The microphone's mute a new session starts with (a restored one keeps its own).
    enum class InitialMicrophone { unmuted, muted };
    boost::asio::awaitable<void> startRoad(StartRun& run, CaptureHandoff handoff,
                                           CaptureSessionRestorePolicy restorationPolicy,
                                           InitialMicrophone initialMicrophone);
    // The explicit stop after the sources' start was cancelled.
    boost::asio::awaitable<void> stopAfterCancelledSourceStart();
    boost::asio::awaitable<void> runStart(CaptureHandoff handoff, CaptureSessionRestorePolicy restorationPolicy,
                                          InitialMicrophone initialMicrophone);
    boost::asio::awaitable<CaptureHandshakeResponse> performInitialHandshake(CaptureHandshakeRequest request,
                                                                             std::string bearerToken);
    CaptureHandshakeRequest makeHandshakeRequest(const CaptureHandoff& handoff,
                                                 std::vector<CaptureSourceDescriptor> descriptors) const;
    void markStartStage(CaptureStartLatencyRecorder::Stage stage);
    void emitStartLatency(const std::string& outcome);
    // Whether abandoning a start's connection drops the session too, or leaves it as it is.
    enum class AbandonedSession { drop, keep };
    // Closes the transport and drops the connection, the handoff and, unless
    // kept, the session.
    boost::asio::awaitable<void> abandonConnection(AbandonedSession session);

    int64_t pendingPrepareStartWaitMs_ = 0;
    std::optional<uint64_t> pendingStartOriginNanoseconds_;
    std::optional<CaptureStartLatencyRecorder> startLatencyRecorder_;
    bool startLatencyAwaitingSourceMarks_ = false;
    std::optional<std::string> startLatencyPendingOutcome_;
    uint64_t startLatencyGeneration_ = 0;

    // ==== Restoration (CaptureSessionController+Restore.cpp) =================

    boost::asio::awaitable<void> runRestore(std::optional<CaptureHandoff> handoff);
    void validateStoredSourcePlan(const CaptureSession& session) const;
    void prepareStopOnlyRestoration(const CaptureSessionPersistenceRecord& record, const CaptureHandoff& handoff);
    // Kind to epoch of stored descriptors; refuses two of one kind or a
    // repeated source id.
    static std::map<CaptureSourceKind, int64_t> storedEpochs(const CaptureSession& session);

    // ==== Sources: start, mute, binding, mutations (+Sources.cpp, +Mute.cpp) ==

    boost::asio::awaitable<int64_t> startSources();
    // A rebind starts with its selection; every other start with none.
    boost::asio::awaitable<uint64_t> startSource(std::shared_ptr<CaptureAudioSource> source,
                                                 CaptureSourceDescriptor descriptor,
                                                 std::optional<CaptureSourceRebindSelection> selection = std::nullopt);
    CaptureAudioChunkHandler makeChunkHandler(CaptureSourceKind kind, CaptureSourceDescriptor descriptor,
                                              std::shared_ptr<CaptureSourceEpochBox> epochBox, uint64_t instance,
                                              std::shared_ptr<CaptureWorkerAdmissionCoalescer> admissions);
    void routeChunk(const CaptureSourceDescriptor& descriptor, CaptureAudioChunk chunk, uint64_t instance,
                    std::optional<CaptureEvidenceCallbackArrival> arrival);
    boost::asio::awaitable<void> claimSourceMutationForUser(CaptureSourceKind kind);
    // Who asked for a replacement: the user (restart, rebind), whose stop and
    // start run within the mutation deadlines, or the controller's own repair.
    enum class ReplacementInitiator { user, automatic };
    // A replacement that keeps the source's selection, and one that is no
    // retry (a retry yields to a user request made after it was scheduled).
    static constexpr std::optional<CaptureSourceRebindSelection> noRebind{};
    static constexpr std::optional<uint64_t> noRetryBaseline{};
    boost::asio::awaitable<int64_t> replaceSource(CaptureSourceKind kind,
                                                  std::optional<CaptureSourceRebindSelection> selection,
                                                  std::optional<uint64_t> userRequestBaseline,
                                                  ReplacementInitiator initiator);
    boost::asio::awaitable<void> waitForSourceMutation();
    void endSourceMutation();
    void endSourceMutationIfOwned(uint64_t token);
    void abandonSourceMutation(uint64_t token, CaptureSourceKind kind);
    bool hasSourceMutationAuthority(CaptureSourceKind kind, const std::string& sessionId,
                                    const std::shared_ptr<CaptureAudioSource>& source) const;
    bool sourceReplacementRetryMustYield(CaptureSourceKind kind, std::optional<uint64_t> baseline,
                                         const std::string& phase) const;
    CaptureClientError recordSourceMutationTimeout(CaptureSourceKind kind, const std::string& phase,
                                                   int64_t deadlineMs);
    boost::asio::awaitable<void> degradeLaneAfterSourceMutationTimeout(CaptureSourceKind kind, bool retryable);
    void scheduleSourceReplacementRetry(CaptureSourceKind kind);
    // The retry task of the slot's `generation` releases only its own slot.
    boost::asio::awaitable<void> runSourceReplacementRetry(CaptureSourceKind kind, int64_t generation);
    boost::asio::awaitable<void> stopSupersededAttempt(CaptureSourceKind kind,
                                                       std::shared_ptr<CaptureAudioSource> source, uint64_t instance);
    void setLifecycleFromHealth();
    void applyEvidenceBinding(const CaptureHandshakeResponse& response);
    // The remote stop a handshake answer for a stopped session carries: its
    // stop time, else its control's, else now.
    CaptureStopIntent remoteStopIntent(const CaptureHandshakeResponse& response, const std::string& sessionId) const;
    // A remote stop whose acknowledgements could not be applied: the stop is
    // begun as far as it goes, the session is in error and the sources fenced.
    boost::asio::awaitable<void> failRemoteStop(CaptureStopIntent stopIntent);
    // A one-frame sourceInterrupted gap; false when the spool refused it (the
    // session is in error then) or there is no session.
    bool recordInterruptionGap(CaptureSourceKind kind, const std::string& sourceId, int64_t epoch, int64_t sequence);
    int64_t interruptionGapStartMs(CaptureSourceKind kind, const std::string& sourceId) const;
    int64_t nextGapSequence(const std::string& sourceId, CaptureStreamCursors::GapBase base) const;
    // The failure path of a replacement; rethrows `error`.
    boost::asio::awaitable<void> failReplacement(std::exception_ptr error, CaptureSourceKind kind, uint64_t token,
                                                 int64_t newEpoch, bool started,
                                                 const std::optional<CaptureSourceRebindSelection>& selection);
    // The user start of a replacement, finishing `box`; a start that comes
    // too late is fenced and the previous selection put back.
    boost::asio::awaitable<void> startWithinUserMutationDeadline(
        CaptureSourceKind kind, std::shared_ptr<CaptureAudioSource> source, CaptureSourceDescriptor descriptor,
        std::optional<CaptureSourceRebindSelection> selection,
        std::optional<CaptureSourceRebindSelection> previousSelection, std::shared_ptr<CaptureSourceStartOutcomeBox> box);
    // A start that succeeded after its caller gave up: stopped, and a
    // rebind's previous selection put back, unless a newer start holds the lane.
    boost::asio::awaitable<void> fenceAbandonedSourceStart(CaptureSourceKind kind,
                                                           std::shared_ptr<CaptureAudioSource> source,
                                                           uint64_t instance,
                                                           std::optional<CaptureSourceRebindSelection> selection,
                                                           std::optional<CaptureSourceRebindSelection> previousSelection);
    boost::asio::awaitable<void> stopLateStartOverTheRegisteredInstance(CaptureSourceKind kind,
                                                                        std::shared_ptr<CaptureAudioSource> source,
                                                                        uint64_t instance);
    // Restart events of the sources (+SourceRestarts.cpp).
    CaptureSourceRestartHandler makeRestartHandler(std::shared_ptr<CaptureSourceEpochBox> epochBox, bool mailbox);
    void applySourceRestart(const CaptureSourceRestartEvent& event);
    // What became of a refused restart report: dropped, or held for when
    // the session is live (logged as deferred).
    enum class RefusedRestartReport { dropped, held };
    // Whether the refusal leaves a silent lane without its restart (counted
    // by the lane watchdog, logged as an error) or does not touch the lane.
    enum class RefusedRestartLane { starved, unaffected };
    void refuseSourceRestart(const CaptureSourceRestartEvent& event, const std::string& reason,
                             RefusedRestartReport report, RefusedRestartLane lane);
    void applyDeferredSourceRestarts();
    // A source that restarted itself after the controller stopped it is
    // stopped again, so a late restart never keeps a device open.
    void fenceRestartAfterStop(const CaptureSourceRestartEvent& event);
    // Bounded waits that gave up on an operation still running, per phase
    // ("start", "stop", "lane_restart").
    std::map<std::string, int64_t> abandonedSourceOperations_;
    boost::asio::awaitable<bool> applyMicrophoneMuteIntent(bool muted, CaptureMicrophoneMuteSource source,
                                                           uint64_t sequence, std::string syncDirection,
                                                           int64_t syncRevision);

    uint64_t sourceInstanceCounter_ = 0;
    bool sourceMutationInProgress_ = false;
    uint64_t sourceMutationToken_ = 0;
    std::vector<CaptureFoundation::CaptureContinuation<void>> sourceMutationWaiters_;
    uint64_t lastMicrophoneMuteIntentSequence_ = 0;
    uint64_t legacyMicrophoneMuteIntentSequence_ = 0;

    // ==== Ingest, meeting mix, lanes and freshness ===========================
    // (CaptureSessionController+Ingest.cpp, +MeetingMix.cpp, +Freshness.cpp)

    // The source epochs a restored mix goes on with: the stored ones, or
    // fresh ones above everything journaled (a start, whose sources begin
    // anew).
    enum class RestoredMixEpochs { stored, fresh };
    std::optional<CaptureMeetingMixState> restoreMeetingMix(const CaptureSession& session, RestoredMixEpochs epochs);
    // Saves the checkpoint of the live mixer and session, or of the ones given.
    void persistMeetingMixState(const std::optional<MeetingAudioMixer>& mixer = std::nullopt,
                                const std::optional<CaptureSession>& session = std::nullopt);
    // Which windows a flush spools: those ready at its time, or every
    // pending one (a stop, a restored mix).
    enum class MeetingMixWindows { ready, all };
    struct MeetingMixFlush {
        MeetingMixWindows windows = MeetingMixWindows::ready;
        // The wall time windows are judged ready at; without it the clock's
        // now, read for each window.
        std::optional<int64_t> asOfMs;
    };
    void flushMeetingMix(const MeetingMixFlush& flush);
    // Whether taking the mailbox's callbacks also closes it (the stop).
    enum class MeetingMixMailbox { keepOpen, close };
    void consumeMeetingMixCallbacks(MeetingMixMailbox mailbox);
    // The meeting mix (+MeetingMix.cpp): checkpoint, drain timer, the
    // drainer an audio callback starts, and the failure that ends the mix.
    //
    // The checkpoint of `mixer` and the given session, else the live one;
    // without a committed sequence, the meeting-audio source's issued one.
    CaptureMeetingMixState meetingMixState(const MeetingAudioMixer& mixer, const std::optional<CaptureSession>& session,
                                           std::optional<int64_t> committedSequence = std::nullopt) const;
    void scheduleMeetingMixDrain();
    boost::asio::awaitable<void> drainMeetingMix();
    // Consume, flush at the wall clock's now, re-arm; a failure ends the mix.
    boost::asio::awaitable<void> runMeetingMixDrainer();
    void startMeetingMixDrainer();
    boost::asio::awaitable<void> failMeetingMix(std::exception_ptr error);
    static std::string meetingMixFailureKind(const std::exception_ptr& error);
    void noteMeetingMixFailure(const std::exception_ptr& error);
    // A spool full at a mixed append: the window is committed in memory
    // and its sequence becomes a one-frame spoolFull gap.
    void commitMixedWindowLostToFullSpool(const CaptureSpoolRecord& record, MeetingAudioMixer committed,
                                          std::exception_ptr error);
    // A frame of the source reached the spool: a run of frames lost to a
    // full spool has ended.
    void endSpoolFullRun(const std::string& sourceId);
    // Keeps a task that left its slot for shutdown to join; finished ones
    // are let go first, so a long session does not pile them up.
    void keepUntilShutdown(const CaptureFoundation::CaptureTask<void>& task);
    // Epoch and instance admission of one audio callback.
    bool admitDivergentMixCallback(const CaptureSourceDescriptor& descriptor, uint64_t instance);
    bool dropSupersededMixCallback(const CaptureSourceDescriptor& descriptor, int64_t expected);
    void noteStaleEpochDrop(const CaptureSourceDescriptor& descriptor);
    // Lane placement and two-lane spooling (+MixLanes.cpp).
    void placeMixLaneChunk(const CaptureAudioChunk& chunk, const CaptureSourceDescriptor& descriptor,
                           const std::optional<CaptureEvidenceCallbackArrival>& arrival, int64_t nowMs);
    int64_t mixLaneFloorMs(CaptureSourceKind kind) const;
    bool isTwoLaneSession() const;
    struct SpooledLaneFrame {
        int64_t sequence = 0;
        std::optional<CapturePlatformEvidence> platformEvidence;
        std::optional<CapturePlatformRoster> platformRoster;
    };
    std::optional<SpooledLaneFrame> spoolTwoLaneFrame(const CaptureAudioChunk& chunk,
                                                      const CaptureSourceDescriptor& descriptor, int64_t placementMs,
                                                      int64_t rawTimestampMs, bool rawStampIsFallback,
                                                      int64_t capturedAtMs,
                                                      const std::optional<CaptureEvidenceCallbackArrival>& arrival);
    void recordPlacedLaneFrame(CaptureSourceKind kind, const CaptureSourceDescriptor& descriptor, int64_t nowMs,
                               int64_t rawTimestampMs, bool fallback, int64_t placementMs, int64_t reanchoredByMs,
                               const CaptureAudioChunk& chunk, const std::optional<SpooledLaneFrame>& spooled);
    // Lane diagnostics and repair counters (+MixLanes.cpp).
    // Whether a lane diagnostic counts a dropped frame, or only reports (an
    // overlap streak the lane re-anchored over keeps its frame).
    enum class MixLaneFrame { dropped, kept };
    // One lane diagnostic: its kind and the facts its line reports; a fact
    // left out is left out of the line. Built per dropped frame, so it owns
    // no storage (the texts are literals).
    struct MixLaneDrop {
        std::string_view kindName;
        std::optional<int64_t> rawTimestampMs;
        std::optional<int64_t> rawDeltaMs;
        std::optional<int64_t> expectedMs;
        std::optional<int64_t> overlapMs;
        // Appended to the line as it is.
        std::string_view suffix;
        MixLaneFrame frame = MixLaneFrame::dropped;
    };
    void noteMixLaneDrop(CaptureSourceKind kind, int64_t sourceEpoch, const MixLaneDrop& drop);
    void endMixLaneDropEpisode(CaptureSourceKind kind);
    void noteMixLaneShift(CaptureSourceKind kind, int64_t sourceEpoch);
    void noteMixLanePlacement(CaptureSourceKind kind, int64_t sourceEpoch, int64_t reanchoredByMs);
    void clearMixLaneDiagnosticEpisode(CaptureSourceKind kind);
    void recordMixLaneIngress(CaptureSourceKind kind, int64_t nowMs);
    int64_t admittedFrameCount(CaptureSourceKind kind, int64_t nowMs) const;
    // The lane silence watchdog (+LaneWatchdog.cpp).
    bool laneIsWatched(CaptureSourceKind kind) const;
    std::optional<int64_t> nextLaneWatchdogDeadlineMs() const;
    void scheduleLaneWatchdog();
    void fireLaneWatchdog(int64_t generation);
    void evaluateLaneWatchdogs();
    void requestLaneRestart(CaptureSourceKind kind, int64_t attempt);
    void clearLaneRestartTask(CaptureSourceKind kind, uint64_t taskGeneration);
    void noteLaneRestartRefused(CaptureSourceKind kind, const std::string& reason);
    boost::asio::awaitable<void> quiesceLaneWatchdog();
    int64_t livenessNowMs() const;
    void beginLaneRecording();
    void endLaneRecording();
    std::optional<CaptureFreshnessProjection> currentFreshnessProjection();
    void scheduleFreshnessWatchdog();
    void scheduleFreshnessHeartbeat();
    void sendCurrentFreshnessUpdate();
    // Per-source ingest of one chunk, in the order chunks reach the strand.
    // Everything up to and including the spool append runs inline; the send
    // of a controller without a spool and the reaction to a spool failure
    // that must stop sources run as tasks afterwards.
    void ingest(CaptureAudioChunk chunk, const std::string& sourceId, CaptureSourceKind kind, int64_t sourceEpoch,
                const std::optional<CaptureEvidenceCallbackArrival>& evidenceArrival);
    struct ContinuedTimestamp {
        int64_t timestampMs = 0;
        int64_t reanchoredByMs = 0;
    };
    // `floorMs`, which only a mix lane gives, is the lowest stamp the frame may take.
    ContinuedTimestamp continuedSourceTimestampMs(int64_t timestampMs, const std::string& sourceId, int64_t sourceEpoch,
                                                  int64_t capturedAtMs, int64_t minimumAdvanceMs,
                                                  std::optional<int64_t> floorMs = std::nullopt);
    void handleSpoolAppendFailure(std::exception_ptr error, const CaptureSpoolRecord& record);
    // Sends the queued frames of a controller without a spool, per source in order.
    void queueUnspooledFrame(CaptureIngestFrame frame, std::string sessionToken);
    boost::asio::awaitable<void> sendUnspooledFrames(std::string sourceId);
    boost::asio::awaitable<void> handleUnspooledReply(const CaptureIngestFrame& frame, CaptureGatewayMessage reply);
    void spawnIngestFollowUp(std::function<boost::asio::awaitable<void>(std::shared_ptr<CaptureSessionController>)> body);
    // Repair records and discarded gaps.
    void recordRepairRecords(const std::vector<CaptureAudioRepairRecord>& records);
    void recordDeferredRepairRanges(const std::vector<CaptureAudioRepairRecord>& records,
                                    const std::vector<CaptureSessionGap>& gaps);
    void recordDiscardedGaps(const std::vector<CaptureSessionGap>& gaps);
    void saveSessionRecord();
    // Native activity of a lane (freshness tracking under dual watermarks),
    // now or at the liveness time `atMs` an admission was reported.
    void recordNativeActivity(CaptureSourceKind kind, int64_t sourceEpoch, std::optional<int64_t> atMs = std::nullopt);
    void recordFreshnessTiming(const CaptureSourceTimingObservation& observation, CaptureSourceKind kind,
                               int64_t sourceEpoch, std::optional<int64_t> atMs = std::nullopt);
    // Counts the admission the lane's coalescer still holds, if any, before
    // the lane is judged stalled; the lane's next admission goes at once.
    void countHeldAdmission(CaptureSourceKind kind);
    void fireFreshnessWatchdog(int64_t generation);
    void fireFreshnessHeartbeat(int64_t generation);
    void startFreshnessSendIfNeeded();
    void freshnessSendCompleted(int64_t generation);
    void cancelFreshnessWatchdog();
    bool nativeTrackingOn() const;
    bool freshnessReportingOn() const;
    // Of one source, or of the whole session when none is given.
    CaptureFreshnessInput freshnessInput(const std::optional<std::string>& sourceId = std::nullopt,
                                         std::optional<CaptureSourceKind> kind = std::nullopt);
    std::optional<CaptureSourceFreshnessWire> outboundFreshness(const std::string& sourceId, CaptureSourceKind kind,
                                                                int64_t sourceEpoch);

    using UnspooledFrame = CaptureDeliveredStream::UnspooledFrame;

    MeetingAudioMixer meetingMixer_;
    CaptureTaskSlot<void> meetingMixDrainTask_;
    // One record per lane (CaptureLaneRecords.h), shared by the sources, the
    // mix lanes, the watchdog and freshness; beside it the repair counts of
    // no one lane.
    CaptureLaneTable lanes_;
    CaptureMixRepairSessionCounts mixRepairSessionCounts_;
    bool mixLaneRepairReported_ = false;
    uint64_t laneRestartTaskCounter_ = 0;
    CaptureTaskSlot<void> laneWatchdogTask_;
    std::optional<int64_t> laneWatchdogDeadlineMs_;
    int64_t laneWatchdogGeneration_ = 0;
    // The spool does not hold the live mixer's state (lane appends since the
    // last save, or a save refused by a full spool): saved before the next
    // mixed append.
    bool meetingMixStateUnsaved_ = false;
    // Audio callbacks a full mailbox dropped, per lane (microphone, meeting
    // audio), since the consumer last took them; written on source threads.
    std::array<std::atomic<int64_t>, 2> mailboxDroppedAudio_{};
    using RawMixTimestamp = CaptureDeliveredStream::RawMixTimestamp;
    using OutgoingFrame = CaptureDeliveredStream::OutgoingFrame;
    std::shared_ptr<LaneRecorder> laneRecorder_;
    // Freshness.
    std::optional<CaptureFreshnessTracker> freshnessTracker_;
    CaptureTaskSlot<void> freshnessWatchdogTask_;
    // The generation of the watchdog task and the deadline (liveness ms) it sleeps to.
    std::pair<int64_t, int64_t> freshnessWatchdogDeadline_{0, 0};
    CaptureTaskSlot<void> freshnessHeartbeatTask_;
    CaptureTaskSlot<void> freshnessSendTask_;
    std::optional<std::pair<CaptureSourceFreshnessUpdate, std::string>> pendingFreshnessUpdate_;

    // ==== Delivery (CaptureSessionController+Delivery.cpp) ===================
    // Most frames of one batch, and so of the records a drain pass copies.
    static constexpr size_t drainBatchLimit = 8;

    boost::asio::awaitable<void> installDurableProgressHandler();
    boost::asio::awaitable<void> handleDurableProgress(CaptureIngestAck acknowledgement,
                                                       std::optional<std::string> sessionToken);
    void scheduleDrain(const std::string& sourceId);
    boost::asio::awaitable<void> drain(std::string sourceId);
    void scheduleDeliveryWatchdog();
    void recordFirstAcknowledgedFrame(int64_t writerGeneration);
    // Acknowledges the durable part of the source's pending gaps.
    void retireGapPrefixes(const std::string& sessionId, const std::string& sourceId, int64_t durableThrough) override;
    // The session's pending records (of one source, or all when none is
    // named), shared with the spool where it hands out views, never copied
    // per frame or answer.
    CaptureSpoolPendingView pendingView(const std::string& sessionId,
                                        const std::optional<std::string>& sourceId = std::nullopt) override;
    void degradeSource(const std::string& sourceId);
    // Sends.
    boost::asio::awaitable<CaptureGatewayMessage> sendSerialized(CaptureIngestFrame frame, std::string sessionToken);
    // `frames` stay the caller's (they are copied once, into the batch).
    boost::asio::awaitable<CaptureGatewayMessage> sendSerializedBatch(const std::vector<CaptureIngestFrame>& frames,
                                                                      std::string sessionToken);
    // After a serialized send returned or failed: closes the transport wait,
    // releases the source's send turn, and hands back the answer when the
    // connection it went out on is still the current one.
    CaptureGatewayMessage settleSerializedSend(const std::string& sourceId, int64_t through, uint64_t connectionEpoch,
                                               std::optional<CaptureEvidenceTransportWait>& wait,
                                               std::optional<CaptureGatewayMessage>& answer, std::exception_ptr failure);
    // How many records from the front of `records` go out as one batch (at
    // most `maximumCount`): a run of one source's epoch in sequence order.
    static size_t contiguousFrameBatchSize(std::span<const CaptureSpoolRecord> records, size_t maximumCount);
    bool writerWasReplaced(const std::string& sessionToken, int64_t writerGeneration) const;
    void yieldReplacedWriter(const std::string& phase) const;
    // Outbound frames and telemetry.
    CaptureIngestFrame ingestFrame(const CaptureSpoolRecord& record, int64_t writerGeneration, bool replay);
    std::set<int64_t> replayMarkedSequences(const std::vector<CaptureSpoolRecord>& records, size_t from) const;
    void recordDelivery(const std::string& sessionId, const std::string& sourceId, int64_t batchSize,
                        int64_t startedAtNanoseconds);
    void emitStartLatencyTerminal(const std::string& outcome);
    // Acknowledgements and watermarks: the six doors that move a stream's
    // durable position and their one release step are the durable half of
    // delivery (CaptureDurableDelivery.h), handed the streams table and this
    // controller as its host (+DurableDeliveryHost.cpp).
    using AcknowledgedStop = CaptureAcknowledgedStop;
    using AcknowledgementForm = CaptureDurableDelivery::AcknowledgementForm;
    void rebaseSendCursorOnDurable(const std::string& sourceId);
    void recordConnectionOffered(const std::string& sourceId, int64_t through, uint64_t connectionEpoch);
    boost::asio::awaitable<void> resyncBatchSendTurn(const CaptureIngestFrame& first, std::string sessionToken);
    // Gaps owed by the drain.
    std::optional<CaptureSessionGap> pendingGap(const std::string& sessionId, const std::string& sourceId);
    std::optional<int64_t> gapBoundary(const std::string& sessionId, const std::string& sourceId);
    void scheduleDrainIfGapWaits(const std::string& sessionId, const std::string& sourceId) override;
    // The drain run's pieces.
    enum class DrainStep { end, nextPass, nextAttempt };
    void finishDrainRun(const std::string& sourceId);
    // A failed send, handled by its kind's ladder (the fences awaited). The
    // send without a spool runs in no drain, so its fences spare none.
    struct FailedSend {
        CaptureSendKind kind = CaptureSendKind::frame;
        std::string sourceId;
        std::optional<std::string> attemptToken;  // the token the attempt read
        int64_t writerGeneration = 0;             // of the attempt's frames
        std::span<const CaptureSpoolRecord> batch;
    };
    boost::asio::awaitable<DrainStep> handleSendFailure(std::exception_ptr error, const FailedSend& send);
    boost::asio::awaitable<void> handleSerializedReply(const std::string& sourceId, CaptureGatewayMessage reply,
                                                       const std::vector<CaptureIngestFrame>& frames,
                                                       int64_t startedAtNanoseconds);
    boost::asio::awaitable<void> drainPipelinedFrameBatches(std::string sourceId, std::string sessionToken,
                                                            int64_t writerGeneration);
    // The delivery watchdog.
    boost::asio::awaitable<bool> checkDeliveryProgress();
    void markDurableProgress(const std::string& sourceId) override;
    void restartDeliveryWindows();

    // The next frame's sequence of a source of the current session.
    std::optional<int64_t> nextFrameSequence(const std::string& sourceId) const;
    // Every delivered stream's cursors and run state (the ingest, mix,
    // delivery, handshake, restore and stop paths all keep theirs here).
    CaptureDeliveredStreams streams_;
    // The durable half of delivery, handed the streams table and this
    // controller as its host; it keeps no state of its own.
    CaptureDurableDelivery durableDelivery_{*this, streams_};
    // The rest of its host (+DurableDeliveryHost.cpp).
    CaptureSession* liveSession() override;
    void adoptLiveSession(const CaptureSession& session) override;
    const CaptureNegotiatedVersions& negotiatedVersions() const override;
    const CaptureHandoff* currentHandoff() const override;
    const std::optional<std::string>& gatewaySessionToken() const override;
    void refreshDeliveryHealth() override;
    void wakeDurableProgressWaiter(const std::string& sourceId) override;
    CaptureNativeEvidenceObserver* evidenceObserver() override;
    CaptureAudioSpool* spool() override;
    CaptureAudioGapTracking* gapTracking() override;
    using WholeDeliveryFailure = CaptureDeliveredStreams::WholeDeliveryFailure;
    uint64_t gatewayConnectionEpoch_ = 0;
    int64_t drainGenerationSerial_ = 0;
    // How many records the current pass's backlog holds (for replay marks).
    size_t replayBacklogSize_ = 0;
    CaptureTaskSlot<void> deliveryWatchdogTask_;
    struct DeliveryWatchTick {
        int64_t livenessMs = 0;
        int64_t hostMs = 0;
    };
    std::optional<DeliveryWatchTick> deliveryWatchLastTick_;
    bool transportStalled_ = false;
    std::optional<int64_t> lastDeliveryLogAtMs_;

    // ==== Negotiation, handshake answers, control messages (+Negotiation.cpp) =

    std::optional<CaptureClientCapabilities> advertisedClientCapabilities() const;
    std::optional<int64_t> configuredSourceFreshnessVersion() const;
    std::optional<int64_t> configuredFinalizationJobVersion() const;
    std::optional<int64_t> configuredPlatformEvidenceVersion() const;
    // The session's version, or the starting one before a session exists.
    std::optional<int64_t> currentMeetingMixVersion() const;
    std::optional<int64_t> currentTwoLaneVersion() const;
    std::optional<int64_t> oldestUndeliveredEpoch(const std::string& sessionId, const std::string& sourceId);
    std::vector<CaptureSourceDescriptor> advertisedDescriptors(const std::vector<CaptureSourceDescriptor>& live,
                                                               const std::string& sessionId);
    using HandshakeSend =
        std::function<boost::asio::awaitable<CaptureHandshakeResponse>(std::vector<CaptureSourceDescriptor>)>;
    // The handshake of a running session: the request straight to the
    // transport, the controller held weakly.
    HandshakeSend transportHandshakeSend(const CaptureHandoff& handoff);
    boost::asio::awaitable<std::pair<CaptureHandshakeResponse, std::vector<CaptureSourceDescriptor>>>
    handshakeAdvertisingOwedEpochs(std::vector<CaptureSourceDescriptor> advertised,
                                   std::vector<CaptureSourceDescriptor> live, HandshakeSend send);
    // An answer for a stopping or ended session is taken, not refused as a
    // protocol mismatch: every handshake acts on the session's stop.
    CaptureHandshakeDisposition validate(const CaptureHandshakeResponse& response, const CaptureHandoff& handoff,
                                         const std::vector<CaptureSourceDescriptor>& descriptors) const;
    // Whether the connection serves a live session (cues accepted, spool bounded) or only a stopped one.
    enum class GatewayConnectionUse { liveSession, stoppedSession };
    void applyGatewayCapabilities(const CaptureHandshakeResponse& response, GatewayConnectionUse use);
    void persistAcknowledgement(const CaptureSession& session, const AcknowledgedStop& stop) override;
    boost::asio::awaitable<void> installControlHandler();
    boost::asio::awaitable<void> handleStopControl(CaptureStopControlMessage control);
    boost::asio::awaitable<void> handlePlatformEvidenceStopped(CapturePlatformEvidenceStoppedMessage message);
    // Platform evidence is off for the session from now on, its spooled
    // evidence scrubbed.
    void withdrawPlatformEvidence(const std::string& sessionId, const std::string& reason);

    // ==== Connection authority (+Authority.cpp, +Reconnect.cpp, +Credentials.cpp,
    //      +ControlPolling.cpp) ===============================================

    void scheduleCredentialRotation();
    boost::asio::awaitable<void> waitForCredentialRotation();
    void scheduleControlPolling();
    void startNetworkPathMonitor();
    boost::asio::awaitable<void> runReconnect();
    // Who asks for a reconnect: an explicit reconnect and the delivery
    // watchdog name nothing; a drain names its source (which a failure's
    // fence leaves to end on its own) and its generation, and is absorbed by
    // a reconnect that has just succeeded.
    // This and the other option structs a coroutine takes (ReconnectAttempt,
    // DrainQuiescence, AcknowledgedStop for sendGap) are passed as named
    // values: g++ 12 destroys an aggregate built inside a co_await
    // expression twice, so never write `co_await f({...})`.
    struct ReconnectRequest {
        std::optional<std::string> excludingDrainSourceId;
        bool coalescingRecentReconnect = false;
        std::optional<int64_t> drainGeneration;
    };
    // The single-flight reconnect of the drains and the delivery watchdog.
    boost::asio::awaitable<void> reconnectTransport(ReconnectRequest request);
    // The request that reports `gap` to the gateway, in the session's writer
    // generation and the epoch the stream's cursors give the gap.
    CaptureGapRequest gapRequest(const CaptureSessionGap& gap) const;
    boost::asio::awaitable<void> sendGap(CaptureSessionGap gap, std::string sessionToken, AcknowledgedStop stop);
    // The `excludingDrainSourceId` of a stop or fence raised outside any
    // drain: every drain is ended (one raised inside a drain spares it).
    static constexpr std::optional<std::string> noDrainExcluded{};
    // Whether a fence waits for the drains it ends: a reconnect's fence skips
    // the wait, as a drain may be waiting on that reconnect.
    enum class DrainWait { await, skip };
    boost::asio::awaitable<void> fenceForTerminalProviderFailure(std::exception_ptr error,
                                                                 std::optional<std::string> excludingDrainSourceId,
                                                                 DrainWait drainWait);
    // Books the records of a send whose consumption by the provider is
    // unknown; whether anything, and whether a gap, was recorded.
    struct AmbiguousDisposition {
        bool recorded = false;
        bool recordedGap = false;
    };
    AmbiguousDisposition recordAmbiguousProviderDisposition(std::exception_ptr error,
                                                            std::span<const CaptureSpoolRecord> records);
    boost::asio::awaitable<void> fenceForAuthorityLoss(std::string origin,
                                                       std::optional<std::string> excludingDrainSourceId,
                                                       DrainWait drainWait);

    // Reconnect (+Reconnect.cpp).
    boost::asio::awaitable<void> runReconnectFlight(int64_t flight,
                                                    std::shared_ptr<CaptureNativeEvidenceObserver> evidenceObserver,
                                                    std::optional<CaptureEvidenceReconnectAttempt> evidenceAttempt,
                                                    std::optional<std::string> excludingDrainSourceId,
                                                    std::optional<int64_t> drainGeneration);
    // Takes the task running this code out of `slot` without cancelling
    // it; shutdown still joins it.
    void releaseRunningTask(CaptureTaskSlot<void>& slot);
    boost::asio::awaitable<std::exception_ptr> classifyReconnectFailure(std::exception_ptr error, int64_t flight,
                                                                        std::optional<std::string> attemptBearerToken,
                                                                        std::optional<std::string> excludingDrainSourceId,
                                                                        std::optional<int64_t> drainGeneration);
    bool absorbsRecentReconnect();
    boost::asio::awaitable<void> awaitReconnectBackoff(int64_t flight, std::optional<std::string> source);
    bool wakeReconnectBackoff();
    // Parks the caller on `waiter` until it is resumed, after a sleep of
    // `delayMs` or a wake, or when the caller's task is cancelled.
    boost::asio::awaitable<void> parkOnWaiter(std::shared_ptr<CaptureReconnectBackoffWaiter> waiter, int64_t delayMs);
    // The flight a re-handshake runs in and the bearer token it began with: a
    // handshake that outlived either is dropped. The rotation's reconnect runs
    // in no flight and names none.
    struct ReconnectAttempt {
        std::optional<std::string> excludingDrainSourceId;
        std::optional<int64_t> flight;
        std::optional<std::string> attemptBearerToken;
    };
    boost::asio::awaitable<void> performReconnectTransport(ReconnectAttempt attempt);
    void restartDrainsWithPendingDelivery();
    // The local end of a stop found journaled by reconnect(): sources, tasks
    // and transport stopped, the session ended with its finalization owed.
    boost::asio::awaitable<void> endSessionForJournaledStop(CaptureStopIntent intent);
    // The network path.
    void cancelNetworkPathMonitor();
    void handleNetworkPathChange(bool satisfied, int64_t generation);
    // Fences (+Authority.cpp).
    bool isStaleAuthorityRefusal(const std::optional<std::string>& attemptBearerToken) const;
    // Whether a stop retires the control poll: the poll keeps itself when it
    // is the one stopping.
    enum class ControlPollCancellation { keep, cancel };
    // Cancels the connection authority's tasks and the watchdogs.
    void cancelAuthorityTasks(ControlPollCancellation controlPoll);
    bool hasNoLocalOwnershipForSourceFreeReconciliation(const CaptureHandoff& handoff);
    boost::asio::awaitable<void> runReconcileConsumedSession(CaptureHandoff handoff);
    // Credential rotation (+Credentials.cpp).
    enum class RefreshedCredentialDisposition { active, stopOnly };
    boost::asio::awaitable<void> rotateCredentialAndReconnect();
    RefreshedCredentialDisposition validateRefreshedCredential(const CaptureScopedCredential& credential) const;
    void endCredentialRotation();
    // Control polling (+ControlPolling.cpp).
    boost::asio::awaitable<void> runControlPollLoop();
    void validateControlSnapshot(const CaptureSessionControlSnapshot& snapshot, const CaptureHandoff& handoff) const;
    boost::asio::awaitable<void> recoverOwedRemoteStopByPolling(CaptureHandoff handoff);
    // Runs that recovery in the control poll's place, for a stop whose
    // journal failed after its fence had cancelled the poll.
    void scheduleOwedStopRecovery();
    void scheduleObservedTerminalState(const CaptureStopIntent& stopIntent, CaptureStopFinalization finalization);
    boost::asio::awaitable<void> applyObservedTerminalState(CaptureStopIntent stopIntent,
                                                            CaptureStopFinalization finalization);
    // Called as a terminal finalization finishes: an observed end held back
    // while it ran is applied when the session's end is still owed.
    void applyHeldObservedTerminalState();

    std::function<int64_t(int64_t)> reconnectJitter_;
    // A credential is being asked for and not yet adopted: the only time a
    // refusal for the current token counts as stale because of a rotation.
    bool credentialRequestInFlight_ = false;
    std::shared_ptr<CaptureNetworkPathEventStream> networkPathEventStream_;
    CaptureTaskSlot<void> reconnectTask_;
    int64_t reconnectFlightSerial_ = 0;
    int64_t reconnectBackoffAttempt_ = 0;
    std::optional<int64_t> lastReconnectSuccessAtMs_;
    bool reconnectBackoffBypassRequested_ = false;
    std::shared_ptr<CaptureReconnectBackoffWaiter> reconnectBackoffWaiter_;
    bool reconnectParkedInBackoff_ = false;
    bool networkPathMonitorStarted_ = false;
    int64_t networkPathMonitorGeneration_ = 0;
    bool pathWasUnsatisfied_ = false;
    CaptureTaskSlot<void> networkPathEventTask_;
    std::function<void(bool)> networkPathEventContinuation_;
    bool networkReturnedSinceLastReconnect_ = false;
    CaptureTaskSlot<void> credentialRotationTask_;
    bool rotatedCredentialNeedsReconnect_ = false;
    bool credentialRotationInProgress_ = false;
    std::vector<CaptureFoundation::CaptureContinuation<void>> credentialRotationWaiters_;
    std::shared_ptr<CaptureReconnectBackoffWaiter> credentialRotationRetryWaiter_;
    CaptureTaskSlot<void> controlPollTask_;
    // An end the gateway reported while a terminal finalization was already
    // running, kept until that finalization finishes.
    struct HeldObservedTerminalState {
        CaptureStopIntent stopIntent;
        CaptureStopFinalization finalization;
    };
    std::optional<HeldObservedTerminalState> heldObservedTerminalState_;
    bool authorityLossFenced_ = false;
    std::optional<CaptureProviderFailureCode> terminalProviderFailureCode_;
    bool transportHandlersInstalled_ = false;

    // ==== Stop and finalization (+Stop.cpp, +Finalization.cpp) ==============

    void beginStopIntent(const CaptureStopIntent& intent, CaptureTerminationReason termination);
    // Whether a failed finalization fails the stop, or the stop still
    // succeeds once the session has ended.
    enum class FinalizationFailure { suppress, propagate };
    boost::asio::awaitable<void> stopSourcesAndFinalize(CaptureStopIntent stopIntent,
                                                        CaptureTerminationReason termination,
                                                        FinalizationFailure finalizationFailure,
                                                        std::optional<std::string> excludingDrainSourceId);
    boost::asio::awaitable<void> fenceSourcesAfterStopFailure(std::optional<std::string> excludingSourceId,
                                                              ControlPollCancellation controlPoll);
    boost::asio::awaitable<void> handleRemoteStop(CaptureStopControlMessage control,
                                                  std::optional<std::string> excludingDrainSourceId,
                                                  ControlPollCancellation controlPoll);
    void scheduleTerminalFinalization(const CaptureStopIntent& stopIntent, CaptureTerminationReason termination,
                                      std::optional<std::string> excludingDrainSourceId);
    boost::asio::awaitable<TerminalFinalizationWaitResult> awaitTerminalFinalization();
    int64_t terminalFinalizationGeneration_ = 0;
    void finishTerminalFinalization(TerminalFinalizationOutcome outcome, int64_t generation);
    void endFailedSession(const CaptureSessionPersistenceRecord& record, const CaptureHandoff& handoff);
    std::optional<CaptureSessionPersistenceRecord> promoteDurableSpoolStop(
        const CaptureSessionPersistenceRecord& record, const std::string& sessionId);
    void adoptTerminalOwnership(const CaptureSessionPersistenceRecord& record, const CaptureHandoff& handoff);
    void pruneExpiredSpool();

    // Tasks taken out of their slots by a fence, still to be joined at shutdown.
    std::vector<CaptureFoundation::CaptureTask<void>> retiredTasks_;
    void retire(CaptureTaskSlot<void>& slot);
    void keepForShutdown(CaptureFoundation::CaptureTask<void> task);
    int64_t millisecondsSince(int64_t startNanoseconds) const;
    bool supportsFinalizationJobs() const;
    // stop(reason:), behind stop() and intentionalQuit().
    boost::asio::awaitable<void> stopForReason(CaptureTerminationReason reason);
    // Journals the stop; when that fails, the session goes to error, is
    // fenced, and stopPersistenceFailed is thrown.
    boost::asio::awaitable<void> journalStopOrFence(CaptureStopIntent intent, CaptureTerminationReason termination);
    boost::asio::awaitable<void> stopSourcesWithinDeadline();
    // What every stop and fence winds down before it ends the session:
    // watchdogs, sources and drains within their deadlines, background tasks.
    boost::asio::awaitable<void> stopCaptureWork(std::optional<std::string> excludingDrainSourceId,
                                                 ControlPollCancellation controlPoll);
    // The record of a stopped session as the stop path saves it.
    CaptureSessionPersistenceRecord stoppedRecord(const CaptureStopIntent& stopIntent,
                                                  CaptureTerminationReason termination) const;
    // Journals a gateway's stop; on failure the stop stays owed, everything
    // is fenced and the failure logged (with `route` when it is not empty).
    boost::asio::awaitable<bool> journalRemoteStop(CaptureStopIntent intent,
                                                   std::optional<std::string> excludingDrainSourceId,
                                                   ControlPollCancellation controlPoll, const char* route);
    void reportMixLaneRepairOnce();
    // How the drains are quiesced: every drain is ended, save the one of
    // `excludingSourceId`, which ends on its own. With `awaitCompletion` the
    // ended drains are waited for, within `deadlineMs` when there is one; with
    // a deadline the outcome is logged, and `reportInTime` false (the fences,
    // rotation) logs only a drain that outlived the deadline.
    struct DrainQuiescence {
        std::optional<std::string> excludingSourceId;
        std::optional<int64_t> deadlineMs;
        bool awaitCompletion = true;
        bool reportInTime = true;
    };
    boost::asio::awaitable<void> quiesceDrainTasks(DrainQuiescence quiescence);
    void clearMicrophoneMute();
    void startStopKeepAlive();
    void stopStopKeepAlive();
    boost::asio::awaitable<void> runStopKeepAliveLoop();
    boost::asio::awaitable<void> closeTransportWithinDeadline();
    // The terminal finalization task's body after a stop.
    boost::asio::awaitable<TerminalFinalizationOutcome> runTerminalFinalization(
        CaptureStopIntent stopIntent, CaptureTerminationReason termination,
        std::optional<std::string> excludingDrainSourceId, int64_t generation);
    // Waits for the running terminal finalization; throws its failure.
    boost::asio::awaitable<void> joinTerminalFinalization();
    // The gateway gave the finalization job up: a failure, never retried.
    bool terminalJobFailed() const;
    void refusePersistedRetiredTwoLaneSession();
    // Whether a finalization given no attempt budget takes what is left of
    // the retry budget the stored record carries; the user's retry starts a
    // fresh budget and ignores it.
    enum class PersistedFinalizationBudget { consult, ignore };
    // A finalization that brings no budget of its own (only a retry does).
    static constexpr std::optional<int64_t> noAttemptBudget{};
    boost::asio::awaitable<void> finalizeStoppedSessionRun(CaptureHandoff handoff,
                                                           PersistedFinalizationBudget persistedBudget,
                                                           std::optional<int64_t> attemptBudgetMs);
    boost::asio::awaitable<void> performFinalizeStoppedSession(CaptureHandoff handoff,
                                                               std::optional<int64_t> attemptBudgetMs);
    // The attempts' operations run outside their callers' tasks; shutdown
    // cancels them so that it never waits out an attempt's deadline.
    std::vector<std::shared_ptr<CaptureFoundation::CaptureTaskState>> finalizationAttemptOperations_;
    void cancelFinalizationAttempts();
    // Whether a relaunched finalization runs now, and with how much time.
    struct RestoredFinalizationBudget {
        bool skip = false;
        std::optional<int64_t> budgetMs;
    };
    RestoredFinalizationBudget restoredFinalizationBudget(const CaptureHandoff& handoff);
    bool adoptRestoredTerminalOwnership(const CaptureSessionPersistenceRecord& record, const CaptureHandoff& handoff);
    void clearFinalizationRetryBudget(const CaptureHandoff& handoff);
    CaptureSessionPersistenceRecord attemptRecord(const CaptureSession& session,
                                                  const CaptureSessionPersistenceRecord& promoted) const;
    // The session a successful finalization saves: the controller's own, with
    // what the stopped drain made durable, never the attempt's snapshot.
    CaptureSession finalizedSession(const CaptureSession& snapshot) const;
    boost::asio::awaitable<void> performFinalizeStoppedSessionAttempt(CaptureHandoff handoff);
    boost::asio::awaitable<std::optional<CaptureFinalizationJobStatus>> performRemoteFinalization(std::string sessionId,
                                                                                                std::string bearerToken);
    boost::asio::awaitable<void> prepareStoppedFinalizationTransport(CaptureHandoff handoff, CaptureStopIntent stopIntent,
                                                                     std::optional<CaptureTerminationReason> termination);
    boost::asio::awaitable<bool> waitForDurableProgress(std::string sourceId);
    using DurableProgressOutcome = CaptureDeliveredStream::DurableProgressOutcome;
    void resumeDurableProgressWaiter(const std::string& sourceId, DurableProgressOutcome outcome);
    boost::asio::awaitable<void> drainStoppedSource(std::string sourceId, CaptureHandoff handoff,
                                                    CaptureStopIntent stopIntent,
                                                    std::optional<CaptureTerminationReason> termination);
    void applyStoppedDrainReply(const CaptureGatewayMessage& reply, const std::vector<CaptureIngestFrame>& frames,
                                AcknowledgementForm form, const CaptureHandoff& handoff,
                                const CaptureStopIntent& stopIntent, std::optional<CaptureTerminationReason> termination);
    void scheduleFinalizationRetry(const CaptureHandoff& handoff);
    boost::asio::awaitable<void> runFinalizationRetries(CaptureHandoff handoff);
    boost::asio::awaitable<void> saveFinalizationFailureRecord(CaptureSessionPersistenceRecord record);
    void rewritePendingFinalizationBudget();
    boost::asio::awaitable<void> finishServerOwnedFinalization(CaptureSession session,
                                                               CaptureTerminationReason termination,
                                                               bool recoveryAdmitted);
    void releaseLocalSessionState(const std::string& sessionId, bool releasingAudio);

    CaptureTaskSlot<void> stopKeepAliveTask_;
    int64_t stopKeepAlivePolls_ = 0;
    CaptureTaskSlot<TerminalFinalizationOutcome> terminalFinalizationTask_;
    std::vector<std::shared_ptr<TerminalFinalizationWaiter>> terminalFinalizationWaiters_;
    bool finalizationPending_ = false;
    std::optional<CaptureTerminationReason> remoteStopAwaitingJournal_;
    int64_t finalizationAttemptsInFlight_ = 0;
    std::optional<int64_t> stopPathStartedAt_;  // continuous-clock nanoseconds
    CaptureTaskSlot<void> finalizationRetryTask_;
    std::optional<int64_t> finalizationFirstFailureAtMs_;
    bool finalizationBudgetPersistPending_ = false;
    bool finalizationCompletedByServer_ = false;
    bool finalizationServerRecoveryAdmitted_ = false;
    std::optional<CaptureFinalizationJobRecovery> finalizationJobRecovery_;
};

}  // namespace CaptureClientCore
