/*
 * Treats a stream's cursors as plain values: a row gives a starting set, one reading rule or one
 * move is applied to a fresh object, and the whole resulting set is compared with the expected
 * one. Because the full set is compared, a cursor that moves without being named in the row also
 * fails. The moves are further sorted by whether they may lower a cursor, and that claim is
 * checked against what the rows really do. The last test covers the static raise, which works on a
 * lone value rather than on a stream. The printers at the top exist so that a failed comparison
 * shows the cursors by name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CaptureClientCore/session/CaptureStreamCursors.h"

namespace CaptureClientCore {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// cursors and not move into the anonymous one below. A set with durable 3 and the rest absent
// prints as "durable=3 accepted=- offered=- " and so on.
void PrintTo(const CaptureStreamCursors::Values& values, std::ostream* out) {
    const auto field = [out](const char* name, const std::optional<int64_t>& value) {
        *out << name << '=';
        // An absent cursor prints as a dash, because absent and 0 are different states and a
        // failure must tell them apart.
        if (value) {
            *out << *value;
        } else {
            *out << '-';
        }
        *out << ' ';
    };
    field("durable", values.durable);
    field("accepted", values.accepted);
    field("offered", values.offered);
    field("connectionOffered", values.connectionOffered);
    field("issued", values.issued);
    field("gatewayEpoch", values.gatewayEpoch);
}

// Prints a whole stream through its values, so both forms read the same in a failure message.
void PrintTo(const CaptureStreamCursors& cursors, std::ostream* out) { PrintTo(cursors.values(), out); }

}  // namespace CaptureClientCore

namespace {

using namespace CaptureClientCore;
using Cursors = CaptureStreamCursors;
using Values = CaptureStreamCursors::Values;
using GapBase = CaptureStreamCursors::GapBase;

// The top of the sequence range. Adding 1 to it would overflow, so the rules that hand out the
// next number must answer with nothing here.
constexpr int64_t largest = std::numeric_limits<int64_t>::max();

// The cursors a move left below where they were: a value that fell, or one
// that was there and is gone.
std::vector<std::string> loweredCursors(const Values& before, const Values& after) {
    // Names are collected instead of a plain yes or no, so that a failure can say which cursors
    // fell.
    std::vector<std::string> lowered;
    const auto check = [&](const char* name, const std::optional<int64_t>& was, const std::optional<int64_t>& is) {
        // Going from 7 to 4 counts as lowered and so does going from 7 to absent. Going from
        // absent to any value does not, because there was nothing to fall from; that is why a
        // first number of a stream passes as a raise.
        if (was && (!is || *is < *was)) lowered.emplace_back(name);
    };
    // The cursors are listed by hand. One added to Values has to be added here and in PrintTo as
    // well, or its fall would go unnoticed by the check on moves that never lower.
    check("durable", before.durable, after.durable);
    check("accepted", before.accepted, after.accepted);
    check("offered", before.offered, after.offered);
    check("connectionOffered", before.connectionOffered, after.connectionOffered);
    check("issued", before.issued, after.issued);
    check("gatewayEpoch", before.gatewayEpoch, after.gatewayEpoch);
    return lowered;
}

// One reading rule applied to one stream: what it answers, and that it moves
// no cursor.
TEST(CaptureStreamCursorsTests, ReadingRules) {
    struct Row {
        const char* name;
        Values given;
        // One call with its argument already bound, so that rules with different parameters fit
        // into the same table.
        std::function<std::optional<int64_t>(const Cursors&)> rule;
        // Absent means the rule has no number left to give, as at the largest sequence.
        std::optional<int64_t> answer;
    };
    // The answer is one above the highest of durable, issued and the persisted number, with 0 as
    // the floor. With durable 3, issued 7 and persisted 5 that is 8; with persisted 12 it is 13.
    // The argument is captured by value because the returned rule outlives this call.
    const auto nextFrame = [](int64_t persisted) {
        return [persisted](const Cursors& c) { return c.nextFrameSequence(persisted); };
    };
    // The base decides what stands in when nothing was issued. With durable 9 and issued 3 the
    // answer is 4 and not 10, since durable is a substitute for an absent issued number and not a
    // lower bound. With nothing issued, the same durable gives 10 on issuedElseDurable and 1 on
    // issued.
    const auto nextGap = [](GapBase base) { return [base](const Cursors& c) { return c.nextGapSequence(base); }; };
    // The answer is the smaller of the gap's epoch and the gateway's: 3 against 5 stays 3, and 4
    // against 2 becomes 2. Without a gateway epoch there is no limit, so 4 stays 4.
    const auto gapEpoch = [](int64_t epoch) {
        return [epoch](const Cursors& c) -> std::optional<int64_t> { return c.gapRequestEpoch(epoch); };
    };
    // Cursors a row leaves out are absent, not 0. The named fields have to follow the order in
    // which Values declares them, as the language demands of designated initializers.
    const Row rows[] = {
        {"a stream's first frame takes 1", {}, nextFrame(0), 1},
        {"the next frame follows the issued number", {.durable = 3, .issued = 7}, nextFrame(5), 8},
        {"the next frame follows the durable number", {.durable = 9, .issued = 7}, nextFrame(5), 10},
        {"the next frame follows the persisted number", {.durable = 3, .issued = 7}, nextFrame(12), 13},
        {"numbers below 0 count as 0", {.durable = -4, .issued = -1}, nextFrame(-2), 1},
        {"no frame past the largest sequence", {.issued = largest}, nextFrame(0), std::nullopt},
        {"no frame past the largest persisted sequence", {}, nextFrame(largest), std::nullopt},
        {"a gap follows the issued number, even one below durable", {.durable = 9, .issued = 3},
         nextGap(GapBase::issuedElseDurable), 4},
        {"a gap of a stream that issued nothing follows durable", {.durable = 9}, nextGap(GapBase::issuedElseDurable),
         10},
        {"a gap on the issued base of a stream that issued nothing takes 1", {.durable = 9}, nextGap(GapBase::issued), 1},
        {"no gap past the largest issued sequence", {.issued = largest}, nextGap(GapBase::issued), std::nullopt},
        {"no gap past the largest durable sequence", {.durable = largest}, nextGap(GapBase::issuedElseDurable),
         std::nullopt},
        {"a gap request keeps an epoch the gateway accepted", {.gatewayEpoch = 5}, gapEpoch(3), 3},
        {"a gap request never goes above the gateway's epoch", {.gatewayEpoch = 2}, gapEpoch(4), 2},
        {"a gap request without a gateway epoch keeps the gap's", {}, gapEpoch(4), 4},
    };
    for (const Row& row : rows) {
        const Cursors cursors{row.given};
        EXPECT_EQ(row.rule(cursors), row.answer) << row.name;
        // The answer alone would not show a rule that also stored the number it handed out, so the
        // stream is compared with its start too.
        EXPECT_EQ(cursors.values(), row.given) << row.name;
    }
}

// Every move, a table of its own: the cursors it leaves from a given stream.
// A move that never lowers leaves every cursor at or above where it was, and
// its table holds a row that offers it a lower value; a move that may lower
// shows it in one of its rows.
TEST(CaptureStreamCursorsTests, MovesAndWhichMayLower) {
    // The claim made about a move, checked in the loop at the end of this test.
    enum class Lowers { never, may };
    struct Row {
        const char* name;
        Values given;
        // The complete set expected after the move, including the cursors it should not touch. A
        // cursor missing here must be absent afterwards: rolling back to durable 4 and no issued
        // number leaves a row that names durable and accepted but no issued.
        Values left;
    };
    struct MoveTable {
        const char* move;
        // Selects the extra check: either no row may lower a cursor, or at least one row must.
        Lowers lowers;
        // The move with fixed arguments. A move whose behaviour depends on whether an argument is
        // present therefore has two tables, such as adoptConnectionAcknowledgement with 3 and with
        // none, and each has to prove its own claim.
        std::function<void(Cursors&)> step;
        std::vector<Row> rows;
    };
    // The dual watermark with 8 and 3 has two steps whose order matters. Connection offered is
    // first raised to at least the durable argument 3, then accepted becomes the smaller of 8 and
    // that result. Starting from connection offered 1, it rises to 3 and accepted becomes 3;
    // capping first would have given 1. The old accepted value plays no part, and the durable
    // cursor itself is not set. The frame acknowledgement with 4 and 6 is mixed as well: durable
    // is replaced by 4, while issued is only raised towards 6.
    const std::vector<MoveTable> tables = {
        {"issue(6)", Lowers::never, [](Cursors& c) { c.issue(6); },
         {
             {"a frame's number raises issued", {.durable = 2, .issued = 5}, {.durable = 2, .issued = 6}},
             {"a stream's first number sets issued", {}, {.issued = 6}},
             {"a restored number below issued leaves it", {.issued = 9}, {.issued = 9}},
         }},
        {"recordOffered(7)", Lowers::never, [](Cursors& c) { c.recordOffered(7); },
         {
             {"a send raises offered only", {.offered = 4, .connectionOffered = 4}, {.offered = 7, .connectionOffered = 4}},
             {"a send below offered leaves it", {.offered = 9}, {.offered = 9}},
         }},
        {"recordConnectionOffered(7)", Lowers::never, [](Cursors& c) { c.recordConnectionOffered(7); },
         {
             {"a send raises connection offered only", {.offered = 9, .connectionOffered = 4},
              {.offered = 9, .connectionOffered = 7}},
             {"a send below connection offered leaves it", {.connectionOffered = 9}, {.connectionOffered = 9}},
         }},
        {"raiseGatewayEpoch(4)", Lowers::never, [](Cursors& c) { c.raiseGatewayEpoch(4); },
         {
             {"an acknowledgement's epoch raises the gateway's", {.gatewayEpoch = 2}, {.gatewayEpoch = 4}},
             {"an older epoch leaves the gateway's", {.gatewayEpoch = 5}, {.gatewayEpoch = 5}},
             {"an absent epoch takes the acknowledgement's", {}, {.gatewayEpoch = 4}},
         }},
        {"acknowledgeGapThrough(6)", Lowers::never, [](Cursors& c) { c.acknowledgeGapThrough(6); },
         {
             {"an acknowledged gap raises every sequence cursor to its end",
              {.durable = 2, .accepted = 3, .offered = 9, .issued = 5, .gatewayEpoch = 4},
              {.durable = 6, .accepted = 6, .offered = 9, .connectionOffered = 6, .issued = 6, .gatewayEpoch = 4}},
             {"a gap below every cursor leaves them",
              {.durable = 8, .accepted = 8, .offered = 9, .connectionOffered = 9, .issued = 9},
              {.durable = 8, .accepted = 8, .offered = 9, .connectionOffered = 9, .issued = 9}},
         }},
        {"acknowledgeHandshakeThrough(5)", Lowers::never, [](Cursors& c) { c.acknowledgeHandshakeThrough(5); },
         {
             {"a handshake's acknowledgement raises durable, accepted and issued only",
              {.durable = 2, .accepted = 8, .offered = 1, .gatewayEpoch = 3},
              {.durable = 5, .accepted = 8, .offered = 1, .issued = 5, .gatewayEpoch = 3}},
             {"an acknowledgement below the cursors leaves them", {.durable = 7, .accepted = 9, .issued = 9},
              {.durable = 7, .accepted = 9, .issued = 9}},
         }},
        {"adoptFrameAcknowledgement(4, 6)", Lowers::may, [](Cursors& c) { c.adoptFrameAcknowledgement(4, 6); },
         {
             {"a frame acknowledgement sets durable, even lower, and raises issued",
              {.durable = 7, .accepted = 9, .issued = 5}, {.durable = 4, .accepted = 9, .issued = 6}},
             {"a frame acknowledgement never lowers issued", {.durable = 2, .issued = 9}, {.durable = 4, .issued = 9}},
         }},
        {"adoptLegacyAcceptedWatermark(4)", Lowers::may, [](Cursors& c) { c.adoptLegacyAcceptedWatermark(4); },
         {
             {"a legacy watermark sets accepted, even lower", {.durable = 2, .accepted = 9}, {.durable = 2, .accepted = 4}},
             {"a legacy watermark sets an absent accepted", {}, {.accepted = 4}},
         }},
        {"adoptDualAcceptedWatermark(8, 3)", Lowers::may, [](Cursors& c) { c.adoptDualAcceptedWatermark(8, 3); },
         {
             {"accepted is held to what this connection was sent, even lower", {.accepted = 9, .connectionOffered = 7},
              {.accepted = 7, .connectionOffered = 7}},
             {"accepted takes the answer within what was sent", {.accepted = 1, .connectionOffered = 9},
              {.accepted = 8, .connectionOffered = 9}},
             {"connection offered is raised to durable", {.accepted = 9, .connectionOffered = 1},
              {.accepted = 3, .connectionOffered = 3}},
             {"an absent connection offered takes durable", {}, {.accepted = 3, .connectionOffered = 3}},
         }},
        {"adoptConnectionAcknowledgement(3)", Lowers::may, [](Cursors& c) { c.adoptConnectionAcknowledgement(3); },
         {
             {"a connection's acknowledgement sets what was accepted and sent, even lower",
              {.durable = 2, .accepted = 6, .offered = 8, .connectionOffered = 7, .issued = 9},
              {.durable = 2, .accepted = 3, .offered = 3, .connectionOffered = 3, .issued = 9}},
         }},
        {"adoptConnectionAcknowledgement(none)", Lowers::may,
         [](Cursors& c) { c.adoptConnectionAcknowledgement(std::nullopt); },
         {
             {"a connection that names no acknowledgement leaves nothing sent",
              {.durable = 2, .accepted = 6, .offered = 8, .connectionOffered = 7, .issued = 9},
              {.durable = 2, .issued = 9}},
         }},
        {"adoptHandshakeEpoch(3)", Lowers::may, [](Cursors& c) { c.adoptHandshakeEpoch(3); },
         {
             {"a handshake sets the gateway's epoch, even lower", {.issued = 4, .gatewayEpoch = 5},
              {.issued = 4, .gatewayEpoch = 3}},
             {"a handshake sets an absent epoch", {}, {.gatewayEpoch = 3}},
         }},
        {"resetFromAcknowledgement(4)", Lowers::may, [](Cursors& c) { c.resetFromAcknowledgement(4); },
         {
             {"a reset sets durable and issued, even lower, and keeps the rest",
              {.durable = 7, .accepted = 9, .offered = 9, .connectionOffered = 9, .issued = 9, .gatewayEpoch = 2},
              {.durable = 4, .accepted = 9, .offered = 9, .connectionOffered = 9, .issued = 4, .gatewayEpoch = 2}},
         }},
        {"resetFromAcknowledgement(none)", Lowers::may, [](Cursors& c) { c.resetFromAcknowledgement(std::nullopt); },
         {
             {"a reset without an acknowledgement clears durable and issued", {.durable = 7, .accepted = 9, .issued = 9},
              {.accepted = 9}},
         }},
        {"rollBackSequences(4, none)", Lowers::may, [](Cursors& c) { c.rollBackSequences(4, std::nullopt); },
         {
             {"a roll-back puts back durable and issued only", {.durable = 20, .accepted = 30, .issued = 20},
              {.durable = 4, .accepted = 30}},
         }},
        {"rebaseSendOnDurable()", Lowers::may, [](Cursors& c) { c.rebaseSendOnDurable(); },
         {
             {"a rebase takes accepted and connection offered back to durable, even lower",
              {.durable = 4, .accepted = 6, .offered = 8, .connectionOffered = 7, .issued = 9},
              {.durable = 4, .accepted = 4, .offered = 8, .connectionOffered = 4, .issued = 9}},
             {"a rebase of a stream without durable counts it as 0", {.accepted = 6}, {.accepted = 0, .connectionOffered = 0}},
         }},
    };
    for (const MoveTable& table : tables) {
        // Starts anew for each table, so that one move's lowering row cannot vouch for another
        // move.
        bool anyLowered = false;
        for (const Row& row : table.rows) {
            // A new stream per row keeps the rows independent of their order.
            Cursors cursors{row.given};
            table.step(cursors);
            EXPECT_EQ(cursors.values(), row.left) << table.move << ": " << row.name;
            // Compares the start with what the move really left, not with the row's expectation.
            const std::vector<std::string> lowered = loweredCursors(row.given, cursors.values());
            anyLowered = anyLowered || !lowered.empty();
            // This also guards the table itself: a row that wrongly expects a fall would satisfy
            // the comparison above and still fail here.
            if (table.lowers == Lowers::never) {
                EXPECT_TRUE(lowered.empty()) << table.move << " lowered " << testing::PrintToString(lowered) << ": "
                                             << row.name;
            }
        }
        // Asked after all rows, because a single lowering row is enough. If a move is changed so
        // that it no longer lowers anything, this fails and its claim has to be revised.
        if (table.lowers == Lowers::may) {
            EXPECT_TRUE(anyLowered) << table.move << " shows no row that lowers";
        }
    }
}

// The raise kept for the values beside the cursors (the session's acknowledgements).
TEST(CaptureStreamCursorsTests, RaiseNeverLowers) {
    struct Row {
        const char* name;
        std::optional<int64_t> given;
        int64_t value;
        // Has to hold a value in each row, since the check on the plain value dereferences it.
        std::optional<int64_t> left;
    };
    // In the last row the absent cursor first becomes 0 and is then compared with -2, which leaves
    // 0. Taking -2 directly would put a cursor below the floor.
    const Row rows[] = {
        {"raising never lowers a cursor", 7, 3, 7},
        {"raising takes a higher value", 3, 7, 7},
        {"an absent cursor counts as 0 before it is raised", std::nullopt, -2, 0},
    };
    for (const Row& row : rows) {
        std::optional<int64_t> cursor = row.given;
        Cursors::raise(cursor, row.value);
        EXPECT_EQ(cursor, row.left) << row.name;
        // The plain overload has no absent state, so it starts at the 0 that an absent cursor
        // counts as. That lets both overloads share one expected result.
        int64_t plain = row.given.value_or(0);
        Cursors::raise(plain, row.value);
        EXPECT_EQ(plain, *row.left) << row.name << " (a plain value)";
    }
}

}  // namespace
