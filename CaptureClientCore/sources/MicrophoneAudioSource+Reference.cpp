// The echo reference: reference generations, the tap's first start and its
// rebuilds on the back-off ladder, the 100 ms health tick, the echo-path
// delay readings the canceller is installed with, and the session's end.
//
// The tap's events reach only `receiveReference`, which feeds the route's
// canceller; no reference audio, gap or fence ever reaches the chunk
// consumer or the source's other callbacks.

#include <algorithm>
#include <exception>

#include "aec_bridge/kelbrin_aec.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/BoundedCallRuntime.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "CaptureClientCore/sources/MicrophoneReferenceTapStart.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureCapabilityError;

namespace {

// The timeout message in the first start spells out 3000 ms as text, so a change here needs the
// same change there.
constexpr int64_t kReferenceStartDeadlineMilliseconds = 3000;
constexpr int64_t kRouteReadDeadlineMilliseconds = 1000;
constexpr int64_t kHealthTickMilliseconds = 100;

void logReferencePath(const ReferencePathLogLine& line) { CaptureDiagnostics::event(kReferencePathStage, line.detail()); }

}  // namespace

// MARK: Accessors

bool MicrophoneAudioSource::isEchoCancellationBypassed() const {
    std::lock_guard guard(lock_);
    return referencePath_.bypass;
}

// All fields are copied under one lock, so the path state and the ladder state in the result
// belong to the same moment.
MicrophoneEchoReferenceStatus MicrophoneAudioSource::echoReferenceStatus() const {
    std::lock_guard guard(lock_);
    MicrophoneEchoReferenceStatus status;
    status.state = referencePath_.state;
    status.reason = referencePath_.reason;
    status.attempt = referencePath_.attempt;
    status.bypass = referencePath_.bypass;
    status.rebuildInFlight = rebuildLadder_.inFlight;
    status.rebuildLadderRunning = rebuildLadder_.ladderRunning;
    status.rebuildRung = rebuildLadder_.attempt;
    status.rebuiltTapInstalled = rebuildLadder_.createdAtNanoseconds.has_value();
    return status;
}

int64_t MicrophoneAudioSource::echoCancellationBypassResetCount() const {
    std::lock_guard guard(lock_);
    return referencePath_.bypassResetCount;
}

// The handlers have a lock of their own, apart from the one for capture state. Callers get a copy
// and run it after the lock is released.
EchoCancellationMetricsHandler MicrophoneAudioSource::onEchoCancellationMetrics() const {
    std::lock_guard guard(handlerLock_);
    return onEchoCancellationMetrics_;
}

void MicrophoneAudioSource::setOnEchoCancellationMetrics(EchoCancellationMetricsHandler handler) {
    std::lock_guard guard(handlerLock_);
    onEchoCancellationMetrics_ = std::move(handler);
}

EchoCancellationPipelineFactory MicrophoneAudioSource::echoCancellationPipelineFactory() const {
    std::lock_guard guard(handlerLock_);
    return echoCancellationPipelineFactory_;
}

void MicrophoneAudioSource::setEchoCancellationPipelineFactory(EchoCancellationPipelineFactory factory) {
    std::lock_guard guard(handlerLock_);
    echoCancellationPipelineFactory_ = std::move(factory);
}

std::shared_ptr<ReferenceEchoCancellationPipeline> MicrophoneAudioSource::defaultEchoCancellationPipeline(
    int64_t coarseDelayMilliseconds) {
    kelbrin_aec* handle = kelbrin_aec_create(48000);
    // A null pipeline is the failure signal: installReferenceCanceller turns it into a thrown
    // error.
    if (!handle) return nullptr;
    return std::make_shared<ReferenceEchoCancellationPipeline>(coarseDelayMilliseconds,
                                                               std::make_shared<WebRTCEchoCancellationEngine>(handle));
}

// MARK: Scheduling

void MicrophoneAudioSource::onRefreshQueueAfter(int64_t milliseconds, std::function<void(MicrophoneAudioSource&)> work) {
    onRefreshQueueAt(timers_->deadlineAfter(milliseconds), std::move(work));
}

// Runs work on the refresh queue once the deadline is reached. Only a weak reference to the source
// waits with the timer, so a pending timer does not keep the source alive, and work is dropped if
// the source is gone by then.
void MicrophoneAudioSource::onRefreshQueueAt(uint64_t deadline, std::function<void(MicrophoneAudioSource&)> work) {
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    auto queue = refreshQueue_;
    timers_->arm(deadline, [weak, queue, work = std::move(work)](bool reached) {
        // A timer that ends without reaching its deadline drops the work instead of running it
        // early.
        if (!reached) return;
        queue->async([weak, work] {
            if (auto source = weak.lock()) work(*source);
        });
    });
}

// MARK: Reference generations

