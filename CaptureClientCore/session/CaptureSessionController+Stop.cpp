// Stop and finalization: the stop journal, fencing after a failed stop or
// start, terminal ownership of a stopped session and spool pruning.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "CaptureClientCore/spool/CaptureRetiredSessionPolicy.h"
#include "foundation/async/CaptureBoundedAwait.h"

namespace CaptureClientCore {

using namespace SessionSupport;

// Without a spool there is nothing to prune. When retired two-lane sessions are rejected, the
// persisted record is checked first, so a two-lane session whose stopped history the policy cannot
// read makes the call throw before any spooled audio is dropped. No record, or a record without a
// two-lane version, goes straight on to the prune.
void CaptureSessionController::pruneExpiredSpool() {
    assertIsolated(__func__);
    if (!spool_) return;
    if (rejectRetiredTwoLaneSessions_) {
        std::optional<CaptureSessionPersistenceRecord> record = persistence_->load();
        if (record && record->session.twoLaneVersion &&
            !CaptureRetiredSessionPolicy::canReadStoppedHistory(record, spool_.get())) {
            throw CaptureClientError::invalidSourceSet();
        }
    }
    try {
        spool_->pruneExpired(clock_->nowMilliseconds());
    } catch (...) {
        throw mapSpoolError(std::current_exception());
    }
}

// Makes the stop durable in two places, the spool's mark first and the persisted record second. If
// the save throws, the session, lifecycle and job in memory are put back and the error goes on to
// the caller. The drained mix and the spool's mark are not undone, so promoteDurableSpoolStop can
// still find the stop there.
void CaptureSessionController::beginStopIntent(const CaptureStopIntent& intent, CaptureTerminationReason termination) {
    assertIsolated(__func__);
    if (!session_ || session_->sessionId != intent.sessionId) throw CaptureClientError::invalidState();
    const CaptureClientLifecycle previousLifecycle = lifecycle_;
    const CaptureSession previousSession = *session_;
    const std::optional<CaptureFinalizationJobRecovery> previousJob = finalizationJobRecovery_;
    // A job that already exists is kept, so its request key stays the same when the stop is tried
    // again. stopForReason compares that key with the stored one.
    if (supportsFinalizationJobs() && !finalizationJobRecovery_) {
        CaptureFinalizationJobRecovery job;
        job.finalizationJobVersion = 1;
        job.requestKey = finalizationJobRequestKey_ ? finalizationJobRequestKey_() : std::string();
        finalizationJobRecovery_ = job;
    }
    // The mix's mailbox is drained and closed and its pending windows spooled
    // before the stop is journaled; a session that does not mix has neither.
    if (usesMixAdmission()) {
        consumeMeetingMixCallbacks(MeetingMixMailbox::close);
        flushMeetingMix({.windows = MeetingMixWindows::all});
    }
    // The drain task is only cancelled here. Nothing waits for it until shutdown joins it.
    retire(meetingMixDrainTask_);
    if (spool_) spool_->markStop(intent);
    // Must come before currentRecord, which copies the session: the saved record then carries the
    // stopping state.
    setLifecycleAndSessionState(CaptureClientLifecycle::stopping, CaptureSessionState::stopping);
    CaptureSessionPersistenceRecord record = currentRecord(*session_);
    record.stopIntent = intent;
    record.termination = termination;
    record.finalizationJob = finalizationJobRecovery_;
    // The intent is saved without a first failure time. stoppedRecord writes the time the
    // controller holds once the session has ended.
    record.finalizationFirstFailureAtMs.reset();
    try {
        persistence_->save(record);
    } catch (...) {
        // The whole session is put back because setLifecycle restores only the lifecycle and
        // leaves the session's own state alone.
        session_ = previousSession;
        setLifecycle(previousLifecycle);
        finalizationJobRecovery_ = previousJob;
        throw;
    }
    // Reached only after the save succeeded, so the observer never hears of a stop that was rolled
    // back.
    if (evidenceObserver_) evidenceObserver_->recordStopFence();
}

// Four things must hold together: version 1 was negotiated, the same version is enabled locally, a
// request budget is configured, and the transport implements the job interface. With one of them
// missing, beginStopIntent creates no job.
bool CaptureSessionController::supportsFinalizationJobs() const {
    const bool enabled = enabledClientCapabilities_ && enabledClientCapabilities_->finalizationJobVersion == 1;
    return negotiated_.finalizationJobVersion == 1 && enabled && finalizationJobRequestBudgetMilliseconds_ &&
           transportFeatures_.finalizationJobs;
}

// Cancels the slot's task without waiting for it and keeps the handle, so that shutdown can join
// it. An empty slot is left as it is.
void CaptureSessionController::retire(CaptureTaskSlot<void>& slot) {
    assertIsolated(__func__);
    if (auto task = slot.cancel()) keepForShutdown(std::move(*task));
}

void CaptureSessionController::keepForShutdown(CaptureFoundation::CaptureTask<void> task) {
    assertIsolated(__func__);
    // Finished handles are dropped at each addition, so the list does not grow with every task a
    // long session retires.
    std::erase_if(retiredTasks_, [](const CaptureFoundation::CaptureTask<void>& held) { return held.isFinished(); });
    retiredTasks_.push_back(std::move(task));
}

// The start mark must come from continuousNowNanoseconds. A value from clock_ belongs to another
// time base and would give a meaningless duration.
int64_t CaptureSessionController::millisecondsSince(int64_t startNanoseconds) const {
    return wholeMillisecondsBetween(startNanoseconds, continuousNowNanoseconds());
}

// ---- the app's stop commands ----------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::stop() {
    // The body goes through isolated() because stopForReason aborts the process when it is entered
    // off the controller's strand.
    return isolated([this]() -> boost::asio::awaitable<void> { co_await stopForReason(CaptureTerminationReason::explicitStop); });
}

