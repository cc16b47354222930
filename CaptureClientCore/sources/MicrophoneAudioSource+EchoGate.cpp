// The echo gate every microphone packet passes when the source captures a
// reference: through the canceller, unprocessed ("bypass"), or withheld
// (the first half second of a session while the reference is unusable and
// nothing was cancelled yet); the marks of each packet that leaves it, the
// reference health it sees, the bypass flag, and the metrics.

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackPacket;
using GateState = EchoCancellationMetrics::GateState;

namespace {

// A reference frame exactly this old already counts as starved: with the last frame at 2.0 s, a
// packet at 2.499 s still finds it fresh and one at 2.5 s does not.
constexpr uint64_t kFreshReferenceNanoseconds = 500'000'000;
// Counted from the first microphone packet that got past the generation check, not from the moment
// the session started.
constexpr uint64_t kWithholdingNanoseconds = 500'000'000;

// An unset start answers false, and so does a clock reading earlier than the start, because the
// unsigned subtraction would otherwise wrap to a huge span. The bound is inclusive: a start of
// 1,000,000,000 and a span of 500,000,000 turn true at 1,500,000,000.
bool atLeastSince(std::optional<uint64_t> since, uint64_t now, uint64_t span) {
    return since && now >= *since && now - *since >= span;
}

// Moves the samples out of the result, so the frame count has to be taken first and callers test
// for empty samples before the call. The output is mono, which is why the sample count serves as
// the frame count. The echo marks are left for the caller to set.
CaptureAudioCallbackPacket outputPacket(EchoCancellationMicrophoneResult& result, const CaptureAudioCallbackPacket& input) {
    CaptureAudioCallbackPacket out;
    out.frameCount = static_cast<int64_t>(result.samples.size());
    out.samples = std::move(result.samples);
    out.channelCount = 1;
    // Without a timing from the pipeline the packet keeps its default timing; the input's timing
    // is not copied over, as the samples need not line up with it.
    if (result.timing) out.timing = *result.timing;
    out.sampleRate = ReferenceEchoCancellationPipeline::kProcessingSampleRate;
    out.preWorkerAgeNanoseconds = input.preWorkerAgeNanoseconds;
    out.handoffSnapshot = input.handoffSnapshot;
    return out;
}

void logReferencePath(const ReferencePathLogLine& line) { CaptureDiagnostics::event(kReferencePathStage, line.detail()); }

}  // namespace

// A packet goes through the gate and reaches receivePacket only if the gate lets something out.
// Gaps, and events that are neither packet nor gap, are passed on to receive unchanged.
void MicrophoneAudioSource::receiveMicrophoneEvent(const CaptureAudioCallbackEvent& event, int64_t generation) {
    if (const auto* packet = event.packetValue()) {
        if (auto out = processMicrophoneForTransport(*packet, generation)) {
            receivePacket(*out, generation);
            std::lock_guard guard(lock_);
            // Hands the sample buffer back once receivePacket has returned, so that the next
            // packet can reuse its allocation.
            transportSamples_ = std::move(out->samples);
        }
        return;
    }
    if (event.gapValue()) {
        // A hole in the microphone: the carried remainder and the
        // canceller's capture side start over.
        std::shared_ptr<ReferenceEchoCancellationPipeline> pipeline;
        {
            std::lock_guard guard(lock_);
            // A gap left over from an earlier capture must not reset the current one; the pipeline
            // then stays null and the event is merely forwarded.
            if (generation == captureGeneration_) {
                if (chunkAssembler_) chunkAssembler_.emplace(MicrophoneChunkAssembler(48000));
                pipeline = echoCancellationPipeline_;
            }
        }
        if (pipeline) {
            // The pipeline has its own lock, taken here after lock_ has been released. The shared
            // pointer keeps the pipeline alive should the source replace it in between.
            std::lock_guard guard(pipeline->lock());
            pipeline->setReferenceTimingInvalidLocked(false);
            pipeline->resetLocked(std::nullopt, false);
        }
    }
    receive(event, generation);
}