std::optional<MicrophoneAudioSource::ReferenceStartContext> MicrophoneAudioSource::openReferenceGeneration(int64_t capture) {
    // Claims a backend for a new tap and makes its generation current. An empty result means there
    // is no reference path, the capture was superseded, or no backend could be had; in these cases
    // no generation is opened and no continuity sequence is raised.
    if (!hasReferencePath_) return std::nullopt;
    ReferenceStartContext context;
    {
        std::lock_guard guard(lock_);
        if (capture != captureGeneration_) return std::nullopt;
        // An existing backend is reused before the factory is asked. Taking it out of the member
        // also leaves the slot empty, which installReferenceBackendLocked requires later.
        context.backend = currentReferenceBackend_ ? std::exchange(currentReferenceBackend_, nullptr)
                                                   : (referenceBackendFactory_ ? referenceBackendFactory_() : nullptr);
        if (!context.backend) return std::nullopt;
        auto backend = context.backend;
        // The record owns the way to stop this backend while it belongs to neither the source nor
        // a finished teardown. Its closure holds the backend, so the backend lives as long as the
        // record may need it.
        context.record =
            std::make_shared<InFlightBackend>(referenceTeardown_, [backend] { backend->stop(); }, lifecycleGeneration_);
        // From here on, events of earlier taps fail the generation check in receiveReference.
        // Wherever the reference generation moves, the revalidation token moves and the owed
        // revalidation is cleared in the same locked step; keep the three together.
        ++referenceGeneration_;
        ++echoDelayRevalidationToken_;
        owedEchoDelayRevalidation_.reset();
        context.referenceGeneration = referenceGeneration_;
        inFlightBackends_.push_back(context.record);
    }
    orderingSeam_->pass(MicrophoneOrderingPoint::atClaimCommit);
    // Raised now and acknowledged only once the tap is installed, so both continuities stay open
    // during the whole start. The sequences travel in the context because the acknowledgement must
    // name these very raises.
    context.referenceContinuitySequence = referenceContinuity_.raise();
    context.outputPathContinuitySequence = outputPathContinuity_.raise();
    return context;
}

// Moves past a failed tap's generation so that its late events no longer match. If the failed tap
// had generation 7, the current one becomes 8; if a stop has already moved it to 8, nothing
// happens and the newer owner is left alone.
void MicrophoneAudioSource::fenceRetiredReferenceGeneration(int64_t referenceGeneration) {
    std::lock_guard guard(lock_);
    if (referenceGeneration != referenceGeneration_) return;
    ++referenceGeneration_;
    ++echoDelayRevalidationToken_;
    owedEchoDelayRevalidation_.reset();
}

// The record leaves the in-flight list before it is disposed of, and disposal runs outside the
// lock. The rebuild callbacks pass true so that they do not wait for a teardown on the refresh
// queue.
void MicrophoneAudioSource::disposeReferenceRecord(const std::shared_ptr<InFlightBackend>& record, bool detached) {
    {
        std::lock_guard guard(lock_);
        untrackInFlightLocked(record);
    }
    if (detached) {
        record->disposeDetached();
    } else {
        record->disposeWaitingForTeardown();
    }
}

// Creates the canceller for a capture generation and stores it together with the delay it was
// built with. It throws if the capture has moved on or no pipeline comes back, and the stored
// canceller is left as it was in either case.
void MicrophoneAudioSource::installReferenceCanceller(int64_t generation, const EchoPathDelay& delay,
                                                      std::optional<int64_t> measuredForOutputChangeSequence) {
    {
        // A canceller is not made for a route that is gone already.
        std::lock_guard guard(lock_);
        if (generation != captureGeneration_) throw CaptureCapabilityError::captureNotRunning();
    }
    // The factory runs without the lock, because it is replaceable code that may take time or call
    // into the source.
    const auto factory = echoCancellationPipelineFactory();
    auto pipeline = factory ? factory(delay.milliseconds) : nullptr;
    if (!pipeline) throw CaptureCapabilityError::microphoneUnavailable("the acoustic echo canceller could not be created");
    std::lock_guard guard(lock_);
    // Checked a second time since the capture may have stopped while the factory ran. The new
    // pipeline is then dropped instead of replacing the one of a newer capture.
    if (generation != captureGeneration_) throw CaptureCapabilityError::captureNotRunning();
    echoCancellationPipeline_ = std::move(pipeline);
    echoCancellationPipelineGeneration_ = generation;
    EchoPathDelay stored = delay;
    // If the output path changed after the reading was begun, the number is kept but no longer
    // counts as measured. With sequence 4 at the reading and 5 now, a 60 ms delay is stored as 60
    // ms with source fallback. The first start passes no sequence and skips this test.
    if (measuredForOutputChangeSequence && *measuredForOutputChangeSequence != outputPathChangeSequence_) {
        stored.source = EchoPathDelaySource::fallback;
    }
    echoPathDelayStorage_ = stored;
}

