// Source start and callbacks, the source-mutation claim, restart, rebind and
// replacement of a running source.

#include <boost/asio/post.hpp>

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/async/CaptureBoundedAwait.h"

namespace CaptureClientCore {

using namespace SessionSupport;
using Stage = CaptureStartLatencyRecorder::Stage;

namespace {

// The pause before an automatic replacement retry.
constexpr int64_t sourceReplacementRetryPauseMs = 2000;

bool selectionFits(CaptureSourceKind kind, const CaptureSourceRebindSelection& selection) {
    return selection.sourceKind() == kind;
}

}  // namespace

// ---- source start and callbacks -------------------------------------------------

CaptureAudioChunkHandler CaptureSessionController::makeChunkHandler(CaptureSourceKind kind,
                                                                    CaptureSourceDescriptor descriptor,
                                                                    std::shared_ptr<CaptureSourceEpochBox> epochBox,
                                                                    uint64_t instance,
                                                                    std::shared_ptr<CaptureWorkerAdmissionCoalescer> admissions) {
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    // Session start, host start and admission mode are copied while the handler is built, so the
    // callback need not read controller state that belongs to the strand. A handler keeps these
    // values for its whole life.
    const std::optional<int64_t> sessionStartedAtMs =
        session_ ? std::optional<int64_t>(session_->startedAtMs) : std::nullopt;
    const std::optional<uint64_t> hostStart = sessionStartedHostTimeNanoseconds_;
    std::shared_ptr<const CaptureClock> clock = clock_;
    const bool mailbox = usesMixAdmission();
    std::shared_ptr<CaptureNativeEvidenceObserver> observer = evidenceObserver_;
    // Holds no executor of its own: a source may keep its handler after the
    // runtime is gone, and only a live controller is posted to.
    return [weak, kind, descriptor, epochBox, instance, sessionStartedAtMs, hostStart, clock, mailbox, observer,
            admissions](CaptureAudioChunk chunk) {
        auto self = weak.lock();
        if (!self) return;
        CaptureFoundation::CaptureStrand strand = self->strand();
        // The epoch is read per chunk rather than fixed at start. A handler built for epoch 3
        // stamps 4 on the next chunk once a restart report has raised the box to 4, without being
        // rebuilt.
        CaptureSourceDescriptor stamped = descriptor;
        stamped.sourceEpoch = epochBox->read();
        // The callback's arrival on the evidence clock, before any other work.
        std::optional<CaptureEvidenceCallbackArrival> arrival;
        if (observer) {
            arrival = CaptureEvidenceCallbackArrival{observer->clock() ? observer->clock()->evidenceMonotonicMilliseconds()
                                                                       : std::nullopt};
        }
        chunk = captureChunkAtCallbackBoundary(std::move(chunk), clock->nowMilliseconds(), sessionStartedAtMs, hostStart);
        // The mute gate runs before either hand-off, so both the mailbox and the strand receive
        // the replaced payload.
        if (kind == CaptureSourceKind::microphone) chunk = self->microphonePacketGate_.replacePayloadIfMuted(std::move(chunk));
        if (mailbox) {
            MeetingMixAudioCallback callback{std::move(chunk), stamped, arrival, instance};
            bool dropped = false;
            const bool startDrainer = self->meetingMixCallbacks_.enqueue(MeetingMixCallback(std::move(callback)), dropped);
            // Drops are counted with fetch_add because this runs on the source's callback, outside
            // the strand. Slot 0 is the microphone, slot 1 the other kind.
            if (dropped) self->mailboxDroppedAudio_[kind == CaptureSourceKind::microphone ? 0 : 1].fetch_add(1);
            if (startDrainer) {
                boost::asio::post(strand, [weak]() {
                    if (auto owner = weak.lock()) owner->startMeetingMixDrainer();
                });
            }
            return;
        }
        // One ordered hand-off per chunk onto the controller's strand: chunks
        // of a source reach it in the order the source delivered them. The
        // lane's held worker admission rides along, ahead of the chunk.
        const auto postChunk = [&](std::optional<CaptureLaneTimingReport> admission) {
            boost::asio::post(strand, [weak, stamped, chunk = std::move(chunk), instance, arrival, kind,
                                       admission = std::move(admission)]() mutable {
                auto owner = weak.lock();
                if (!owner) return;
                // The admission is recorded with the epoch read when it was observed, which may be
                // older than the one stamped on this chunk.
                if (admission) owner->recordFreshnessTiming(admission->observation, kind, admission->epoch);
                owner->routeChunk(stamped, std::move(chunk), instance, arrival);
            });
        };
        if (admissions) {
            // The chunk is posted from inside takeHeld, so the code relies on postChunk being
            // called once whether or not a report is held. It moves the chunk away and cannot be
            // run twice.
            admissions->takeHeld(postChunk);
        } else {
            postChunk(std::nullopt);
        }
    };
}

// Starts the source, or rebinds it when a selection is given, under a fresh instance number, and
// returns that number. The lane's startedInstance names the latest attempt, so a caller can
// compare the two after an await and see whether another start has taken over. Failures are
// rethrown once the lane's registration has been settled.
boost::asio::awaitable<uint64_t> CaptureSessionController::startSource(
    std::shared_ptr<CaptureAudioSource> source, CaptureSourceDescriptor descriptor,
    std::optional<CaptureSourceRebindSelection> selection) {
    assertIsolated(__func__);
    const CaptureSourceKind kind = source->kind();
    int64_t epoch = descriptor.sourceEpoch;
    // With mix admission the lane's epoch wins, as the descriptor may lag behind a restart the
    // source reported itself. With the descriptor at 1 and the lane at 3, the source starts at 3.
    if (usesMixAdmission()) {
        epoch = lanes_.epoch(kind).value_or(epoch);
    }
    // The chunk, timing and restart handlers share this one box, so an epoch raised by a restart
    // report reaches the other two without the strand being involved.
    auto epochBox = std::make_shared<CaptureSourceEpochBox>(epoch);
    const uint64_t instance = ++sourceInstanceCounter_;
    std::shared_ptr<CaptureWorkerAdmissionCoalescer> admissions;
    if (CaptureSourceTimingReporting* timing = featuresOf(kind).timingReporting) {
        // Timing reports: evidence on the reporting thread, freshness on the strand.
        std::weak_ptr<CaptureSessionController> weak = weak_from_this();
        std::shared_ptr<CaptureNativeEvidenceObserver> observer = evidenceObserver_;
        // Freshness takes every gap, in order, but not a strand turn per
        // callback: consecutive worker admissions are merged (see
        // CaptureWorkerAdmissionCoalescer).
        CaptureFoundation::CaptureStrand timingStrand = strand();
        admissions = std::make_shared<CaptureWorkerAdmissionCoalescer>(livenessClock_);
        // The timing and restart callbacks are installed before the source starts, so that reports
        // made during the start already have a receiver.
        timing->setOnTimingObservation([weak, observer, epochBox, kind, timingStrand,
                                        admissions](CaptureSourceTimingObservation observation) {
            // Read once, so that evidence and freshness give the same epoch for this observation
            // even if the box is raised in between.
            const int64_t observedEpoch = epochBox->read();
            if (observer) observer->recordSourceTiming(observation, kind, observedEpoch);
            // The release callback captures by reference and must therefore run within this call.
            // It posts owned copies or moved values to the strand, which do not depend on this
            // frame.
            admissions->report(std::move(observation), observedEpoch, [&](CaptureLaneTimingRelease release) {
                boost::asio::post(timingStrand, [weak, release = std::move(release), kind]() {
                    auto self = weak.lock();
                    if (!self) return;
                    for (const CaptureLaneTimingReport& report : release) {
                        self->recordFreshnessTiming(report.observation, kind, report.epoch);
                    }
                });
            });
        });
    }
    CaptureSourceDescriptor started = descriptor;
    started.sourceEpoch = epoch;
    CaptureAudioChunkHandler handler = makeChunkHandler(kind, started, epochBox, instance, admissions);
    if (CaptureSourceRestartReporting* restarts = featuresOf(kind).restartReporting) {
        restarts->setOnSourceRestart(makeRestartHandler(epochBox, usesMixAdmission()));
    }
    // The new instance is registered before the await, because chunks may arrive while the start
    // is still suspended and they carry this number. The earlier one is kept so that a failure can
    // put it back.
    const std::optional<uint64_t> previous = lanes_.lane(kind).startedInstance;
    lanes_.lane(kind).startedInstance = instance;
    std::exception_ptr failure;
    try {
        if (!selection) {
            co_await source->start(epoch, handler);
        } else {
            CaptureSourceSelectionRebinding* rebinding = featuresOf(kind).rebinding;
            // Thrown inside the try block so that an unsupported rebind also restores the previous
            // registration.
            if (!rebinding) throw CaptureClientError::invalidState();
            co_await rebinding->rebind(*selection, epoch, handler);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    CaptureLaneRecord& lane = lanes_.lane(kind);
    // Another start may have registered during the await. If attempt 7 finds 8 in the lane, it
    // leaves the lane alone but still returns 7, or rethrows its failure. If 7 is still registered
    // and failed, the earlier number, say 6, is put back.
    const bool current = lane.startedInstance == instance;
    if (failure) {
        if (current) lane.startedInstance = previous;
        std::rethrow_exception(failure);
    }
    if (current) {
        // The start counts as the latest sign of life, so silence is measured from here and not
        // from the last chunk of an earlier instance.
        lane.lastChunkAtMs = static_cast<int64_t>(livenessClock_->nowNanoseconds() / 1'000'000);
        lane.lastStartedEpoch = epoch;
        lane.strandedInstance.reset();
        // A fresh start opens a fresh diagnostic episode: the first
        // divergent or superseded callback after it is logged and counted.
        clearMixLaneDiagnosticEpisode(kind);
        // Replaces the coalescer of the previous instance; it becomes null when the source has no
        // timing reporting.
        lane.admissionCoalescer = admissions;
        const CaptureSourceFallbackReporting* fallback = featuresOf(kind).fallbackReporting;
        lanes_.setUsingFallback(kind, fallback && fallback->isUsingDefaultFallback());
    }
    co_return instance;
}

// Places the gap where known audio ends, trying the sources of that knowledge in order: the lane's
// last placed end under mix admission, the stream's last sent frame, monotonic time since the
// session began, and last the wall clock.
int64_t CaptureSessionController::interruptionGapStartMs(CaptureSourceKind kind, const std::string& sourceId) const {
    if (usesMixAdmission()) {
        if (const CaptureLaneRecord* lane = lanes_.find(kind); lane && lane->lastPlacedEndMs) return *lane->lastPlacedEndMs;
    }
    if (const CaptureDeliveredStream* stream = streams_.find(sourceId); stream && stream->lastSentFrameEndMs) {
        return *stream->lastSentFrameEndMs;
    }
    const uint64_t now = monotonicClock_->nowNanoseconds();
    // The comparison keeps the unsigned subtraction from wrapping. A start at 5,000,000,000 ns and
    // a now of 7,500,000,000 ns give 2500 ms.
    if (sessionStartedHostTimeNanoseconds_ && now >= *sessionStartedHostTimeNanoseconds_) {
        return static_cast<int64_t>((now - *sessionStartedHostTimeNanoseconds_) / 1'000'000);
    }
    const int64_t startedAtMs = session_ ? session_->startedAtMs : 0;
    // A wall clock can be set back during a session, so a negative result is raised to 0.
    return std::max<int64_t>(0, CaptureFoundation::saturatingSub(clock_->nowMilliseconds(), startedAtMs));
}

// The interruption gap is numbered by the gap rule (`nextGapSequence`: past
// the issued number, or the durable one where the caller's base allows),
// like any gap the stream announces, where the mailbox-drop mark takes the
// frame rule because it stands for frames that lost their numbers. Neither
// raises the issued cursor, so the next frame is numbered by the frame rule
// as if the gap were not there (after a failed start it takes the gap's
// number, as it takes the mark's first one).
bool CaptureSessionController::recordInterruptionGap(CaptureSourceKind kind, const std::string& sourceId,
                                                     int64_t epoch, int64_t sequence) {
    assertIsolated(__func__);
    if (!session_) return false;
    CaptureSessionGap gap;
    gap.sessionId = session_->sessionId;
    gap.sourceId = sourceId;
    gap.sourceKind = kind;
    gap.sourceEpoch = epoch;
    // The gap takes up a single sequence number, so start and end are equal.
    gap.startSequence = sequence;
    gap.endSequence = sequence;
    gap.startedAtMs = interruptionGapStartMs(kind, sourceId);
    // The gap gets a fixed length of 100 ms: one starting at 2500 ends at 2600. The addition
    // saturates instead of overflowing.
    gap.endedAtMs = CaptureFoundation::saturatingAdd(gap.startedAtMs, int64_t{100});
    gap.reason = CaptureGapReason::sourceInterrupted;
    // The spool comes first, so the session does not list a gap that could not be stored. A
    // refusal puts the session in error, and the false result tells startSources to go no further.
    if (spool_) {
        try {
            spool_->recordGap(gap);
        } catch (...) {
            setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
            return false;
        }
    }
    session_->gaps.push_back(gap);
    return true;
}

// Throws when the cursors have no number to give, so callers never record a gap under a made-up
// sequence.
int64_t CaptureSessionController::nextGapSequence(const std::string& sourceId,
                                                  CaptureStreamCursors::GapBase base) const {
    std::optional<int64_t> next = streams_.cursors(sourceId).nextGapSequence(base);
    if (!next) throw CaptureClientError::invalidState();
    return *next;
}

// Starts the planned sources one after another and returns how many are running. A source that
// fails does not hold back the next: its lane is marked as not capturing and a gap is recorded.
// Losing the session, a terminal lifecycle or a refused gap ends the loop early with the count so
// far.
boost::asio::awaitable<int64_t> CaptureSessionController::startSources() {
    assertIsolated(__func__);
    // A restart held from an earlier session never applies to this one.
    lanes_.clearDeferredRestarts();
    int64_t started = 0;
    for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
        if (!session_) {
            setLifecycle(CaptureClientLifecycle::error);
            co_return started;
        }
        auto found = std::find_if(session_->sources.begin(), session_->sources.end(),
                                  [kind](const CaptureSourceDescriptor& d) { return d.sourceKind == kind; });
        if (found == session_->sources.end()) continue;
        // Copied, because session_ may be changed or reset while the start is awaited, which would
        // leave a reference into its sources dangling.
        const CaptureSourceDescriptor descriptor = *found;
        std::shared_ptr<CaptureAudioSource> source = sources_.at(kind);
        // The failure is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and a path below has to await stop.
        std::exception_ptr failure;
        try {
            CaptureFoundation::checkCancellation();
            co_await startSource(source, descriptor);
            CaptureFoundation::checkCancellation();
        } catch (...) {
            failure = std::current_exception();
        }
        // Cancellation leaves before the gap code, since it is not an interruption of the source.
        if (failure && CaptureFoundation::isCancellation(failure)) throw CaptureFoundation::CancellationError();
        if (!failure) {
            // The session may have been stopped during the await. A source that came up too late
            // is stopped again here and is not counted.
            const bool running = isRunningLifecycle(lifecycle_) && session_ &&
                                 (session_->state == CaptureSessionState::active ||
                                  session_->state == CaptureSessionState::degraded ||
                                  session_->state == CaptureSessionState::reconnecting);
            if (!running) {
                co_await source->stop();
                co_return started;
            }
            lanes_.setCapturing(kind, true);
            markStartStage(kind == CaptureSourceKind::microphone ? Stage::microphoneStarted : Stage::meetingAudioStarted);
            ++started;
            continue;
        }
        lanes_.setCapturing(kind, false);
        // The stop is requested even though the start threw, so that a partly opened source is not
        // left behind by a session that is over.
        if (isTerminalLifecycle(lifecycle_)) {
            co_await source->stop();
            co_return started;
        }
        if (!session_) {
            setLifecycle(CaptureClientLifecycle::error);
            co_return started;
        }
        if (!recordInterruptionGap(kind, descriptor.sourceId, descriptor.sourceEpoch,
                                   nextGapSequence(descriptor.sourceId, CaptureStreamCursors::GapBase::issued))) {
            co_return started;
        }
    }
    // A lane whose source started and never delivers is found silent too.
    scheduleLaneWatchdog();
    co_return started;
}

// Active requires that no stream has failed delivery, no lane uses a fallback and each planned
// source is capturing. With microphone and meeting audio planned and only the microphone
// capturing, the session is degraded. A terminal lifecycle is left as it is.
void CaptureSessionController::setLifecycleFromHealth() {
    assertIsolated(__func__);
    if (isTerminalLifecycle(lifecycle_)) return;
    bool healthy = !streams_.anyDeliveryFailed() && !lanes_.anyFallback();
    for (CaptureSourceKind kind : plannedSourceKinds(sourcePlan_)) healthy = healthy && lanes_.isCapturing(kind);
    setLifecycleAndSessionState(healthy ? CaptureClientLifecycle::active : CaptureClientLifecycle::degraded,
                                healthy ? CaptureSessionState::active : CaptureSessionState::degraded);
    scheduleLaneWatchdog();
}

void CaptureSessionController::applyEvidenceBinding(const CaptureHandshakeResponse& response) {
    assertIsolated(__func__);
    if (!response.captureEvidence || !evidenceCoordinator_) return;
    // Handlers copy the observer when they are built, so a new one reaches only sources started
    // after this point. If activation yields none, the earlier observer stays.
    if (auto observer = evidenceCoordinator_->activate(*response.captureEvidence)) evidenceObserver_ = observer;
}

// ---- the source-mutation claim ------------------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::waitForSourceMutation() {
    assertIsolated(__func__);
    // This is a loop because endSourceMutation resumes every waiter: the first to run may claim
    // again, and the others must then go back to waiting. Returning means the claim was free or
    // the controller is shut down; it does not take the claim.
    while (sourceMutationInProgress_ && !shutDown_) {
        auto install = [this](CaptureFoundation::CaptureContinuation<void> waiter) {
            sourceMutationWaiters_.push_back(std::move(waiter));
        };
        co_await CaptureFoundation::withContinuation<void>(std::move(install));
    }
}

void CaptureSessionController::endSourceMutation() {
    assertIsolated(__func__);
    // The flag is cleared and the list swapped out before anyone is resumed. A resumed waiter may
    // queue itself again, which would otherwise alter the vector being walked.
    sourceMutationInProgress_ = false;
    std::vector<CaptureFoundation::CaptureContinuation<void>> waiters;
    waiters.swap(sourceMutationWaiters_);
    for (auto& waiter : waiters) waiter.resume();
}

void CaptureSessionController::endSourceMutationIfOwned(uint64_t token) {
    assertIsolated(__func__);
    // An owner whose claim was taken from it cannot release the next owner's. If it held token 4
    // and abandonSourceMutation moved the token to 5, its late call does nothing.
    if (sourceMutationToken_ == token) endSourceMutation();
}

void CaptureSessionController::abandonSourceMutation(uint64_t token, CaptureSourceKind kind) {
    assertIsolated(__func__);
    // The claim may have ended or passed on since the caller read its token; only the very claim
    // that was waited for is broken.
    if (!sourceMutationInProgress_ || sourceMutationToken_ != token) return;
    // The token moves before the waiters are resumed, so the old owner no longer matches by the
    // time they run.
    ++sourceMutationToken_;
    CaptureDiagnostics::event("source_mutation_handoff_forced",
                              "kind=" + kindName(kind) +
                                  " deadline_ms=" + std::to_string(stopPathPolicy_.sourceMutationHandoffDeadlineMs) +
                                  " lifecycle=" + std::string(lifecycleName(lifecycle_)),
                              CaptureDiagnostics::Level::error);
    endSourceMutation();
}

// Tells a mutation, after an await, whether it may still change the lane. The source is compared
// by object, so one exchanged for another of the same kind loses its authority even if the session
// is unchanged.
bool CaptureSessionController::hasSourceMutationAuthority(CaptureSourceKind kind, const std::string& sessionId,
                                                          const std::shared_ptr<CaptureAudioSource>& source) const {
    if (!isRunningLifecycle(lifecycle_) || !session_ || session_->sessionId != sessionId) return false;
    auto found = sources_.find(kind);
    if (found == sources_.end() || found->second != source) return false;
    // Cancelling the task takes authority from a microphone mutation but not from one for meeting
    // audio.
    return kind == CaptureSourceKind::meetingAudio || !CaptureFoundation::isCurrentTaskCancelled();
}

bool CaptureSessionController::sourceReplacementRetryMustYield(CaptureSourceKind kind, std::optional<uint64_t> baseline,
                                                               const std::string& phase) const {
    // Without a baseline the caller is not a retry and does not yield. With one, any user request
    // since then wins: a baseline of 2 and a count of 3 make the retry give way. A lane without a
    // record counts as 0.
    if (!baseline) return false;
    const CaptureLaneRecord* lane = lanes_.find(kind);
    if ((lane ? lane->userMutationRequests : 0) == *baseline) return false;
    const std::optional<int64_t> epoch = lanes_.epoch(kind);
    CaptureDiagnostics::event("source_replacement_retry_yielded",
                              "kind=" + kindName(kind) + " phase=" + phase +
                                  " epoch=" + std::to_string(epoch.value_or(0)) +
                                  " lifecycle=" + std::string(lifecycleName(lifecycle_)));
    return true;
}

// Counts the timeout for the lane and for the phase, then returns the error instead of throwing
// it, which leaves the caller free to clean up first.
CaptureClientError CaptureSessionController::recordSourceMutationTimeout(CaptureSourceKind kind,
                                                                         const std::string& phase, int64_t deadlineMs) {
    assertIsolated(__func__);
    lanes_.lane(kind).repair.sourceMutationTimeouts += 1;
    abandonedSourceOperations_[phase] += 1;
    const std::optional<int64_t> epoch = lanes_.epoch(kind);
    CaptureDiagnostics::event("source_mutation_timeout",
                              "kind=" + kindName(kind) + " phase=" + phase + " deadline_ms=" + std::to_string(deadlineMs) +
                                  " epoch=" + std::to_string(epoch.value_or(0)) +
                                  " lifecycle=" + std::string(lifecycleName(lifecycle_)),
                              CaptureDiagnostics::Level::error);
    return CaptureClientError::sourceNotResponding(kind);
}

boost::asio::awaitable<void> CaptureSessionController::claimSourceMutationForUser(CaptureSourceKind kind) {
    assertIsolated(__func__);
    CaptureLaneRecord& lane = lanes_.lane(kind);
    // The count goes up before anything is awaited, so a retry that is already past its pause sees
    // that a user has stepped in. Retiring the task deals with a retry still held in the slot.
    lane.userMutationRequests += 1;
    retire(lane.replacementRetryTask);
    if (!sourceMutationInProgress_) co_return;
    // Read before the wait, so that on a timeout only the claim that was in the way is broken and
    // not one taken later.
    const uint64_t token = sourceMutationToken_;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    CaptureFoundation::CaptureBoundedAwait::Operation<void> wait = [weak]() -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->waitForSourceMutation();
    };
    // A stuck mutation delays the user by the handoff deadline at most; after that its claim is
    // forced open. This method only clears the way, and the claim itself is not taken here.
    const bool inTime = co_await CaptureFoundation::CaptureBoundedAwait::complete(
        runtime_, stopPathPolicy_.sourceMutationHandoffDeadlineMs, wait);
    if (!inTime) abandonSourceMutation(token, kind);
}

