/*
 * Exercises the table that keeps one record per source: its sequence cursors, failure flag, drain,
 * outgoing clocks and durable progress waiter. Tables of rows put the streams in a known state,
 * run an operation and check what moved and, as much, what stayed. Asking for a stream with
 * stream() makes its record, while find() and cursors() only look. Drains and waiters run on a
 * test runtime whose clock moves only when told, so the order of their steps is fixed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "CaptureClientCore/session/CaptureDeliveredStreams.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureTestRuntime.h"

namespace {

using namespace CaptureClientCore;
using Cursors = CaptureStreamCursors;
using Acknowledgements = std::map<std::string, int64_t>;
using Whole = CaptureDeliveredStreams::WholeDeliveryFailure;

// Every stream's cursors, the one thing most operations of the table move.
std::map<std::string, Cursors> cursorsOf(const CaptureDeliveredStreams& streams) {
    // Collecting the cursors by source lets one comparison also catch a stream that was wrongly
    // added or lost.
    std::map<std::string, Cursors> cursors;
    for (const auto& [sourceId, stream] : streams) cursors[sourceId] = stream.cursors;
    return cursors;
}

// Two streams as a session that sent and had acknowledged some frames leaves
// them: "mic" durable at 4, "sys" with nothing durable yet.
void twoStreamsUnderWay(CaptureDeliveredStreams& streams) {
    // The first value is the durable cursor, the second the accepted one and the fifth the issued
    // one. The values for "mic" all differ, so a cursor moved by mistake shows up in the
    // comparison.
    streams.stream("mic").cursors = Cursors{{4, 6, 8, 7, 9, 2}};
    streams.stream("sys").cursors = Cursors{{std::nullopt, 1, 3, 3, 5, 1}};
}

// One case: given prepares the table, operation is the call under test, and expected lists the
// cursors of every stream afterwards, including those that must not move.
struct CursorRow {
    const char* name;
    std::function<void(CaptureDeliveredStreams&)> given;
    std::function<void(CaptureDeliveredStreams&)> operation;
    std::map<std::string, Cursors> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const CursorRow& row, std::ostream* out) { *out << row.name; }

// Has no state of its own; it only ties the row type to the suite.
class CaptureDeliveredStreamsCursorTest : public testing::TestWithParam<CursorRow> {};

TEST_P(CaptureDeliveredStreamsCursorTest, MovesTheCursorsItNames) {
    const CursorRow& row = GetParam();
    CaptureDeliveredStreams streams;
    row.given(streams);
    row.operation(streams);
    EXPECT_EQ(cursorsOf(streams), row.expected);
}

// For rows that start from an empty table or perform no operation.
const auto nothing = [](CaptureDeliveredStreams&) {};

// A reset writes durable and issued from the acknowledgements, and a stream they don't name loses
// both: with only "mic" at 5, "sys" goes from issued 5 to none. Beginning a connection writes the
// second, third and fourth cursors instead, so "mic" 6, 8, 7 becomes 5, 5, 5 while durable 4 and
// issued 9 stay. Neither keeps the higher value, so cursors can go down.
INSTANTIATE_TEST_SUITE_P(
    Rows, CaptureDeliveredStreamsCursorTest,
    testing::Values(
        CursorRow{"resetSetsDurableAndIssuedAndKeepsTheRest", twoStreamsUnderWay,
                  [](CaptureDeliveredStreams& streams) { streams.resetFromAcknowledgements({{"mic", 5}, {"sys", 2}}); },
                  {{"mic", Cursors{{5, 6, 8, 7, 5, 2}}}, {"sys", Cursors{{2, 1, 3, 3, 2, 1}}}}},
        CursorRow{"resetLeavesAStreamTheAcknowledgementsDoNotNameWithoutDurableOrIssued", twoStreamsUnderWay,
                  [](CaptureDeliveredStreams& streams) { streams.resetFromAcknowledgements({{"mic", 5}}); },
                  {{"mic", Cursors{{5, 6, 8, 7, 5, 2}}},
                   {"sys", Cursors{{std::nullopt, 1, 3, 3, std::nullopt, 1}}}}},
        CursorRow{"resetMakesTheStreamsTheAcknowledgementsName", nothing,
                  [](CaptureDeliveredStreams& streams) { streams.resetFromAcknowledgements({{"mic", 0}}); },
                  {{"mic", Cursors{{0, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt}}}}},
        CursorRow{"resetMayLowerACursor", twoStreamsUnderWay,
                  [](CaptureDeliveredStreams& streams) { streams.resetFromAcknowledgements({{"mic", 1}, {"sys", 0}}); },
                  {{"mic", Cursors{{1, 6, 8, 7, 1, 2}}}, {"sys", Cursors{{0, 1, 3, 3, 0, 1}}}}},
        CursorRow{"beginConnectionSetsAcceptedAndOfferedAndKeepsTheRest", twoStreamsUnderWay,
                  [](CaptureDeliveredStreams& streams) { streams.beginConnection({{"mic", 5}, {"sys", 0}}); },
                  {{"mic", Cursors{{4, 5, 5, 5, 9, 2}}}, {"sys", Cursors{{std::nullopt, 0, 0, 0, 5, 1}}}}},
        CursorRow{"beginConnectionLeavesAStreamItsAnswerDoesNotNameWithNothingOffered", twoStreamsUnderWay,
                  [](CaptureDeliveredStreams& streams) { streams.beginConnection({{"sys", 2}}); },
                  {{"mic", Cursors{{4, std::nullopt, std::nullopt, std::nullopt, 9, 2}}},
                   {"sys", Cursors{{std::nullopt, 2, 2, 2, 5, 1}}}}},
        CursorRow{"rollBackPutsBackDurableAndIssuedOnly", twoStreamsUnderWay,
                  [](CaptureDeliveredStreams& streams) {
                      // The snapshot must come before the reset, which overwrites the values it
                      // has to bring back.
                      const CaptureDeliveredStreams::SequenceSnapshot snapshot = streams.snapshotSequences();
                      streams.resetFromAcknowledgements({{"mic", 20}, {"sys", 20}, {"new", 3}});
                      // Raises the accepted cursor from 6 to 30 after the snapshot, to show that
                      // rolling back doesn't touch it.
                      streams.stream("mic").cursors.adoptLegacyAcceptedWatermark(30);
                      // Durable and issued return to 4 and 9 for "mic". The stream "new" was made
                      // after the snapshot, so it loses both values, but its record stays in the
                      // table with empty cursors.
                      streams.rollBack(snapshot);
                  },
                  {{"mic", Cursors{{4, 30, 8, 7, 9, 2}}},
                   {"new", Cursors{}},
                   {"sys", Cursors{{std::nullopt, 1, 3, 3, 5, 1}}}}}),
    [](const testing::TestParamInfo<CursorRow>& info) { return std::string(info.param.name); });

TEST(CaptureDeliveredStreamsTest, AStreamNotSeenHasNoCursorsAndNoRecord) {
    CaptureDeliveredStreams streams;
    // This lookup comes first on purpose: if it made a record, the two checks after it would fail.
    EXPECT_EQ(streams.cursors("mic"), Cursors{});
    EXPECT_EQ(streams.find("mic"), nullptr);
    EXPECT_TRUE(streams.begin() == streams.end());
}

TEST(CaptureDeliveredStreamsTest, IssuedNumbersLeaveOutStreamsThatIssuedNone) {
    CaptureDeliveredStreams streams;
    twoStreamsUnderWay(streams);
    // A durable cursor alone doesn't count as having issued, so "idle" must be missing from the
    // result.
    streams.stream("idle").cursors = Cursors{{.durable = 3}};
    EXPECT_EQ(streams.issuedSequences(), (Acknowledgements{{"mic", 9}, {"sys", 5}}));
    // The reset takes the issued number from "sys", which then drops out. Zero is a real sequence
    // number, so "mic" stays in.
    streams.resetFromAcknowledgements({{"mic", 0}});
    EXPECT_EQ(streams.issuedSequences(), (Acknowledgements{{"mic", 0}}));
}

// One case: an operation on two streams without failures, and whether any failure should be
// reported afterwards.
struct FailureRow {
    const char* name;
    std::function<void(CaptureDeliveredStreams&)> operation;
    bool anyFailed;
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class CaptureDeliveredStreamsFailureTest : public testing::TestWithParam<FailureRow> {};

TEST_P(CaptureDeliveredStreamsFailureTest, TellsWhetherAnyDeliveryFailed) {
    CaptureDeliveredStreams streams;
    twoStreamsUnderWay(streams);
    GetParam().operation(streams);
    // The answer joins two sources, the flag on each stream and the reasons for which the whole
    // delivery failed; either is enough.
    EXPECT_EQ(streams.anyDeliveryFailed(), GetParam().anyFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CaptureDeliveredStreamsFailureTest,
    testing::Values(
        FailureRow{"noneFailed", nothing, false},
        FailureRow{"oneStreamFailed", [](CaptureDeliveredStreams& streams) { streams.stream("sys").deliveryFailed = true; },
                   true},
        FailureRow{"theWholeDeliveryFailed",
                   [](CaptureDeliveredStreams& streams) { streams.markDeliveryFailure(Whole::credential); }, true},
        FailureRow{"aWholeDeliveryFailureCleared",
                   [](CaptureDeliveredStreams& streams) {
                       streams.markDeliveryFailure(Whole::credential);
                       streams.clearDeliveryFailure(Whole::credential);
                   },
                   false},
        FailureRow{"anotherReasonStillHolds",
                   [](CaptureDeliveredStreams& streams) {
                       // Reasons are held side by side, so clearing one leaves the other in force.
                       // Keeping only a single yes or no would lose the second failure here.
                       streams.markDeliveryFailure(Whole::credential);
                       streams.markDeliveryFailure(Whole::providerTerminal);
                       streams.clearDeliveryFailure(Whole::credential);
                   },
                   true},
        FailureRow{"clearingAWholeDeliveryFailureLeavesTheStreams",
                   [](CaptureDeliveredStreams& streams) {
                       // The stream's own flag is separate from the whole delivery's reasons, so
                       // clearing the credential reason leaves it set.
                       streams.stream("mic").deliveryFailed = true;
                       streams.markDeliveryFailure(Whole::credential);
                       streams.clearDeliveryFailure(Whole::credential);
                   },
                   true},
        FailureRow{"everyFailureCleared",
                   [](CaptureDeliveredStreams& streams) {
                       streams.stream("mic").deliveryFailed = true;
                       streams.markDeliveryFailure(Whole::terminalControl);
                       // Unlike clearing one reason, this drops all reasons and the flags on the
                       // streams together.
                       streams.clearDeliveryFailures();
                   },
                   false}),
    [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// One case: how drains are marked beforehand, and what the table should then say about running and
// pending ones. The two answers are independent.
struct DrainRow {
    const char* name;
    std::function<void(CaptureDeliveredStreams&)> given;
    bool anyRunning;
    bool anyPending;
};

void PrintTo(const DrainRow& row, std::ostream* out) { *out << row.name; }

class CaptureDeliveredStreamsDrainTest : public testing::TestWithParam<DrainRow> {};

TEST_P(CaptureDeliveredStreamsDrainTest, TellsWhetherADrainRunsOrIsPendingUntilTheDrainsEnd) {
    const DrainRow& row = GetParam();
    CaptureDeliveredStreams streams;
    twoStreamsUnderWay(streams);
    row.given(streams);
    EXPECT_EQ(streams.anyDrainRunning(), row.anyRunning);
    EXPECT_EQ(streams.anyDrainPending(), row.anyPending);
    // Naming "mic" asks for its drain to be left to end by itself. The rows set only flags and
    // start no task, so there is nothing to hand back, neither excluded nor cancelled.
    const CaptureDeliveredStreams::EndedDrains ended = streams.endDrains(std::string("mic"));
    EXPECT_FALSE(ended.excluded.has_value());
    EXPECT_TRUE(ended.cancelled.empty());
    // The flags are cleared for every stream, the one named as excluded too.
    EXPECT_FALSE(streams.anyDrainRunning());
    EXPECT_FALSE(streams.anyDrainPending());
    EXPECT_TRUE(streams.runningDrainTasks().empty());
}

// A drain that runs and one that was asked for are told apart: draining marks the first,
// drainRequested the second, and neither implies the other.
INSTANTIATE_TEST_SUITE_P(
    Rows, CaptureDeliveredStreamsDrainTest,
    testing::Values(DrainRow{"noDrain", nothing, false, false},
                    DrainRow{"aDrainRuns", [](CaptureDeliveredStreams& streams) { streams.stream("mic").draining = true; },
                             true, false},
                    DrainRow{"aDrainIsAskedFor",
                             [](CaptureDeliveredStreams& streams) { streams.stream("sys").drainRequested = true; }, false,
                             true}),
    [](const testing::TestParamInfo<DrainRow>& info) { return std::string(info.param.name); });

// A drain that outlives the end of the drains (the one left to end on its
// own, or one cancelled that does not end in time) ends after the source's
// next drain started in the emptied slot: it must find itself stale and
// leave that drain's slot alone, so the next drain is still the one a quiesce
// or the shutdown cancels and joins.
TEST(CaptureDeliveredStreamsTest, ADrainFromBeforeTheEndOfTheDrainsNeverClearsTheNextDrainsSlot) {
    // Both ways a drain can outlive the end of the drains are tried: left alone because its source
    // is named, or cancelled with the rest.
    for (const bool excluded : {true, false}) {
        SCOPED_TRACE(excluded ? "the drain left to end on its own" : "a cancelled drain");
        CaptureFoundation::CaptureTestRuntime runtime;
        CaptureDeliveredStreams streams;
        // The slot passes the body a number identifying the run, unused here. The sleep keeps each
        // drain unfinished until the clock is advanced.
        auto body = [&runtime](int64_t) {
            return [&runtime]() -> boost::asio::awaitable<void> { co_await runtime.timers().sleepFor(1000); };
        };
        // The reference is used again after endDrains, which empties the slot but keeps the
        // stream's record in place.
        CaptureTaskSlot<void>& slot = streams.stream("mic").drainTask;
        const int64_t before = slot.spawn(runtime.executor(), body);
        // The old drain's handle moves out of the slot into the result, so the caller can still
        // join it after the slot is reused.
        const CaptureDeliveredStreams::EndedDrains ended =
            streams.endDrains(excluded ? std::optional<std::string>("mic") : std::nullopt);
        EXPECT_EQ(ended.excluded.has_value(), excluded);
        EXPECT_EQ(ended.cancelled.size(), excluded ? 0u : 1u);
        // Starts in the same slot while the old drain may still be unfinished, which gives the
        // slot a new current number.
        const int64_t next = slot.spawn(runtime.executor(), body);
        // The old number no longer matches, so the call does nothing and says so. If it cleared
        // the slot anyway, the next drain would run on with no one holding its handle.
        EXPECT_FALSE(slot.clearIfCurrent(before)) << "the drain from before ends";
        EXPECT_TRUE(slot.isCurrent(next));
        ASSERT_EQ(streams.runningDrainTasks().size(), 1u) << "the next drain is still held";
        // Copies the handle out so that it can be joined together with the others.
        auto nextTask = *slot.task();
        runtime.advance(1000);
        // Gathers the next drain and the old one, whichever way it was returned, so that both are
        // joined before the runtime goes out of scope.
        std::vector<CaptureFoundation::CaptureTask<void>> tasks{nextTask};
        if (ended.excluded) tasks.push_back(*ended.excluded);
        for (const auto& task : ended.cancelled) tasks.push_back(task);
        // The coroutine refers to tasks by reference, which is sound because blockOn returns only
        // once it has finished.
        runtime.blockOn([&tasks]() -> boost::asio::awaitable<void> { co_await joinAll(tasks); });
        EXPECT_TRUE(slot.clearIfCurrent(next)) << "the next drain clears its own slot";
    }
}

TEST(CaptureDeliveredStreamsTest, ClearingTheOutgoingClocksKeepsTheSentFrameEnd) {
    CaptureDeliveredStreams streams;
    // The reference stays good through the clearing calls, which empty fields and leave the record
    // where it is.
    CaptureDeliveredStream& mic = streams.stream("mic");
    mic.lastOutgoingFrame = CaptureDeliveredStream::OutgoingFrame{2, 500, 1000};
    mic.timestampOffsetMs = 40;
    mic.lastSentFrameEndMs = 600;
    mic.deliveryWatch = CaptureDeliveryWatch{10, CaptureDeliveryWatch::Owed::records, 1};
    // Only the last outgoing frame and the timestamp offset go. The sent frame end of 600 and the
    // delivery watch stay, and the watch has its own call to clear it.
    streams.clearOutgoingClocks();
    EXPECT_FALSE(mic.lastOutgoingFrame.has_value());
    EXPECT_FALSE(mic.timestampOffsetMs.has_value());
    EXPECT_EQ(mic.lastSentFrameEndMs, std::optional<int64_t>(600));
    EXPECT_TRUE(mic.deliveryWatch.has_value());
    streams.clearDeliveryWatches();
    EXPECT_FALSE(mic.deliveryWatch.has_value());
}

// Pairs the outcome given to the table with the boolean the waiting coroutine should receive.
struct DurableProgressRow {
    const char* name;
    CaptureDeliveredStream::DurableProgressOutcome outcome;
    bool progressed;
};

void PrintTo(const DurableProgressRow& row, std::ostream* out) { *out << row.name; }

class CaptureDeliveredStreamsDurableProgressTest : public testing::TestWithParam<DurableProgressRow> {};

TEST_P(CaptureDeliveredStreamsDurableProgressTest, EndingTheWaitsResumesEachWaiterWithItsOutcomeOnce) {
    const DurableProgressRow& row = GetParam();
    CaptureFoundation::CaptureTestRuntime runtime;
    CaptureDeliveredStreams streams;
    twoStreamsUnderWay(streams);
    // Stands in for code that waits on durable progress: it suspends after storing its
    // continuation in the stream's record, and returns whatever value it is resumed with.
    auto waiter = runtime.spawn([&]() -> boost::asio::awaitable<bool> {
        auto install = [&](CaptureFoundation::CaptureContinuation<bool> continuation) {
            streams.stream("mic").durableProgressWaiter = std::move(continuation);
        };
        co_return co_await CaptureFoundation::withContinuation<bool>(std::move(install));
    });
    // Lets the coroutine run up to its suspension. Without this no continuation would be stored
    // yet, and ending the waits would have nothing to resume.
    runtime.runUntilIdle();
    ASSERT_TRUE(streams.stream("mic").durableProgressWaiter.has_value());

    // Only "mic" has a waiter; "sys" has none and must simply be passed over.
    streams.endDurableProgressWaits(row.outcome);
    // The waiter is taken out of the record at once, before the coroutine runs again, so a second
    // call can't resume it twice.
    EXPECT_FALSE(streams.stream("mic").durableProgressWaiter.has_value());
    EXPECT_FALSE(streams.stream("sys").durableProgressWaiter.has_value());
    // The resumed coroutine finishes only when the runtime runs again, so its result can't be read
    // before this.
    runtime.runUntilIdle();
    ASSERT_TRUE(waiter.isFinished());
    EXPECT_EQ(waiter.result(), row.progressed);
}

// Giving up also resumes the waiter, with false, so the coroutine isn't left suspended.
INSTANTIATE_TEST_SUITE_P(
    Rows, CaptureDeliveredStreamsDurableProgressTest,
    testing::Values(DurableProgressRow{"progressed", CaptureDeliveredStream::DurableProgressOutcome::progressed, true},
                    DurableProgressRow{"givenUp", CaptureDeliveredStream::DurableProgressOutcome::givenUp, false}),
    [](const testing::TestParamInfo<DurableProgressRow>& info) { return std::string(info.param.name); });

}  // namespace