// Builds the tap creation as a closure for the bounded hardware call. It owns the backend, the
// catalog and the notes but holds the source weakly, so a slow creation cannot keep the source
// alive or touch it after its end.
std::function<void()> MicrophoneAudioSource::referenceCreateWork(const ReferenceStartContext& context, int64_t generation) {
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    const int64_t referenceGeneration = context.referenceGeneration;
    return [weak, backend = context.backend, generation, referenceGeneration, catalog = processCatalog_,
            notes = laneRecorderNotes_] {
        // Nobody would receive the events of this tap any more, so creation is refused before the
        // backend is touched.
        if (weak.expired()) throw CaptureCapabilityError::captureNotRunning();
        // Gives the tap a sequence number for a discontinuity. A tap whose generation is no longer
        // current gets 0 and raises nothing, so it cannot disturb the continuity of its successor.
        // The number comes back in the gap event, where receiveReference acknowledges it.
        CaptureCapability::ProcessTapDiscontinuityProvider onDiscontinuity = [weak, referenceGeneration]() -> uint64_t {
            auto source = weak.lock();
            if (!source) return 0;
            {
                std::lock_guard guard(source->lock_);
                if (source->referenceGeneration_ != referenceGeneration) return 0;
            }
            return source->referenceContinuity_.raise();
        };
        // The reference reaches the canceller and nothing else.
        CaptureCapability::ProcessTapEventHandler onEvent = [weak, generation, referenceGeneration](const CaptureAudioCallbackEvent& event) {
            if (auto source = weak.lock()) source->receiveReference(event, generation, referenceGeneration);
        };
        (void)createMicrophoneReferenceTap(*backend, *catalog, *notes, std::move(onDiscontinuity), std::move(onEvent));
    };
}

// The caller must hold the lock. It succeeds only if capture and reference generation are both
// current, the record was not given up after a timeout, and the slot is empty; otherwise nothing
// changes and the caller still has to dispose of the record.
bool MicrophoneAudioSource::installReferenceBackendLocked(const ReferenceStartContext& context, int64_t generation) {
    if (generation != captureGeneration_ || context.referenceGeneration != referenceGeneration_) return false;
    if (context.record->isAbandoned() || currentReferenceBackend_) return false;
    // Ownership passes from the in-flight record to the source in one locked step, so a concurrent
    // stop sees the backend in one place or the other.
    currentReferenceBackend_ = context.backend;
    untrackInFlightLocked(context.record);
    return true;
}

// MARK: First start

void MicrophoneAudioSource::startReferenceCaptureForInitialStart(uint32_t inputDeviceID, int64_t generation,
                                                                 bool holdForOutputMonitor) {
    // Blocks the caller through the delay reading, the canceller and the tap creation, in this
    // order. A failure at any step is cleaned up below and rethrown.
    const auto context = openReferenceGeneration(generation);
    // Having no reference to open is not an error: the method returns normally and installs no
    // canceller.
    if (!context) return;
    std::exception_ptr error;
    bool timedOut = false;
    try {
        const EchoPathDelay delay = estimateEchoPathDelay(inputDeviceID, generation);
        // The canceller must be in place before the tap exists, because receiveReference drops
        // whatever arrives without a pipeline. The delay is read before that since the factory
        // needs it.
        installReferenceCanceller(generation, delay, std::nullopt);
        orderingSeam_->pass(MicrophoneOrderingPoint::afterCancellerInstallBeforeFormatRead);
        // The record has to accept the start before any hardware call is reserved. A refusal means
        // the attempt was given up elsewhere, and it ends as a capture that is not running.
        const bool claimed = context->record->markStarted();
        if (!claimed) {
            orderingSeam_->pass(MicrophoneOrderingPoint::atClaimCommit);
            throw CaptureCapabilityError::captureNotRunning();
        }
        const auto record = context->record;
        // The undo holds the record and not the source, so it can dispose of the backend even
        // after the source is gone.
        auto reserved = hardwareCall_->reserve<void>(
            BoundedHardwareCall::Operation::createReference, generation, referenceCreateWork(*context, generation),
            BoundedHardwareCall::StartUndo<void>{[record](BoundedHardwareCall::Result<void>) { record->disposeDetached(); }});
        orderingSeam_->pass(MicrophoneOrderingPoint::atClaimCommit);
        const auto answer = hardwareCall_->runBlocking(reserved, kReferenceStartDeadlineMilliseconds, refreshQueue_);
        // No answer means the deadline passed while the creation may still be running. The flag
        // selects a different cleanup below.
        if (!answer) {
            timedOut = true;
            throw CaptureCapabilityError::processTapStartFailed("the echo-cancellation reference did not start within 3000 ms");
        }
        // The answer holds either a value at index 0 or an exception at index 1. Rethrowing here
        // sends the tap's own error through the common cleanup.
        if (answer->index() == 1) std::rethrow_exception(std::get<1>(*answer));
        if (finishReferenceCaptureStart(*context, generation, holdForOutputMonitor)) return;
        throw CaptureCapabilityError::captureNotRunning();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard guard(lock_);
        untrackInFlightLocked(context->record);
    }
    // Fencing comes before disposal so that events from a tap that is being stopped are already
    // stale.
    fenceRetiredReferenceGeneration(context->referenceGeneration);
    // After a timeout the creation may still occupy the backend, so the record is only marked as
    // abandoned and this thread does not wait for it. In the other cases no creation is pending
    // and the teardown can be waited for.
    if (timedOut) {
        context->record->markAbandoned();
    } else {
        context->record->disposeWaitingForTeardown();
    }
    {
        std::lock_guard guard(lock_);
        // Removes the canceller only if it belongs to this capture. A newer capture may have
        // installed its own by now, and that one must stay.
        if (echoCancellationPipelineGeneration_ == generation) {
            echoCancellationPipeline_.reset();
            echoCancellationPipelineGeneration_.reset();
            echoPathDelayStorage_.reset();
        }
    }
    std::rethrow_exception(error);
}

