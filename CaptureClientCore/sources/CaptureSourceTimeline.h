#pragma once

// Maps the sample time of one native source's callbacks to host time: the
// host time of every 100 ms frame cut from a packet, the drift of the
// device's sample clock against the host clock, and the holes in the audio
// (callback silence, sample-time jumps, hand-off drop runs, sleep, device
// changes). A plain value without a lock: its owner mutates it under its own.
// Host times are nanoseconds of the host clock that stops during sleep.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "capture_capability/CaptureAudioCallbackEvent.h"

namespace CaptureClientCore {

struct CaptureSourceTimelineConfiguration {
    // The largest silence threshold whose nanoseconds fit a signed 64-bit number.
    static constexpr int64_t kMaximumCallbackSilenceThresholdMilliseconds = INT64_MAX / 1'000'000;

    std::optional<double> driftTolerancePartsPerMillion;
    std::optional<int64_t> callbackSilenceThresholdMilliseconds;

    CaptureSourceTimelineConfiguration() = default;
    // A negative or NaN tolerance becomes 0; a threshold below 1 becomes 1
    // (and one too large for nanoseconds is limited).
    CaptureSourceTimelineConfiguration(std::optional<double> driftTolerancePartsPerMillion,
                                       std::optional<int64_t> callbackSilenceThresholdMilliseconds);
    static CaptureSourceTimelineConfiguration disabled() { return {}; }

    bool operator==(const CaptureSourceTimelineConfiguration&) const = default;
};

enum class CaptureSourceTimelineState { unconfigured, aligned, degraded };
std::string_view toString(CaptureSourceTimelineState state);
std::optional<CaptureSourceTimelineState> fromString(std::string_view text, CaptureSourceTimelineState*);

enum class CaptureSourceTimelineGapReason {
    ringOverflow,         // "ring_overflow"
    packetTooLarge,       // "packet_too_large"
    callbackOverrun,      // "callback_overrun"
    callbackSilence,      // "callback_silence"
    sampleDiscontinuity,  // "sample_discontinuity"
    sleepWake,            // "sleep_wake"
    deviceDiscontinuity,  // "device_discontinuity"
};
std::string_view toString(CaptureSourceTimelineGapReason reason);
std::optional<CaptureSourceTimelineGapReason> fromString(std::string_view text, CaptureSourceTimelineGapReason*);
CaptureSourceTimelineGapReason timelineGapReason(CaptureCapability::CaptureAudioCallbackGapReason reason);

struct CaptureSourceTimelineGap {
    CaptureSourceTimelineGapReason reason = CaptureSourceTimelineGapReason::ringOverflow;
    uint64_t startedAtHostTimeNanoseconds = 0;
    uint64_t endedAtHostTimeNanoseconds = 0;
    int64_t droppedFrameCount = 0;  // sample frames at the source's rate

    bool operator==(const CaptureSourceTimelineGap&) const = default;
};

struct CaptureSourceTimelineObservation {
    std::vector<uint64_t> frameHostTimeNanoseconds;
    std::optional<double> driftPartsPerMillion;
    CaptureSourceTimelineState state = CaptureSourceTimelineState::unconfigured;
    std::vector<CaptureSourceTimelineGap> gaps;  // empty or one

    bool operator==(const CaptureSourceTimelineObservation&) const = default;
};

struct CaptureSourceTimeline {
    static constexpr uint64_t kOutputFrameNanoseconds = 100'000'000;

    explicit CaptureSourceTimeline(CaptureSourceTimelineConfiguration configuration = {}) : configuration(configuration) {}

    // Once per callback packet, in order, after the normalizer took it;
    // `emittedFrameCount` output frames were completed from it.
    CaptureSourceTimelineObservation observe(const CaptureCapability::CaptureAudioCallbackPacket& packet, int64_t emittedFrameCount);
    std::optional<CaptureSourceTimelineGap> observe(const CaptureCapability::CaptureAudioCallbackGap& callbackGap);
    // Only sleepWake and deviceDiscontinuity are accepted; re-anchors on the next packet.
    std::optional<CaptureSourceTimelineGap> markDiscontinuity(CaptureSourceTimelineGapReason reason,
                                                               uint64_t startedAtHostTimeNanoseconds,
                                                               uint64_t endedAtHostTimeNanoseconds);

    CaptureSourceTimelineConfiguration configuration;
    std::optional<uint64_t> anchorHostTimeNanoseconds;
    std::optional<double> anchorSampleTime;
    std::optional<uint64_t> latestPacketEndHostTimeNanoseconds;
    std::optional<double> latestPacketEndSampleTime;
    std::optional<uint64_t> nextFrameHostTimeNanoseconds;
    uint64_t bufferedAudioDurationNanoseconds = 0;
    double currentSampleRate = 16000;

    bool operator==(const CaptureSourceTimeline&) const = default;

private:
    std::optional<double> driftPartsPerMillion(std::optional<uint64_t> hostTime, std::optional<double> sampleTime) const;
    std::optional<uint64_t> hostTime(std::optional<double> sampleTime, double sampleRate) const;
};

}  // namespace CaptureClientCore