// Picks one of the gate's three outcomes and returns the packet to send on. An empty return means
// a stale generation, a withheld packet, or a pipeline that produced no samples from this packet.
std::optional<CaptureAudioCallbackPacket> MicrophoneAudioSource::processMicrophoneForTransport(
    const CaptureAudioCallbackPacket& packet, int64_t generation) {
    std::shared_ptr<ReferenceEchoCancellationPipeline> pipeline;
    const uint64_t now = monotonicClock_->nowNanoseconds();
    std::vector<float> storage;
    {
        std::lock_guard guard(lock_);
        if (generation != captureGeneration_ || echoCancellationPipelineGeneration_ != generation ||
            !echoCancellationPipeline_) {
            return std::nullopt;
        }
        storage = std::move(transportSamples_);
        pipeline = echoCancellationPipeline_;
        if (!firstMicrophonePacketNanoseconds_) firstMicrophonePacketNanoseconds_ = now;
    }

    std::optional<GateState> unusable;
    // The first match names the gate state, so a changed output route wins over a closed reference
    // fence, and both win over a reference that has merely gone quiet.
    if (!outputPathContinuity_.isOpen()) {
        markReferenceUnhealthy(ReferencePathReason::routeChange, now, now);
        unusable = GateState::outputPathUnavailable;
    } else if (!referenceContinuity_.isOpen()) {
        markReferenceUnhealthy(ReferencePathReason::fence, now, now);
        unusable = GateState::referenceUnavailable;
    } else {
        std::optional<uint64_t> last;
        bool fresh = true;
        {
            std::lock_guard guard(lock_);
            last = referencePath_.lastReferenceFrameNanoseconds;
            // A reference that has not delivered any frame yet passes as fresh and is left for the
            // pipeline to judge. The clock was read before this lock, so the last frame may be
            // later than now; that case is tested before the unsigned subtraction. A replaced
            // pipeline also passes, since the timestamp may not belong to the one held here.
            fresh = !last || now < *last || now - *last < kFreshReferenceNanoseconds || echoCancellationPipeline_ != pipeline;
        }
        if (!fresh) {
            // Unlike the two cases above, this passes the time of the last frame, which is when
            // the reference fell silent. It is certainly set, because an unset one counts as
            // fresh.
            markReferenceUnhealthy(ReferencePathReason::starved, *last, now);
            unusable = GateState::referenceStarved;
        }
    }

    if (unusable) {
        noteBypassSignal(now);
        bool passUnprocessed = false;
        {
            std::lock_guard guard(lock_);
            passUnprocessed = referenceHasCancelled_ || atLeastSince(firstMicrophonePacketNanoseconds_, now, kWithholdingNanoseconds);
        }
        if (passUnprocessed) return bypassMicrophoneForTransport(packet, pipeline);
        // Even a withheld packet reports metrics, so the handler still learns why nothing is
        // coming out.
        deliverEchoMetrics(pipeline->gatedMetrics(*unusable, packet.timing.hostTimeNanoseconds));
        return std::nullopt;
    }

    noteBypassSignal(now);
    bool bypassWhenRefused = false;
    std::optional<EchoPathDelay> delayBefore;
    {
        std::lock_guard guard(lock_);
        bypassWhenRefused = referenceHasCancelled_ || atLeastSince(firstMicrophonePacketNanoseconds_, now, kWithholdingNanoseconds);
        // Read before and again after the processing, which runs without lock_: a route reset can
        // swap the delay meanwhile, and the marks are derived from both values.
        delayBefore = echoPathDelayStorage_;
    }
    auto result = pipeline->processMicrophone(packet, bypassWhenRefused, std::move(storage));
    if (result.cancelledAnyFrame) {
        std::lock_guard guard(lock_);
        referenceHasCancelled_ = true;
    }
    bool cleared = false;
    if (!result.refusedState) {
        // An accepted packet that yielded no samples does not end the bypass; it takes actual
        // output to do that.
        if (!result.samples.empty()) cleared = resumeEchoCancellationIfBypassing(pipeline, generation);
    } else {
        if (*result.refusedState == GateState::referenceStarved) {
            markReferenceUnhealthy(ReferencePathReason::referenceStarved, now, now);
        } else if (*result.refusedState == GateState::processingFailed) {
            markReferenceUnhealthy(ReferencePathReason::processingFailed, now, now);
        } else {
            noteUncancelledOutput(now);
        }
        noteBypassSignal(now);
    }
    deliverEchoMetrics(result.metrics);

    std::optional<CaptureAudioCallbackPacket> out;
    if (!result.samples.empty()) {
        std::optional<EchoPathDelay> delayAfter;
        {
            std::lock_guard guard(lock_);
            delayAfter = echoPathDelayStorage_;
        }
        const auto marks = MicrophoneEchoGate::processedPacketMarks(delayBefore, delayAfter, result.refusedState,
                                                                    result.metrics, result.cancelledAnyFrame);
        out = outputPacket(result, packet);
        out->echoCancellationVerified = marks.echoCancellationVerified;
        out->echoCancellationRefusal = marks.echoCancellationRefusal;
    }
    // The reset waits until the packet has been marked and built, and happens only if the bypass
    // flag was really set.
    if (cleared) {
        std::lock_guard guard(pipeline->lock());
        pipeline->setReferenceTimingInvalidLocked(false);
        pipeline->resetLocked(std::nullopt, true);
    }
    return out;
}