// Turns a created tap into the current one. A false result means that the attempt was superseded;
// nothing is acknowledged then, and the caller runs its failure cleanup.
bool MicrophoneAudioSource::finishReferenceCaptureStart(const ReferenceStartContext& context, int64_t generation,
                                                        bool holdForOutputMonitor) {
    {
        std::lock_guard guard(lock_);
        if (!installReferenceBackendLocked(context, generation)) return false;
    }
    // Acknowledged only after the install succeeded, since before that point the reference is not
    // yet connected to this source.
    referenceContinuity_.acknowledge(context.referenceContinuitySequence);
    // Held: the output route stays unconfirmed until the device-change
    // monitor is registered and re-baselines it.
    if (!holdForOutputMonitor) outputPathContinuity_.acknowledge(context.outputPathContinuitySequence);
    const uint64_t now = monotonicClock_->nowNanoseconds();
    ReferencePathLogLine line;
    {
        std::lock_guard guard(lock_);
        line = referencePath_.startHealthy(now);
        // A reset carries no token, because it applies to the ladder as a whole and not to one
        // attempt.
        rebuildLadder_.finishAttempt(ReferenceRebuildOutcome::ladderReset, std::nullopt, now);
    }
    logReferencePath(line);
    scheduleReferenceHealthTick(generation);
    return true;
}

// MARK: Events of the tap

void MicrophoneAudioSource::receiveReference(const CaptureAudioCallbackEvent& event, int64_t generation,
                                             int64_t referenceGeneration) {
    // Called for each event of a tap, with the generations the tap was created under. The pipeline
    // is copied out under the lock and fed outside it, so audio processing does not block the
    // source's state.
    std::shared_ptr<ReferenceEchoCancellationPipeline> pipeline;
    {
        std::lock_guard guard(lock_);
        // Three things must match: the capture, the capture the canceller was built for, and the
        // tap itself. The last one matters during a rebuild, where the capture stays the same
        // while the tap changes.
        if (generation != captureGeneration_ || echoCancellationPipelineGeneration_ != generation ||
            referenceGeneration != referenceGeneration_) {
            return;
        }
        pipeline = echoCancellationPipeline_;
        // This stamp is the sign of life for the reference. finishReferenceRebuild hands it to the
        // ladder to decide whether a rebuilt tap delivered frames.
        if (pipeline && event.packetValue()) referencePath_.lastReferenceFrameNanoseconds = monotonicClock_->nowNanoseconds();
    }
    if (!pipeline) return;
    if (const auto* packet = event.packetValue()) {
        pipeline->appendReference(*packet);
        return;
    }
    if (const auto* gap = event.gapValue()) {
        {
            // The pipeline has its own lock, and the Locked calls need it held. Both changes
            // happen under one hold, so no packet is processed between them.
            std::lock_guard guard(pipeline->lock());
            pipeline->setReferenceTimingInvalidLocked(false);
            pipeline->resetLocked(std::nullopt, false);
        }
        // Closes the raise made by the discontinuity provider, and only after the canceller was
        // reset. A gap without a sequence has no raise to close.
        if (gap->discontinuitySequence) referenceContinuity_.acknowledge(*gap->discontinuitySequence);
        return;
    }
    if (event.isFenced()) {
        // Raised without an acknowledgement here: the reference stays open until a later tap is
        // installed and acknowledges its own sequence. No rebuild starts from this callback; the
        // health tick decides on it.
        referenceContinuity_.raise();
        const uint64_t now = monotonicClock_->nowNanoseconds();
        markReferenceUnhealthy(ReferencePathReason::fence, now, now);
    }
}

// MARK: Health

void MicrophoneAudioSource::markReferenceUnhealthy(ReferencePathReason reason, uint64_t since, uint64_t now) {
    std::optional<ReferencePathLogLine> line;
    {
        std::lock_guard guard(lock_);
        // The path is told whether a rebuild is running or waiting for its next rung, as both mean
        // that recovery is already under way.
        const bool rebuildActive = rebuildLadder_.inFlight || rebuildLadder_.ladderRunning;
        line = referencePath_.markUnhealthy(reason, since, now, rebuildActive);
    }
    if (line) logReferencePath(*line);
}

