/*
 * Turns a seeded stream of pseudo-random numbers into replies, so equal seeds and rates give the
 * same sequence of replies. The constructor checks the rates once, and next() relies on those
 * checks. One draw picks at most one of the five exclusive kinds, two more settle the delay, and
 * the counts are updated before the reply is returned.
 */
#include "tools/gateway_peer/CaptureGatewayPeerReplyChooser.h"

#include <cmath>
#include <stdexcept>

namespace CaptureTools {

namespace {

bool isRate(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

}  // namespace

CaptureGatewayPeerReplyChooser::CaptureGatewayPeerReplyChooser(CaptureGatewayPeerMisbehaviour rates)
    : rates_(rates), state_(rates.seed) {
    for (double rate : {rates.drop, rates.duplicate, rates.holdForReorder, rates.closeConnection,
                        rates.abortConnection, rates.delay}) {
        if (!isRate(rate)) throw std::invalid_argument("reply chooser: a rate outside 0...1");
    }
    // The small tolerance admits rates meant to total 1 whose floating-point sum lands just above
    // it.
    if (rates.drop + rates.duplicate + rates.holdForReorder + rates.closeConnection + rates.abortConnection >
        1.0 + 1e-12) {
        throw std::invalid_argument("reply chooser: exclusive rates sum above 1");
    }
    if (rates.delay > 0 && rates.maximumDelayMilliseconds < 1) {
        throw std::invalid_argument("reply chooser: a delay rate without a maximum delay");
    }
}

// splitmix64: the same sequence for a seed on every machine.
uint64_t CaptureGatewayPeerReplyChooser::nextBits() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits fit a double exactly, so the result stays below 1: a rate of 1 is met by every
// draw, a rate of 0 by none.
double CaptureGatewayPeerReplyChooser::nextUnit() { return static_cast<double>(nextBits() >> 11) * 0x1.0p-53; }

CaptureGatewayPeerReply CaptureGatewayPeerReplyChooser::next() {
    using Kind = CaptureGatewayPeerReply::Kind;
    CaptureGatewayPeerReply reply;
    double draw = nextUnit();
    const std::pair<double, Kind> kinds[] = {
        {rates_.drop, Kind::drop},
        {rates_.duplicate, Kind::duplicate},
        {rates_.holdForReorder, Kind::holdForReorder},
        {rates_.closeConnection, Kind::closeConnection},
        {rates_.abortConnection, Kind::abortConnection},
    };
    // Walks the rates as adjacent slices of 0...1. With drop 0.1 and duplicate 0.2, a draw of 0.25
    // passes drop, becomes 0.15 and picks duplicate. A draw past all slices is counted as
    // acknowledged.
    for (const auto& [rate, kind] : kinds) {
        if (draw < rate) {
            reply.kind = kind;
            break;
        }
        draw -= rate;
    }
    // Drawn for every reply, so that one rate does not shift the others' draws.
    const bool delayed = nextUnit() < rates_.delay;
    const uint64_t delayDraw = nextBits();
    switch (reply.kind) {
        case Kind::drop: ++counts_.dropped; break;
        case Kind::duplicate: ++counts_.duplicated; break;
        case Kind::holdForReorder: ++counts_.heldForReorder; break;
        case Kind::closeConnection: ++counts_.closed; break;
        case Kind::abortConnection: ++counts_.aborted; break;
        default: ++counts_.acknowledged; break;
    }
    const bool sends = reply.kind == Kind::acknowledge || reply.kind == Kind::duplicate;
    if (delayed && sends) {
        // Gives 1 to the maximum inclusive: with a maximum of 250, a draw of 1000 gives 1 ms. The
        // constructor's check keeps the divisor from being zero here.
        reply.delayMilliseconds =
            1 + static_cast<int64_t>(delayDraw % static_cast<uint64_t>(rates_.maximumDelayMilliseconds));
        ++counts_.delayed;
    }
    return reply;
}

}  // namespace CaptureTools
