#pragma once

// The plain values that leave the real-time audio path: the time stamp of
// one callback, the answer to the real-time thread, and what a callback
// hand-off's worker delivers (decoded packets, runs of dropped callbacks,
// the final fence). All of them are immutable values, safe to copy between
// threads; equality is member-wise.

#include <cstdint>
#include <optional>
#include <utility>
#include <string_view>
#include <variant>
#include <vector>

#include "CaptureClientCore/model/CaptureAudioCallbackHandoffSnapshot.h"
#include "CaptureClientCore/model/EchoCancellationEvidenceRefusal.h"

namespace CaptureCapability {

// The time stamp of one callback: the host time in nanoseconds when the
// time stamp marks it valid, the sample time when it marks that valid.
struct CaptureAudioCallbackTiming {
    std::optional<uint64_t> hostTimeNanoseconds;
    std::optional<double> sampleTime;

    bool operator==(const CaptureAudioCallbackTiming&) const = default;
};

// Why callbacks were dropped.
enum class CaptureAudioCallbackGapReason {
    ringOverflow,     // "ring_overflow": every slot was still queued or being processed
    packetTooLarge,   // "packet_too_large": the callback's bytes or buffers do not fit a slot
    callbackOverrun,  // "callback_overrun": the state lock was busy; also runs merged into a full table
};

std::string_view toString(CaptureAudioCallbackGapReason reason);
// Exactly the three raw values; anything else (also "ringOverflow") gives nothing.
std::optional<CaptureAudioCallbackGapReason> fromString(std::string_view text, CaptureAudioCallbackGapReason*);

// One run of consecutive dropped callbacks.
struct CaptureAudioCallbackGap {
    CaptureAudioCallbackGapReason reason = CaptureAudioCallbackGapReason::ringOverflow;
    int64_t droppedPacketCount = 0;
    int64_t droppedFrameCount = 0;  // each callback counted at least 0
    std::optional<uint64_t> startedAtHostTimeNanoseconds;
    std::optional<uint64_t> endedAtHostTimeNanoseconds;  // the start of the last dropped callback
    std::optional<double> startedAtSampleTime;           // only when a host-time bound is missing
    std::optional<double> endedAtSampleTime;             // just after the last dropped callback
    std::optional<double> sampleRate;                    // exactly when sample times are given and the start is known
    std::optional<uint64_t> discontinuitySequence;       // the largest value the discontinuity callback gave

    bool operator==(const CaptureAudioCallbackGap&) const = default;
};

// One accepted callback after decoding.
struct CaptureAudioCallbackPacket {
    std::vector<float> samples;  // interleaved when channels are preserved, else mono; never non-finite
    int64_t channelCount = 1;
    CaptureAudioCallbackTiming timing;
    double sampleRate = 0;
    int64_t frameCount = 0;
    uint64_t preWorkerAgeNanoseconds = 0;
    std::optional<CaptureAudioCallbackHandoffSnapshot> handoffSnapshot;
    bool echoCancellationVerified = false;
    std::optional<EchoCancellationEvidenceRefusal> echoCancellationRefusal;

    bool operator==(const CaptureAudioCallbackPacket&) const = default;
};

// What a hand-off's worker delivers: a packet, a gap, or, last of all, the fence.
class CaptureAudioCallbackEvent {
public:
    struct Fenced {
        bool operator==(const Fenced&) const = default;
    };
    using Value = std::variant<CaptureAudioCallbackPacket, CaptureAudioCallbackGap, Fenced>;

    static CaptureAudioCallbackEvent packet(CaptureAudioCallbackPacket packet) { return CaptureAudioCallbackEvent(std::move(packet)); }
    static CaptureAudioCallbackEvent gap(CaptureAudioCallbackGap gap) { return CaptureAudioCallbackEvent(std::move(gap)); }
    static CaptureAudioCallbackEvent fenced() { return CaptureAudioCallbackEvent(Fenced{}); }

    const CaptureAudioCallbackPacket* packetValue() const { return std::get_if<CaptureAudioCallbackPacket>(&value_); }
    const CaptureAudioCallbackGap* gapValue() const { return std::get_if<CaptureAudioCallbackGap>(&value_); }
    bool isFenced() const { return std::holds_alternative<Fenced>(value_); }
    const Value& value() const { return value_; }
    // A packet's sample storage, given back to whoever made the event (a
    // worker that reuses it for its next packet); empty for other events.
    std::vector<float> takeSamples() && {
        auto* packet = std::get_if<CaptureAudioCallbackPacket>(&value_);
        return packet ? std::move(packet->samples) : std::vector<float>{};
    }

    bool operator==(const CaptureAudioCallbackEvent&) const = default;

private:
    explicit CaptureAudioCallbackEvent(Value value) : value_(std::move(value)) {}
    Value value_;
};

// The answer to the real-time thread for one callback. Callers may ignore
// it: every drop is also reported as a gap.
enum class CaptureAudioCallbackOfferResult {
    accepted,         // copied into a slot
    overflow,         // dropped: no free slot
    packetTooLarge,   // dropped: does not fit a slot
    callbackOverrun,  // dropped: the state lock was busy
    fenced,           // refused: the hand-off is fenced
};

}  // namespace CaptureCapability