void MicrophoneAudioSource::scheduleReferenceHealthTick(int64_t generation, std::optional<uint64_t> previousDeadline) {
    {
        std::lock_guard guard(lock_);
        // The stored generation marks a pending tick, so a second request for the same capture is
        // ignored and there is one chain of ticks. Either running or having a callback is enough
        // to arm a tick, whereas the tick itself needs both.
        if (generation != captureGeneration_ || !(running_ || callback_) || !hasReferencePath_ ||
            referenceHealthTickGeneration_ == generation) {
            return;
        }
        referenceHealthTickGeneration_ = generation;
    }
    // Ticks keep their 100 ms beat from one deadline to the next, so a tick
    // that ran late does not push the later ones back.
    const uint64_t now = timers_->uptimeNanoseconds();
    const uint64_t step = static_cast<uint64_t>(kHealthTickMilliseconds) * 1'000'000;
    // After a deadline at 1000 ms, a tick handled at 1030 ms sets the next one to 1100 ms. Handled
    // at 1250 ms, it gets 1250 ms instead, so missed beats are skipped rather than replayed one by
    // one.
    const uint64_t deadline = previousDeadline ? std::max(*previousDeadline + step, now) : timers_->deadlineAfter(kHealthTickMilliseconds);
    onRefreshQueueAt(deadline, [generation, deadline](MicrophoneAudioSource& source) {
        source.referenceHealthTick(generation, deadline);
    });
}

void MicrophoneAudioSource::referenceHealthTick(int64_t generation, uint64_t deadline) {
    const uint64_t now = monotonicClock_->nowNanoseconds();
    std::optional<ReferencePathReason> reason;
    {
        std::lock_guard guard(lock_);
        // A tick of an older capture finds another generation or none and leaves without touching
        // the newer chain.
        if (referenceHealthTickGeneration_ != generation) return;
        // Must be cleared before the tick is scheduled again, or scheduleReferenceHealthTick would
        // take this one for still pending and end the chain.
        referenceHealthTickGeneration_.reset();
        // Leaving here arms no further tick, which is how the chain ends when the capture does.
        if (generation != captureGeneration_ || !running_ || !callback_ || !hasReferencePath_) return;
        reason = referencePath_.rebuildReason(now, rebuildLadder_.inFlight);
    }
    // The rebuild only starts here and goes on asynchronously, so the tick continues with the
    // delay revalidation and the next beat while the tap is being replaced.
    if (reason) beginReferenceRebuild(generation, *reason);
    runEchoDelayRevalidation(now);
    scheduleReferenceHealthTick(generation, deadline);
}

// MARK: Rebuild ladder

void MicrophoneAudioSource::beginReferenceRebuild(int64_t generation, ReferencePathReason reason) {
    // Starts one rung: the ladder admits it, the old tap is stopped, and the new one is created
    // once that stop has been dealt with. Both the health tick and the back-off timer come in
    // here, so every condition is tested anew.
    const uint64_t now = monotonicClock_->nowNanoseconds();
    ReferencePathLogLine line;
    int64_t token = 0;
    {
        std::lock_guard guard(lock_);
        if (generation != captureGeneration_ || !running_ || !callback_ || !hasReferencePath_ || !selectedDevice_) return;
        // The ladder may refuse a rung, and then nothing has changed. The token names this
        // attempt, so a late result of an earlier one can be told apart.
        const auto rung = rebuildLadder_.begin(now);
        if (!rung) return;
        token = rung->token;
        line = referencePath_.beginRebuild(reason, rung->rung, now);
        // The rebuild installs a fresh delay: a pending output-path reset is dropped.
        outputPathResetPending_ = false;
    }
    logReferencePath(line);
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    stopReferenceBackend([weak, generation, reason, token] {
        auto source = weak.lock();
        if (!source) return;
        uint32_t deviceID = 0;
        {
            std::lock_guard guard(source->lock_);
            // The stop took time, so the capture is checked again. The device is also read now
            // rather than before the stop, so the rebuild uses the one selected at this moment.
            if (generation != source->captureGeneration_ || !source->selectedDevice_) return;
            deviceID = source->selectedDevice_->deviceID;
        }
        source->startReferenceCaptureForRebuild(deviceID, generation, reason, token);
    });
}

