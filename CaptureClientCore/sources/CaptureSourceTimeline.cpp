/*
 * Keeps an anchor pair of host and sample time, the end of the latest packet and the host time of
 * the next output frame. For a packet, observe first looks for a gap against the previous packet's
 * end, then measures drift, and only then places the frames and overwrites that end, so the order
 * matters. A drop run moves the same state forward past its hole, while markDiscontinuity clears
 * the anchor so that the next packet with a host time sets a new one.
 */
#include "CaptureClientCore/sources/CaptureSourceTimeline.h"

#include <algorithm>
#include <cmath>

namespace CaptureClientCore {

namespace {

using CaptureCapability::CaptureAudioCallbackGapReason;

// A non-negative double to unsigned nanoseconds, halves away from zero, saturating.
uint64_t roundToUnsigned(double value) {
    // Written as a negation so that NaN also gives 0.
    if (!(value > 0)) return 0;
    // The literal becomes 2^64 as a double, which no longer fits; casting such a value would be
    // undefined behaviour.
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    // llround returns a signed 64-bit number, so values near or above its limit of about 9.22e18
    // take the std::round path instead.
    if (value < 9.2e18) return static_cast<uint64_t>(std::llround(value));
    return static_cast<uint64_t>(std::round(value));  // std::round also rounds halves away from zero
}

int64_t roundToSigned(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return std::llround(value);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// For example, 1600 frames at 16000 Hz give 100,000,000 ns. An empty count or unusable rate gives
// 0.
uint64_t durationNanoseconds(int64_t frameCount, double sampleRate) {
    if (frameCount <= 0 || !(sampleRate > 0)) return 0;
    return roundToUnsigned(static_cast<double>(frameCount) / sampleRate * 1e9);
}

int64_t frames(uint64_t start, uint64_t end, double sampleRate) {
    // Testing the order first keeps the unsigned subtraction below from wrapping. Half a second at
    // 48000 Hz gives 24000 frames.
    if (start >= end || !(sampleRate > 0)) return 0;
    return roundToSigned(sampleRate * static_cast<double>(end - start) / 1e9);
}

}  // namespace

CaptureSourceTimelineConfiguration::CaptureSourceTimelineConfiguration(std::optional<double> tolerance,
                                                                       std::optional<int64_t> threshold) {
    if (tolerance) {
        driftTolerancePartsPerMillion = (std::isnan(*tolerance) || *tolerance < 0) ? 0.0 : *tolerance;
    }
    if (threshold) {
        // The upper bound keeps the later multiplication by 1,000,000 in observe within 64 bits.
        callbackSilenceThresholdMilliseconds = std::clamp<int64_t>(*threshold, 1, kMaximumCallbackSilenceThresholdMilliseconds);
    }
}

std::string_view toString(CaptureSourceTimelineState state) {
    switch (state) {
        case CaptureSourceTimelineState::unconfigured: return "unconfigured";
        case CaptureSourceTimelineState::aligned: return "aligned";
        case CaptureSourceTimelineState::degraded: return "degraded";
    }
    return "unconfigured";
}

// The unnamed pointer only selects the overload, since C++ cannot overload on the return type; its
// value is not read.
std::optional<CaptureSourceTimelineState> fromString(std::string_view text, CaptureSourceTimelineState*) {
    for (auto s : {CaptureSourceTimelineState::unconfigured, CaptureSourceTimelineState::aligned, CaptureSourceTimelineState::degraded}) {
        if (toString(s) == text) return s;
    }
    return std::nullopt;
}

std::string_view toString(CaptureSourceTimelineGapReason reason) {
    switch (reason) {
        case CaptureSourceTimelineGapReason::ringOverflow: return "ring_overflow";
        case CaptureSourceTimelineGapReason::packetTooLarge: return "packet_too_large";
        case CaptureSourceTimelineGapReason::callbackOverrun: return "callback_overrun";
        case CaptureSourceTimelineGapReason::callbackSilence: return "callback_silence";
        case CaptureSourceTimelineGapReason::sampleDiscontinuity: return "sample_discontinuity";
        case CaptureSourceTimelineGapReason::sleepWake: return "sleep_wake";
        case CaptureSourceTimelineGapReason::deviceDiscontinuity: return "device_discontinuity";
    }
    return "ring_overflow";
}

std::optional<CaptureSourceTimelineGapReason> fromString(std::string_view text, CaptureSourceTimelineGapReason*) {
    using R = CaptureSourceTimelineGapReason;
    // Comparing through toString keeps the spellings in one place, but a new reason must be added
    // to this list too, or its text will not parse.
    for (auto r : {R::ringOverflow, R::packetTooLarge, R::callbackOverrun, R::callbackSilence, R::sampleDiscontinuity,
                   R::sleepWake, R::deviceDiscontinuity}) {
        if (toString(r) == text) return r;
    }
    return std::nullopt;
}

CaptureSourceTimelineGapReason timelineGapReason(CaptureAudioCallbackGapReason reason) {
    switch (reason) {
        case CaptureAudioCallbackGapReason::ringOverflow: return CaptureSourceTimelineGapReason::ringOverflow;
        case CaptureAudioCallbackGapReason::packetTooLarge: return CaptureSourceTimelineGapReason::packetTooLarge;
        case CaptureAudioCallbackGapReason::callbackOverrun: return CaptureSourceTimelineGapReason::callbackOverrun;
    }
    return CaptureSourceTimelineGapReason::ringOverflow;
}

// Extrapolates forward from a known pair, first the anchor, then the latest packet end. With the
// anchor at sample 48000 and host time 1 s, sample 72000 at 48000 Hz maps to 1.5 s. A sample time
// before both points gives nothing.
std::optional<uint64_t> CaptureSourceTimeline::hostTime(std::optional<double> sampleTime, double sampleRate) const {
    if (!sampleTime || !std::isfinite(*sampleTime) || !(sampleRate > 0) || !std::isfinite(sampleRate)) {
        return std::nullopt;
    }
    const double s = *sampleTime;
    if (anchorHostTimeNanoseconds && anchorSampleTime && s >= *anchorSampleTime) {
        return saturatingAdd(*anchorHostTimeNanoseconds, durationNanoseconds(roundToSigned(s - *anchorSampleTime), sampleRate));
    }
    if (latestPacketEndHostTimeNanoseconds && latestPacketEndSampleTime && s >= *latestPacketEndSampleTime) {
        return saturatingAdd(*latestPacketEndHostTimeNanoseconds,
                             durationNanoseconds(roundToSigned(s - *latestPacketEndSampleTime), sampleRate));
    }
    return std::nullopt;
}

std::optional<double> CaptureSourceTimeline::driftPartsPerMillion(std::optional<uint64_t> h, std::optional<double> s) const {
    // The sample time must be past the anchor, so the packet that sets the anchor has no drift
    // yet.
    if (!anchorHostTimeNanoseconds || !anchorSampleTime || !h || !s || !(*s > *anchorSampleTime) || *h < *anchorHostTimeNanoseconds) {
        return std::nullopt;
    }
    // 480000 samples at 48000 Hz should take 10 s; if the host clock advanced 10.001 s, the drift
    // is +100 ppm. A positive value means the sample clock runs slow against the host clock.
    const double expected = (*s - *anchorSampleTime) / currentSampleRate * 1e9;
    if (!(expected > 0) || !std::isfinite(expected)) {
        return std::nullopt;
    }
    const double elapsed = static_cast<double>(*h - *anchorHostTimeNanoseconds);
    return (elapsed - expected) / expected * 1e6;
}

CaptureSourceTimelineObservation CaptureSourceTimeline::observe(const CaptureCapability::CaptureAudioCallbackPacket& packet,
                                                                int64_t emittedFrameCount) {
    CaptureSourceTimelineObservation observation;
    const auto h = packet.timing.hostTimeNanoseconds;
    std::optional<double> s = packet.timing.sampleTime;
    if (s && !std::isfinite(*s)) {
        s.reset();  // a non-finite sample time carries no position
    }
    const int64_t n = std::max<int64_t>(packet.frameCount, 0);
    // A packet with an unusable rate is measured at the last good one, initially 16000.
    if (packet.sampleRate > 0 && std::isfinite(packet.sampleRate)) {
        currentSampleRate = packet.sampleRate;
    }
    const double r = currentSampleRate;
    // Read before this packet changes the buffered duration, because it decides below where the
    // first frame starts.
    const bool bufferWasEmpty = bufferedAudioDurationNanoseconds == 0;

    std::optional<CaptureSourceTimelineGap> gap;
    if (h) {
        // The anchor stays until markDiscontinuity clears it. If the anchoring packet has no
        // sample time, drift stays absent until then. The next frame time also restarts at this
        // packet, replacing any value left by an earlier discontinuity.
        if (!anchorHostTimeNanoseconds) {
            anchorHostTimeNanoseconds = *h;
            anchorSampleTime = s;
            nextFrameHostTimeNanoseconds = *h;
        }
        // A packet that starts at or before the previous end is contiguous or overlapping and
        // reports no gap.
        if (latestPacketEndHostTimeNanoseconds && *h > *latestPacketEndHostTimeNanoseconds) {
            const uint64_t last = *latestPacketEndHostTimeNanoseconds;
            // Half a sample of slack absorbs fractional sample times: after an end at 1000, a
            // start at 1000.4 is no jump, but 1001 is.
            const bool jumped = s && latestPacketEndSampleTime && *s > *latestPacketEndSampleTime + 0.5;
            std::optional<CaptureSourceTimelineGapReason> reason;
            if (!configuration.callbackSilenceThresholdMilliseconds) {
                if (jumped) reason = CaptureSourceTimelineGapReason::sampleDiscontinuity;
            } else {
                const auto threshold = static_cast<uint64_t>(*configuration.callbackSilenceThresholdMilliseconds) * 1'000'000ULL;
                // Silence takes precedence over a jump: with a 500 ms threshold, a 600 ms hole is
                // callbackSilence even if the sample time jumped as well.
                if (*h - last >= threshold) {
                    reason = CaptureSourceTimelineGapReason::callbackSilence;
                } else if (jumped) {
                    reason = CaptureSourceTimelineGapReason::sampleDiscontinuity;
                }
            }
            if (reason) {
                // The loss is estimated from the hole in host time, not from the sample jump: 20
                // ms at 48000 Hz counts as 960 frames.
                gap = CaptureSourceTimelineGap{*reason, last, *h, std::max<int64_t>(frames(last, *h, r), 0)};
            }
        }
    }

    observation.driftPartsPerMillion = driftPartsPerMillion(h, s);
    // The state is also unconfigured when a tolerance is set but this packet has no measurable
    // drift. Drift exactly at the tolerance, in either direction, still counts as aligned.
    if (!configuration.driftTolerancePartsPerMillion || !observation.driftPartsPerMillion) {
        observation.state = CaptureSourceTimelineState::unconfigured;
    } else if (std::abs(*observation.driftPartsPerMillion) > *configuration.driftTolerancePartsPerMillion) {
        observation.state = CaptureSourceTimelineState::degraded;
    } else {
        observation.state = CaptureSourceTimelineState::aligned;
    }

    // Without a host time no frame times are produced, whatever emittedFrameCount is, and the
    // buffered duration stays as it was.
    if (h) {
        uint64_t start;
        if (gap) {
            // The first frame still begins with audio buffered before the hole, so it is placed
            // that much earlier than the packet: 40 ms buffered and a packet at 2000 ms give 1960
            // ms. The maximum keeps it from falling before the frame time already reached.
            const uint64_t placed = *h >= bufferedAudioDurationNanoseconds ? *h - bufferedAudioDurationNanoseconds : 0;
            start = nextFrameHostTimeNanoseconds ? std::max(placed, *nextFrameHostTimeNanoseconds) : placed;
        } else if (bufferWasEmpty || !nextFrameHostTimeNanoseconds) {
            // With nothing buffered the frame begins with this packet, which brings frame times
            // back to the host clock.
            start = *h;
        } else {
            // The pending frame began in an earlier packet, so its start time is already fixed.
            start = *nextFrameHostTimeNanoseconds;
        }
        const auto count = static_cast<uint64_t>(std::max<int64_t>(emittedFrameCount, 0));
        observation.frameHostTimeNanoseconds.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            observation.frameHostTimeNanoseconds.push_back(saturatingAdd(start, i * kOutputFrameNanoseconds));
        }
        // Dividing first detects a product that would overflow.
        const uint64_t emitted = count > UINT64_MAX / kOutputFrameNanoseconds ? UINT64_MAX : count * kOutputFrameNanoseconds;
        nextFrameHostTimeNanoseconds = saturatingAdd(start, emitted);

        const uint64_t duration = durationNanoseconds(n, r);
        const uint64_t buffered = saturatingAdd(duration, bufferedAudioDurationNanoseconds);
        // What was not emitted carries over: 250 ms available and two 100 ms frames leave 50 ms.
        // If more was emitted than accounted for, the result is 0 instead of an unsigned wrap.
        bufferedAudioDurationNanoseconds = buffered > emitted ? buffered - emitted : 0;
        latestPacketEndHostTimeNanoseconds = saturatingAdd(*h, duration);
    }
    // The sample position advances even for a packet without a host time.
    if (s) {
        latestPacketEndSampleTime = *s + static_cast<double>(n);
    }
    if (gap) {
        observation.gaps.push_back(*gap);
    }
    return observation;
}

std::optional<CaptureSourceTimelineGap> CaptureSourceTimeline::observe(const CaptureCapability::CaptureAudioCallbackGap& run) {
    const double rate = run.sampleRate && *run.sampleRate > 0 ? *run.sampleRate : currentSampleRate;
    std::optional<uint64_t> start = run.startedAtHostTimeNanoseconds;
    // A missing host time is derived from the sample time, using the timeline as it was before
    // this run.
    if (!start && run.startedAtSampleTime) start = hostTime(run.startedAtSampleTime, rate);
    std::optional<uint64_t> end = run.endedAtHostTimeNanoseconds;
    if (!end && run.endedAtSampleTime) end = hostTime(run.endedAtSampleTime, rate);
    // Returns before any state changes, so a run that cannot be placed leaves the timeline as it
    // was.
    if (!start || !end || *end < *start) {
        return std::nullopt;
    }
    // The maximum keeps a run reported late from moving the timeline backwards. Moving the packet
    // end to the end of the run also keeps the next packet from reporting that hole again.
    nextFrameHostTimeNanoseconds = nextFrameHostTimeNanoseconds ? std::max(*nextFrameHostTimeNanoseconds, *end) : *end;
    latestPacketEndHostTimeNanoseconds = latestPacketEndHostTimeNanoseconds ? std::max(*latestPacketEndHostTimeNanoseconds, *end) : *end;
    if (run.endedAtSampleTime && std::isfinite(*run.endedAtSampleTime)) {
        latestPacketEndSampleTime = latestPacketEndSampleTime ? std::max(*latestPacketEndSampleTime, *run.endedAtSampleTime)
                                                              : *run.endedAtSampleTime;
    }
    // The next packet with a host time then finds an empty buffer and starts its frame afresh.
    bufferedAudioDurationNanoseconds = 0;
    return CaptureSourceTimelineGap{timelineGapReason(run.reason), *start, *end, std::max<int64_t>(run.droppedFrameCount, 0)};
}

std::optional<CaptureSourceTimelineGap> CaptureSourceTimeline::markDiscontinuity(CaptureSourceTimelineGapReason reason,
                                                                                 uint64_t startedAtHostTimeNanoseconds,
                                                                                 uint64_t endedAtHostTimeNanoseconds) {
    if (endedAtHostTimeNanoseconds < startedAtHostTimeNanoseconds ||
        (reason != CaptureSourceTimelineGapReason::sleepWake && reason != CaptureSourceTimelineGapReason::deviceDiscontinuity)) {
        return std::nullopt;
    }
    anchorHostTimeNanoseconds.reset();
    anchorSampleTime.reset();
    // With no previous end, the next packet cannot report this same hole as silence or a jump.
    latestPacketEndHostTimeNanoseconds.reset();
    latestPacketEndSampleTime.reset();
    nextFrameHostTimeNanoseconds = endedAtHostTimeNanoseconds;
    bufferedAudioDurationNanoseconds = 0;
    return CaptureSourceTimelineGap{reason, startedAtHostTimeNanoseconds, endedAtHostTimeNanoseconds,
                                    std::max<int64_t>(frames(startedAtHostTimeNanoseconds, endedAtHostTimeNanoseconds, currentSampleRate), 0)};
}

}  // namespace CaptureClientCore