boost::asio::awaitable<int64_t> CaptureSessionController::restartSource(CaptureSourceKind kind) {
    // The work runs isolated, since the claim asserts it. A user's replacement carries no retry
    // baseline and so does not yield to other user requests.
    return isolated([this, kind]() -> boost::asio::awaitable<int64_t> {
        co_await claimSourceMutationForUser(kind);
        co_return co_await replaceSource(kind, noRebind, noRetryBaseline, ReplacementInitiator::user);
    });
}

boost::asio::awaitable<int64_t> CaptureSessionController::rebindSource(CaptureSourceKind kind,
                                                                       CaptureSourceRebindSelection selection) {
    return isolated([this, kind, selection]() -> boost::asio::awaitable<int64_t> {
        // Checked before the claim, so that a selection for the wrong kind neither cancels a
        // pending retry nor disturbs a mutation in progress.
        if (!selectionFits(kind, selection)) throw CaptureClientError::invalidState();
        co_await claimSourceMutationForUser(kind);
        co_return co_await replaceSource(kind, selection, noRetryBaseline, ReplacementInitiator::user);
    });
}

// ---- automatic retries and lane degrade ---------------------------------------------

boost::asio::awaitable<void> CaptureSessionController::degradeLaneAfterSourceMutationTimeout(CaptureSourceKind kind,
                                                                                           bool retryable) {
    assertIsolated(__func__);
    lanes_.setCapturing(kind, false);
    lanes_.setUsingFallback(kind, false);
    setLifecycleAndSessionState(CaptureClientLifecycle::degraded, CaptureSessionState::degraded);
    const std::string sourceId = sources_.at(kind)->sourceId();
    // The epoch announced to the gateway takes precedence for the gap, then the lane's, then 1.
    // With the lane at 4 and 3 announced, the gap is recorded under 3.
    int64_t epoch = lanes_.epoch(kind).value_or(1);
    if (std::optional<int64_t> announced = streams_.cursors(sourceId).gatewayEpoch()) epoch = *announced;
    // A gap the spool refused leaves the session in error: the record is
    // saved either way, so that what is on disk is the session's state.
    recordInterruptionGap(kind, sourceId, epoch,
                          nextGapSequence(sourceId, CaptureStreamCursors::GapBase::issuedElseDurable));
    if (session_) {
        try {
            persistence_->save(currentRecord(*session_));
        } catch (...) {
        }
    }
    // Comes after the lane was marked as not capturing, because the scheduler returns at once for
    // a lane that captures.
    if (retryable) scheduleSourceReplacementRetry(kind);
    co_return;
}

