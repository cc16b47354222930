// Restoration on app launch: leave the record alone, adopt the terminal
// state the spool holds, hold the session for a stop-only finalization, or
// resume capture through a normal start.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"

namespace CaptureClientCore {

using namespace SessionSupport;

namespace {

const std::set<std::string> stopOnlyOperations{"session_read", "stop"};

std::set<CaptureSourceKind> kindsOf(const CaptureSession& session) {
    std::set<CaptureSourceKind> kinds;
    for (const auto& descriptor : session.sources) kinds.insert(descriptor.sourceKind);
    return kinds;
}

std::set<CaptureSourceKind> kindsOf(CaptureSourcePlan plan) {
    std::vector<CaptureSourceKind> kinds = sourceKinds(plan);
    return {kinds.begin(), kinds.end()};
}

}  // namespace

std::map<CaptureSourceKind, int64_t> CaptureSessionController::storedEpochs(const CaptureSession& session) {
    // A stored record is outside input: two descriptors of one kind, or one
    // source id twice, is not a source set this controller can hold.
    std::map<CaptureSourceKind, int64_t> epochs;
    std::set<std::string> ids;
    for (const auto& descriptor : session.sources) {
        if (!epochs.emplace(descriptor.sourceKind, descriptor.sourceEpoch).second || !ids.insert(descriptor.sourceId).second) {
            throw CaptureClientError::invalidSourceSet();
        }
    }
    return epochs;
}

void CaptureSessionController::validateStoredSourcePlan(const CaptureSession& session) const {
    if (rejectRetiredTwoLaneSessions_ && session.twoLaneVersion) throw CaptureClientError::invalidSourceSet();
    const CaptureSourcePlan plan = session.sourcePlan.value_or(CaptureSourcePlan::microphoneAndApplication);
    if (plan != sourcePlan_) throw CaptureClientError::invalidSourceSet();
    if (kindsOf(session) != kindsOf(sourcePlan_)) throw CaptureClientError::invalidSourceSet();
    if (sourcePlan_ == CaptureSourcePlan::microphoneOnly) {
        if (session.meetingMixVersion || session.twoLaneVersion) throw CaptureClientError::invalidSourceSet();
    } else if (session.meetingMixVersion && session.twoLaneVersion) {
        throw CaptureClientError::invalidSourceSet();
    }
    storedEpochs(session);
}

void CaptureSessionController::prepareStopOnlyRestoration(const CaptureSessionPersistenceRecord& record,
                                                          const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    if (!handoff.isValid() || handoff.allowedOperations != stopOnlyOperations) throw CaptureClientError::invalidHandoff();
    if (kindsOf(record.session) != kindsOf(sourcePlan_)) throw CaptureClientError::invalidHandoff();
    std::optional<CaptureInstallationIdentity> identity;
    try {
        identity = identityStore_->loadOrCreate();
    } catch (...) {
    }
    if (!identity || identity->installationId != record.session.installationId) {
        throw CaptureClientError::identityUnavailable();
    }
    const std::map<CaptureSourceKind, int64_t> epochs = storedEpochs(record.session);
    session_ = record.session;
    platformCuesRestoredSession_ = true;
    microphonePacketGate_.setMuted(session_->microphoneIsMuted);
    restorationPolicy_ = record.restorePolicy;
    lanes_.setEpochs(epochs);
    streams_.resetFromAcknowledgements(session_->acknowledgements);
    if (std::optional<CaptureMeetingMixState> state = restoreMeetingMix(*session_, RestoredMixEpochs::stored)) {
        auto acknowledged = session_->acknowledgements.find(state->sourceId);
        const bool behind = acknowledged != session_->acknowledgements.end() ? state->committedSequence < acknowledged->second
                                                                            : state->committedSequence < 0;
        if (behind) throw CaptureSpoolError::corrupt();
        streams_.stream(state->sourceId).cursors.issue(state->committedSequence);
        session_->microphoneIsMuted = session_->microphoneIsMuted || state->microphoneMuted;
        microphonePacketGate_.setMuted(session_->microphoneIsMuted);
        persistMeetingMixState();
        flushMeetingMix({.windows = MeetingMixWindows::all});
    }
    handoff_ = handoff;
    gatewaySessionToken_.reset();
    lanes_.setNotCapturing(sourceKinds(sourcePlan_));
    lanes_.clearFallbacks();
    streams_.clearDeliveryFailures();
    streams_.markDeliveryFailure(WholeDeliveryFailure::terminalControl);
    setLifecycle(CaptureClientLifecycle::degraded);
    finalizationPending_ = true;
}

// A session that failed (its spool or sources could not go on) and was not
// stopped before the process ended: nothing else would ever deliver what its
// spool still holds or end it at the gateway. Its stop is journaled now, spool
// first, and the controller takes it over as a stopped session, so the app's
// finalizeStoppedSession delivers what it owes and finalizes it.
void CaptureSessionController::endFailedSession(const CaptureSessionPersistenceRecord& record,
                                                const CaptureHandoff& handoff) {
    assertIsolated(__func__);
    validateStoredSourcePlan(record.session);
    CaptureStopIntent intent{record.session.sessionId, clock_->nowMilliseconds(), CaptureTerminationReason::crash};
    if (spool_) {
        try {
            // A launch that journaled it before it could save the record.
            if (std::optional<CaptureStopIntent> journaled = spool_->stopIntent(intent.sessionId)) {
                intent = *journaled;
            } else {
                spool_->markStop(intent);
            }
        } catch (...) {
            throw mapSpoolError(std::current_exception());
        }
    }
    CaptureSessionPersistenceRecord ended = record;
    ended.stopIntent = intent;
    ended.termination = intent.reason;
    ended.session.state = CaptureSessionState::ended;
    persistence_->save(ended);
    adoptTerminalOwnership(ended, handoff);
    CaptureDiagnostics::event("stop_path", "phase=stop_journaled route=restore_failed_session");
}

boost::asio::awaitable<void> CaptureSessionController::restoreOnAppLaunch(std::optional<CaptureHandoff> handoff) {
    return isolated([this, handoff]() -> boost::asio::awaitable<void> { co_await runRestore(handoff); });
}

boost::asio::awaitable<void> CaptureSessionController::runRestore(std::optional<CaptureHandoff> handoff) {
    assertIsolated(__func__);
    // A start in flight keeps the lifecycle idle; a restoration then touches
    // nothing, and one that would act on the record is refused.
    if (!startInFlight_) pruneExpiredSpool();
    if (lifecycle_ != CaptureClientLifecycle::idle) co_return;
    std::optional<CaptureSessionPersistenceRecord> record = persistence_->load();
    if (!record) co_return;
    const CaptureSessionState state = record->session.state;
    // A record without a termination is left to the relaunch as well.
    const bool resumable = !record->termination || meaningOf(*record->termination).resumedOnRelaunch;
    if (state == CaptureSessionState::error && handoff && !record->stopIntent &&
        record->restorePolicy != CaptureSessionRestorePolicy::none && resumable &&
        handoff->sessionId == record->session.sessionId && handoff->meetingId == record->session.meetingId) {
        endFailedSession(*record, *handoff);
        co_return;
    }
    if (state == CaptureSessionState::stopping || state == CaptureSessionState::ended || state == CaptureSessionState::error) {
        co_return;
    }
    if (record->restorePolicy == CaptureSessionRestorePolicy::none || record->stopIntent || !resumable || !handoff) {
        co_return;
    }
    if (handoff->sessionId != record->session.sessionId || handoff->meetingId != record->session.meetingId) co_return;
    if (startInFlight_) throw CaptureClientError::invalidState();
    validateStoredSourcePlan(record->session);

    if (std::optional<CaptureSessionPersistenceRecord> promoted = promoteDurableSpoolStop(*record, handoff->sessionId)) {
        adoptTerminalOwnership(*promoted, *handoff);
        persistence_->save(*promoted);
        co_return;
    }

    if (handoff->allowedOperations == stopOnlyOperations) {
        // A stop-only restoration commits nothing until it has passed every
        // check: a failure leaves the controller as it found it.
        const std::map<CaptureSourceKind, int64_t> previousEpochs = lanes_.epochs();
        const CaptureDeliveredStreams::SequenceSnapshot previousSequences = streams_.snapshotSequences();
        const std::optional<CaptureSession> previousSession = session_;
        const bool previousCues = platformCuesRestoredSession_;
        const bool previousMuted = microphonePacketGate_.isMuted();
        const CaptureSessionRestorePolicy previousPolicy = restorationPolicy_;
        try {
            prepareStopOnlyRestoration(*record, *handoff);
        } catch (...) {
            lanes_.setEpochs(previousEpochs);
            streams_.rollBack(previousSequences);
            session_ = previousSession;
            platformCuesRestoredSession_ = previousCues;
            microphonePacketGate_.setMuted(previousMuted);
            restorationPolicy_ = previousPolicy;
            throw;
        }
        scheduleControlPolling();
        co_return;
    }

    // Resume capture.
    CaptureSession stored = record->session;
    const bool observerLinked = handoff->observerBinding.has_value() || stored.observerLinkedRecoveryPause;
    if (observerLinked && !stored.microphoneIsMuted) {
        stored.microphoneIsMuted = true;
        CaptureSessionPersistenceRecord muted;
        muted.session = stored;
        muted.restorePolicy = record->restorePolicy;
        muted.stopIntent = record->stopIntent;
        muted.termination = record->termination;
        muted.finalizationJob = record->finalizationJob;
        persistence_->save(muted);
    }
    lanes_.setEpochs(storedEpochs(stored));
    pendingRestorationSession_ = stored;
    co_await runStart(*handoff, record->restorePolicy, InitialMicrophone::unmuted);
}

}  // namespace CaptureClientCore
