/*
 * Cancels echo in microphone audio by feeding an engine two streams cut into fixed blocks: the
 * reference through appendReference and the microphone through processMicrophone. Both are
 * resampled first, and the drift correction estimated from the two clocks is applied to the
 * reference alone. The microphone side compares the two host times and then processes, refuses or
 * bypasses the packet. A failure sets one shared flag, and a later packet from either side resets
 * the engine once the wait is over. The public methods take the lock; helpers ending in Locked,
 * and emitBlock, expect it to be held.
 */
#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"

#include <algorithm>
#include <cmath>

#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureAudioCallbackPacket;
using CaptureCapability::CaptureAudioCallbackTiming;
using GateState = EchoCancellationMetrics::GateState;

namespace {

constexpr int64_t kMaximumCoarseDelayMs = 500;
constexpr int64_t kMaximumRecoveryAttempt = 6;
constexpr int64_t kFirstRecoveryWaitMs = 250;
constexpr int64_t kLongestRecoveryWaitMs = 5000;
constexpr double kRateTolerance = 0.001;
constexpr double kStarvedAgeMs = 150;

// Out-of-range delays are pulled to the nearest end and not refused: -20 becomes 0 and 800 becomes
// 500.
int64_t clampDelay(int64_t delay) { return std::clamp<int64_t>(delay, 0, kMaximumCoarseDelayMs); }

// a - b in milliseconds, negative when b is later.
double differenceMilliseconds(uint64_t a, uint64_t b) {
    // The smaller value is taken from the larger before the conversion, since an unsigned a - b
    // would wrap when b is later.
    return a >= b ? static_cast<double>(a - b) / 1e6 : -static_cast<double>(b - a) / 1e6;
}

bool usableRate(double rate) { return std::isfinite(rate) && rate > 0; }

// Estimates how many blocks a dropped packet stands for, for the suppressed count. It divides the
// packet's own frames, without regard to its rate, and gives at least 1: 1440 frames count as 3,
// 959 as 1, and an empty packet as 1.
int64_t blocksIn(const CaptureAudioCallbackPacket& packet) {
    const auto frames = packet.frameCount;
    return frames >= 960 ? frames / 480 : 1;
}

// Stops at UINT64_MAX, because a wrapped deadline would lie in the past and be due at once.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::string_view toString(GateState state) {
    switch (state) {
        case GateState::referenceWarming: return "reference_warming";
        case GateState::referenceHealthy: return "reference_healthy";
        case GateState::referenceStarved: return "reference_starved";
        case GateState::referenceUnavailable: return "reference_unavailable";
        case GateState::outputPathUnavailable: return "output_path_unavailable";
        case GateState::processingFailed: return "processing_failed";
        case GateState::bypass: return "bypass";
    }
    return "reference_warming";
}

// Searches by way of toString, so the spelling lives in one place. A new state must be added to
// this list as well, or its text will not be read back.
std::optional<GateState> fromString(std::string_view text, GateState*) {
    for (auto state : {GateState::referenceWarming, GateState::referenceHealthy, GateState::referenceStarved,
                       GateState::referenceUnavailable, GateState::outputPathUnavailable, GateState::processingFailed,
                       GateState::bypass}) {
        if (toString(state) == text) return state;
    }
    return std::nullopt;
}

std::string_view toString(ReferencePathState state) {
    switch (state) {
        case ReferencePathState::healthy: return "healthy";
        case ReferencePathState::rewarming: return "rewarming";
        case ReferencePathState::rebuilding: return "rebuilding";
        case ReferencePathState::stopped: return "stopped";
    }
    return "healthy";
}

std::optional<ReferencePathState> fromString(std::string_view text, ReferencePathState*) {
    for (auto state : allReferencePathStates) {
        if (toString(state) == text) return state;
    }
    return std::nullopt;
}