boost::asio::awaitable<void> CaptureSessionController::intentionalQuit() {
    return isolated(
        [this]() -> boost::asio::awaitable<void> { co_await stopForReason(CaptureTerminationReason::intentionalQuit); });
}

// Runs a stop in order: refuse or answer at once, journal the intent, stop the sources and
// finalize. A failure after the journal leaves the lifecycle in error with the sources fenced, and
// the original error is rethrown.
boost::asio::awaitable<void> CaptureSessionController::stopForReason(CaptureTerminationReason reason) {
    assertIsolated(__func__);
    // A reason whose finalization is not retried cancels the scheduled retry first, even when the
    // call is then answered at once or refused.
    if (!meaningOf(reason).finalizationRetried) retire(finalizationRetryTask_);
    const bool stopped = lifecycle_ == CaptureClientLifecycle::stopping || lifecycle_ == CaptureClientLifecycle::ended;
    if (session_ && stopped && finalizationJobRecovery_) {
        // A stop already journaled and handed to a finalization job is
        // answered at once.
        const std::optional<CaptureSessionPersistenceRecord> stored = persistence_->load();
        // Memory alone does not prove that the stop is durable, so the stored record must name the
        // same session, intent and request key. If one differs, control falls through to the check
        // below, which refuses the call because the session is already stopped.
        if (stored && stored->session.sessionId == session_->sessionId && stored->stopIntent &&
            stored->stopIntent->sessionId == session_->sessionId && stored->finalizationJob &&
            stored->finalizationJob->requestKey == finalizationJobRecovery_->requestKey) {
            co_return;
        }
    }
    if (!session_ || lifecycle_ == CaptureClientLifecycle::idle || stopped) throw CaptureClientError::invalidState();
    if (lifecycle_ == CaptureClientLifecycle::error) {
        // After an error a stop is accepted only when no lane captures. A failed stop meets this,
        // since its fence marks every lane of the plan as not capturing, so the app can try again.
        if (lanes_.anyCapturing()) throw CaptureClientError::invalidState();
    }
    // While source marks are still awaited nothing is emitted here. stopSourcesAndFinalize calls
    // emitStartLatencyTerminal later, once the session is marked ended.
    if (!startLatencyAwaitingSourceMarks_) emitStartLatency("ended");
    stopPathStartedAt_ = continuousNowNanoseconds();
    CaptureDiagnostics::event("stop_path", "phase=control_received reason=" + std::string(toString(reason)));
    CaptureStopIntent intent;
    intent.sessionId = session_->sessionId;
    intent.requestedAtMs = clock_->nowMilliseconds();
    intent.reason = reason;
    // If this throws, the sources are already fenced and the transport close has been attempted,
    // so nothing below needs to run.
    co_await journalStopOrFence(intent, reason);
    // C++ does not allow co_await inside a catch handler. The error is carried out in an
    // exception_ptr so that the fence can be awaited after the handler has ended.
    std::exception_ptr failure;
    try {
        // With suppress, a failed finalization does not reach the handler below. What does is a
        // failure to stop the work, to save the ended record, or a missing session or handoff.
        co_await stopSourcesAndFinalize(intent, reason, FinalizationFailure::suppress, noDrainExcluded);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The audio has not been finalized yet, and the snapshot shows this flag to the app.
        finalizationPending_ = true;
        setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
        co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
        std::rethrow_exception(failure);
    }
}

