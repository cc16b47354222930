/*
 * Builds the capture session controller, guards its state and tears it down, and offers read-only
 * views of it. Construction validates the configuration, looks up the optional interfaces and then
 * takes over the collaborators. The public asynchronous calls run their bodies through isolated(),
 * and the lifecycle setters abort when entered off that strand, which is what keeps shared
 * session, lane and stream state consistent. Lifecycle changes pass through setLifecycle, while
 * currentRecord and makeSnapshot turn the state into what is persisted and what is shown. An
 * orderly end needs shutdown to be awaited, since the destructor joins no task.
 */
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/cues/PlatformCueHub.h"

#include <algorithm>
#include <cstdlib>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

// The controller must be owned by a shared_ptr, because tasks such as the stop keep-alive reach it
// through weak_from_this. A configuration the constructor refuses surfaces here as an exception.
std::shared_ptr<CaptureSessionController> CaptureSessionController::create(CaptureFoundation::CaptureRuntime& runtime,
                                                                           Configuration configuration) {
    return std::shared_ptr<CaptureSessionController>(
        new CaptureSessionController(runtime, runtime.makeStrand(), std::move(configuration)));
}

// Here the strand comes from a second runtime, while bounded waits, the default sleepers and the
// continuous clock still use the first.
std::shared_ptr<CaptureSessionController> CaptureSessionController::create(CaptureFoundation::CaptureRuntime& runtime,
                                                                           CaptureFoundation::CaptureRuntime& strandRuntime,
                                                                           Configuration configuration) {
    return std::shared_ptr<CaptureSessionController>(
        new CaptureSessionController(runtime, strandRuntime.makeStrand(), std::move(configuration)));
}

