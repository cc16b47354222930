// Session start and the first handshake with its retry.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace SessionSupport;
using Stage = CaptureStartLatencyRecorder::Stage;

namespace {

constexpr const char* startFunction = "start(handoff:restorationPolicy:initialMicrophoneMuted:)";

// Used after a source start fails, to tell a cancelled start, which has to be stopped in order,
// from any other error, which is rethrown as it is.
bool isCancellationError(const std::exception_ptr& error) { return CaptureFoundation::isCancellation(error); }

bool isClientError(const std::exception_ptr& error) { return clientErrorOf(error).has_value(); }

// A spool read's failure as the start reports it: client errors unchanged,
// spool errors mapped.
std::exception_ptr asStartSpoolError(const std::exception_ptr& error) {
    // Client errors must pass through here first, since the mapping below is meant for spool
    // errors and would replace what the caller needs to see.
    if (isClientError(error)) return error;
    return std::make_exception_ptr(mapSpoolError(error));
}

}  // namespace

boost::asio::awaitable<void> CaptureSessionController::start(CaptureHandoff handoff,
                                                             CaptureSessionRestorePolicy restorationPolicy) {
    // The two-argument form starts unmuted. It is no coroutine itself: it hands back the awaitable
    // of the overload below, so the work is described in one place.
    return start(std::move(handoff), restorationPolicy, false);
}

boost::asio::awaitable<void> CaptureSessionController::start(CaptureHandoff handoff,
                                                             CaptureSessionRestorePolicy restorationPolicy,
                                                             bool initialMicrophoneMuted) {
    const InitialMicrophone initialMicrophone =
        initialMicrophoneMuted ? InitialMicrophone::muted : InitialMicrophone::unmuted;
    // The arguments are captured by copy because the body runs later, under isolation, when the
    // caller's parameters may be gone. A coroutine lambda reads its captures from the lambda
    // object and not from its own frame, so isolated has to keep the callable alive until the
    // awaitable has finished.
    return isolated([this, handoff, restorationPolicy, initialMicrophone]() -> boost::asio::awaitable<void> {
        co_await runStart(handoff, restorationPolicy, initialMicrophone);
    });
}

boost::asio::awaitable<void> CaptureSessionController::setStartTimingContext(
    int64_t prepareStartWaitMs, std::optional<uint64_t> startOriginNanoseconds) {
    return isolated([this, prepareStartWaitMs, startOriginNanoseconds]() -> boost::asio::awaitable<void> {
        // Both values wait here for the next start, which takes them once and clears them. A start
        // refused with invalidState leaves them in place, because that check comes before they are
        // read. A negative wait such as -5 is stored as 0.
        pendingPrepareStartWaitMs_ = std::max<int64_t>(0, prepareStartWaitMs);
        pendingStartOriginNanoseconds_ = startOriginNanoseconds;
        co_return;
    });
}

void CaptureSessionController::markStartStage(Stage stage) {
    assertIsolated(__func__);
    // Without an open recorder the mark is dropped, so a stage reached after the measurement has
    // been emitted does no harm.
    if (startLatencyRecorder_) startLatencyRecorder_->mark(stage, monotonicClock_->nowNanoseconds());
}

// Emits the open measurement at most once: the recorder is copied out and cleared before the line
// is written, so a second call finds none and returns. This lets a superseding start, a failed
// start and the completion step all call it without coordinating.
void CaptureSessionController::emitStartLatency(const std::string& outcome) {
    assertIsolated(__func__);
    if (!startLatencyRecorder_) return;
    CaptureStartLatencyRecorder recorder = *startLatencyRecorder_;
    startLatencyRecorder_.reset();
    // The copy has to come before the reset below. startRoad passes the string held inside
    // startLatencyPendingOutcome_ by reference, and that reference dangles once the optional is
    // cleared. A pending outcome takes precedence over the argument.
    std::string chosen = outcome;
    if (startLatencyPendingOutcome_) {
        chosen = *startLatencyPendingOutcome_;
        startLatencyPendingOutcome_.reset();
    }
    startLatencyAwaitingSourceMarks_ = false;
    const uint64_t now = monotonicClock_->nowNanoseconds();
    // The origin can be supplied from outside, so it may lie after now; the comparison keeps the
    // unsigned subtraction from wrapping and gives 0 instead. Otherwise the result is cut to whole
    // milliseconds: an origin of 5,000,000 ns and a now of 12,900,000 ns give 7.
    const uint64_t total = now > recorder.originNanoseconds() ? (now - recorder.originNanoseconds()) / 1'000'000 : 0;
    CaptureDiagnostics::event("start_latency", "outcome=" + chosen + " restored=" + boolText(recorder.restored()) +
                                                   " " + recorder.detailFields() + " total_ms=" + std::to_string(total),
                              CaptureDiagnostics::Level::info, "emitStartLatency(outcome:)");
}

