#pragma once

// What the session controller knows of one delivered stream's sequence
// numbers, and the moves that change them. A plain value: no runtime, no
// state beyond its fields, so every move is tested by a row of its own.
//
// The fields are read through their accessors and written only by the moves
// below, each with its rule. Most moves only raise: a cursor they are given
// a lower value for stays where it was. A few adopt what the gateway or the
// session record says, and may set a cursor lower; they are named `adopt…`,
// `reset…`, `rollBack…` or `rebase…` and say why.

#include <cstdint>
#include <optional>

namespace CaptureClientCore {

class CaptureStreamCursors {
public:
    // A cursor the controller has not set yet is absent. Most rules read an
    // absent cursor as 0; the next gap's sequence tells the two apart.
    struct Values {
        std::optional<int64_t> durable;            // the highest sequence the gateway holds durably
        std::optional<int64_t> accepted;           // the highest the gateway accepted
        std::optional<int64_t> offered;            // the highest sent to the gateway
        std::optional<int64_t> connectionOffered;  // the highest sent on the current connection
        std::optional<int64_t> issued;             // the highest given to a frame or a gap
        std::optional<int64_t> gatewayEpoch;       // the source epoch the gateway accepted
        bool operator==(const Values&) const = default;
    };

    CaptureStreamCursors() = default;
    // A stream's cursors as given: where a test row starts.
    explicit CaptureStreamCursors(const Values& values) : values_(values) {}

    const Values& values() const { return values_; }
    const std::optional<int64_t>& durable() const { return values_.durable; }
    const std::optional<int64_t>& accepted() const { return values_.accepted; }
    const std::optional<int64_t>& offered() const { return values_.offered; }
    const std::optional<int64_t>& connectionOffered() const { return values_.connectionOffered; }
    const std::optional<int64_t>& issued() const { return values_.issued; }
    const std::optional<int64_t>& gatewayEpoch() const { return values_.gatewayEpoch; }

    // ---- the rules that read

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

    // ---- the moves that never lower a cursor

    // A frame took `sequence` (the next frame's sequence), or a restored
    // record or gap holds it: the issued cursor is raised to it.
    void issue(int64_t sequence);
    // Frames were sent through `through`: the offered cursor is raised to it.
    void recordOffered(int64_t through);
    // Frames were sent through `through` on the current connection.
    void recordConnectionOffered(int64_t through);
    // An acknowledgement named the epoch the gateway accepted.
    void raiseGatewayEpoch(int64_t epoch);
    // An acknowledged gap covers every sequence through `end`: each sequence
    // cursor is raised to it.
    void acknowledgeGapThrough(int64_t end);
    // A handshake's acknowledgement through `acknowledged` that releases
    // audio: the durable, accepted and issued cursors are raised to it; what
    // was offered stays.
    void acknowledgeHandshakeThrough(int64_t acknowledged);

    // ---- the moves that may lower a cursor

    // A frame acknowledgement's advance: the durable cursor adopts the
    // gateway's watermark `durableThrough`, the issued one is raised to
    // `acceptedThrough`. The watermark is the gateway's to say; that it never
    // falls is checked where it is computed, by the watermark tracker, not
    // here.
    void adoptFrameAcknowledgement(int64_t durableThrough, int64_t acceptedThrough);
    // The accepted watermark of a frame acknowledgement. A legacy answer
    // carries one watermark, adopted as it is. A dual one is held to what
    // was sent on this connection: the connection-offered cursor is raised
    // to `durableThrough` (taking it as is when absent), and the accepted one
    // becomes `accepted` within [`durableThrough`, connection offered], lower
    // when the gateway's answer is.
    void adoptLegacyAcceptedWatermark(int64_t accepted);
    void adoptDualAcceptedWatermark(int64_t accepted, int64_t durableThrough);
    // A connection's handshake answered: the accepted, offered and
    // connection-offered cursors become its acknowledgement (absent when it
    // names none), lower when the new connection holds less than the old.
    void adoptConnectionAcknowledgement(const std::optional<int64_t>& acknowledged);
    // A handshake named the source epoch the gateway now holds the stream
    // under; the gateway's epoch becomes it.
    void adoptHandshakeEpoch(int64_t epoch);
    // A session started, restored or stopped: the durable and issued cursors
    // become the session's acknowledgement (absent when it names none), which
    // is what the session record or the gateway holds, lower or not.
    void resetFromAcknowledgement(const std::optional<int64_t>& acknowledged);
    // A restoration that moved the durable and issued cursors before it
    // passed every check puts them back to what they were.
    void rollBackSequences(const std::optional<int64_t>& durable, const std::optional<int64_t>& issued);
    // The stream's sends are gone with their connection: what was accepted
    // and sent on it falls back to the durable point, from which it is sent again.
    void rebaseSendOnDurable();

    // A cursor never goes down; an absent one counts as 0 first. For values
    // kept beside the cursors (the session's acknowledgements).
    static void raise(std::optional<int64_t>& cursor, int64_t value);
    static void raise(int64_t& cursor, int64_t value);

    bool operator==(const CaptureStreamCursors&) const = default;

private:
    Values values_;
};

}  // namespace CaptureClientCore