// Either yields a complete controller or throws. The sources are checked first, then the required
// collaborators, and last whether the spool can carry the chosen mode. The mixer gets a
// placeholder here and its real setting further down.
CaptureSessionController::CaptureSessionController(CaptureFoundation::CaptureRuntime& runtime,
                                                   CaptureFoundation::CaptureStrand strand, Configuration configuration)
    : CaptureActor(std::move(strand)),
      runtime_(runtime),
      retryPolicy_(configuration.retryPolicy),
      initialHandshakeRetryPolicy_(configuration.initialHandshakeRetryPolicy),
      meetingMixer_(false) {
    const std::vector<CaptureSourceKind> expected = sourceKinds(configuration.sourcePlan);
    const bool twoKinds = configuration.sourcePlan == CaptureSourcePlan::microphoneAndApplication;
    // Mixing and two-lane capture exclude each other, and both need the plan with two kinds. A
    // two-kind plan with neither enabled is accepted.
    if (twoKinds && configuration.meetingMixEnabled && configuration.twoLaneEnabled) {
        throw CaptureClientError::invalidSourceSet();
    }
    if (!twoKinds && (configuration.meetingMixEnabled || configuration.twoLaneEnabled)) {
        throw CaptureClientError::invalidSourceSet();
    }
    // An equal count, no repeated kind and the presence of each expected kind together mean that
    // sources_ matches the plan exactly. Two microphones for a two-kind plan pass the count but
    // fail at the second one, whose kind is already taken.
    if (configuration.sources.size() != expected.size()) throw CaptureClientError::invalidSourceSet();
    std::set<std::string> seenIds;
    for (const auto& source : configuration.sources) {
        if (!source) throw CaptureClientError::invalidSourceSet();
        const std::string id = source->sourceId();
        const CaptureSourceKind kind = source->kind();
        if (id.empty() || !seenIds.insert(id).second || sources_.count(kind) != 0) {
            throw CaptureClientError::invalidSourceSet();
        }
        sources_[kind] = source;
    }
    for (CaptureSourceKind kind : expected) {
        if (sources_.count(kind) == 0) throw CaptureClientError::invalidSourceSet();
    }
    // The collaborators no session can do without; the first one missing is
    // named in the refusal.
    const std::pair<const char*, bool> required[] = {
        {"identityStore", configuration.identityStore != nullptr},
        {"transport", configuration.transport != nullptr},
        {"persistence", configuration.persistence != nullptr},
        {"clock", configuration.clock != nullptr},
        {"monotonicClock", configuration.monotonicClock != nullptr},
        {"livenessClock", configuration.livenessClock != nullptr},
    };
    // Entries are checked in table order and the first gap ends construction. With both transport
    // and clock missing, the event names transport.
    for (const auto& [field, present] : required) {
        if (present) continue;
        CaptureDiagnostics::event("controller_configuration", std::string("outcome=refused missing=") + field,
                                  CaptureDiagnostics::Level::error);
        throw CaptureClientError::invalidState();
    }

    // Optional interfaces, resolved once.
    for (const auto& [kind, source] : sources_) {
        SourceFeatures features;
        features.rebinding = capability<CaptureSourceSelectionRebinding>(*source);
        features.restartReporting = capability<CaptureSourceRestartReporting>(*source);
        features.timingReporting = capability<CaptureSourceTimingReporting>(*source);
        features.selfRestarting = capability<CaptureSourceSelfRestarting>(*source);
        features.fallbackReporting = capability<CaptureSourceFallbackReporting>(*source);
        sourceFeatures_[kind] = features;
    }
    // The pointer is taken before configuration.transport is moved from below. Each cast gives
    // null when the transport lacks that interface, so a feature must be tested before use. The
    // pointers own nothing and rely on transport_ keeping the object alive.
    CaptureGatewayTransport* transport = configuration.transport.get();
    transportFeatures_.boundedHandshake = dynamic_cast<CaptureGatewayBoundedHandshakeTransport*>(transport);
    transportFeatures_.gaps = dynamic_cast<CaptureGatewayGapTransport*>(transport);
    transportFeatures_.frameBatches = dynamic_cast<CaptureGatewayFrameBatchTransport*>(transport);
    transportFeatures_.durableProgress = dynamic_cast<CaptureGatewayDurableProgressTransport*>(transport);
    transportFeatures_.batchTurnResync = dynamic_cast<CaptureGatewayBatchTurnResync*>(transport);
    transportFeatures_.control = dynamic_cast<CaptureGatewayControlTransport*>(transport);
    transportFeatures_.platformEvidence = dynamic_cast<CaptureGatewayPlatformEvidenceTransport*>(transport);
    transportFeatures_.freshness = dynamic_cast<CaptureGatewayFreshnessTransport*>(transport);
    transportFeatures_.finalizationJobs = dynamic_cast<CaptureGatewayFinalizationJobTransport*>(transport);
    // The spool is optional. Without one the casts are skipped and the features keep their
    // defaults.
    if (CaptureAudioSpool* spool = configuration.spool.get()) {
        spoolFeatures_.meetingMix = dynamic_cast<CaptureMeetingMixSpool*>(spool);
        spoolFeatures_.gapTracking = dynamic_cast<CaptureAudioGapTracking*>(spool);
        spoolFeatures_.repairDisposition = dynamic_cast<CaptureAudioRepairDispositionSpool*>(spool);
        spoolFeatures_.capacityControl = dynamic_cast<CaptureSpoolCapacityControl*>(spool);
        spoolFeatures_.platformEvidenceScrubbing = dynamic_cast<CapturePlatformEvidenceScrubbing*>(spool);
        spoolFeatures_.disposition = dynamic_cast<CaptureAudioDispositionSpool*>(spool);
        spoolFeatures_.pendingViews = dynamic_cast<CaptureSpoolPendingViewing*>(spool);
    }

    identityStore_ = std::move(configuration.identityStore);
    transport_ = std::move(configuration.transport);
    persistence_ = std::move(configuration.persistence);
    clock_ = std::move(configuration.clock);
    monotonicClock_ = std::move(configuration.monotonicClock);
    livenessClock_ = std::move(configuration.livenessClock);
    evidenceObserver_ = std::move(configuration.evidenceObserver);
    evidenceCoordinator_ = std::move(configuration.evidenceCoordinator);
    spool_ = std::move(configuration.spool);
    retrySleeper_ = std::move(configuration.retrySleeper);
    initialHandshakeRetrySleeper_ = std::move(configuration.initialHandshakeRetrySleeper);
    // A budget of 0 or less becomes 1 ms, so the stored value is always positive.
    initialHandshakeRetryBudgetMs_ = std::max<int64_t>(1, configuration.initialHandshakeRetryBudgetMs);
    credentialRotator_ = std::move(configuration.credentialRotator);
    credentialRecoverer_ = std::move(configuration.credentialRecoverer);
    controlPoller_ = std::move(configuration.controlPoller);
    controlPollSleeper_ = std::move(configuration.controlPollSleeper);
    stopPathPolicy_ = configuration.stopPathPolicy;
    sourcePlan_ = configuration.sourcePlan;

    // Mixing needs a spool that implements the mix interface, so a missing spool and an unsuitable
    // one are refused alike.
    if (configuration.meetingMixEnabled && !spoolFeatures_.meetingMix) throw CaptureClientError::spoolUnavailable();
    configuredMeetingMixVersion_ = configuration.meetingMixEnabled ? std::optional<int64_t>(1) : std::nullopt;
    // The starting version stands in until there is a session; after that usesMixAdmission reads
    // the session's own version.
    negotiated_.startingMeetingMixVersion = configuredMeetingMixVersion_;
    // Unlike mixing, two-lane capture asks only that a spool is present, not for a special
    // interface.
    if (configuration.twoLaneEnabled && !spool_) throw CaptureClientError::spoolUnavailable();
    configuredTwoLaneVersion_ = configuration.twoLaneEnabled ? std::optional<int64_t>(1) : std::nullopt;
    negotiated_.startingTwoLaneVersion = configuredTwoLaneVersion_;

    rejectRetiredTwoLaneSessions_ = configuration.rejectRetiredTwoLaneSessions;
    configuredSpeakerEvidenceEnabled_ = configuration.speakerEvidenceEnabled;
    platformCueHub_ = std::move(configuration.platformCueHub);
    laneRecorderFactory_ = std::move(configuration.laneRecorderFactory);
    // Replaces the placeholder from the initializer list. Speaker evidence is on only when mixing
    // is enabled too.
    meetingMixer_ = MeetingAudioMixer(configuration.meetingMixEnabled && configuration.speakerEvidenceEnabled);

    enabledClientCapabilities_ = configuration.enabledClientCapabilities;
    liveTransportPolicy_ = configuration.liveTransportPolicy;
    networkPathMonitor_ = std::move(configuration.networkPathMonitor);
    reconnectJitter_ = std::move(configuration.reconnectJitter);
    sourceReplacementRetrySleeper_ = std::move(configuration.sourceReplacementRetrySleeper);
    freshnessWatchdogSleeper_ = std::move(configuration.freshnessWatchdogSleeper);
    freshnessHeartbeatSleeper_ = std::move(configuration.freshnessHeartbeatSleeper);
    laneWatchdogSleeper_ = std::move(configuration.laneWatchdogSleeper);
    deliveryWatchdogSleeper_ = std::move(configuration.deliveryWatchdogSleeper);
    // Every wait of the controller has a sleeper: one left out waits on the
    // runtime's timers.
    std::shared_ptr<CaptureRetrySleeper> taskSleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime_);
    // Works on the members themselves, so it must follow the moves above. Sleepers that were left
    // out all share one instance.
    for (std::shared_ptr<CaptureRetrySleeper>* sleeper :
         {&retrySleeper_, &initialHandshakeRetrySleeper_, &controlPollSleeper_, &sourceReplacementRetrySleeper_,
          &freshnessWatchdogSleeper_, &freshnessHeartbeatSleeper_, &laneWatchdogSleeper_, &deliveryWatchdogSleeper_}) {
        if (!*sleeper) *sleeper = taskSleeper;
    }
    // The tracker exists only with a live transport policy, so its users must allow for it being
    // empty.
    if (liveTransportPolicy_) freshnessTracker_.emplace(*liveTransportPolicy_);

    // An absent budget stays absent, which makes supportsFinalizationJobs answer false. A
    // configured 0 or negative value becomes 1.
    if (configuration.finalizationJobRequestBudgetMilliseconds) {
        finalizationJobRequestBudgetMilliseconds_ =
            std::max<int64_t>(1, *configuration.finalizationJobRequestBudgetMilliseconds);
    }
    finalizationJobRequestKey_ = std::move(configuration.finalizationJobRequestKey);

    // Every lane of the plan has an epoch and is known not to capture from
    // the start: the health of the lifecycle and a source's freshness
    // (`degraded` for a lane known not to capture) read these facts, and
    // no read makes them.
    for (CaptureSourceKind kind : expected) {
        lanes_.lane(kind).epoch = 1;
        lanes_.setCapturing(kind, false);
    }
}