// Detaches the current tap and continues with the given work. The generation moves even if there
// is no backend, so that events still on their way are refused in both cases.
void MicrophoneAudioSource::stopReferenceBackend(std::function<void()> then) {
    std::shared_ptr<CaptureCapability::TimedProcessTapBackend> backend;
    {
        std::lock_guard guard(lock_);
        backend = std::exchange(currentReferenceBackend_, nullptr);
        ++referenceGeneration_;
        ++echoDelayRevalidationToken_;
        owedEchoDelayRevalidation_.reset();
    }
    if (!backend) {
        // The continuation is queued and not called directly, so the caller never runs it inside
        // its own call.
        refreshQueue_->async(std::move(then));
        return;
    }
    // The continuation ignores the teardown's result: the rebuild goes on whether or not the stop
    // finished within its budget.
    referenceTeardown_->begin([backend] { backend->stop(); }, kBackendStopBudgetMilliseconds, refreshQueue_,
                              [then = std::move(then)](bool) { then(); });
}

// Detaches the tap under the lock but leaves the stop itself to the caller, who gets it as a
// function. The function is empty if there is nothing to stop, so it must be tested before it is
// called.
std::function<void()> MicrophoneAudioSource::takeReferenceBackendForStop() {
    if (!hasReferencePath_) return {};
    std::shared_ptr<CaptureCapability::TimedProcessTapBackend> backend;
    {
        std::lock_guard guard(lock_);
        backend = std::exchange(currentReferenceBackend_, nullptr);
        ++referenceGeneration_;
        ++echoDelayRevalidationToken_;
        owedEchoDelayRevalidation_.reset();
        // With the ladder reset, results of a rung still in flight are matched against a ladder
        // that has moved on.
        rebuildLadder_.finishAttempt(ReferenceRebuildOutcome::ladderReset, std::nullopt, monotonicClock_->nowNanoseconds());
    }
    if (!backend) return {};
    return [backend] { backend->stop(); };
}

// The ladder accepts the failure only if the token fits the attempt it is waiting for. A late or
// repeated report is refused and schedules no rung, so one attempt cannot lead to two successors.
void MicrophoneAudioSource::failReferenceRebuildAttempt(int64_t generation, ReferencePathReason reason, int64_t token) {
    bool accepted = false;
    {
        std::lock_guard guard(lock_);
        accepted =
            rebuildLadder_.finishAttempt(ReferenceRebuildOutcome::attemptFailed, token, monotonicClock_->nowNanoseconds());
    }
    if (accepted) scheduleReferenceRebuildRung(generation, reason);
}

void MicrophoneAudioSource::startReferenceCaptureForRebuild(uint32_t inputDeviceID, int64_t generation,
                                                            ReferencePathReason reason, int64_t token) {
    // The old tap was detached before this call, so the backend normally comes from the factory.
    // Failing to get one counts as a failed attempt and goes to the next rung.
    const auto opened = openReferenceGeneration(generation);
    if (!opened) {
        failReferenceRebuildAttempt(generation, reason, token);
        return;
    }
    const ReferenceStartContext context = *opened;
    int64_t changeSequence = 0;
    {
        std::lock_guard guard(lock_);
        // Taken before the reading begins, so that an output change during the reading is noticed
        // when the canceller is installed.
        changeSequence = outputPathChangeSequence_;
    }
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    // From here the work runs in callbacks, without blocking the refresh queue as the first start
    // does. The context is captured by value and keeps the backend and the record alive between
    // the steps.
    readEchoPathKeepingLastEstimate(inputDeviceID, generation, [weak, context, generation, reason, token,
                                                                changeSequence](EchoPathDelay delay) {
        auto source = weak.lock();
        if (!source) return;
        // Covers the failures before the hardware call. The next rung is scheduled last, after the
        // record is disposed of and its generation fenced.
        auto failRung = [&] {
            source->disposeReferenceRecord(context.record, true);
            source->fenceRetiredReferenceGeneration(context.referenceGeneration);
            source->failReferenceRebuildAttempt(generation, reason, token);
        };
        // An exception has no caller to go to from this callback, so any failure to install the
        // canceller becomes a failed rung.
        try {
            source->installReferenceCanceller(generation, delay, changeSequence);
        } catch (...) {
            failRung();
            return;
        }
        source->orderingSeam_->pass(MicrophoneOrderingPoint::afterCancellerInstallBeforeFormatRead);
        if (!context.record->markStarted()) {
            source->orderingSeam_->pass(MicrophoneOrderingPoint::atClaimCommit);
            failRung();
            return;
        }
        const auto record = context.record;
        auto completion = [weak, context, generation, reason,
                           token](std::optional<BoundedHardwareCall::Result<void>> answer) {
            auto source = weak.lock();
            if (!source) return;
            // Timed out: as in the first start, the creation may still be running, so the record
            // is abandoned rather than disposed of. The abandoned mark also keeps a late success
            // from being installed.
            if (!answer) {
                {
                    std::lock_guard guard(source->lock_);
                    source->untrackInFlightLocked(context.record);
                }
                context.record->markAbandoned();
                source->fenceRetiredReferenceGeneration(context.referenceGeneration);
                source->failReferenceRebuildAttempt(generation, reason, token);
                return;
            }
            // The creation answered with an exception. Its content is not needed, since the ladder
            // treats each failed attempt alike.
            if (answer->index() == 1) {
                source->disposeReferenceRecord(context.record, true);
                source->fenceRetiredReferenceGeneration(context.referenceGeneration);
                source->failReferenceRebuildAttempt(generation, reason, token);
                return;
            }
            bool installed = false;
            {
                std::lock_guard guard(source->lock_);
                installed = source->installReferenceBackendLocked(context, generation);
            }
            if (!installed) {
                // Left to the generation that superseded this rung.
                source->disposeReferenceRecord(context.record, true);
                source->fenceRetiredReferenceGeneration(context.referenceGeneration);
                return;
            }
            source->referenceContinuity_.acknowledge(context.referenceContinuitySequence);
            source->outputPathContinuity_.acknowledge(context.outputPathContinuitySequence);
            {
                std::lock_guard guard(source->lock_);
                const uint64_t now = source->monotonicClock_->nowNanoseconds();
                // The frame stamp and the install mark get the same time, so frames of the old tap
                // cannot pass for frames of the new one. A packet from the new tap then moves the
                // stamp on.
                source->referencePath_.lastReferenceFrameNanoseconds = now;
                source->rebuildLadder_.noteRebuiltTapInstalled(now);
                // An installed tap is not yet reported as healthy; it still has to show frames
                // during its probation.
                source->referencePath_.state = ReferencePathState::rebuilding;
            }
            // Has no effect if the tick chain is still running, which is the usual case during a
            // rebuild.
            source->scheduleReferenceHealthTick(generation);
            // The verdict is given after the probation time. The token goes along, so a verdict
            // for an attempt that was replaced meanwhile is refused by the ladder.
            source->onRefreshQueueAfter(MicrophoneReferenceRebuildLadder::probationMilliseconds,
                                        [generation, reason, token](MicrophoneAudioSource& self) {
                                            self.finishReferenceRebuild(generation, reason, token);
                                        });
        };
        auto reserved = source->hardwareCall_->reserve<void>(
            BoundedHardwareCall::Operation::createReference, generation, source->referenceCreateWork(context, generation),
            BoundedHardwareCall::StartUndo<void>{[record](BoundedHardwareCall::Result<void>) { record->disposeDetached(); }},
            std::move(completion));
        source->orderingSeam_->pass(MicrophoneOrderingPoint::atClaimCommit);
        source->hardwareCall_->run(reserved, kReferenceStartDeadlineMilliseconds, source->refreshQueue_);
    });
}