void CaptureSessionController::scheduleSourceReplacementRetry(CaptureSourceKind kind) {
    assertIsolated(__func__);
    if (lanes_.isCapturing(kind) || !isRunningLifecycle(lifecycle_) || shutDown_) return;
    CaptureLaneRecord& lane = lanes_.lane(kind);
    // One retry per lane at a time: a second failure while one is pending neither adds a task nor
    // uses up an attempt.
    if (lane.replacementRetryTask.isPresent()) return;
    int64_t& attempts = lane.replacementRetryAttempts;
    // Three attempts are allowed, taking the counter from 0 to 3; the next call returns until the
    // counter is lowered again.
    if (attempts >= 3) return;
    attempts += 1;
    lane.repair.replacementRetries += 1;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    std::shared_ptr<CaptureRetrySleeper> sleeper = sourceReplacementRetrySleeper_;
    const int64_t delayMs = sourceReplacementRetryPauseMs;
    // The task receives its generation so that it can later tell whether the slot still belongs to
    // it. Only a weak pointer is held through the pause, so a waiting retry does not keep the
    // controller alive.
    lane.replacementRetryTask.spawn(strand(), [weak, sleeper, kind, delayMs](int64_t generation) {
        return [weak, sleeper, kind, delayMs, generation]() -> boost::asio::awaitable<void> {
            co_await sleeper->sleep(delayMs);
            auto self = weak.lock();
            // The controller may have gone or the retry been retired during the sleep, so both are
            // checked before any state is touched.
            if (!self || CaptureFoundation::isCurrentTaskCancelled()) co_return;
            co_await self->runSourceReplacementRetry(kind, generation);
        };
    });
}