// A destructor cannot await, so tasks are not joined here. The monitor may already have been
// cancelled by shutdown or may never have started, so its cancel has to accept both.
CaptureSessionController::~CaptureSessionController() {
    if (networkPathMonitor_) networkPathMonitor_->cancel();
}

// Ends the process in every build, unlike the standard assert, which NDEBUG removes. The event is
// emitted first, so the diagnostics name the method that was entered off the strand.
void CaptureSessionController::assertIsolated(const char* function) const {
    if (isIsolated()) return;
    CaptureDiagnostics::event("controller_isolation_violated", std::string("function=") + function,
                              CaptureDiagnostics::Level::error);
    std::abort();
}

// ---- lifecycle ------------------------------------------------------------

void CaptureSessionController::setLifecycle(CaptureClientLifecycle value) {
    assertIsolated(__func__);
    const CaptureClientLifecycle previous = lifecycle_;
    lifecycle_ = value;
    // Setting the same value again has no side effects. A failed stop that sets error twice
    // therefore closes the cues only once.
    if (value == previous) return;
    // Only idle, ended and error go past this point. Stopping does not, so the cues and the lane
    // recording stay open while a stop is under way.
    if (value != CaptureClientLifecycle::idle && value != CaptureClientLifecycle::ended &&
        value != CaptureClientLifecycle::error) {
        return;
    }
    if (platformCueHub_) {
        platformCueHub_->setAccepting(false, session_ ? std::optional<std::string>(session_->sessionId) : std::nullopt);
    }
    // An error leaves the lane recording open. A later move from error to ended or idle is again a
    // change of value and ends it then.
    if (value != CaptureClientLifecycle::error) endLaneRecording();
}