// Judges the rebuilt tap at the end of its probation. Frames seen since the install end the
// attempt as a success; a silent tap counts as a failure and leads to the next rung, although its
// creation succeeded.
void MicrophoneAudioSource::finishReferenceRebuild(int64_t generation, ReferencePathReason reason, int64_t token) {
    bool accepted = false;
    bool frames = false;
    {
        std::lock_guard guard(lock_);
        if (generation != captureGeneration_) return;
        frames = rebuildLadder_.rebuiltTapDeliveredFrames(referencePath_.lastReferenceFrameNanoseconds);
        accepted = rebuildLadder_.finishAttempt(
            frames ? ReferenceRebuildOutcome::rebuiltWithFrames : ReferenceRebuildOutcome::rebuiltWithoutFrames, token,
            monotonicClock_->nowNanoseconds());
    }
    // Both conditions are needed: a refused token means another attempt owns the ladder, and a tap
    // with frames needs no further rung.
    if (accepted && !frames) scheduleReferenceRebuildRung(generation, reason);
}

// The ladder supplies the wait for the next rung. The timer carries only the generation and the
// reason, and beginReferenceRebuild checks again whether the capture still runs when it fires.
void MicrophoneAudioSource::scheduleReferenceRebuildRung(int64_t generation, ReferencePathReason reason) {
    int64_t delay = 0;
    {
        std::lock_guard guard(lock_);
        delay = rebuildLadder_.nextRungDelayMilliseconds(monotonicClock_->nowNanoseconds());
    }
    onRefreshQueueAfter(delay, [generation, reason](MicrophoneAudioSource& source) {
        source.beginReferenceRebuild(generation, reason);
    });
}

// MARK: Session end

void MicrophoneAudioSource::finishReferencePathForStop(int64_t session) {
    std::optional<ReferencePathLogLine> line;
    {
        std::lock_guard guard(lock_);
        // Compared with the lifecycle generation, not the capture generation used elsewhere here,
        // so a session that was already followed by another one cannot close the newer path.
        if (session != lifecycleGeneration_ || !hasReferencePath_) return;
        line = referencePath_.finishForStop();
        // The ladder is reset only if the path had something to finish; without a line there is
        // neither a reset nor a log entry.
        if (line) {
            rebuildLadder_.finishAttempt(ReferenceRebuildOutcome::ladderReset, std::nullopt, monotonicClock_->nowNanoseconds());
        }
    }
    if (line) logReferencePath(*line);
}

// MARK: Echo-path delay