// Returns normally only when the intent is durable. Otherwise capture is ended anyway and
// stopPersistenceFailed is thrown. beginStopIntent may just have restored the earlier lifecycle,
// which is why error is set afterwards and not inside it.
boost::asio::awaitable<void> CaptureSessionController::journalStopOrFence(CaptureStopIntent intent,
                                                                          CaptureTerminationReason termination) {
    assertIsolated(__func__);
    // A flag leaves the handler in place of the exception, because the fence has to be awaited
    // outside the catch block.
    bool journaled = true;
    try {
        beginStopIntent(intent, termination);
    } catch (...) {
        journaled = false;
    }
    if (journaled) co_return;
    // The journal's own error stays here: the caller learns only that the
    // stop could not be made durable.
    setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
    co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
    throw CaptureClientError::stopPersistenceFailed();
}

// ---- the stop path -----------------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::stopSourcesAndFinalize(CaptureStopIntent stopIntent,
                                                                              CaptureTerminationReason termination,
                                                                              FinalizationFailure finalizationFailure,
                                                                              std::optional<std::string> excludingDrainSourceId) {
    assertIsolated(__func__);
    // Started before the capture work is stopped, because that step may retire the regular control
    // poll. From then on these polls are the ones that continue while sources stop and
    // finalization runs.
    startStopKeepAlive();
    // This stands outside the try block: an exception here goes straight to the caller with the
    // keep-alive still running. In stopForReason the fence then ends it.
    co_await stopCaptureWork(excludingDrainSourceId, ControlPollCancellation::cancel);
    clearMicrophoneMute();
    std::exception_ptr failure;
    try {
        // Checked again after the wait above, since other work on the strand may have changed the
        // session while this coroutine was suspended.
        if (!session_) throw CaptureClientError::invalidState();
        setLifecycleAndSessionState(CaptureClientLifecycle::ended, CaptureSessionState::ended);
        emitStartLatencyTerminal("ended");
        // The second save of a stop: beginStopIntent wrote the session as stopping, this one
        // writes it as ended. The state must therefore be set before stoppedRecord copies the
        // session.
        persistence_->save(stoppedRecord(stopIntent, termination));
        // Tested only after the save, so the ended record is durable even when there is no handoff
        // to finalize with.
        if (!handoff_) throw CaptureClientError::invalidState();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // A copy, because handoff_ can be replaced while finalization is awaited.
        const CaptureHandoff handoff = *handoff_;
        try {
            co_await performFinalizeStoppedSession(handoff, std::nullopt);
        } catch (...) {
            // Under suppress the error ends here and failure stays empty, so the evidence
            // coordinator is still finished below. Under propagate it is skipped, and finishing it
            // falls to the fence if the caller runs one.
            if (finalizationFailure == FinalizationFailure::propagate) failure = std::current_exception();
        }
        if (!failure && evidenceCoordinator_) evidenceCoordinator_->finish();
    }
    // Runs before the rethrow, so a failed save or a propagated finalization error also ends the
    // polls.
    stopStopKeepAlive();
    if (failure) std::rethrow_exception(failure);
}

