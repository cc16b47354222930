// Revalidation of a fallback echo-path delay: after a rebuilt reference
// makes cancellation work again on a delay that is only a fallback, up to
// three fresh readings, at least 500 ms apart and each launched by a
// health tick, may confirm it (then it counts as measured) or not.

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"

namespace CaptureClientCore {

namespace {

// Attempts are counted at launch and checked when one finishes without a result: after the first
// and second the debt stays open, after the third it is exhausted.
constexpr int64_t kRevalidationAttempts = 3;
// Half a second in nanoseconds, counted from the end of one attempt and not from its launch.
constexpr uint64_t kRevalidationSpacingNanoseconds = 500'000'000;

}  // namespace

// Captures what a delay reading depends on, so a result that arrives later can be matched against
// the state it was launched in. Returns nothing if there is no running capture with a pipeline of
// the same generation and an installed delay.
std::optional<MicrophoneAudioSource::EchoDelayRevalidationStamp> MicrophoneAudioSource::echoDelayRevalidationStampLocked(
    bool requiresHealthy) const {
    if (!running_ || !callback_ || !selectedDevice_ || !echoCancellationPipeline_ ||
        echoCancellationPipelineGeneration_ != captureGeneration_ || !echoPathDelayStorage_) {
        return std::nullopt;
    }
    // The stricter form also wants the reference path in working order. Callers use the looser one
    // to ask whether the debt still applies at all, and this one to ask whether a reading makes
    // sense now.
    if (requiresHealthy &&
        (referencePath_.state != ReferencePathState::healthy || referencePath_.bypass || rebuildLadder_.ladderRunning)) {
        return std::nullopt;
    }
    EchoDelayRevalidationStamp stamp;
    stamp.lifecycleGeneration = lifecycleGeneration_;
    stamp.captureGeneration = captureGeneration_;
    stamp.referenceGeneration = referenceGeneration_;
    stamp.monitorInstance = monitorClaim_.instance();
    stamp.inputDeviceID = selectedDevice_->deviceID;
    // The raw address serves as identity only. The revalidation context holds a shared pointer to
    // the same pipeline, so the address cannot be reused by a new one while a reading is out.
    stamp.pipeline = echoCancellationPipeline_.get();
    stamp.outputPathChangeSequence = outputPathChangeSequence_;
    stamp.delay = *echoPathDelayStorage_;
    return stamp;
}

void MicrophoneAudioSource::armEchoDelayRevalidationLocked(const std::shared_ptr<ReferenceEchoCancellationPipeline>& pipeline) {
    if (outputPathResetPending_ || pipeline != echoCancellationPipeline_) return;
    const auto stamp = echoDelayRevalidationStampLocked(true);
    // A measured delay owes no confirmation. For a fallback the debt starts with no attempts used
    // and no waiting time, so the next tick may launch a reading.
    if (!stamp || stamp->delay.source != EchoPathDelaySource::fallback) return;
    ++echoDelayRevalidationToken_;
    owedEchoDelayRevalidation_ = EchoDelayRevalidationDebt{*stamp, pipeline, 0, 0, false};
}

void MicrophoneAudioSource::dropEchoDelayRevalidationLocked() {
    // Raising the token makes contexts already handed out stale, so a late reading cannot act on a
    // debt that was dropped.
    ++echoDelayRevalidationToken_;
    owedEchoDelayRevalidation_.reset();
}

// Decides on a tick whether to launch a reading. A debt whose hint no longer matches is dropped,
// while an unhealthy path or a too early tick only postpones it and uses up no attempt.
std::optional<MicrophoneAudioSource::EchoDelayRevalidationContext> MicrophoneAudioSource::serviceEchoDelayRevalidationLocked(
    uint64_t now) {
    if (!owedEchoDelayRevalidation_) return std::nullopt;
    auto& debt = *owedEchoDelayRevalidation_;
    const auto current = echoDelayRevalidationStampLocked(false);
    if (!current || !current->ownsSameHint(debt.stamp)) {
        dropEchoDelayRevalidationLocked();
        return std::nullopt;
    }
    if (debt.inFlight || outputPathResetPending_ || monitorClaim_.phase() != MicrophoneMonitorClaim::Phase::registered ||
        now < debt.notBeforeNanoseconds) {
        return std::nullopt;
    }
    const auto healthy = echoDelayRevalidationStampLocked(true);
    if (!healthy) return std::nullopt;
    debt.inFlight = true;
    // The attempt counts from its launch, whether or not a reading comes back. The new token ties
    // the context to this launch alone.
    debt.attemptsUsed += 1;
    ++echoDelayRevalidationToken_;
    return EchoDelayRevalidationContext{echoDelayRevalidationToken_, *healthy, debt.pipeline};
}

bool MicrophoneAudioSource::echoDelayRevalidationIsCurrentLocked(const EchoDelayRevalidationContext& context) const {
    // The whole stamp has to match, which is stricter than ownsSameHint. A path that is no longer
    // healthy yields no stamp and so compares unequal.
    return context.token == echoDelayRevalidationToken_ && context.pipeline == echoCancellationPipeline_ &&
           !outputPathResetPending_ && echoDelayRevalidationStampLocked(true) == std::optional(context.stamp);
}

void MicrophoneAudioSource::runEchoDelayRevalidation(uint64_t now) {
    std::optional<EchoDelayRevalidationContext> context;
    bool current = false;
    {
        std::lock_guard guard(lock_);
        context = serviceEchoDelayRevalidationLocked(now);
        if (context) current = echoDelayRevalidationIsCurrentLocked(*context);
    }
    if (!context) return;
    // finishEchoDelayRevalidation takes lock_ itself, so it is called after the scope above has
    // closed.
    if (!current) {
        finishEchoDelayRevalidation(*context);
        return;
    }
    revalidateEchoDelay(*context);
}

// Checks the monitor first and reads the echo path only if that is healthy. Each callback holds
// the source weakly and compares the context again, because the state can change during either
// wait.
void MicrophoneAudioSource::revalidateEchoDelay(const EchoDelayRevalidationContext& context) {
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    readOutputPathMonitoringHealth([weak, context](MonitorHealth health) {
        auto source = weak.lock();
        if (!source) return;
        bool current = false;
        {
            std::lock_guard guard(source->lock_);
            current = source->echoDelayRevalidationIsCurrentLocked(context);
        }
        if (health != MonitorHealth::healthy || !current) {
            source->finishEchoDelayRevalidation(context);
            return;
        }
        source->readEchoPath(context.stamp.inputDeviceID, context.stamp.captureGeneration, false,
                             [weak, context](std::optional<MicrophoneEchoPathReading> reading) {
            auto held = weak.lock();
            if (!held) return;
            std::string_view outcome;
            {
                std::lock_guard guard(held->lock_);
                // A stale context or a missing reading leaves the outcome empty, and
                // finishEchoDelayRevalidation then decides about another attempt.
                if (!held->echoDelayRevalidationIsCurrentLocked(context) || !reading) {
                    outcome = {};
                } else if (reading->delaySource == EchoPathDelaySource::fallback || reading->meetingProcessGone ||
                           reading->delayMilliseconds != context.stamp.delay.milliseconds) {
                    const bool mismatch = reading->delaySource == EchoPathDelaySource::measured && !reading->meetingProcessGone;
                    if (context.token == held->echoDelayRevalidationToken_ && held->owedEchoDelayRevalidation_ &&
                        held->owedEchoDelayRevalidation_->inFlight) {
                        const auto stamp = held->echoDelayRevalidationStampLocked(false);
                        const bool sameHint = stamp && stamp->ownsSameHint(held->owedEchoDelayRevalidation_->stamp);
                        held->dropEchoDelayRevalidationLocked();
                        outcome = sameHint ? (mismatch ? "mismatch" : "unresolved") : "superseded";
                    } else {
                        return;
                    }
                } else if (context.stamp.delay.source == EchoPathDelaySource::fallback) {
                    // The same milliseconds measured: the fallback is confirmed.
                    held->echoPathDelayStorage_ = EchoPathDelay{reading->delayMilliseconds, EchoPathDelaySource::measured};
                    // Dropped in the same lock scope as the promotion, so no tick can launch a
                    // reading for a delay that now counts as measured.
                    held->dropEchoDelayRevalidationLocked();
                    outcome = "promoted";
                }
            }
            if (outcome.empty()) {
                held->finishEchoDelayRevalidation(context);
                return;
            }
            // The reading is only dereferenced for a mismatch, an outcome that cannot arise
            // without one.
            held->logEchoDelayRevalidation(outcome, context,
                                           outcome == "mismatch" ? std::optional(reading->delayMilliseconds) : std::nullopt);
        });
    });
}

// Closes an attempt that brought no usable reading: either it leaves the debt open for a later
// tick, without a log entry, or it ends the debt and logs why.
void MicrophoneAudioSource::finishEchoDelayRevalidation(const EchoDelayRevalidationContext& context) {
    std::string_view outcome;
    {
        std::lock_guard guard(lock_);
        // A token that moved on means the debt, if there is one, belongs to a newer launch, so it
        // is left untouched.
        if (context.token != echoDelayRevalidationToken_ || !owedEchoDelayRevalidation_ ||
            !owedEchoDelayRevalidation_->inFlight) {
            outcome = "superseded";
        } else {
            ++echoDelayRevalidationToken_;
            auto& debt = *owedEchoDelayRevalidation_;
            const auto stamp = echoDelayRevalidationStampLocked(false);
            const bool sameHint = stamp && stamp->ownsSameHint(debt.stamp);
            if (sameHint && debt.attemptsUsed < kRevalidationAttempts) {
                debt.inFlight = false;
                // An attempt that finishes at 2.0 s blocks ticks until 2.5 s; a tick at 2.4 s
                // launches nothing.
                debt.notBeforeNanoseconds = monotonicClock_->nowNanoseconds() + kRevalidationSpacingNanoseconds;
                return;
            }
            owedEchoDelayRevalidation_.reset();
            outcome = sameHint ? "exhausted" : "superseded";
        }
    }
    logEchoDelayRevalidation(outcome, context, std::nullopt);
}

void MicrophoneAudioSource::logEchoDelayRevalidation(std::string_view outcome, const EchoDelayRevalidationContext& context,
                                                     std::optional<int64_t> measuredMilliseconds) {
    std::string detail = "outcome=" + std::string(outcome);
    // Only a mismatch carries the two delays, for instance "outcome=mismatch installed_ms=80
    // measured_ms=95". A missing measurement would show as -1.
    if (outcome == "mismatch") {
        detail += " installed_ms=" + std::to_string(context.stamp.delay.milliseconds) +
                  " measured_ms=" + std::to_string(measuredMilliseconds.value_or(-1));
    }
    CaptureDiagnostics::event("aec_delay_revalidation", detail);
}

}  // namespace CaptureClientCore