boost::asio::awaitable<void> CaptureSessionController::runSourceReplacementRetry(CaptureSourceKind kind,
                                                                                int64_t generation) {
    assertIsolated(__func__);
    // The slot still holds this very task: release it so a later failure can
    // schedule the next retry.
    CaptureTaskSlot<void>& slot = lanes_.lane(kind).replacementRetryTask;
    // This task is the one in the slot, so its handle is moved to the retired list before the slot
    // is cleared, and it stays tracked while it runs on.
    if (slot.isCurrent(generation)) retiredTasks_.push_back(*slot.task());
    slot.clearIfCurrent(generation);
    // Taken before the wait so that a user request made during it shows up. If the count goes from
    // 2 to 3, the retry ends, as the user's own replacement takes its place.
    const uint64_t baseline = lanes_.lane(kind).userMutationRequests;
    co_await waitForSourceMutation();
    // The mutation just waited for may have brought the lane back, in which case a further
    // replacement would only interrupt good audio.
    if (lanes_.isCapturing(kind) || CaptureFoundation::isCurrentTaskCancelled() || shutDown_) co_return;
    const uint64_t now = lanes_.lane(kind).userMutationRequests;
    if (now != baseline) co_return;
    // The result of this task has no reader, so a failed attempt ends here. The slot was released
    // above, which leaves room for another retry to be scheduled.
    try {
        co_await replaceSource(kind, noRebind, baseline, ReplacementInitiator::automatic);
    } catch (...) {
    }
}