// Used both by the normal stop and by the fence after a failed one, so it must tolerate a second
// run on sources and tasks that have already ended. Sources are stopped before the drains are
// quiesced.
boost::asio::awaitable<void> CaptureSessionController::stopCaptureWork(std::optional<std::string> excludingDrainSourceId,
                                                                       ControlPollCancellation controlPoll) {
    assertIsolated(__func__);
    cancelFreshnessWatchdog();
    co_await quiesceLaneWatchdog();
    co_await stopSourcesWithinDeadline();
    // The whole plan is marked, including a source that missed its deadline. Lanes therefore read
    // as stopped even if a source's own stop is still under way.
    lanes_.setNotCapturing(sourceKinds(sourcePlan_));
    lanes_.clearFallbacks();
    streams_.clearDeliveryFailures();
    retire(credentialRotationTask_);
    retire(deliveryWatchdogTask_);
    // Any other value leaves the poll alone. A caller that runs on the poll task itself needs
    // that, as retiring the slot would cancel the caller.
    if (controlPoll == ControlPollCancellation::cancel) retire(controlPollTask_);
    retire(reconnectTask_);
    lanes_.forEachLane([this](CaptureSourceKind, CaptureLaneRecord& lane) { retire(lane.replacementRetryTask); });
    cancelNetworkPathMonitor();
    // A drain that calls the stop path passes its own source id. Otherwise it would be cancelled,
    // and then joined by itself.
    const DrainQuiescence quiescence{.excludingSourceId = excludingDrainSourceId,
                                     .deadlineMs = stopPathPolicy_.drainQuiesceDeadlineMs};
    co_await quiesceDrainTasks(quiescence);
}

// The session must be present, as it is dereferenced unchecked, and must already be in its final
// state. The finalization job comes in through currentRecord.
CaptureSessionPersistenceRecord CaptureSessionController::stoppedRecord(const CaptureStopIntent& stopIntent,
                                                                        CaptureTerminationReason termination) const {
    CaptureSessionPersistenceRecord record = currentRecord(*session_);
    record.stopIntent = stopIntent;
    record.termination = termination;
    record.finalizationFirstFailureAtMs = finalizationFirstFailureAtMs_;
    return record;
}

boost::asio::awaitable<void> CaptureSessionController::stopSourcesWithinDeadline() {
    assertIsolated(__func__);
    // A late chunk of a stopped instance is no longer taken.
    lanes_.forgetStartedInstances();
    const int64_t start = continuousNowNanoseconds();
    const int64_t deadline = stopPathPolicy_.sourceStopDeadlineMs;
    // Shared, so each child keeps the map alive. The children run on the controller's strand, so
    // their writes need no lock.
    auto outcomes = std::make_shared<std::map<CaptureSourceKind, bool>>();
    std::vector<CaptureFoundation::CaptureTask<void>> children;
    for (const auto& [kind, held] : sources_) {
        // The stop operation owns this copy, so a source whose stop outlasts the deadline is not
        // destroyed under it.
        std::shared_ptr<CaptureAudioSource> source = held;
        const CaptureSourceKind sourceKind = kind;
        CaptureFoundation::CaptureRuntime* runtime = &runtime_;
        auto child = [source, sourceKind, deadline, outcomes, runtime]() -> boost::asio::awaitable<void> {
            CaptureFoundation::CaptureBoundedAwait::Operation<void> stop = [source]() -> boost::asio::awaitable<void> {
                co_await source->stop();
            };
            const std::string name = kindName(sourceKind);
            // Captures only the name by value and no controller, because it may run long after
            // this method has returned.
            std::function<void(int64_t)> late = [name](int64_t durationMs) {
                CaptureDiagnostics::event("stop_path", "phase=source_stop_late source=" + name +
                                                           " duration_ms=" + std::to_string(durationMs));
            };
            const bool inTime = co_await CaptureFoundation::CaptureBoundedAwait::complete(*runtime, deadline, stop, late);
            (*outcomes)[sourceKind] = inTime;
        };
        children.push_back(CaptureFoundation::CaptureTask<void>::spawn(strand(), std::move(child)));
    }
    // All children are spawned before the first join, so the sources stop side by side. With two
    // sources and a deadline of 500 ms the wait is about 500 ms, not 1000.
    for (auto& child : children) co_await child.join();
    std::string tokens;
    for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
        auto found = outcomes->find(kind);
        // Only a recorded false counts as a timeout; a kind without an outcome is reported as ok.
        // If one source stopped in time and the other did not, the tokens read ok for the first
        // and timeout for the second.
        const bool timedOut = found != outcomes->end() && !found->second;
        if (!tokens.empty()) tokens += " ";
        tokens += kindName(kind) + "=" + (timedOut ? "timeout" : "ok");
    }
    CaptureDiagnostics::event("stop_path", "phase=sources_stopped " + tokens +
                                               " duration_ms=" + std::to_string(millisecondsSince(start)));
    reportMixLaneRepairOnce();
}

