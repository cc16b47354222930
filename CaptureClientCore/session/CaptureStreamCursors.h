#pragma once

// What the session controller knows of one delivered stream's sequence
// numbers, and the rules that move them. A plain value: no runtime, no
// state beyond its fields, so every rule is tested by a row of its own.

#include <cstdint>
#include <optional>

namespace CaptureClientCore {

struct CaptureStreamCursors {
    // A cursor the controller has not set yet is absent. Most rules read an
    // absent cursor as 0; the next gap's sequence tells the two apart.
    std::optional<int64_t> durable;            // the highest sequence the gateway holds durably
    std::optional<int64_t> accepted;           // the highest the gateway accepted
    std::optional<int64_t> offered;            // the highest sent to the gateway
    std::optional<int64_t> connectionOffered;  // the highest sent on the current connection
    std::optional<int64_t> issued;             // the highest given to a frame or a gap
    std::optional<int64_t> gatewayEpoch;       // the source epoch the gateway accepted

    // Where the next gap's sequence counts from: the issued number only, or
    // the durable one for a stream that has issued nothing yet.
    enum class GapBase { issued, issuedElseDurable };

    // The next frame's sequence: one past the highest of the issued, durable
    // and persisted numbers (never below 1); none when that is past the
    // largest sequence. `persisted` is what the session record holds.
    std::optional<int64_t> nextFrameSequence(int64_t persisted) const;

    // The sequence of a gap announced now: one past its base; none when that
    // is past the largest sequence.
    std::optional<int64_t> nextGapSequence(GapBase base) const;

    // The epoch a gap request carries: the gap's, but never above the one the
    // gateway accepted, so a gap owed under an older epoch is sent in its terms.
    int64_t gapRequestEpoch(int64_t gapEpoch) const;

    // An acknowledged gap covers every sequence through `end`: each sequence
    // cursor is raised to it.
    void acknowledgeGapThrough(int64_t end);

    // A handshake's acknowledgement through `acknowledged`: the durable,
    // accepted and issued cursors are raised to it; what was offered stays.
    void adoptHandshakeAcknowledgement(int64_t acknowledged);

    // A frame acknowledgement's advance: the durable cursor becomes
    // `durableThrough`, the issued one is raised to `acceptedThrough`.
    void acknowledgeFrames(int64_t durableThrough, int64_t acceptedThrough);

    // A cursor never goes down; an absent one counts as 0 first.
    static void raise(std::optional<int64_t>& cursor, int64_t value);
    static void raise(int64_t& cursor, int64_t value);

    bool operator==(const CaptureStreamCursors&) const = default;
};

}  // namespace CaptureClientCore