std::string_view toString(ReferencePathReason reason) {
    switch (reason) {
        case ReferencePathReason::routeChange: return "route_change";
        case ReferencePathReason::routeUnavailable: return "route_unavailable";
        case ReferencePathReason::starved: return "starved";
        case ReferencePathReason::processGone: return "process_gone";
        case ReferencePathReason::fence: return "fence";
        case ReferencePathReason::warming: return "warming";
        // This text and the next are in camel case, unlike their neighbours, and
        // "referenceStarved" is a different value from "starved" above. The parser compares
        // exactly, so the spelling must stay.
        case ReferencePathReason::referenceStarved: return "referenceStarved";
        case ReferencePathReason::processingFailed: return "processingFailed";
        case ReferencePathReason::stop: return "stop";
        case ReferencePathReason::start: return "start";
        case ReferencePathReason::restart: return "restart";
    }
    return "route_change";
}

std::optional<ReferencePathReason> fromString(std::string_view text, ReferencePathReason*) {
    for (auto reason : allReferencePathReasons) {
        if (toString(reason) == text) return reason;
    }
    return std::nullopt;
}

ReferenceEchoCancellationPipeline::ReferenceEchoCancellationPipeline(int64_t coarseDelayMilliseconds,
                                                                     std::shared_ptr<EchoCancellationEngine> engine,
                                                                     std::shared_ptr<const CaptureMonotonicClock> uptime)
    : engine_(std::move(engine)),
      uptime_(uptime ? std::move(uptime) : std::make_shared<SystemCaptureMonotonicClock>()),
      coarseDelayMilliseconds_(clampDelay(coarseDelayMilliseconds)) {
    blockScratch_.reserve(2 * kFramesPerBlock);
    captureScratch_.resize(kFramesPerBlock);
    // A missing engine or a refused delay does not throw. The pipeline starts out failed with a
    // recovery time of 0, so the first packet from either side attempts a reset.
    if (!engine_ || !engine_->setStreamDelayMilliseconds(static_cast<int32_t>(coarseDelayMilliseconds_))) {
        failed_ = true;
        nextEngineRecoveryHostTimeNanoseconds_ = 0;
    }
}

// The packet's own stamp is preferred and the uptime clock fills in when there is none. Recovery
// deadlines are set from either source and compared with this value, so both must count on the
// same time base.
uint64_t ReferenceEchoCancellationPipeline::nowFor(const CaptureAudioCallbackPacket& packet) const {
    return packet.timing.hostTimeNanoseconds ? *packet.timing.hostTimeNanoseconds : uptime_->nowNanoseconds();
}

// Makes recovery due at once: the next packet stamped at or after `now` attempts a reset. The
// attempt counter is left alone, so only resets that fail lengthen the wait.
void ReferenceEchoCancellationPipeline::markFailedLocked(uint64_t now) {
    failed_ = true;
    nextEngineRecoveryHostTimeNanoseconds_ = now;
}

// The three go together: the timing describes the first sample in the buffer, and the resampler
// holds the position from which the next sample is made. Clearing one alone would put a wrong time
// on later audio.
void ReferenceEchoCancellationPipeline::dropMicrophoneCarryLocked() {
    microphoneResampler_ = EchoCancellationResampler();
    microphoneBuffer_.clear();
    microphoneBufferTiming_.reset();
}