// The flag is set before reporting, so when a fence runs stopCaptureWork a second time the events
// are not repeated.
void CaptureSessionController::reportMixLaneRepairOnce() {
    assertIsolated(__func__);
    if (mixLaneRepairReported_) return;
    mixLaneRepairReported_ = true;
    for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
        const std::string detail = lanes_.repairReportDetail(kind, mixRepairSessionCounts_);
        CaptureDiagnostics::event("mix_lane_repair", detail, CaptureDiagnostics::Level::error);
    }
    if (meetingMixer_.isSpeakerEvidenceEnabled()) {
        CaptureDiagnostics::event("speaker_evidence", meetingMixer_.speakerEvidenceCounters().diagnosticDetail() + " " +
                                                          meetingMixer_.speakerEvidenceProbe().diagnosticDetail());
    }
}

// Cancels the drains and then waits in one of three ways: not at all, up to a deadline, or until
// the last one has ended.
boost::asio::awaitable<void> CaptureSessionController::quiesceDrainTasks(DrainQuiescence quiescence) {
    assertIsolated(__func__);
    CaptureDeliveredStreams::EndedDrains ended = streams_.endDrains(quiescence.excludingSourceId);
    // The drain that called the stop path ends on its own; shutdown still joins it.
    if (ended.excluded) keepForShutdown(*ended.excluded);
    const std::vector<CaptureFoundation::CaptureTask<void>> taken = std::move(ended.cancelled);
    // The handles are kept before any waiting, so a drain that misses the deadline is still joined
    // at shutdown.
    for (const auto& task : taken) keepForShutdown(task);
    if (!quiescence.awaitCompletion) co_return;
    if (quiescence.deadlineMs) {
        const int64_t start = continuousNowNanoseconds();
        // The tasks are captured by copy, since the join may go on after the deadline has passed
        // and this frame is gone.
        CaptureFoundation::CaptureBoundedAwait::Operation<void> joinTaken = [taken]() -> boost::asio::awaitable<void> {
            for (const auto& task : taken) co_await task.join();
        };
        const bool inTime =
            co_await CaptureFoundation::CaptureBoundedAwait::complete(runtime_, *quiescence.deadlineMs, joinTaken);
        // A timeout is always logged. Success is logged only when the caller asked for it.
        if (inTime && !quiescence.reportInTime) co_return;
        CaptureDiagnostics::event("stop_path", std::string("phase=drains_quiesced outcome=") + (inTime ? "ok" : "timeout") +
                                                   " duration_ms=" + std::to_string(millisecondsSince(start)));
        co_return;
    }
    for (const auto& task : taken) co_await task.join();
}

// The gate, both intent sequences and the session's flag are reset together, so that they agree.
// On the stop path this follows the stopping of the sources and precedes the ended record, which
// is therefore saved as unmuted.
void CaptureSessionController::clearMicrophoneMute() {
    assertIsolated(__func__);
    microphonePacketGate_.setMuted(false);
    lastMicrophoneMuteIntentSequence_ = 0;
    legacyMicrophoneMuteIntentSequence_ = 0;
    if (session_) session_->microphoneIsMuted = false;
}

// ---- keep-alive, bounded close, the fence after a failed stop ------------------------

void CaptureSessionController::startStopKeepAlive() {
    assertIsolated(__func__);
    // A second call while the task is present changes nothing, so a repeated stop does not start a
    // second loop.
    if (stopKeepAliveTask_.isPresent() || !controlPoller_ || !handoff_) return;
    const int64_t interval = atLeastOneMillisecond(stopPathPolicy_.keepAlivePollIntervalMs);
    CaptureDiagnostics::event("stop_path", "phase=keepalive_start interval_ms=" + std::to_string(interval));
    // The controller's own slot holds this task, so a strong pointer in the lambda would form a
    // cycle. Once the loop runs, self keeps the controller alive until the loop returns.
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    stopKeepAliveTask_.spawn(strand(), [weak](int64_t) {
        return [weak]() -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->runStopKeepAliveLoop();
        };
    });
}

