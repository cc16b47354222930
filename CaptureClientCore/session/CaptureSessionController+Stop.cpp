// Stop and finalization: the stop journal, fencing after a failed stop or
// start, terminal ownership of a stopped session and spool pruning.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "CaptureClientCore/spool/CaptureRetiredSessionPolicy.h"
#include "foundation/async/CaptureBoundedAwait.h"

namespace CaptureClientCore {

using namespace SessionSupport;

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

void CaptureSessionController::beginStopIntent(const CaptureStopIntent& intent, CaptureTerminationReason termination) {
    assertIsolated(__func__);
    if (!session_) throw CaptureClientError::invalidState();
    if (usesMixAdmission()) flushMeetingMix(true, std::nullopt);
    if (spool_) spool_->markStop(intent);
    const CaptureClientLifecycle previousLifecycle = lifecycle_;
    const CaptureSession previousSession = *session_;
    setLifecycleAndSessionState(CaptureClientLifecycle::stopping, CaptureSessionState::stopping);
    CaptureSessionPersistenceRecord record = currentRecord(*session_);
    record.stopIntent = intent;
    record.termination = termination;
    record.finalizationFirstFailureAtMs = finalizationFirstFailureAtMs_;
    try {
        persistence_->save(record);
    } catch (...) {
        session_ = previousSession;
        setLifecycle(previousLifecycle);
        throw;
    }
}

void CaptureSessionController::retire(CaptureTaskSlot<void>& slot) {
    std::erase_if(retiredTasks_, [](const CaptureFoundation::CaptureTask<void>& task) { return task.isFinished(); });
    if (auto task = slot.cancel()) retiredTasks_.push_back(std::move(*task));
}

boost::asio::awaitable<void> CaptureSessionController::stopSourceWithinDeadline(CaptureSourceKind kind) {
    assertIsolated(__func__);
    std::shared_ptr<CaptureAudioSource> source = sources_.at(kind);
    CaptureFoundation::CaptureBoundedAwait::Operation<void> stop = [source]() -> boost::asio::awaitable<void> {
        co_await source->stop();
    };
    const std::string name = kindName(kind);
    std::function<void(int64_t)> late = [name](int64_t durationMs) {
        CaptureDiagnostics::event("source_stop_late", "kind=" + name + " duration_ms=" + std::to_string(durationMs),
                                  CaptureDiagnostics::Level::error);
    };
    const bool inTime =
        co_await CaptureFoundation::CaptureBoundedAwait::complete(runtime_, stopPathPolicy_.sourceStopDeadlineMs, stop, late);
    if (!inTime) {
        CaptureDiagnostics::event("source_stop_timeout",
                                  "kind=" + name + " deadline_ms=" + std::to_string(stopPathPolicy_.sourceStopDeadlineMs),
                                  CaptureDiagnostics::Level::error);
    }
}

boost::asio::awaitable<void> CaptureSessionController::fenceSourcesAfterStopFailure(
    std::optional<std::string> excludingSourceId, bool cancellingControlPoll) {
    assertIsolated(__func__);
    for (CaptureTaskSlot<void>* slot : {&freshnessWatchdogTask_, &freshnessHeartbeatTask_, &freshnessSendTask_,
                                        &laneWatchdogTask_, &deliveryWatchdogTask_, &credentialRotationTask_,
                                        &reconnectTask_, &networkPathEventTask_, &stopKeepAliveTask_,
                                        &meetingMixDrainTask_}) {
        retire(*slot);
    }
    if (cancellingControlPoll) retire(controlPollTask_);
    for (auto& [kind, slot] : sourceReplacementRetryTasks_) retire(slot);
    for (auto& [kind, slot] : laneRestartTasks_) retire(slot);
    for (auto& [id, slot] : drainTasks_) {
        if (excludingSourceId != id) retire(slot);
    }
    drainingSources_.clear();
    drainRequested_.clear();
    if (networkPathMonitor_ && networkPathMonitorStarted_) {
        networkPathMonitor_->cancel();
        networkPathMonitorStarted_ = false;
    }
    // Stop every source that was started, each within its deadline.
    std::vector<CaptureSourceKind> started;
    for (const auto& [kind, instance] : startedSourceInstances_) {
        if (sources_.at(kind)->sourceId() != excludingSourceId) started.push_back(kind);
    }
    for (CaptureSourceKind kind : started) {
        startedSourceInstances_.erase(kind);
        lastStartedSourceEpochs_.erase(kind);
        sourceCaptureActivity_[kind] = false;
        fallbackSources_.erase(kind);
        co_await stopSourceWithinDeadline(kind);
    }
    CaptureFoundation::CaptureBoundedAwait::Operation<void> close = [transport = transport_]() -> boost::asio::awaitable<void> {
        co_await transport->close();
    };
    co_await CaptureFoundation::CaptureBoundedAwait::complete(runtime_, stopPathPolicy_.transportCloseDeadlineMs, close);
    gatewaySessionToken_.reset();
}

boost::asio::awaitable<TerminalFinalizationWaitResult> CaptureSessionController::awaitTerminalFinalization() {
    assertIsolated(__func__);
    auto waiter = std::make_shared<TerminalFinalizationWaiter>();
    terminalFinalizationWaiters_.push_back(waiter);
    co_return co_await waiter->wait(waiter);
}

void CaptureSessionController::finishTerminalFinalization(TerminalFinalizationOutcome outcome, int64_t generation) {
    assertIsolated(__func__);
    if (generation != terminalFinalizationGeneration_) return;
    std::vector<std::shared_ptr<TerminalFinalizationWaiter>> waiters;
    waiters.swap(terminalFinalizationWaiters_);
    terminalFinalizationTask_.clearIfCurrent(terminalFinalizationTask_.generation());
    for (auto& waiter : waiters) waiter->complete(outcome);
}

std::optional<CaptureSessionPersistenceRecord> CaptureSessionController::promoteDurableSpoolStop(
    const CaptureSessionPersistenceRecord& record, const std::string& sessionId) {
    if (record.session.sessionId != sessionId) return std::nullopt;
    if (record.stopIntent) {
        if (record.stopIntent->sessionId != sessionId) throw CaptureClientError::invalidState();
        if (record.session.state == CaptureSessionState::stopping || record.session.state == CaptureSessionState::ended) {
            return record;
        }
        CaptureSessionPersistenceRecord promoted = record;
        promoted.session.state = CaptureSessionState::ended;
        promoted.termination = record.termination ? record.termination : record.stopIntent->reason;
        return promoted;
    }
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

void CaptureSessionController::adoptTerminalOwnership(const CaptureSessionPersistenceRecord& record,
                                                      const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    if (!session_ || session_->sessionId != record.session.sessionId) platformCuesRestoredSession_ = true;
    session_ = record.session;
    session_->state = CaptureSessionState::ended;
    restorationPolicy_ = record.restorePolicy;
    handoff_ = handoff;
    epochs_.clear();
    for (const CaptureSourceDescriptor& descriptor : session_->sources) epochs_[descriptor.sourceKind] = descriptor.sourceEpoch;
    sequences_ = session_->acknowledgements;
    nextSequences_ = session_->acknowledgements;
    microphonePacketGate_.setMuted(false);
    lastMicrophoneMuteIntentSequence_ = 0;
    legacyMicrophoneMuteIntentSequence_ = 0;
    session_->microphoneIsMuted = false;
    setLifecycle(CaptureClientLifecycle::ended);
    emitStartLatency("ended");
    finalizationPending_ = true;
    finalizationJobRecovery_ = record.finalizationJob;
    if (record.finalizationFirstFailureAtMs) {
        finalizationFirstFailureAtMs_ = record.finalizationFirstFailureAtMs;
    } else if (!finalizationBudgetPersistPending_) {
        finalizationFirstFailureAtMs_.reset();
    }
}

// ---- members of the stop path still to be built --------------------------------

boost::asio::awaitable<void> CaptureSessionController::stopSourcesAndFinalize(CaptureStopIntent, CaptureTerminationReason,
                                                                              bool, std::optional<std::string>) {
    throw CaptureSessionNotBuiltError(
        "stopSourcesAndFinalize(stopIntent:termination:suppressFinalizationFailure:excludingDrainSourceId:)");
    co_return;
}

boost::asio::awaitable<void> CaptureSessionController::handleRemoteStop(CaptureStopControlMessage,
                                                                       std::optional<std::string>, bool) {
    throw CaptureSessionNotBuiltError("handleRemoteStop(_:excludingDrainSourceId:cancellingControlPoll:)");
    co_return;
}

void CaptureSessionController::scheduleTerminalFinalization(const CaptureStopIntent&, CaptureTerminationReason,
                                                            std::optional<std::string>) {
    throw CaptureSessionNotBuiltError("scheduleTerminalFinalization(stopIntent:termination:excludingDrainSourceId:)");
}

boost::asio::awaitable<void> CaptureSessionController::stop() {
    return isolated([]() -> boost::asio::awaitable<void> {
        throw CaptureSessionNotBuiltError("stop()");
        co_return;
    });
}

boost::asio::awaitable<void> CaptureSessionController::intentionalQuit() {
    return isolated([]() -> boost::asio::awaitable<void> {
        throw CaptureSessionNotBuiltError("intentionalQuit()");
        co_return;
    });
}

boost::asio::awaitable<void> CaptureSessionController::finalizeStoppedSession(CaptureHandoff) {
    return isolated([]() -> boost::asio::awaitable<void> {
        throw CaptureSessionNotBuiltError("finalizeStoppedSession(handoff:)");
        co_return;
    });
}

boost::asio::awaitable<void> CaptureSessionController::retryFinalization(CaptureHandoff) {
    return isolated([]() -> boost::asio::awaitable<void> {
        throw CaptureSessionNotBuiltError("retryFinalization(handoff:)");
        co_return;
    });
}

}  // namespace CaptureClientCore