// Brings both streams back to an empty start and resets the engine, then either clears the
// recovery state or sets the next deadline. The reference timing flag is not touched, so callers
// set or clear it afterwards. An absent delay keeps the current one.
void ReferenceEchoCancellationPipeline::resetLocked(std::optional<int64_t> coarseDelayMilliseconds,
                                                    bool preservingMicrophoneCarry) {
    referenceResamplers_.clear();
    // A channel count of 0 means unconfigured. It makes the next reference packet send its channel
    // count to the engine again and build new resamplers and buffers.
    referenceChannelCount_ = 0;
    referenceSampleRate_ = 0;
    referenceClock_.reset();
    microphoneClock_.reset();
    referenceBuffers_.clear();
    if (!preservingMicrophoneCarry) {
        dropMicrophoneCarryLocked();
    }
    // Remembered until samples leave the pipeline, so that the first output after the reset is
    // marked as a new continuity even when several packets yield nothing in between.
    transportContinuityPending_ = true;
    lastReferenceHostTimeNanoseconds_.reset();
    lastMicrophoneHostTimeNanoseconds_.reset();
    referenceCorrectionPPM_ = 0;
    referenceFrameCountSinceReset_ = 0;
    captureFrameCountSinceReset_ = 0;
    processedFrameCount_ = 0;
    suppressedFrameCount_ = 0;

    failed_ = !engine_ || !engine_->reset();
    coarseDelayMilliseconds_ = clampDelay(coarseDelayMilliseconds.value_or(coarseDelayMilliseconds_));
    // The delay is handed over again after every engine reset, and a refusal counts as a failed
    // reset.
    if (engine_ && !engine_->setStreamDelayMilliseconds(static_cast<int32_t>(coarseDelayMilliseconds_))) {
        failed_ = true;
    }
    if (!failed_) {
        engineRecoveryAttempt_ = 0;
        nextEngineRecoveryHostTimeNanoseconds_ = 0;
        return;
    }
    // The step passed to the back-off is 1 after the first failed reset and 7 at most, since the
    // counter stops at 6. The bounds given are 250 ms and 5000 ms, and a successful reset returns
    // the counter to 0.
    const int64_t n = engineRecoveryAttempt_;
    const int64_t waitMs = exponentialBackoffMilliseconds(n + 1, kFirstRecoveryWaitMs, kLongestRecoveryWaitMs);
    nextEngineRecoveryHostTimeNanoseconds_ = saturatingAdd(uptime_->nowNanoseconds(), static_cast<uint64_t>(waitMs) * 1'000'000ULL);
    engineRecoveryAttempt_ = std::min(n + 1, kMaximumRecoveryAttempt);
}

// Returns true when the engine may be used. A null engine does not get past this call, because
// resetLocked fails without one; that is why the callers dereference engine_ without a check.
bool ReferenceEchoCancellationPipeline::recoverIfDueLocked(uint64_t now) {
    if (!failed_) {
        return true;
    }
    if (now < nextEngineRecoveryHostTimeNanoseconds_) {
        return false;
    }
    resetLocked(std::nullopt, false);
    if (failed_) {
        return false;
    }
    // The successful reset has already dropped the old reference timing, so no separate rewarm is
    // needed.
    referenceTimingInvalid_ = false;
    return true;
}

// The previous correction goes in along with both clocks, so the new value is derived from the old
// one. Both packet paths call this after observing their clock.
void ReferenceEchoCancellationPipeline::updateDriftCorrectionLocked() {
    referenceCorrectionPPM_ = updatedDriftCorrection(referenceClock_, microphoneClock_, referenceCorrectionPPM_);
}