// Notes the host time and takes the unprocessed samples under one hold of the pipeline lock, so no
// other user of that lock gets between the two. What leaves here is marked as unverified, with
// bypass as the reason.
std::optional<CaptureAudioCallbackPacket> MicrophoneAudioSource::bypassMicrophoneForTransport(
    const CaptureAudioCallbackPacket& packet, const std::shared_ptr<ReferenceEchoCancellationPipeline>& pipeline) {
    EchoCancellationMicrophoneResult result;
    {
        std::lock_guard guard(pipeline->lock());
        pipeline->setLastMicrophoneHostTimeNanosecondsLocked(packet.timing.hostTimeNanoseconds);
        result = pipeline->bypassMicrophoneLocked(packet, std::nullopt);
    }
    deliverEchoMetrics(result.metrics);
    if (result.samples.empty()) return std::nullopt;
    auto out = outputPacket(result, packet);
    out.echoCancellationVerified = false;
    out.echoCancellationRefusal = CaptureCapability::EchoCancellationEvidenceRefusal::bypass;
    return out;
}

// The state changes under lock_, but the line is written after its release, so logging does not
// hold up other users of the lock. noteUncancelledOutput follows the same pattern.
void MicrophoneAudioSource::noteBypassSignal(uint64_t now) {
    std::optional<ReferencePathLogLine> line;
    {
        std::lock_guard guard(lock_);
        line = referencePath_.noteBypassSignal(now);
    }
    if (line) logReferencePath(*line);
}

void MicrophoneAudioSource::noteUncancelledOutput(uint64_t now) {
    std::optional<ReferencePathLogLine> line;
    {
        std::lock_guard guard(lock_);
        line = referencePath_.noteUncancelledOutput(now);
    }
    if (line) logReferencePath(*line);
}

bool MicrophoneAudioSource::resumeEchoCancellationIfBypassing(
    const std::shared_ptr<ReferenceEchoCancellationPipeline>& pipeline, int64_t generation) {
    std::optional<MicrophoneReferencePath::Resumed> resumed;
    {
        std::lock_guard guard(lock_);
        // The packet was processed without lock_, so the capture or its pipeline may have been
        // replaced; success on the old one says nothing about the new.
        if (generation != captureGeneration_ || pipeline != echoCancellationPipeline_) return false;
        resumed = referencePath_.resume();
        if (!resumed) return false;
        // Must be read before finishAttempt, which is told to reset the ladder.
        const bool ladderWasRunning = rebuildLadder_.ladderRunning;
        rebuildLadder_.finishAttempt(ReferenceRebuildOutcome::ladderReset, std::nullopt, monotonicClock_->nowNanoseconds());
        // A rebuilt reference runs on a delay that may be only a fallback.
        if (ladderWasRunning) armEchoDelayRevalidationLocked(pipeline);
    }
    logReferencePath(resumed->line);
    return resumed->bypassWasSet;
}

void MicrophoneAudioSource::reportEchoCancellationMetrics(const EchoCancellationMetrics& metrics) {
    bool due = false;
    {
        std::lock_guard guard(lock_);
        due = echoHealthThrottle_.shouldLog(metrics.gateState, monotonicClock_->nowNanoseconds());
    }
    if (due) CaptureDiagnostics::event("aec_health", MicrophoneEchoGate::healthLogDetail(metrics));
}

// The handler receives the metrics of each call, while the log line is throttled by gate state and
// time. Neither lock_ nor the pipeline lock is held by the gate's methods while the handler runs.
void MicrophoneAudioSource::deliverEchoMetrics(const EchoCancellationMetrics& metrics) {
    if (auto handler = onEchoCancellationMetrics()) handler(metrics);
    reportEchoCancellationMetrics(metrics);
}

}  // namespace CaptureClientCore