// Sleeps before it polls, so the first poll comes one interval after the start. A configured
// interval of 0 is raised to 1 ms, which keeps the loop from spinning.
boost::asio::awaitable<void> CaptureSessionController::runStopKeepAliveLoop() {
    assertIsolated(__func__);
    if (!controlPoller_) co_return;
    const int64_t interval = atLeastOneMillisecond(stopPathPolicy_.keepAlivePollIntervalMs);
    while (!CaptureFoundation::isCurrentTaskCancelled()) {
        co_await controlPollSleeper_->sleep(interval);
        if (CaptureFoundation::isCurrentTaskCancelled() || !handoff_) co_return;
        // Read afresh each round, so a rotated token is used from the next poll on. Copied,
        // because handoff_ may change during the await.
        const std::string sessionId = handoff_->sessionId;
        const std::string bearerToken = handoff_->bearerToken;
        std::exception_ptr failure;
        try {
            co_await controlPoller_->pollSessionControl(sessionId, bearerToken);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            CaptureDiagnostics::event("stop_path",
                                      "phase=keepalive_poll outcome=failure code=" + CaptureDiagnostics::code(failure));
            // Only a terminal answer from the gateway ends the loop. Other failures are logged and
            // the next interval tries again.
            if (clientErrorIs(failure, CaptureClientError::Case::gatewayTerminal)) co_return;
        } else {
            ++stopKeepAlivePolls_;
        }
        if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
    }
}

// Cancels without waiting, then resets the count so that a later keep-alive starts from zero. The
// count covers successful polls only.
void CaptureSessionController::stopStopKeepAlive() {
    assertIsolated(__func__);
    if (!stopKeepAliveTask_.isPresent()) return;
    retire(stopKeepAliveTask_);
    CaptureDiagnostics::event("stop_path", "phase=keepalive_stop polls=" + std::to_string(stopKeepAlivePolls_));
    stopKeepAlivePolls_ = 0;
}

boost::asio::awaitable<void> CaptureSessionController::closeTransportWithinDeadline() {
    assertIsolated(__func__);
    const int64_t start = continuousNowNanoseconds();
    // Holds its own copy of the transport, so a close that outlasts the deadline keeps it alive. A
    // timeout is logged and not thrown.
    CaptureFoundation::CaptureBoundedAwait::Operation<void> close = [transport = transport_]() -> boost::asio::awaitable<void> {
        co_await transport->close();
    };
    const bool inTime =
        co_await CaptureFoundation::CaptureBoundedAwait::complete(runtime_, stopPathPolicy_.transportCloseDeadlineMs, close);
    CaptureDiagnostics::event("stop_path", std::string("phase=transport_closed outcome=") + (inTime ? "ok" : "timeout") +
                                               " duration_ms=" + std::to_string(millisecondsSince(start)));
}

// Ends everything that a failed stop may have left running, without finalizing. Callers in this
// flow set the error state first. The transport is closed after the capture work, so the drains
// are ended before their connection goes.
boost::asio::awaitable<void> CaptureSessionController::fenceSourcesAfterStopFailure(
    std::optional<std::string> excludingSourceId, ControlPollCancellation controlPoll) {
    assertIsolated(__func__);
    co_await stopCaptureWork(excludingSourceId, controlPoll);
    co_await closeTransportWithinDeadline();
    stopStopKeepAlive();
    if (evidenceCoordinator_) evidenceCoordinator_->finish();
}

boost::asio::awaitable<TerminalFinalizationWaitResult> CaptureSessionController::awaitTerminalFinalization() {
    assertIsolated(__func__);
    auto waiter = std::make_shared<TerminalFinalizationWaiter>();
    // Listed before the wait begins and without a suspension in between, so a finish on the strand
    // cannot slip past it. finishTerminalFinalization completes the waiter and shutdown cancels
    // it.
    terminalFinalizationWaiters_.push_back(waiter);
    co_return co_await waiter->wait(waiter);
}