// Moves both states in one step so that a record built afterwards is consistent. Without a session
// only the lifecycle changes.
void CaptureSessionController::setLifecycleAndSessionState(CaptureClientLifecycle value, CaptureSessionState state) {
    assertIsolated(__func__);
    setLifecycle(value);
    if (session_) session_->state = state;
}

// Once a session exists its own versions decide, even where they are absent; the negotiated
// starting versions count only before that. A session without a mix version but with two-lane
// version 1 still answers true.
bool CaptureSessionController::usesMixAdmission() const {
    const std::optional<int64_t> mix = session_ ? session_->meetingMixVersion : negotiated_.startingMeetingMixVersion;
    if (mix == 1) return true;
    const std::optional<int64_t> twoLane = session_ ? session_->twoLaneVersion : negotiated_.startingTwoLaneVersion;
    return twoLane == 1;
}

// The backlog is the age of the oldest record still pending in the spool. No spool, no session,
// nothing pending or a failed read all give 0, so 0 does not prove that everything was delivered.
int64_t CaptureSessionController::currentDeliveryBacklogMs() const {
    if (!spool_ || !session_) return 0;
    std::vector<CaptureSpoolRecord> pending;
    try {
        pending = spool_->pending(session_->sessionId, std::nullopt);
    } catch (...) {
        return 0;
    }
    if (pending.empty()) return 0;
    int64_t oldest = pending.front().createdAtMs;
    // The order of the pending list is not relied on. With records created at 9400 and 9100 and
    // the clock at 10000, the oldest is 9100 and the backlog is 900.
    for (const auto& record : pending) oldest = std::min(oldest, record.createdAtMs);
    const int64_t backlog = CaptureFoundation::saturatingSub(clock_->nowMilliseconds(), oldest);
    // If the clock was set back behind the oldest record, the difference is negative and is
    // reported as 0.
    return backlog < 1 ? 0 : backlog;
}

