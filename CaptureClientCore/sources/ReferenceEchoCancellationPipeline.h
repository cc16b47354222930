#pragma once

// Removes from the microphone what the computer itself plays. The far-end
// reference (a whole-system output tap, channels kept) and the microphone
// arrive as callback packets at their own rates; both are resampled to
// 48 kHz, cut into 10 ms blocks of 480 frames and fed to the canceller's
// render and capture sides. Around that a gate decides for every microphone
// packet whether cancellation can be trusted: a stale, missing or still
// warming reference, or a failed engine, refuses the packet, dropping it or
// passing it through uncancelled as the caller asks.
//
// Thread safety: every operation runs under `lock()`. The reference worker
// calls appendReference, the microphone worker processMicrophone; the
// operations named ...Locked expect the caller to hold the lock already.
// Nothing here throws or logs.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/sources/EchoCancellationEngine.h"
#include "CaptureClientCore/sources/EchoCancellationResampler.h"
#include "capture_capability/CaptureAudioCallbackEvent.h"

namespace CaptureClientCore {

struct EchoCancellationMetrics {
    enum class GateState {
        referenceWarming,      // "reference_warming"
        referenceHealthy,      // "reference_healthy"
        referenceStarved,      // "reference_starved"
        referenceUnavailable,  // "reference_unavailable"
        outputPathUnavailable, // "output_path_unavailable"
        processingFailed,      // "processing_failed"
        bypass,                // "bypass"
    };

    GateState gateState = GateState::referenceWarming;
    int64_t coarseDelayMilliseconds = 0;
    std::optional<double> referenceAgeMilliseconds;
    double referenceCorrectionPPM = 0;
    std::optional<double> echoReturnLossDB;
    std::optional<double> echoReturnLossEnhancementDB;
    std::optional<double> residualEchoLikelihood;
    std::optional<double> divergentFilterFraction;
    int64_t processedFrameCount = 0;
    int64_t suppressedFrameCount = 0;
    std::optional<int64_t> estimatedDelayMilliseconds;

    bool operator==(const EchoCancellationMetrics&) const = default;
};

std::string_view toString(EchoCancellationMetrics::GateState state);
std::optional<EchoCancellationMetrics::GateState> fromString(std::string_view text, EchoCancellationMetrics::GateState*);

// How the microphone reports its reference path.
enum class ReferencePathState { healthy, rewarming, rebuilding, stopped };
inline constexpr std::array<ReferencePathState, 4> allReferencePathStates{
    ReferencePathState::healthy, ReferencePathState::rewarming, ReferencePathState::rebuilding, ReferencePathState::stopped};
std::string_view toString(ReferencePathState state);
std::optional<ReferencePathState> fromString(std::string_view text, ReferencePathState*);

enum class ReferencePathReason {
    routeChange, routeUnavailable, starved, processGone, fence, warming,
    referenceStarved,   // "referenceStarved": camel case on purpose, unlike "starved"
    processingFailed,   // "processingFailed"
    stop, start, restart,
};
inline constexpr std::array<ReferencePathReason, 11> allReferencePathReasons{
    ReferencePathReason::routeChange, ReferencePathReason::routeUnavailable, ReferencePathReason::starved,
    ReferencePathReason::processGone, ReferencePathReason::fence, ReferencePathReason::warming,
    ReferencePathReason::referenceStarved, ReferencePathReason::processingFailed, ReferencePathReason::stop,
    ReferencePathReason::start, ReferencePathReason::restart};
std::string_view toString(ReferencePathReason reason);
std::optional<ReferencePathReason> fromString(std::string_view text, ReferencePathReason*);

// What one microphone packet gives: mono 48 kHz samples (whole blocks, each
// 16-bit value / 32768) with the timing of the first one.
struct EchoCancellationMicrophoneResult {
    std::vector<float> samples;
    std::optional<CaptureCapability::CaptureAudioCallbackTiming> timing;
    bool startsNewContinuity = false;
    EchoCancellationMetrics metrics;
    std::optional<EchoCancellationMetrics::GateState> refusedState;
    bool cancelledAnyFrame = false;
};

class ReferenceEchoCancellationPipeline final {
public:
    static constexpr double kProcessingSampleRate = 48000;
    static constexpr size_t kFramesPerBlock = 480;
    static constexpr uint64_t kNanosecondsPerBlock = 10'000'000;
    static constexpr int64_t kWarmingBlocks = 20;

    // `uptime` stands in for packets without host time (default: the host clock).
    ReferenceEchoCancellationPipeline(int64_t coarseDelayMilliseconds, std::shared_ptr<EchoCancellationEngine> engine,
                                      std::shared_ptr<const CaptureMonotonicClock> uptime = nullptr);
    ReferenceEchoCancellationPipeline(const ReferenceEchoCancellationPipeline&) = delete;
    ReferenceEchoCancellationPipeline& operator=(const ReferenceEchoCancellationPipeline&) = delete;