void ReferenceEchoCancellationPipeline::appendReference(const CaptureAudioCallbackPacket& packet) {
    std::lock_guard guard(lock_);
    const uint64_t now = nowFor(packet);
    if (!recoverIfDueLocked(now)) {
        return;
    }
    const int64_t channels = packet.channelCount;
    // Samples are interleaved, so a stereo packet of 480 frames must hold exactly 960 values. The
    // frame count is tested before the multiplication, so a negative count is not cast to a huge
    // size. A malformed packet marks the pipeline failed instead of being skipped.
    if ((channels != 1 && channels != 2) || packet.frameCount < 1 ||
        packet.samples.size() != static_cast<size_t>(channels) * static_cast<size_t>(packet.frameCount) ||
        !usableRate(packet.sampleRate)) {
        markFailedLocked(now);
        return;
    }
    if (channels != referenceChannelCount_ || std::abs(packet.sampleRate - referenceSampleRate_) > kRateTolerance) {
        // A count of 0 means nothing has been built for an older format, so the first packet after
        // a start or reset skips this reset. A real change of format resets both sides, including
        // the microphone carry.
        if (referenceChannelCount_ != 0) {
            resetLocked(std::nullopt, false);
            if (failed_) {
                markFailedLocked(now);
                return;
            }
        }
        // The count and rate are stored only after the engine accepts the channels. On a refusal
        // the count stays 0, so a later packet configures again.
        if (!engine_->setRenderChannels(static_cast<int32_t>(channels))) {
            markFailedLocked(now);
            return;
        }
        referenceChannelCount_ = channels;
        referenceSampleRate_ = packet.sampleRate;
        referenceResamplers_.assign(static_cast<size_t>(channels), EchoCancellationResampler());
        referenceBuffers_.assign(static_cast<size_t>(channels), {});
    }
    referenceClock_.observe(packet);
    updateDriftCorrectionLocked();

    const auto channelCount = static_cast<size_t>(channels);
    const auto frames = static_cast<size_t>(packet.frameCount);
    for (size_t c = 0; c < channelCount; ++c) {
        channelScratch_.resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            channelScratch_[i] = packet.samples[i * channelCount + c];
        }
        // Each channel has its own resampler but gets the same frame count, rate and correction,
        // which keeps the channel buffers in step.
        referenceResamplers_[c].append(channelScratch_, packet.sampleRate, referenceCorrectionPPM_, referenceBuffers_[c]);
    }
    // A packet without a host time clears the stored one, and the microphone side then acts as if
    // no reference had arrived.
    lastReferenceHostTimeNanoseconds_ = packet.timing.hostTimeNanoseconds;

    auto whole = [&] {
        return std::all_of(referenceBuffers_.begin(), referenceBuffers_.end(),
                           [](const auto& buffer) { return buffer.size() >= kFramesPerBlock; });
    };
    // A block needs enough samples in every channel; the remainder waits for the next packet.
    // all_of is true for an empty list, so this loop relies on at least one buffer having been
    // assigned above.
    while (whole()) {
        blockScratch_.resize(channelCount * kFramesPerBlock);
        for (size_t c = 0; c < channelCount; ++c) {
            auto& buffer = referenceBuffers_[c];
            for (size_t i = 0; i < kFramesPerBlock; ++i) {
                blockScratch_[i * channelCount + c] = buffer[i];
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kFramesPerBlock));
        }
        // The block has already left the buffers, so a failed render is not retried; the reset
        // that follows clears the rest.
        if (!engine_->processRender(blockScratch_.data(), blockScratch_.size())) {
            markFailedLocked(now);
            return;
        }
        ++referenceFrameCountSinceReset_;
    }
}

// Positive when the reference is older than the microphone packet and negative when it is newer.
// Absent when either time is unknown.
std::optional<double> ReferenceEchoCancellationPipeline::referenceAgeLocked(std::optional<uint64_t> microphoneHostTime) const {
    if (!microphoneHostTime || !lastReferenceHostTimeNanoseconds_) {
        return std::nullopt;
    }
    return differenceMilliseconds(*microphoneHostTime, *lastReferenceHostTimeNanoseconds_);
}

EchoCancellationMetrics ReferenceEchoCancellationPipeline::metricsLocked(GateState state, std::optional<double> age) {
    EchoCancellationMetrics metrics;
    metrics.gateState = state;
    metrics.coarseDelayMilliseconds = coarseDelayMilliseconds_;
    metrics.referenceAgeMilliseconds = age;
    metrics.referenceCorrectionPPM = referenceCorrectionPPM_;
    if (engine_) {
        const auto statistics = engine_->metrics();
        metrics.echoReturnLossDB = statistics.echoReturnLossDB;
        metrics.echoReturnLossEnhancementDB = statistics.echoReturnLossEnhancementDB;
        metrics.residualEchoLikelihood = statistics.residualEchoLikelihood;
        metrics.divergentFilterFraction = statistics.divergentFilterFraction;
        if (statistics.delayMilliseconds) {
            metrics.estimatedDelayMilliseconds = *statistics.delayMilliseconds;
        }
    }
    metrics.processedFrameCount = processedFrameCount_;
    metrics.suppressedFrameCount = suppressedFrameCount_;
    return metrics;
}