// Undoes what a start has set once the gateway has answered: the connection is closed, then the
// handoff and token are forgotten. It leaves lifecycle_ alone, so a caller that wants the error
// state sets it after this returns; without that the controller stays as it was and can be started
// again.
boost::asio::awaitable<void> CaptureSessionController::abandonConnection(AbandonedSession session) {
    assertIsolated(__func__);
    co_await transport_->close();
    handoff_.reset();
    gatewaySessionToken_.reset();
    if (session == AbandonedSession::drop) session_.reset();
}

// Wraps startRoad with the parts that must happen for every ending: the in-flight flag, the
// latency recorder and the closing log line. startRoad does the real work and fills StartRun as it
// goes, so a start that fails halfway still reports the stages it reached. Its error is held back
// until the logging is done and then rethrown unchanged.
boost::asio::awaitable<void> CaptureSessionController::runStart(CaptureHandoff handoff,
                                                                CaptureSessionRestorePolicy restorationPolicy,
                                                                InitialMicrophone initialMicrophone) {
    assertIsolated(__func__);
    // 1. Only an idle controller with no start in flight starts.
    if (lifecycle_ != CaptureClientLifecycle::idle || startInFlight_ || shutDown_) {
        throw CaptureClientError::invalidState();
    }
    startInFlight_ = true;
    // A guard object rather than a plain assignment at the end, because this coroutine can leave
    // by return, by exception or by being destroyed while suspended, and a flag left true would
    // block every later start.
    struct InFlight {
        bool& flag;
        ~InFlight() { flag = false; }
    } inFlight{startInFlight_};

    // 2. Open the start's measurement.
    const int64_t startInstant = continuousNowNanoseconds();
    const int64_t prepareWait = pendingPrepareStartWaitMs_;
    pendingPrepareStartWaitMs_ = 0;
    // Read before startRoad runs, since that moves the pending session out and the closing line
    // would then report restored as false.
    const bool restored = pendingRestorationSession_.has_value();
    // A successful start can leave its recorder open. It is closed here as superseded, before the
    // new one replaces it, or its measurement would be lost without a line.
    emitStartLatency("superseded");
    // The number ties the recorder opened next to this start. The closing step compares it, so a
    // start that ends late cannot emit a recorder that belongs to a newer one.
    const uint64_t generation = ++startLatencyGeneration_;
    startLatencyRecorder_.emplace(pendingStartOriginNanoseconds_.value_or(monotonicClock_->nowNanoseconds()), restored);
    pendingStartOriginNanoseconds_.reset();
    markStartStage(Stage::startEntered);

    StartRun run;
    std::exception_ptr failure;
    try {
        co_await startRoad(run, handoff, restorationPolicy, initialMicrophone);
    } catch (...) {
        failure = std::current_exception();
    }

    // 31. The closing line, whatever the ending.
    const int64_t totalMs = wholeMillisecondsBetween(startInstant, continuousNowNanoseconds());
    CaptureDiagnostics::event("runtime_start_stages",
                              "outcome=" + run.outcome + " restored=" + boolText(restored) +
                                  " readiness_ms=" + std::to_string(run.readinessMs) +
                                  " identity_ms=" + std::to_string(run.identityMs) +
                                  " prepare_start_wait_ms=" + std::to_string(prepareWait) +
                                  " handshake_ms=" + std::to_string(run.handshakeMs) +
                                  " sources_ms=" + std::to_string(run.sourcesMs) + " total_ms=" + std::to_string(totalMs),
                              CaptureDiagnostics::Level::info, startFunction);
    // A success is left open at this point, unless the completion step in startRoad has already
    // emitted it. Every other outcome ends the measurement here.
    if (run.outcome != "success" && startLatencyGeneration_ == generation) emitStartLatency(run.outcome);
    if (failure) std::rethrow_exception(failure);
}