MicrophoneAudioSource::EchoPathReadingWork MicrophoneAudioSource::echoPathReadingWork(uint32_t inputDeviceID) {
    std::optional<int64_t> last;
    {
        std::lock_guard guard(lock_);
        // The last estimate is copied now, so the reading can use it on the hardware thread
        // without taking the source's lock.
        last = lastEchoPathDelayMilliseconds_;
    }
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    // Provider and estimator are captured on their own, and the source only weakly, to learn
    // whether it still exists when the reading begins.
    std::function<MicrophoneEchoPathReading()> work = [weak, provider = outputPathProvider_,
                                                       estimator = routeLatencyEstimator_, inputDeviceID, last] {
        if (weak.expired()) throw CaptureCapabilityError::captureNotRunning();
        return readEchoPathOnce(inputDeviceID, last, provider.get(), *estimator);
    };
    return {last, std::move(work)};
}

// Blocking form for the first start. A timeout is tolerated: with a last estimate of 42 ms the
// result is 42 ms marked as fallback, and without one it is the fallback constant. An exception
// from the reading is passed on and fails the start.
EchoPathDelay MicrophoneAudioSource::estimateEchoPathDelay(uint32_t inputDeviceID, int64_t generation) {
    auto [last, work] = echoPathReadingWork(inputDeviceID);
    auto reserved = hardwareCall_->reserve<MicrophoneEchoPathReading>(
        BoundedHardwareCall::Operation::readRoute, generation, std::move(work),
        [](BoundedHardwareCall::Result<MicrophoneEchoPathReading>) {});
    const auto answer = hardwareCall_->runBlocking(reserved, kRouteReadDeadlineMilliseconds, refreshQueue_);
    if (!answer) return EchoPathDelay{last.value_or(kFallbackEchoPathDelayMilliseconds), EchoPathDelaySource::fallback};
    if (answer->index() == 1) std::rethrow_exception(std::get<1>(*answer));
    const auto& reading = std::get<0>(*answer);
    {
        std::lock_guard guard(lock_);
        lastEchoPathDelayMilliseconds_ = reading.delayMilliseconds;
    }
    return EchoPathDelay{reading.delayMilliseconds, reading.delaySource};
}

// Callback form of the reading, which reports a timeout and an exception alike as an empty result.
// Callers that need a delay anyway use readEchoPathKeepingLastEstimate.
void MicrophoneAudioSource::readEchoPath(uint32_t inputDeviceID, int64_t generation, bool rememberEstimate,
                                         std::function<void(std::optional<MicrophoneEchoPathReading>)> completion) {
    std::function<MicrophoneEchoPathReading()> work = echoPathReadingWork(inputDeviceID).work;
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    auto done = [weak, generation, rememberEstimate, completion = std::move(completion)](
                    std::optional<BoundedHardwareCall::Result<MicrophoneEchoPathReading>> answer) {
        if (!answer || answer->index() != 0) {
            completion(std::nullopt);
            return;
        }
        const auto& reading = std::get<0>(*answer);
        if (rememberEstimate) {
            if (auto source = weak.lock()) {
                std::lock_guard guard(source->lock_);
                // A reading that outlived its capture is still handed to the completion, but it
                // does not replace the estimate a newer capture relies on.
                if (generation == source->captureGeneration_) source->lastEchoPathDelayMilliseconds_ = reading.delayMilliseconds;
            }
        }
        completion(reading);
    };
    auto reserved = hardwareCall_->reserve<MicrophoneEchoPathReading>(
        BoundedHardwareCall::Operation::readRoute, generation, std::move(work),
        [](BoundedHardwareCall::Result<MicrophoneEchoPathReading>) {}, std::move(done));
    hardwareCall_->run(reserved, kRouteReadDeadlineMilliseconds, refreshQueue_);
}

// Gives the completion a delay in every outcome, so a rebuild does not fail just because the route
// could not be read. Unlike the blocking form, it also covers a reading that threw.
void MicrophoneAudioSource::readEchoPathKeepingLastEstimate(uint32_t inputDeviceID, int64_t generation,
                                                            std::function<void(EchoPathDelay)> completion) {
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    readEchoPath(inputDeviceID, generation, true,
                 [weak, completion = std::move(completion)](std::optional<MicrophoneEchoPathReading> reading) {
                     if (reading) {
                         completion(EchoPathDelay{reading->delayMilliseconds, reading->delaySource});
                         return;
                     }
                     // The estimate is looked up when the reading has failed, not when it began,
                     // so a value stored in the meantime is used. If the source is gone or has no
                     // estimate, the fallback constant applies.
                     std::optional<int64_t> known;
                     if (auto source = weak.lock()) {
                         std::lock_guard guard(source->lock_);
                         known = source->lastEchoPathDelayMilliseconds_;
                     }
                     completion(EchoPathDelay{known.value_or(kFallbackEchoPathDelayMilliseconds), EchoPathDelaySource::fallback});
                 });
}

}  // namespace CaptureClientCore