void CaptureSessionController::finishTerminalFinalization(TerminalFinalizationOutcome outcome, int64_t generation) {
    assertIsolated(__func__);
    // The result of a finalization that has since been superseded is dropped, and its waiters stay
    // listed for the current generation.
    if (generation != terminalFinalizationGeneration_) return;
    std::vector<std::shared_ptr<TerminalFinalizationWaiter>> waiters;
    // Taken out before they are completed, so a waiter that starts a new wait joins a fresh list
    // and not the one being walked.
    waiters.swap(terminalFinalizationWaiters_);
    terminalFinalizationTask_.clearIfCurrent(terminalFinalizationTask_.generation());
    for (auto& waiter : waiters) waiter->complete(outcome);
    applyHeldObservedTerminalState();
}

// Tells whether a persisted record belongs to a stopped session and returns it in a stopped state,
// or nothing if no stop is known. It saves nothing itself.
std::optional<CaptureSessionPersistenceRecord> CaptureSessionController::promoteDurableSpoolStop(
    const CaptureSessionPersistenceRecord& record, const std::string& sessionId) {
    if (record.session.sessionId != sessionId) return std::nullopt;
    if (record.stopIntent) {
        if (record.stopIntent->sessionId != sessionId) throw CaptureClientError::invalidState();
        if (record.session.state == CaptureSessionState::stopping || record.session.state == CaptureSessionState::ended) {
            return record;
        }
        // The intent was saved but the state does not show it, so the copy is moved to ended. A
        // termination already in the record wins over the reason in the intent.
        CaptureSessionPersistenceRecord promoted = record;
        promoted.session.state = CaptureSessionState::ended;
        promoted.termination = record.termination ? record.termination : record.stopIntent->reason;
        return promoted;
    }
    // The record knows of no stop, but beginStopIntent marks the spool before it saves the record.
    // A stop cut off between the two is found here.
    if (!spool_) return std::nullopt;
    std::optional<CaptureStopIntent> journaled;
    try {
        journaled = spool_->stopIntent(sessionId);
    } catch (...) {
        throw mapSpoolError(std::current_exception());
    }
    if (!journaled) return std::nullopt;
    CaptureSessionPersistenceRecord promoted = record;
    promoted.session.state = CaptureSessionState::ended;
    promoted.stopIntent = journaled;
    promoted.termination = journaled->reason;
    return promoted;
}

// Takes over a stopped session from its record, replacing what the controller held, and leaves it
// ended with finalization pending. It neither saves nor starts finalization.
void CaptureSessionController::adoptTerminalOwnership(const CaptureSessionPersistenceRecord& record,
                                                      const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    // Must be compared before session_ is overwritten on the next line.
    if (!session_ || session_->sessionId != record.session.sessionId) platformCuesRestoredSession_ = true;
    session_ = record.session;
    session_->state = CaptureSessionState::ended;
    restorationPolicy_ = record.restorePolicy;
    handoff_ = handoff;
    std::map<CaptureSourceKind, int64_t> epochs;
    for (const CaptureSourceDescriptor& descriptor : session_->sources) epochs[descriptor.sourceKind] = descriptor.sourceEpoch;
    lanes_.setEpochs(epochs);
    // Stream positions are rebuilt from the record's acknowledgements, not from what an earlier
    // session left in memory.
    streams_.resetFromAcknowledgements(session_->acknowledgements);
    microphonePacketGate_.setMuted(false);
    lastMicrophoneMuteIntentSequence_ = 0;
    legacyMicrophoneMuteIntentSequence_ = 0;
    session_->microphoneIsMuted = false;
    setLifecycle(CaptureClientLifecycle::ended);
    emitStartLatency("ended");
    finalizationPending_ = true;
    finalizationJobRecovery_ = record.finalizationJob;
    // A recorded failure time wins. Without one, the time in memory is kept only while its own
    // save is still pending, because the record is then merely behind.
    if (record.finalizationFirstFailureAtMs) {
        finalizationFirstFailureAtMs_ = record.finalizationFirstFailureAtMs;
    } else if (!finalizationBudgetPersistPending_) {
        finalizationFirstFailureAtMs_.reset();
    }
}

}  // namespace CaptureClientCore
