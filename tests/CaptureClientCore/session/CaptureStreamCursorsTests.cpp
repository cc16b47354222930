#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>

#include "CaptureClientCore/session/CaptureStreamCursors.h"

namespace CaptureClientCore {

void PrintTo(const CaptureStreamCursors& cursors, std::ostream* out) {
    const auto field = [out](const char* name, const std::optional<int64_t>& value) {
        *out << name << '=';
        if (value) {
            *out << *value;
        } else {
            *out << '-';
        }
        *out << ' ';
    };
    field("durable", cursors.durable);
    field("accepted", cursors.accepted);
    field("offered", cursors.offered);
    field("connectionOffered", cursors.connectionOffered);
    field("issued", cursors.issued);
    field("gatewayEpoch", cursors.gatewayEpoch);
}

}  // namespace CaptureClientCore

namespace {

using namespace CaptureClientCore;
using Cursors = CaptureStreamCursors;
using GapBase = CaptureStreamCursors::GapBase;

constexpr int64_t largest = std::numeric_limits<int64_t>::max();

// One rule applied to one stream: what it answers (none for the rules that
// only move cursors) and the cursors it leaves.
TEST(CaptureStreamCursorsTests, Rules) {
    struct Row {
        const char* name;
        Cursors given;
        std::function<std::optional<int64_t>(Cursors&)> rule;
        std::optional<int64_t> answer;
        Cursors left;
    };
    const auto nextFrame = [](int64_t persisted) {
        return [persisted](Cursors& c) { return c.nextFrameSequence(persisted); };
    };
    const auto nextGap = [](GapBase base) { return [base](Cursors& c) { return c.nextGapSequence(base); }; };
    const auto gapEpoch = [](int64_t epoch) {
        return [epoch](Cursors& c) -> std::optional<int64_t> { return c.gapRequestEpoch(epoch); };
    };
    const auto move = [](std::function<void(Cursors&)> step) {
        return [step](Cursors& c) -> std::optional<int64_t> {
            step(c);
            return std::nullopt;
        };
    };
    const Row rows[] = {
        {"a stream's first frame takes 1", {}, nextFrame(0), 1, {}},
        {"the next frame follows the issued number", {.durable = 3, .issued = 7}, nextFrame(5), 8,
         {.durable = 3, .issued = 7}},
        {"the next frame follows the durable number", {.durable = 9, .issued = 7}, nextFrame(5), 10,
         {.durable = 9, .issued = 7}},
        {"the next frame follows the persisted number", {.durable = 3, .issued = 7}, nextFrame(12), 13,
         {.durable = 3, .issued = 7}},
        {"numbers below 0 count as 0", {.durable = -4, .issued = -1}, nextFrame(-2), 1, {.durable = -4, .issued = -1}},
        {"no frame past the largest sequence", {.issued = largest}, nextFrame(0), std::nullopt, {.issued = largest}},
        {"no frame past the largest persisted sequence", {}, nextFrame(largest), std::nullopt, {}},
        {"a gap follows the issued number, even one below durable", {.durable = 9, .issued = 3},
         nextGap(GapBase::issuedElseDurable), 4, {.durable = 9, .issued = 3}},
        {"a gap of a stream that issued nothing follows durable", {.durable = 9}, nextGap(GapBase::issuedElseDurable),
         10, {.durable = 9}},
        {"a gap on the issued base of a stream that issued nothing takes 1", {.durable = 9}, nextGap(GapBase::issued), 1,
         {.durable = 9}},
        {"no gap past the largest issued sequence", {.issued = largest}, nextGap(GapBase::issued), std::nullopt,
         {.issued = largest}},
        {"no gap past the largest durable sequence", {.durable = largest}, nextGap(GapBase::issuedElseDurable),
         std::nullopt, {.durable = largest}},
        {"a gap request keeps an epoch the gateway accepted", {.gatewayEpoch = 5}, gapEpoch(3), 3, {.gatewayEpoch = 5}},
        {"a gap request never goes above the gateway's epoch", {.gatewayEpoch = 2}, gapEpoch(4), 2, {.gatewayEpoch = 2}},
        {"a gap request without a gateway epoch keeps the gap's", {}, gapEpoch(4), 4, {}},
        {"an acknowledged gap raises every sequence cursor to its end",
         {.durable = 2, .accepted = 3, .offered = 9, .issued = 5, .gatewayEpoch = 4},
         move([](Cursors& c) { c.acknowledgeGapThrough(6); }), std::nullopt,
         {.durable = 6, .accepted = 6, .offered = 9, .connectionOffered = 6, .issued = 6, .gatewayEpoch = 4}},
        {"a handshake's acknowledgement raises durable, accepted and issued only",
         {.durable = 2, .accepted = 8, .offered = 1, .gatewayEpoch = 3},
         move([](Cursors& c) { c.adoptHandshakeAcknowledgement(5); }), std::nullopt,
         {.durable = 5, .accepted = 8, .offered = 1, .issued = 5, .gatewayEpoch = 3}},
        {"a frame acknowledgement sets durable, even lower, and raises issued", {.durable = 7, .accepted = 9, .issued = 5},
         move([](Cursors& c) { c.acknowledgeFrames(4, 6); }), std::nullopt, {.durable = 4, .accepted = 9, .issued = 6}},
        {"a frame acknowledgement never lowers issued", {.durable = 2, .issued = 9},
         move([](Cursors& c) { c.acknowledgeFrames(4, 6); }), std::nullopt, {.durable = 4, .issued = 9}},
        {"raising never lowers a cursor", {.offered = 7}, move([](Cursors& c) { Cursors::raise(c.offered, 3); }),
         std::nullopt, {.offered = 7}},
        {"an absent cursor counts as 0 before it is raised", {}, move([](Cursors& c) { Cursors::raise(c.offered, -2); }),
         std::nullopt, {.offered = 0}},
    };
    for (const Row& row : rows) {
        Cursors cursors = row.given;
        EXPECT_EQ(row.rule(cursors), row.answer) << row.name;
        EXPECT_EQ(cursors, row.left) << row.name;
    }
}

}  // namespace