// The steps run in an order that limits what a failure has to undo: refusals come before any
// network use, the handshake before controller state is replaced, and the session is persisted
// before a source starts. After the handshake, most failures must also close the transport. A
// normal return does not prove that capture is running: run.outcome also covers a session that the
// gateway had stopped or that ended while sources started.
boost::asio::awaitable<void> CaptureSessionController::startRoad(StartRun& run, CaptureHandoff handoff,
                                                                 CaptureSessionRestorePolicy restorationPolicy,
                                                                 InitialMicrophone initialMicrophone) {
    assertIsolated(__func__);
    const bool restoringStart = pendingRestorationSession_.has_value();

    // 3. A retired two-lane session is not resumed.
    if (rejectRetiredTwoLaneSessions_) {
        // The retired session can arrive in two ways, as the pending restoration or as a stored
        // record with the same session id as the handoff. The check runs before the pending
        // session is taken, so a refusal leaves it where it was.
        if (restoringStart && pendingRestorationSession_->twoLaneVersion) throw CaptureClientError::invalidSourceSet();
        std::optional<CaptureSessionPersistenceRecord> stored = persistence_->load();
        if (stored && stored->session.sessionId == handoff.sessionId && stored->session.twoLaneVersion) {
            throw CaptureClientError::invalidSourceSet();
        }
    }
    // 4, 5.
    pruneExpiredSpool();
    co_await installDurableProgressHandler();
    co_await installControlHandler();

    // 6. Take the restored session over.
    platformCuesRestoredSession_ = restoringStart;
    platformFrameClock_ = PlatformFrameClock();
    std::optional<CaptureSession> restoredSession;
    // The swap empties the member, so this start owns the session from here on. If a later step
    // fails, another start finds nothing pending and runs as a fresh one unless the member is set
    // again.
    restoredSession.swap(pendingRestorationSession_);
    // A restored session keeps its own versions even when they are absent. One recorded without a
    // meeting mix stays without it and does not pick up the configured version.
    negotiated_.startingMeetingMixVersion = restoredSession ? restoredSession->meetingMixVersion : configuredMeetingMixVersion_;
    negotiated_.startingTwoLaneVersion = restoredSession ? restoredSession->twoLaneVersion : configuredTwoLaneVersion_;

    // 7. A session the spool has already stopped does not start again.
    if (spool_) {
        std::optional<CaptureStopIntent> journaled;
        try {
            journaled = spool_->stopIntent(handoff.sessionId);
        } catch (...) {
            std::rethrow_exception(asStartSpoolError(std::current_exception()));
        }
        // The mere presence of a journaled stop refuses the start, whatever its reason. Otherwise
        // new audio could be added to a session whose end is already on record.
        if (journaled) throw CaptureClientError::invalidState();
    }
    // 8.
    if (handoff.allowedOperations.count("handshake") == 0 || handoff.allowedOperations.count("stream") == 0) {
        throw CaptureClientError::invalidHandoff();
    }

    // 9. Readiness.
    const int64_t readinessStart = continuousNowNanoseconds();
    CaptureReadiness readiness = co_await collectReadiness(handoff);
    run.readinessMs = wholeMillisecondsBetween(readinessStart, continuousNowNanoseconds());
    markStartStage(Stage::permissions);
    // A fresh start needs everything to be ready. A restoring start needs only a valid handoff, so
    // a blocked source does not keep an existing session from reconnecting; the missing source
    // then shows up as a degraded start at the end.
    const bool mayGoOn = restoringStart ? handoff.isValid() : readiness.isReady();
    if (!mayGoOn) {
        std::string blocked;
        for (const std::string& item : blockedSourceItems(readiness.sources)) {
            if (!blocked.empty()) blocked += ' ';
            blocked += item;
        }
        CaptureDiagnostics::event("start-refused",
                                  std::string("handoffIsValid=") + boolText(readiness.handoffIsValid) + " blocked=[" +
                                      blocked + "]",
                                  CaptureDiagnostics::Level::info, startFunction);
        throw CaptureClientError::notReady();
    }

    // 10, 11. Identity and the restored mix.
    const int64_t identityStart = continuousNowNanoseconds();
    std::optional<CaptureInstallationIdentity> identity;
    try {
        // Any failure to load or create the identity is swallowed here and reported below as
        // identityUnavailable, after its time has been recorded.
        identity = identityStore_->loadOrCreate();
    } catch (...) {
    }
    run.identityMs = wholeMillisecondsBetween(identityStart, continuousNowNanoseconds());
    if (!identity) throw CaptureClientError::identityUnavailable();
    std::optional<CaptureMeetingMixState> restoredMix;
    if (restoredSession) {
        // Sequences and epochs in a restored session belong to the installation that recorded
        // them, so a session from a different installation id is not continued.
        if (restoredSession->installationId != identity->installationId) throw CaptureClientError::identityUnavailable();
        restoredMix = restoreMeetingMix(*restoredSession, RestoredMixEpochs::fresh);
    }

    // 12. Handshake.
    std::vector<CaptureSourceDescriptor> live;
    for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
        // Epoch 1 is the fallback. Under a meeting mix the meeting audio takes its epoch from the
        // restored session and lanes_ is not asked; every other case uses the epoch lanes_ knows.
        // A restored mix with meeting audio at epoch 3 yields 3, while a microphone without a
        // known lane epoch yields 1.
        int64_t epoch = 1;
        if (kind == CaptureSourceKind::meetingAudio && negotiated_.startingMeetingMixVersion) {
            if (restoredSession) {
                auto found = std::find_if(restoredSession->sources.begin(), restoredSession->sources.end(),
                                          [](const CaptureSourceDescriptor& d) {
                                              return d.sourceKind == CaptureSourceKind::meetingAudio;
                                          });
                if (found != restoredSession->sources.end()) epoch = found->sourceEpoch;
            }
        } else if (std::optional<int64_t> known = lanes_.epoch(kind)) {
            epoch = *known;
        }
        live.push_back(CaptureSourceDescriptor{sources_.at(kind)->sourceId(), kind, epoch});
    }
    // Two lists are kept apart from here. The advertised one may go out to the gateway, while live
    // describes what this start will capture and is what the answer is validated against and what
    // session_ stores.
    std::vector<CaptureSourceDescriptor> advertised = advertisedDescriptors(live, handoff.sessionId);
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    // The request is built anew on each call from the descriptors passed in, so the same callback
    // serves whichever list is to be sent. It holds the controller weakly between calls and
    // strongly during one; if the controller is gone, the send ends as a cancellation.
    HandshakeSend send = [weak, handoff, restoringStart](
                             std::vector<CaptureSourceDescriptor> descriptors) -> boost::asio::awaitable<CaptureHandshakeResponse> {
        auto self = weak.lock();
        if (!self) throw CaptureFoundation::CancellationError();
        CaptureHandshakeRequest request = self->makeHandshakeRequest(handoff, std::move(descriptors));
        // A fresh start goes through performInitialHandshake. A restoring start calls the
        // transport directly, so it has to mark handshakeSent itself.
        if (!restoringStart) co_return co_await self->performInitialHandshake(std::move(request), handoff.bearerToken);
        self->markStartStage(Stage::handshakeSent);
        co_return co_await self->transport_->handshake(std::move(request), handoff.bearerToken);
    };
    const int64_t handshakeStart = continuousNowNanoseconds();
    std::pair<CaptureHandshakeResponse, std::vector<CaptureSourceDescriptor>> exchanged;
    try {
        exchanged = co_await handshakeAdvertisingOwedEpochs(advertised, live, send);
    } catch (...) {
        // The time is recorded on failure too, so the closing line shows how long a refused or
        // broken handshake took.
        run.handshakeMs = wholeMillisecondsBetween(handshakeStart, continuousNowNanoseconds());
        throw;
    }
    run.handshakeMs = wholeMillisecondsBetween(handshakeStart, continuousNowNanoseconds());
    const CaptureHandshakeResponse& response = exchanged.first;
    const std::vector<CaptureSourceDescriptor>& sent = exchanged.second;

    // From here the transport holds a live connection: a failure that leaves
    // the controller idle closes it and drops what the start had set.
    std::exception_ptr idleFailure;
    CaptureHandshakeDisposition disposition = CaptureHandshakeDisposition::active;
    try {
        // 13.
        CaptureFoundation::checkCancellation();
        disposition = validate(response, handoff, live);
        markStartStage(Stage::handshakeAccepted);
    } catch (...) {
        // The error is only stored here because C++ does not allow co_await inside a catch
        // handler, and abandonConnection has to be awaited. The later steps with a failure
        // variable follow the same pattern.
        idleFailure = std::current_exception();
    }
    if (idleFailure) {
        co_await abandonConnection(AbandonedSession::drop);
        std::rethrow_exception(idleFailure);
    }

    // 14. A mixer checkpoint older than what the gateway holds is corrupt.
    if (restoredMix) {
        auto ack = response.acknowledgements.find(restoredMix->sourceId);
        // A source the gateway has not acknowledged counts as 0, so any checkpoint from 0 upward
        // passes. With 42 held, a checkpoint at 40 is refused, since resuming from it would number
        // new audio with sequences the gateway already has; one at exactly 42 is accepted.
        const int64_t held = ack == response.acknowledgements.end() ? 0 : ack->second;
        if (restoredMix->committedSequence < held) {
            setLifecycle(CaptureClientLifecycle::error);
            throw CaptureSpoolError::corrupt();
        }
    }

    // 15. An answer for a stopped session turns the start into a stop.
    std::optional<CaptureStopIntent> stopIntent;
    // stopIntent also serves as the switch for the rest of the method: when set, acknowledgements
    // are still applied, but step 24 finishes the stop and no source is started.
    if (disposition != CaptureHandshakeDisposition::active) stopIntent = remoteStopIntent(response, handoff.sessionId);
    const std::optional<CaptureTerminationReason> termination =
        stopIntent ? std::optional<CaptureTerminationReason>(stopIntent->reason) : std::nullopt;

    // 16.
    applyEvidenceBinding(response);
    handoff_ = handoff;
    gatewaySessionToken_ = response.sessionToken.empty() ? std::nullopt : std::optional<std::string>(response.sessionToken);
    try {
        // Capabilities are applied even for a stopped session, because the connection is still
        // needed to finalize it; the second argument tells the two uses apart.
        applyGatewayCapabilities(response, disposition == CaptureHandshakeDisposition::active
                                               ? GatewayConnectionUse::liveSession
                                               : GatewayConnectionUse::stoppedSession);
    } catch (...) {
        idleFailure = std::current_exception();
    }
    if (idleFailure) {
        co_await abandonConnection(AbandonedSession::drop);
        std::rethrow_exception(idleFailure);
    }

    // 17. Nothing of an earlier session's finalization carries over.
    finalizationPending_ = false;
    finalizationFirstFailureAtMs_.reset();
    finalizationBudgetPersistPending_ = false;
    finalizationCompletedByServer_ = false;
    finalizationServerRecoveryAdmitted_ = false;
    remoteStopAwaitingJournal_.reset();
    stopPathStartedAt_.reset();
    finalizationJobRecovery_.reset();
    mixLaneRepairReported_ = false;
    restorationPolicy_ = restorationPolicy;

    // 18. Sequences and what the spool still holds.
    streams_.resetFromAcknowledgements(response.acknowledgements);
    auto issue = [this](const std::string& sourceId, int64_t sequence) {
        streams_.stream(sourceId).cursors.issue(sequence);
    };
    if (restoredMix) issue(restoredMix->sourceId, restoredMix->committedSequence);
    std::vector<CaptureSessionGap> spoolGaps;
    std::vector<CaptureAudioRepairRecord> repairRecords =
        restoredSession ? restoredSession->repairRecords : std::vector<CaptureAudioRepairRecord>{};
    std::exception_ptr spoolFailure;
    if (spool_) {
        try {
            for (const CaptureSpoolRecord& record : spool_->pending(handoff.sessionId, std::nullopt)) {
                issue(record.sourceId, record.sequence);
                if (evidenceObserver_) evidenceObserver_->restoreUnsent(record.sourceKind, record.sourceEpoch, record.sequence);
            }
            if (spoolFeatures_.gapTracking) {
                for (const CaptureSessionGap& gap : spoolFeatures_.gapTracking->pendingGaps(handoff.sessionId, std::nullopt)) {
                    // The end of the gap is enough, because it is the highest sequence in the
                    // range.
                    issue(gap.sourceId, gap.endSequence);
                }
            }
        } catch (...) {
            setLifecycle(CaptureClientLifecycle::error);
            std::rethrow_exception(asStartSpoolError(std::current_exception()));
        }
        try {
            spoolGaps = spool_->gaps(handoff.sessionId);
            if (spoolFeatures_.repairDisposition) {
                for (const auto& range : spoolFeatures_.repairDisposition->pendingRepairRanges(handoff.sessionId, std::nullopt)) {
                    // A repair may be both in the restored session and in the spool. The search
                    // keeps it from being listed twice.
                    if (std::find(repairRecords.begin(), repairRecords.end(), range.repair) == repairRecords.end()) {
                        repairRecords.push_back(range.repair);
                    }
                }
            }
        } catch (...) {
            spoolFailure = asStartSpoolError(std::current_exception());
        }
        if (spoolFailure) {
            // This start has not assigned session_ yet, so keep leaves whatever it held before.
            co_await abandonConnection(AbandonedSession::keep);
            setLifecycle(CaptureClientLifecycle::error);
            std::rethrow_exception(spoolFailure);
        }
    }
    // 19. Without gap tracking a spool-full gap cannot be reconciled.
    if (!spoolFeatures_.gapTracking) {
        const bool full = std::any_of(spoolGaps.begin(), spoolGaps.end(),
                                      [](const CaptureSessionGap& gap) { return gap.reason == CaptureGapReason::spoolFull; });
        if (full) {
            co_await abandonConnection(AbandonedSession::keep);
            setLifecycle(CaptureClientLifecycle::error);
            throw CaptureClientError::gapReconciliationUnavailable();
        }
    }

    // 20, 21. The session.
    const int64_t startedAtMs = restoredSession ? restoredSession->startedAtMs : clock_->nowMilliseconds();
    const uint64_t hostNow = monotonicClock_->nowNanoseconds();
    sessionStartedHostTimeNanoseconds_ =
        restoredSession ? restoredSessionHostStart(hostNow, clock_->nowMilliseconds(), startedAtMs)
                        : std::optional<uint64_t>(hostNow);
    CaptureSession session;
    session.meetingMixVersion = negotiated_.startingMeetingMixVersion;
    session.twoLaneVersion = negotiated_.startingTwoLaneVersion;
    if (sourcePlan_ == CaptureSourcePlan::microphoneOnly) session.sourcePlan = CaptureSourcePlan::microphoneOnly;
    session.sessionId = handoff.sessionId;
    session.meetingId = handoff.meetingId;
    session.installationId = identity->installationId;
    session.startedAtMs = startedAtMs;
    session.writerGeneration = response.writerGeneration;
    session.state = CaptureSessionState::active;
    session.acknowledgements = response.acknowledgements;
    session.sources = live;
    // Gaps come from one place only: the restored session if there is one, otherwise the spool.
    // Repair records differ, as they were merged from both above.
    session.gaps = restoredSession ? restoredSession->gaps : spoolGaps;
    session.repairRecords = repairRecords;
    // A muted mix checkpoint wins over everything, so audio cannot resume unmuted because the two
    // stored states disagree. Without one, a restored session keeps its own setting, and the mute
    // requested by the caller counts only for a fresh session: restoring an unmuted session with
    // initialMicrophoneMuted true stays unmuted.
    if (restoredMix && restoredMix->microphoneMuted) {
        session.microphoneIsMuted = true;
    } else {
        session.microphoneIsMuted = restoredSession ? restoredSession->microphoneIsMuted
                                                    : initialMicrophone == InitialMicrophone::muted;
    }
    session.observerDocumentBinding = restoredSession && restoredSession->observerDocumentBinding
                                          ? restoredSession->observerDocumentBinding
                                          : handoff.observerDocumentBinding;
    session.observerLinkedRecoveryPause = restoredSession ? restoredSession->observerLinkedRecoveryPause : false;
    session_ = session;
    lastMicrophoneMuteIntentSequence_ = 0;
    legacyMicrophoneMuteIntentSequence_ = 0;
    // The gate is set before startSources runs, so a session that begins muted is muted from its
    // first microphone packet.
    microphonePacketGate_.setMuted(session.microphoneIsMuted);

    // 22. Gaps the spool still owes need gap reconciliation.
    if (spoolFeatures_.gapTracking) {
        std::vector<CaptureSessionGap> pendingGaps;
        try {
            pendingGaps = spoolFeatures_.gapTracking->pendingGaps(handoff.sessionId, std::nullopt);
        } catch (...) {
            // The two kinds of failure end differently. A client error drops the session and
            // leaves lifecycle_ as it is; a spool error also puts the controller into the error
            // state.
            if (isClientError(std::current_exception())) idleFailure = std::current_exception();
            else spoolFailure = std::make_exception_ptr(mapSpoolError(std::current_exception()));
        }
        if (idleFailure) {
            co_await abandonConnection(AbandonedSession::drop);
            std::rethrow_exception(idleFailure);
        }
        // The version matters only if gaps are actually owed. With none pending, a gateway without
        // gap reconciliation is still accepted.
        if (!spoolFailure && !pendingGaps.empty() && negotiated_.gapReconciliationVersion != 1) {
            spoolFailure = std::make_exception_ptr(CaptureClientError::gapReconciliationUnavailable());
        }
        if (spoolFailure) {
            co_await abandonConnection(AbandonedSession::drop);
            setLifecycle(CaptureClientLifecycle::error);
            std::rethrow_exception(spoolFailure);
        }
    }

    // 23. Acknowledgements.
    std::exception_ptr acknowledgementFailure;
    try {
        const AcknowledgedStop acknowledgedStop{.intent = stopIntent, .termination = termination};
        // This takes the list that was really sent, not live, because the gateway's answer refers
        // to the descriptors it was shown.
        durableDelivery_.applyHandshakeAnswer(response, sent, acknowledgedStop);
    } catch (...) {
        acknowledgementFailure = std::current_exception();
    }
    if (acknowledgementFailure) {
        co_await transport_->close();
        gatewaySessionToken_.reset();
        // Without a stop, nothing of the session is kept. With one, session_ and handoff_ stay,
        // because failRemoteStop still tries to journal the stop, and the caller gets
        // stopPersistenceFailed in place of the original error.
        if (!stopIntent) {
            handoff_.reset();
            session_.reset();
            setLifecycle(CaptureClientLifecycle::error);
            std::rethrow_exception(acknowledgementFailure);
        }
        co_await failRemoteStop(*stopIntent);
        throw CaptureClientError::stopPersistenceFailed();
    }

    // 24. The gateway had stopped the session: carry the stop out.
    if (stopIntent) {
        bool journaled = true;
        try {
            // The stop is journaled before it is carried out, so that if the process ends midway,
            // step 7 of a later start finds the intent and refuses to resume the session.
            beginStopIntent(*stopIntent, CaptureTerminationReason::remoteStop);
        } catch (...) {
            journaled = false;
        }
        if (!journaled) {
            co_await transport_->close();
            gatewaySessionToken_.reset();
            setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
            throw CaptureClientError::stopPersistenceFailed();
        }
        std::exception_ptr stopFailure;
        try {
            co_await stopSourcesAndFinalize(*stopIntent, CaptureTerminationReason::remoteStop,
                                            FinalizationFailure::propagate, noDrainExcluded);
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (stopFailure) {
            setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
            // The intent is already journaled at this point, so the stop remains owed and is
            // flagged as pending while the sources are fenced.
            finalizationPending_ = true;
            co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
            std::rethrow_exception(stopFailure);
        }
        run.outcome = "remote_stop";
        co_return;
    }

    // 25, 26. Commit.
    if (CaptureFoundation::isCurrentTaskCancelled()) {
        co_await abandonConnection(AbandonedSession::drop);
        throw CaptureFoundation::CancellationError();
    }
    bool saved = true;
    try {
        // Both writes must succeed before capture begins, or a restart would find audio in the
        // spool without a session record that matches it.
        persistMeetingMixState();
        persistence_->save(currentRecord(*session_));
    } catch (...) {
        saved = false;
    }
    if (!saved) {
        co_await abandonConnection(AbandonedSession::drop);
        setLifecycle(CaptureClientLifecycle::error);
        throw CaptureClientError::stopPersistenceFailed();
    }

    // 27 to 29. Sources.
    beginLaneRecording();
    // Set to active before the sources start, so that code running during their awaits sees a live
    // session. The completion step lowers this to degraded if some source did not start.
    setLifecycleAndSessionState(CaptureClientLifecycle::active, CaptureSessionState::active);
    startLatencyAwaitingSourceMarks_ = true;
    const int64_t sourcesStart = continuousNowNanoseconds();
    int64_t started = 0;
    std::exception_ptr sourcesFailure;
    try {
        // The restored mix is flushed in full before startSources, so the older audio goes ahead
        // of anything newly captured.
        if (restoredMix) flushMeetingMix({.windows = MeetingMixWindows::all});
        started = co_await startSources();
    } catch (...) {
        sourcesFailure = std::current_exception();
    }
    if (sourcesFailure) {
        if (!isCancellationError(sourcesFailure)) {
            run.sourcesMs = wholeMillisecondsBetween(sourcesStart, continuousNowNanoseconds());
            std::rethrow_exception(sourcesFailure);
        }
        // The session is saved and active by now, and some sources may be running, so a cancelled
        // start is ended as an explicit stop. The recorded source time therefore includes that
        // stop.
        co_await stopAfterCancelledSourceStart();
        run.sourcesMs = wholeMillisecondsBetween(sourcesStart, continuousNowNanoseconds());
        throw CaptureFoundation::CancellationError();
    }

    // 30. Completion.
    run.sourcesMs = wholeMillisecondsBetween(sourcesStart, continuousNowNanoseconds());
    startLatencyAwaitingSourceMarks_ = false;
    // An outcome that became pending while the sources started is emitted now, when their marks
    // are in. The recorder is closed by this, so runStart has nothing left to emit.
    if (startLatencyPendingOutcome_) emitStartLatency(*startLatencyPendingOutcome_);
    // Other members can run while startSources is awaited and may have stopped or released the
    // session. Without this check the lines below would dereference an empty session_ or turn an
    // ended session active again. Degraded and reconnecting still count as running.
    if (!isRunningLifecycle(lifecycle_) || !session_ ||
        !(session_->state == CaptureSessionState::active || session_->state == CaptureSessionState::degraded ||
          session_->state == CaptureSessionState::reconnecting)) {
        run.outcome = "terminal_during_sources";
        co_return;
    }
    run.outcome = "success";
    // With two kinds in the plan, 2 started gives active, while 1 or 0 gives degraded; a source
    // that does not start is thus no failure of the start itself.
    const bool allStarted = started == static_cast<int64_t>(sourceKinds(sourcePlan_).size());
    setLifecycleAndSessionState(allStarted ? CaptureClientLifecycle::active : CaptureClientLifecycle::degraded,
                                allStarted ? CaptureSessionState::active : CaptureSessionState::degraded);
    if (liveTransportPolicy_ && negotiated_.dualWatermarkVersion == 1) {
        const int64_t livenessMs = static_cast<int64_t>(livenessClock_->nowNanoseconds() / 1'000'000);
        for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
            // Each capturing lane gets the present time as its last activity before the watchdog
            // is scheduled, so that it is measured from here and not from a stale or unset value.
            if (lanes_.isCapturing(kind)) lanes_.lane(kind).lastNativeActivityAtMs = livenessMs;
        }
        scheduleFreshnessWatchdog();
        scheduleFreshnessHeartbeat();
        sendCurrentFreshnessUpdate();
    }
    try {
        // A failure is ignored here because the record saved in step 26 still exists and the
        // sources already run; at worst the stored state lags behind until a later save.
        persistence_->save(currentRecord(*session_));
    } catch (...) {
    }
    for (const auto& [kind, source] : sources_) scheduleDrain(source->sourceId());
    scheduleCredentialRotation();
    scheduleDeliveryWatchdog();
    scheduleControlPolling();
    startNetworkPathMonitor();
}