    void appendReference(const CaptureCapability::CaptureAudioCallbackPacket& packet);
    // `storage`: the samples of an earlier result, whose room the result's
    // samples reuse.
    EchoCancellationMicrophoneResult processMicrophone(const CaptureCapability::CaptureAudioCallbackPacket& packet,
                                                       bool bypassWhenRefused, std::vector<float> storage = {});
    EchoCancellationMetrics gatedMetrics(EchoCancellationMetrics::GateState state,
                                         std::optional<uint64_t> microphoneHostTimeNanoseconds);

    std::mutex& lock() { return lock_; }
    void resetLocked(std::optional<int64_t> coarseDelayMilliseconds, bool preservingMicrophoneCarry);
    EchoCancellationMicrophoneResult bypassMicrophoneLocked(const CaptureCapability::CaptureAudioCallbackPacket& packet,
                                                            std::optional<EchoCancellationMetrics::GateState> refusing);
    void setReferenceTimingInvalidLocked(bool invalid) { referenceTimingInvalid_ = invalid; }
    void setLastMicrophoneHostTimeNanosecondsLocked(std::optional<uint64_t> hostTime) { lastMicrophoneHostTimeNanoseconds_ = hostTime; }

    // Read-outs for the owner and tests (take the lock themselves).
    struct State {
        int64_t coarseDelayMilliseconds = 0;
        int64_t referenceChannelCount = 0;
        double referenceSampleRate = 0;
        double referenceCorrectionPPM = 0;
        int64_t referenceFrameCountSinceReset = 0;
        int64_t captureFrameCountSinceReset = 0;
        int64_t processedFrameCount = 0;
        int64_t suppressedFrameCount = 0;
        bool failed = false;
        bool referenceTimingInvalid = false;
        int64_t engineRecoveryAttempt = 0;
        uint64_t nextEngineRecoveryHostTimeNanoseconds = 0;
        std::optional<uint64_t> lastReferenceHostTimeNanoseconds;
        size_t microphoneCarryCount = 0;
    };
    State state();

private:
    uint64_t nowFor(const CaptureCapability::CaptureAudioCallbackPacket& packet) const;
    bool recoverIfDueLocked(uint64_t now);
    void markFailedLocked(uint64_t now);
    void updateDriftCorrectionLocked();
    void dropMicrophoneCarryLocked();
    EchoCancellationMetrics metricsLocked(EchoCancellationMetrics::GateState state, std::optional<double> age);
    std::optional<double> referenceAgeLocked(std::optional<uint64_t> microphoneHostTime) const;
    EchoCancellationMicrophoneResult refuseLocked(const CaptureCapability::CaptureAudioCallbackPacket& packet,
                                                  EchoCancellationMetrics::GateState state, bool bypass,
                                                  std::optional<double> age);
    void anchorMicrophoneTimingLocked(const CaptureCapability::CaptureAudioCallbackPacket& packet);
    void emitBlock(EchoCancellationMicrophoneResult& result, const int16_t* block);
    void advanceMicrophoneTimingLocked();

    std::mutex lock_;
    const std::shared_ptr<EchoCancellationEngine> engine_;
    const std::shared_ptr<const CaptureMonotonicClock> uptime_;
    int64_t coarseDelayMilliseconds_ = 0;
    std::vector<EchoCancellationResampler> referenceResamplers_;
    int64_t referenceChannelCount_ = 0;
    double referenceSampleRate_ = 0;
    EchoCancellationResampler microphoneResampler_;
    EchoCancellationClockRateTracker referenceClock_;
    EchoCancellationClockRateTracker microphoneClock_;
    std::vector<std::vector<int16_t>> referenceBuffers_;
    std::vector<int16_t> microphoneBuffer_;
    std::optional<CaptureCapability::CaptureAudioCallbackTiming> microphoneBufferTiming_;
    bool transportContinuityPending_ = true;
    std::optional<uint64_t> lastReferenceHostTimeNanoseconds_;
    std::optional<uint64_t> lastMicrophoneHostTimeNanoseconds_;
    double referenceCorrectionPPM_ = 0;
    int64_t referenceFrameCountSinceReset_ = 0;
    int64_t captureFrameCountSinceReset_ = 0;
    int64_t processedFrameCount_ = 0;
    int64_t suppressedFrameCount_ = 0;
    bool failed_ = false;
    bool referenceTimingInvalid_ = false;
    int64_t engineRecoveryAttempt_ = 0;
    uint64_t nextEngineRecoveryHostTimeNanoseconds_ = 0;

    // Scratch of the hot paths, kept to avoid allocating per packet.
    std::vector<float> channelScratch_;
    std::vector<int16_t> blockScratch_;
    std::vector<int16_t> captureScratch_;
};

}  // namespace CaptureClientCore