// Reads the state in one go without suspending, so on the strand the fields belong to the same
// moment. It must be called there, which snapshot() ensures.
CaptureClientSnapshot CaptureSessionController::makeSnapshot() {
    CaptureClientSnapshot snapshot;
    snapshot.lifecycle = lifecycle_;
    snapshot.readiness = currentReadiness_;
    snapshot.session = session_;
    snapshot.finalizationPending = finalizationPending_;
    if (finalizationJobRecovery_) snapshot.finalizationJobStatus = finalizationJobRecovery_->status;
    // Finalization can run in the terminal task's slot or as separately counted attempts, and
    // either one counts as in flight.
    snapshot.finalizationInFlight = terminalFinalizationTask_.isPresent() || finalizationAttemptsInFlight_ > 0;
    snapshot.finalizationRetryScheduled = finalizationRetryTask_.isPresent();
    snapshot.finalizationCompletedByServer = finalizationCompletedByServer_;
    snapshot.finalizationServerRecoveryAdmitted = finalizationServerRecoveryAdmitted_;
    snapshot.capturingSources = lanes_.capturingLanes();
    snapshot.microphoneIsMuted = session_ ? session_->microphoneIsMuted : false;
    snapshot.fallbackSources = lanes_.fallbackLanes();
    snapshot.deliveryIsDegraded = streams_.anyDeliveryFailed();
    const bool drainsPending = streams_.anyDrainPending();
    // The order of the cases matters. Credential work counts as pending recovery even while a
    // reconnect is parked, and a parked reconnect reads as not pending even when drains still
    // wait.
    if (credentialRotationInProgress_ || rotatedCredentialNeedsReconnect_) {
        snapshot.deliveryRecoveryIsPending = true;
    } else if (reconnectParkedInBackoff_) {
        snapshot.deliveryRecoveryIsPending = false;
    } else {
        snapshot.deliveryRecoveryIsPending = drainsPending || reconnectTask_.isPresent();
    }
    if (spool_) {
        // A spool that cannot report its status leaves this field empty instead of failing the
        // whole snapshot.
        try {
            snapshot.spoolStatus = spool_->status();
        } catch (...) {
            snapshot.spoolStatus.reset();
        }
    }
    snapshot.freshness = currentFreshnessProjection();
    snapshot.stalledSources = lanes_.silentLanes();
    snapshot.deliveryBacklogMs = currentDeliveryBacklogMs();
    return snapshot;
}

boost::asio::awaitable<CaptureClientSnapshot> CaptureSessionController::snapshot() {
    return isolated([this]() -> boost::asio::awaitable<CaptureClientSnapshot> { co_return makeSnapshot(); });
}

// Asks the sources one after another in the order of the plan. currentReadiness_ is replaced only
// once all have answered, so an exception from one leaves the earlier result in place.
boost::asio::awaitable<CaptureReadiness> CaptureSessionController::collectReadiness(CaptureHandoff handoff) {
    assertIsolated(__func__);
    std::vector<CaptureSourceReadiness> readinesses;
    for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
        // An owning copy keeps the source alive across the await. The lookup cannot miss, because
        // the constructor demands a source for each kind of the plan.
        std::shared_ptr<CaptureAudioSource> source = sources_.at(kind);
        readinesses.push_back(co_await source->readiness());
    }
    CaptureReadiness readiness{handoff.isValid(), std::move(readinesses), sourcePlan_};
    currentReadiness_ = readiness;
    co_return readiness;
}

boost::asio::awaitable<CaptureReadiness> CaptureSessionController::readiness(CaptureHandoff handoff) {
    // The handoff is captured by value, since the body may run after the caller's argument is
    // gone.
    return isolated([this, handoff]() -> boost::asio::awaitable<CaptureReadiness> {
        co_return co_await collectReadiness(handoff);
    });
}

// Sets no stop intent, termination or first failure time. Callers on the stop path add these
// themselves, and a record saved without them describes a session that has not been stopped.
CaptureSessionPersistenceRecord CaptureSessionController::currentRecord(const CaptureSession& session) const {
    CaptureSessionPersistenceRecord record;
    record.session = session;
    record.restorePolicy = restorationPolicy_;
    record.finalizationJob = finalizationJobRecovery_;
    return record;
}

int64_t CaptureSessionController::continuousNowNanoseconds() const {
    return runtime_.continuousClock().nowNanoseconds();
}

// Returns owning copies, so a caller can await between elements without depending on sources_
// staying unchanged.
std::vector<std::pair<CaptureSourceKind, std::shared_ptr<CaptureAudioSource>>> CaptureSessionController::sourcesAsPairs()
    const {
    return {sources_.begin(), sources_.end()};
}

// Throws for a kind outside the plan, since the table is filled only from the configured sources.
// The reference points into the controller and must not outlive it.
const CaptureSessionController::SourceFeatures& CaptureSessionController::featuresOf(CaptureSourceKind kind) const {
    return sourceFeatures_.at(kind);
}