// Ends a session whose start was cancelled after it had been saved. Failures of the stop are
// turned into state and not thrown, because the caller raises CancellationError afterwards in
// either case.
boost::asio::awaitable<void> CaptureSessionController::stopAfterCancelledSourceStart() {
    assertIsolated(__func__);
    // A member that ran while the sources started may have released the
    // session: there is no stop to journal then, only sources to fence.
    if (!session_) {
        co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
        co_return;
    }
    CaptureStopIntent intent;
    intent.sessionId = session_->sessionId;
    intent.requestedAtMs = clock_->nowMilliseconds();
    intent.reason = CaptureTerminationReason::explicitStop;
    std::exception_ptr failure;
    try {
        // Journaled first, as in step 24. If that fails, the orderly stop is skipped and the
        // sources are only fenced below.
        beginStopIntent(intent, CaptureTerminationReason::explicitStop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            co_await stopSourcesAndFinalize(intent, CaptureTerminationReason::explicitStop,
                                            FinalizationFailure::suppress, noDrainExcluded);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
        finalizationPending_ = true;
        co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
    }
}

CaptureStopIntent CaptureSessionController::remoteStopIntent(const CaptureHandshakeResponse& response,
                                                             const std::string& sessionId) const {
    CaptureStopIntent intent;
    intent.sessionId = sessionId;
    // The gateway's own time is preferred: first the one in the response, then the one in its
    // control block, and only then the local clock. If the response has none and the control block
    // says 5000, the result is 5000.
    intent.requestedAtMs = response.stopRequestedAt.value_or(
        response.control && response.control->stopRequestedAt ? *response.control->stopRequestedAt
                                                              : clock_->nowMilliseconds());
    intent.reason = CaptureTerminationReason::remoteStop;
    return intent;
}

// Used when applying the acknowledgements of a stopped session failed. It tries to journal the
// stop but does not finalize it. The intent is taken by value so that the coroutine owns it across
// its await.
boost::asio::awaitable<void> CaptureSessionController::failRemoteStop(CaptureStopIntent stopIntent) {
    assertIsolated(__func__);
    try {
        // A failure to journal is swallowed, since the caller throws stopPersistenceFailed
        // afterwards anyway and the sources must be fenced in both cases.
        beginStopIntent(stopIntent, CaptureTerminationReason::remoteStop);
    } catch (...) {
    }
    setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
    // Unlike the other failed stops, this one leaves no finalization pending.
    finalizationPending_ = false;
    co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
}

}  // namespace CaptureClientCore