// Puts the caller's gate state on the current counters and engine statistics. No audio is taken
// and no count changes.
EchoCancellationMetrics ReferenceEchoCancellationPipeline::gatedMetrics(GateState state,
                                                                        std::optional<uint64_t> microphoneHostTimeNanoseconds) {
    std::lock_guard guard(lock_);
    return metricsLocked(state, referenceAgeLocked(microphoneHostTimeNanoseconds));
}

EchoCancellationMicrophoneResult ReferenceEchoCancellationPipeline::refuseLocked(const CaptureAudioCallbackPacket& packet,
                                                                                 GateState state, bool bypass,
                                                                                 std::optional<double> age) {
    // In bypass the packet is still delivered, uncancelled, so the carry is kept and nothing is
    // counted as suppressed here.
    if (bypass) {
        return bypassMicrophoneLocked(packet, state);
    }
    suppressedFrameCount_ += blocksIn(packet);
    // The packet's audio is dropped: what is still in the carry must not be
    // stamped as contiguous with whatever comes after the gap.
    dropMicrophoneCarryLocked();
    transportContinuityPending_ = true;
    EchoCancellationMicrophoneResult result;
    result.metrics = metricsLocked(state, age);
    result.refusedState = state;
    return result;
}

// Sets the time of the next output sample and must run before the packet is appended, while the
// resampler still describes the older input. When a carry exists its timing stands, because the
// first sample waiting belongs to an earlier packet.
void ReferenceEchoCancellationPipeline::anchorMicrophoneTimingLocked(const CaptureAudioCallbackPacket& packet) {
    if (microphoneBufferTiming_) {
        return;
    }
    double offset = 0;
    if (microphoneResampler_.inputSampleRate > 0 &&
        std::abs(microphoneResampler_.inputSampleRate - packet.sampleRate) <= kRateTolerance) {
        // The distance in seconds from this packet's first sample to the next output sample. With
        // 2 input samples held and a position of 1.5 it is -0.5 frames, about -10 microseconds at
        // 48 kHz. After a rate change the old position means nothing, so the offset stays 0.
        offset = (microphoneResampler_.sourcePosition - static_cast<double>(microphoneResampler_.input.size())) / packet.sampleRate;
    }
    CaptureAudioCallbackTiming timing;
    if (packet.timing.hostTimeNanoseconds) {
        const double host = static_cast<double>(*packet.timing.hostTimeNanoseconds) + offset * 1e9;
        timing.hostTimeNanoseconds = host <= 0 ? 0 : (host >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(std::llround(host)));
    }
    if (packet.timing.sampleTime) {
        // Converts the device's sample count to the processing rate by way of seconds: sample time
        // 44100 at 44100 Hz is one second, hence kProcessingSampleRate before the offset is added.
        timing.sampleTime = (*packet.timing.sampleTime / packet.sampleRate + offset) * kProcessingSampleRate;
    }
    microphoneBufferTiming_ = timing;
}

void ReferenceEchoCancellationPipeline::advanceMicrophoneTimingLocked() {
    if (!microphoneBufferTiming_) {
        return;
    }
    if (microphoneBufferTiming_->hostTimeNanoseconds) {
        microphoneBufferTiming_->hostTimeNanoseconds = saturatingAdd(*microphoneBufferTiming_->hostTimeNanoseconds, kNanosecondsPerBlock);
    }
    if (microphoneBufferTiming_->sampleTime) {
        *microphoneBufferTiming_->sampleTime += static_cast<double>(kFramesPerBlock);
    }
}

