#pragma once

// Draws the peer's reply to each stream request from a seed: a run that
// lets the gateway misbehave at given rates, reproducible from its seed.

#include <cstdint>

#include "tools/gateway_peer/CaptureGatewayPeer.h"
#include "tools/gateway_peer/CaptureGatewayPeerMisbehaviour.h"

namespace CaptureTools {

class CaptureGatewayPeerReplyChooser {
public:
    // Throws std::invalid_argument for a rate outside 0...1, exclusive
    // rates summing above 1, or a delay rate without a positive maximum.
    explicit CaptureGatewayPeerReplyChooser(CaptureGatewayPeerMisbehaviour rates);

    CaptureGatewayPeerReply next();
    const CaptureGatewayPeerMisbehaviourCounts& counts() const { return counts_; }

private:
    uint64_t nextBits();
    double nextUnit();  // uniform in [0, 1)

    CaptureGatewayPeerMisbehaviour rates_;
    uint64_t state_;
    CaptureGatewayPeerMisbehaviourCounts counts_;
};

}  // namespace CaptureTools