boost::asio::awaitable<void> CaptureSessionController::stopSupersededAttempt(CaptureSourceKind kind,
                                                                             std::shared_ptr<CaptureAudioSource> source,
                                                                             uint64_t instance) {
    assertIsolated(__func__);
    // If another start has registered since, a plain stop would silence that one as well, because
    // both share the source object. The other method stops the source and brings the registered
    // instance back.
    if (lanes_.lane(kind).startedInstance != instance) {
        co_await stopLateStartOverTheRegisteredInstance(kind, std::move(source), instance);
        co_return;
    }
    // Forgotten before the stop is awaited, so the lane does not name an instance that is already
    // going down.
    lanes_.forgetStartedSource(kind);
    co_await source->stop();
}

boost::asio::awaitable<void> CaptureSessionController::stopLateStartOverTheRegisteredInstance(
    CaptureSourceKind kind, std::shared_ptr<CaptureAudioSource> source, uint64_t instance) {
    assertIsolated(__func__);
    // Remembered before the stop so that the value read afterwards shows whether the registration
    // changed during the await.
    const std::optional<uint64_t> registered = lanes_.lane(kind).startedInstance;
    // The lane's epoch is preferred and the last started one is the fallback; with neither, there
    // is nothing to start again under.
    std::optional<int64_t> epoch = lanes_.epoch(kind);
    if (!epoch) epoch = lanes_.lane(kind).lastStartedEpoch;
    CaptureDiagnostics::event("source_late_start_superseded",
                              "kind=" + kindName(kind) + " lateInstance=" + std::to_string(instance) +
                                  " registeredInstance=" + (registered ? std::to_string(*registered) : std::string("none")) +
                                  " epoch=" + std::to_string(epoch.value_or(0)) +
                                  " lifecycle=" + std::string(lifecycleName(lifecycle_)),
                              CaptureDiagnostics::Level::error);
    // One source object serves every instance of its kind: this silences the
    // registered instance too, which is started again below.
    co_await source->stop();
    auto forget = [this, kind]() { lanes_.forgetStartedSource(kind); };
    const std::optional<uint64_t> current = lanes_.lane(kind).startedInstance;
    // Starting again needs a known epoch, a registration that was there before the stop and is
    // unchanged after it, a lane still marked as capturing and a running lifecycle. Example: late
    // instance 7 is stopped while 8 is registered; if 8 still stands, the source is started anew
    // and gets a higher number such as 9.
    const bool reassert = epoch && registered && current == *registered && lanes_.isCapturing(kind) &&
                          isRunningLifecycle(lifecycle_);
    if (!reassert) {
        forget();
        co_return;
    }
    std::exception_ptr failure;
    try {
        // The repair asks for the epoch already in use, not a new one; what changes is the
        // instance number.
        const CaptureSourceDescriptor descriptor{source->sourceId(), kind, *epoch};
        co_await startSource(source, descriptor);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        lanes_.lane(kind).repair.lateStartRepairs += 1;
        co_return;
    }
    // On failure startSource puts the previous instance back in the lane, but that one was
    // silenced by the stop above, so its registration must go.
    forget();
    // Must come before the two calls that read it: health would otherwise still count the lane as
    // capturing, and the retry scheduler would return without doing anything.
    lanes_.setCapturing(kind, false);
    setLifecycleFromHealth();
    CaptureDiagnostics::event("source_late_start_reassert_failed",
                              "kind=" + kindName(kind) + " epoch=" + std::to_string(*epoch) +
                                  " type=" + plainErrorTypeName(failure),
                              CaptureDiagnostics::Level::error);
    scheduleSourceReplacementRetry(kind);
}

}  // namespace CaptureClientCore