// The result's timing is that of its first block, so callers must emit before they advance the
// timing. Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5.
void ReferenceEchoCancellationPipeline::emitBlock(EchoCancellationMicrophoneResult& result, const int16_t* block) {
    if (result.samples.empty()) {
        result.timing = microphoneBufferTiming_;
    }
    for (size_t i = 0; i < kFramesPerBlock; ++i) {
        result.samples.push_back(static_cast<float>(block[i]) / 32768.0f);
    }
}

// Passes the microphone through resampled but uncancelled. It shares the resampler, carry and
// timing with the processed path, so switching between the two without a reset keeps one
// continuous timeline.
EchoCancellationMicrophoneResult ReferenceEchoCancellationPipeline::bypassMicrophoneLocked(
    const CaptureAudioCallbackPacket& packet, std::optional<GateState> refusing) {
    EchoCancellationMicrophoneResult result;
    result.refusedState = refusing;
    if (packet.frameCount <= 0 || !usableRate(packet.sampleRate)) {
        result.metrics = metricsLocked(GateState::bypass, std::nullopt);
        return result;
    }
    anchorMicrophoneTimingLocked(packet);
    microphoneResampler_.append(packet.samples, packet.sampleRate, 0, microphoneBuffer_);
    size_t taken = 0;
    result.samples.reserve((microphoneBuffer_.size() / kFramesPerBlock) * kFramesPerBlock);
    while (microphoneBuffer_.size() - taken >= kFramesPerBlock) {
        emitBlock(result, microphoneBuffer_.data() + taken);
        advanceMicrophoneTimingLocked();
        taken += kFramesPerBlock;
    }
    // The whole blocks are erased in one step after the loop instead of shifting the buffer for
    // each block. A partial block stays, with its timing already advanced to its first sample.
    microphoneBuffer_.erase(microphoneBuffer_.begin(), microphoneBuffer_.begin() + static_cast<std::ptrdiff_t>(taken));
    // With no sample waiting, the timing is cleared so that the next packet anchors itself to its
    // own stamps.
    if (microphoneBuffer_.empty()) {
        microphoneBufferTiming_.reset();
    }
    if (!result.samples.empty()) {
        result.startsNewContinuity = transportContinuityPending_;
        transportContinuityPending_ = false;
    }
    result.metrics = metricsLocked(GateState::bypass, referenceAgeLocked(packet.timing.hostTimeNanoseconds));
    return result;
}

