#pragma once

// The rates at which the peer's seeded reply chooser misbehaves, and what it drew.

#include <cstdint>

namespace CaptureTools {

// The share of stream requests answered each way. drop, duplicate,
// holdForReorder, closeConnection and abortConnection exclude one another
// (their sum at most 1; the rest are acknowledged); a delay, of 1 to
// maximumDelayMilliseconds of real time, may come on top of an answer that
// is sent.
struct CaptureGatewayPeerMisbehaviour {
    uint64_t seed = 1;
    double drop = 0;
    double duplicate = 0;
    double holdForReorder = 0;
    double closeConnection = 0;
    double abortConnection = 0;
    double delay = 0;
    int64_t maximumDelayMilliseconds = 0;
    bool operator==(const CaptureGatewayPeerMisbehaviour&) const = default;
};

// How many replies were drawn of each kind.
struct CaptureGatewayPeerMisbehaviourCounts {
    int64_t acknowledged = 0;
    int64_t dropped = 0;
    int64_t duplicated = 0;
    int64_t heldForReorder = 0;
    int64_t closed = 0;
    int64_t aborted = 0;
    int64_t delayed = 0;
    bool operator==(const CaptureGatewayPeerMisbehaviourCounts&) const = default;

    // Replies other than a plain, prompt acknowledgement.
    int64_t misbehaviours() const { return dropped + duplicated + heldForReorder + closed + aborted + delayed; }
};

}  // namespace CaptureTools