// ---- teardown ---------------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::shutdown() {
    return isolated([this]() -> boost::asio::awaitable<void> {
        // Set before anything is cancelled or woken, so code resumed further down already sees the
        // controller as shut down.
        shutDown_ = true;
        std::vector<CaptureFoundation::CaptureTask<void>> tasks;
        std::vector<CaptureFoundation::CaptureTask<TerminalFinalizationOutcome>> finalizations;
        // Tasks are only cancelled and collected at first. Joining them one by one here could wait
        // on a task that needs a later step to wake it.
        auto take = [&tasks](CaptureTaskSlot<void>& slot) {
            if (auto task = slot.cancel()) tasks.push_back(std::move(*task));
        };
        lanes_.forEachLane([&](CaptureSourceKind, CaptureLaneRecord& lane) { take(lane.replacementRetryTask); });
        lanes_.forEachLane([&](CaptureSourceKind, CaptureLaneRecord& lane) { take(lane.restartTask); });
        streams_.takeTasksForShutdown(tasks);
        for (CaptureTaskSlot<void>* slot :
             {&meetingMixDrainTask_, &laneWatchdogTask_, &freshnessWatchdogTask_, &freshnessHeartbeatTask_,
              &freshnessSendTask_, &deliveryWatchdogTask_, &reconnectTask_, &networkPathEventTask_,
              &credentialRotationTask_, &controlPollTask_, &stopKeepAliveTask_, &finalizationRetryTask_}) {
            take(*slot);
        }
        // This task returns an outcome and so has another type, which is why it gets a list of its
        // own.
        if (auto task = terminalFinalizationTask_.cancel()) finalizations.push_back(std::move(*task));
        cancelFinalizationAttempts();
        // The cancelled finalization may never reach finishTerminalFinalization, so its waiters
        // are released here; otherwise they could wait forever.
        for (auto& waiter : terminalFinalizationWaiters_) waiter->cancel();
        terminalFinalizationWaiters_.clear();
        // Wake whoever waits on the controller: they find it shut down.
        std::vector<CaptureFoundation::CaptureContinuation<void>> waiters;
        // Both groups of waiters are moved out of the members before the first resume, so a
        // resumed coroutine cannot alter the list being walked.
        waiters.swap(sourceMutationWaiters_);
        for (auto& waiter : credentialRotationWaiters_) waiters.push_back(waiter);
        credentialRotationWaiters_.clear();
        for (auto& waiter : waiters) waiter.resume();
        streams_.endDurableProgressWaits(DurableProgressOutcome::givenUp);
        // The transport may be shared and outlive the controller, so its handlers are emptied
        // before teardown goes on. The flag makes a second shutdown skip this.
        if (transportHandlersInstalled_) {
            if (transportFeatures_.durableProgress) {
                transportFeatures_.durableProgress->setDurableProgressHandler({});
                transportFeatures_.durableProgress->setConnectionScopedDurableProgressHandler({});
            }
            if (transportFeatures_.control) transportFeatures_.control->setControlHandler({});
            if (transportFeatures_.platformEvidence) {
                transportFeatures_.platformEvidence->setPlatformEvidenceStoppedHandler({});
            }
            transportHandlersInstalled_ = false;
        }
        if (networkPathMonitor_ && networkPathMonitorStarted_) {
            networkPathMonitor_->cancel();
            networkPathMonitorStarted_ = false;
        }
        // Most retired tasks were cancelled when they were put here, but a drain excluded from
        // quiescing was not, so each one is cancelled before it is joined.
        for (auto& task : retiredTasks_) {
            task.cancel();
            tasks.push_back(task);
        }
        retiredTasks_.clear();
        // Comes last, because every task to be joined must have been cancelled and every waiter
        // woken by now. The await also frees the strand, which the tasks need in order to finish.
        // A task in these lists must not await shutdown itself, or it would wait for its own end.
        co_await joinAll(std::move(tasks));
        co_await joinAll(std::move(finalizations));
    });
}

// ---- read-only views --------------------------------------------------------

boost::asio::awaitable<std::map<std::string, int64_t>> CaptureSessionController::issuedSequencesValue() {
    // The map is copied on the strand, so the caller holds a fixed view that later sends do not
    // change.
    return isolated(
        [this]() -> boost::asio::awaitable<std::map<std::string, int64_t>> { co_return streams_.issuedSequences(); });
}

}  // namespace CaptureClientCore