// Decides from the engine state and the age of the reference whether the packet can be cancelled,
// then runs each whole block through the engine. The storage vector lends its capacity to the
// result on the processing path only; a refused packet does not use it.
EchoCancellationMicrophoneResult ReferenceEchoCancellationPipeline::processMicrophone(const CaptureAudioCallbackPacket& packet,
                                                                                     bool bypassWhenRefused,
                                                                                     std::vector<float> storage) {
    std::lock_guard guard(lock_);
    lastMicrophoneHostTimeNanoseconds_ = packet.timing.hostTimeNanoseconds;
    // Observed before any refusal, so refused packets also feed the clock estimate until a reset
    // clears it.
    microphoneClock_.observe(packet);
    updateDriftCorrectionLocked();
    const uint64_t now = nowFor(packet);

    if (!recoverIfDueLocked(now)) {
        return refuseLocked(packet, GateState::processingFailed, bypassWhenRefused,
                            referenceAgeLocked(packet.timing.hostTimeNanoseconds));
    }

    std::optional<double> age;
    enum class Verdict { process, starved, rewarm, warming } verdict;
    const auto& hostTime = packet.timing.hostTimeNanoseconds;
    if (hostTime && lastReferenceHostTimeNanoseconds_) {
        age = differenceMilliseconds(*hostTime, *lastReferenceHostTimeNanoseconds_);
        // How far the reference may run ahead of the microphone grows with the coarse delay: 0
        // gives 150 ms and 120 gives 220 ms. With 120, ages from -220 to 150 ms pass and an age of
        // 151 is starved.
        const double limit = static_cast<double>(std::min<int64_t>(std::max<int64_t>(coarseDelayMilliseconds_ + 100, 150), 650));
        if (*age > kStarvedAgeMs || *age < -limit) {
            verdict = Verdict::starved;
        } else if (referenceTimingInvalid_) {
            verdict = Verdict::rewarm;
        } else {
            verdict = Verdict::process;
        }
    } else if (lastReferenceHostTimeNanoseconds_) {
        // The reference has a time but this packet has none, so the two cannot be compared and the
        // packet is treated as starved.
        verdict = Verdict::starved;
    } else {
        verdict = referenceTimingInvalid_ ? Verdict::rewarm : Verdict::warming;
    }

    switch (verdict) {
        case Verdict::starved:
            // Only the first starved packet resets; the flag then spares the engine a reset for
            // each further one. It is set after resetLocked, which also forgets the reference
            // time, so without new reference audio the next packet takes the rewarm branch.
            if (!referenceTimingInvalid_) {
                resetLocked(std::nullopt, false);
                referenceTimingInvalid_ = true;
            }
            return refuseLocked(packet, GateState::referenceStarved, bypassWhenRefused, age);
        case Verdict::rewarm:
            // Drops what was gathered while the timing was invalid. The reference time goes too,
            // so processing cannot resume before another stamped reference packet arrives.
            resetLocked(std::nullopt, false);
            referenceTimingInvalid_ = false;
            return refuseLocked(packet, GateState::referenceWarming, bypassWhenRefused, age);
        case Verdict::warming:
            return refuseLocked(packet, GateState::referenceWarming, bypassWhenRefused, age);
        case Verdict::process:
            break;
    }

    EchoCancellationMicrophoneResult result;
    storage.clear();
    result.samples = std::move(storage);
    bool bypassed = false;
    // An unusable packet adds nothing but is not refused; the loop below then finds less than a
    // whole block.
    if (packet.frameCount > 0 && usableRate(packet.sampleRate)) {
        anchorMicrophoneTimingLocked(packet);
        microphoneResampler_.append(packet.samples, packet.sampleRate, 0, microphoneBuffer_);
    }
    size_t taken = 0;
    while (microphoneBuffer_.size() - taken >= kFramesPerBlock) {
        const int16_t* block = microphoneBuffer_.data() + taken;
        // Copied before the advance, because the block is emitted only after the engine has run.
        const auto blockTiming = microphoneBufferTiming_;
        advanceMicrophoneTimingLocked();
        taken += kFramesPerBlock;
        // Taken before the counters rise, so exactly kWarmingBlocks captures after a reset are
        // withheld if the reference has warmed by then, and the next one is the first to pass.
        const bool warming = referenceFrameCountSinceReset_ < kWarmingBlocks || captureFrameCountSinceReset_ < kWarmingBlocks;
        // The engine writes its output over the scratch copy, which leaves the raw block intact
        // for bypass.
        std::copy_n(block, kFramesPerBlock, captureScratch_.begin());

        auto emitWithTiming = [&](const int16_t* samples, const std::optional<CaptureAudioCallbackTiming>& timing) {
            if (result.samples.empty()) {
                // Reserves once, for this block and the whole blocks still waiting; `taken`
                // already includes this one.
                result.samples.reserve(((microphoneBuffer_.size() - taken) / kFramesPerBlock + 1) * kFramesPerBlock);
                result.timing = timing;
            }
            for (size_t i = 0; i < kFramesPerBlock; ++i) {
                result.samples.push_back(static_cast<float>(samples[i]) / 32768.0f);
            }
        };

        if (!engine_->processCapture(captureScratch_.data(), kFramesPerBlock)) {
            // Processing of this packet ends here. Recovery is due at once, so the next packet
            // attempts the reset.
            markFailedLocked(now);
            ++suppressedFrameCount_;
            if (bypassWhenRefused) {
                emitWithTiming(block, blockTiming);
                while (microphoneBuffer_.size() - taken >= kFramesPerBlock) {
                    // Emitted before the advance, unlike the outer loop, which saved its timing
                    // beforehand. The engine is not called for these remaining blocks.
                    emitWithTiming(microphoneBuffer_.data() + taken, microphoneBufferTiming_);
                    advanceMicrophoneTimingLocked();
                    taken += kFramesPerBlock;
                }
                bypassed = true;
            } else {
                // The dropped block breaks the stream; the next packet starts over anyway.
                microphoneBuffer_.erase(microphoneBuffer_.begin(), microphoneBuffer_.begin() + static_cast<std::ptrdiff_t>(taken));
                // Must return to 0 because the buffer is about to be emptied; otherwise the erase
                // after the loop would reach past its end.
                taken = 0;
                dropMicrophoneCarryLocked();
                transportContinuityPending_ = true;
            }
            break;
        }
        ++processedFrameCount_;
        ++captureFrameCountSinceReset_;
        // The engine has to see these blocks in order to adapt, so they count as processed and
        // also as suppressed. Bypass delivers the raw block in their place.
        if (warming) {
            ++suppressedFrameCount_;
            if (bypassWhenRefused) {
                emitWithTiming(block, blockTiming);
                bypassed = true;
            }
        } else {
            emitWithTiming(captureScratch_.data(), blockTiming);
            result.cancelledAnyFrame = true;
        }
    }
    if (taken > 0) {
        microphoneBuffer_.erase(microphoneBuffer_.begin(), microphoneBuffer_.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (microphoneBuffer_.empty()) {
        microphoneBufferTiming_.reset();
    }
    // The mark is used up only when samples actually leave, so a packet that fills less than a
    // block passes it on to the next.
    if (!result.samples.empty()) {
        result.startsNewContinuity = transportContinuityPending_;
        transportContinuityPending_ = false;
    }
    GateState state;
    // One raw block is enough to report bypass, even if warming ended within the packet and later
    // blocks were cancelled; cancelledAnyFrame shows that case. A failure takes precedence over
    // warming as the reason.
    if (bypassed) {
        state = GateState::bypass;
        result.refusedState = failed_ ? GateState::processingFailed : GateState::referenceWarming;
    } else if (failed_) {
        state = GateState::processingFailed;
    } else if (referenceFrameCountSinceReset_ < kWarmingBlocks) {
        // Healthy needs one capture beyond the warming count: when the counter equals
        // kWarmingBlocks, all captures so far were withheld.
        state = GateState::referenceWarming;
    } else if (captureFrameCountSinceReset_ >= kWarmingBlocks + 1) {
        state = GateState::referenceHealthy;
    } else {
        state = GateState::referenceWarming;
    }
    result.metrics = metricsLocked(state, age);
    return result;
}

// Copies the fields under one lock, so the values belong to the same moment. The carry count is
// the number of resampled microphone samples still waiting for a whole block.
ReferenceEchoCancellationPipeline::State ReferenceEchoCancellationPipeline::state() {
    std::lock_guard guard(lock_);
    State s;
    s.coarseDelayMilliseconds = coarseDelayMilliseconds_;
    s.referenceChannelCount = referenceChannelCount_;
    s.referenceSampleRate = referenceSampleRate_;
    s.referenceCorrectionPPM = referenceCorrectionPPM_;
    s.referenceFrameCountSinceReset = referenceFrameCountSinceReset_;
    s.captureFrameCountSinceReset = captureFrameCountSinceReset_;
    s.processedFrameCount = processedFrameCount_;
    s.suppressedFrameCount = suppressedFrameCount_;
    s.failed = failed_;
    s.referenceTimingInvalid = referenceTimingInvalid_;
    s.engineRecoveryAttempt = engineRecoveryAttempt_;
    s.nextEngineRecoveryHostTimeNanoseconds = nextEngineRecoveryHostTimeNanoseconds_;
    s.lastReferenceHostTimeNanoseconds = lastReferenceHostTimeNanoseconds_;
    s.microphoneCarryCount = microphoneBuffer_.size();
    return s;
}

}  // namespace CaptureClientCore
