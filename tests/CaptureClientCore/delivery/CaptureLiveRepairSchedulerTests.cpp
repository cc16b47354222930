/*
 * Checks how spooled records are sorted into those to send live and those too old or ambiguous to
 * send. Small shapes are expanded into records, gaps and repair records, so each case states only
 * what matters. The planner orders records by sequence, picks out live ones by watermark and age,
 * and joins the rest into runs of consecutive sequences. The policy's disposition decides whether
 * a run becomes repair work or a discarded gap. The age-based plan, its limited variant over
 * record addresses, the plan for ambiguous intervals and the time-span helper are each covered.
 */
#include "CaptureClientCore/delivery/CaptureLiveRepairScheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace CaptureClientCore {
namespace {

using Old = CaptureOldAudioDisposition;
using Ambiguous = CaptureAmbiguousConsumptionDisposition;
using GapReason = CaptureGapReason;
using RepairReason = CaptureAudioRepairReason;
using Kind = CaptureSourceKind;

// Large enough that subtracting the ages in the table keeps creation times positive, the largest
// being 100000.
constexpr int64_t kNow = 1'000'000;
constexpr int64_t kDeadline = 2'000;
constexpr int64_t kLiveLimit = 5'000;
constexpr int64_t kAcceptedLimit = 30'000;

// Cases fill this by position, so a new member belongs at the end or existing brace lists change
// meaning. Only sequence and age are required.
struct RecordShape {
    int64_t sequence;
    int64_t age;  // createdAtMs = kNow - age
    int64_t epoch = 1;
    std::string sourceId = "mic";
    std::string sessionId = "s1";
    Kind kind = Kind::microphone;
    std::string meetingId = "m1";
    std::optional<int64_t> timestamp;  // default: sequence * 100
    std::string tag = "";              // tells apart records of equal sequence
};

CaptureSpoolRecord make(const RecordShape& shape) {
    CaptureSpoolRecord record;
    record.sessionId = shape.sessionId;
    record.meetingId = shape.meetingId;
    record.sourceId = shape.sourceId;
    record.sourceKind = shape.kind;
    record.sourceEpoch = shape.epoch;
    record.sequence = shape.sequence;
    record.eventId = shape.sessionId + ":" + shape.sourceId + ":e" + std::to_string(shape.epoch) + ":s" +
                     std::to_string(shape.sequence) + shape.tag;
    // With the default, consecutive sequences lie 100 ms apart, which is also the frame length
    // added at the end of a span. The default is computed only when no timestamp is given.
    record.sourceTimestampMs = shape.timestamp ? *shape.timestamp : shape.sequence * 100;
    // The cast keeps the low eight bits, so even the largest sequences give a valid byte.
    record.audio = std::vector<uint8_t>{static_cast<uint8_t>(shape.sequence), 1};
    // A negative age puts creation after kNow: an age of -1 gives 1000001.
    record.createdAtMs = kNow - shape.age;
    return record;
}

std::vector<CaptureSpoolRecord> makeAll(const std::vector<RecordShape>& shapes) {
    std::vector<CaptureSpoolRecord> records;
    for (const auto& shape : shapes) records.push_back(make(shape));
    return records;
}

// Start and end are inclusive sequences. The end time is the largest timestamp plus one 100 ms
// frame, so sequences 5 to 6 run from 500 to 700.
struct RunShape {
    int64_t start;
    int64_t end;
    int64_t startedAtMs;
    int64_t endedAtMs;
    int64_t epoch = 1;
    std::string sourceId = "mic";
    std::string sessionId = "s1";
    Kind kind = Kind::microphone;
};

CaptureSessionGap gap(const RunShape& s, GapReason reason) {
    return CaptureSessionGap{s.sessionId, s.sourceId, s.kind, s.epoch, s.start, s.end, s.startedAtMs, s.endedAtMs,
                             reason};
}

CaptureAudioRepairRecord repair(const RunShape& s, RepairReason reason) {
    return CaptureAudioRepairRecord{s.sessionId, s.sourceId, s.kind,        s.epoch,
                                    s.start,     s.end,      s.startedAtMs, s.endedAtMs,
                                    reason};
}

// The two dispositions are separate parameters so that a test can set them to opposite values and
// show which one a method reads.
CaptureLiveRepairScheduler scheduler(Old old, Ambiguous ambiguous = Ambiguous::discardWithGap) {
    return CaptureLiveRepairScheduler(*CaptureLiveTransportPolicy::make(kDeadline, kLiveLimit, kAcceptedLimit, old,
                                                                        ambiguous));
}

// One input with the outcomes under both old-audio dispositions. Records up to durableThrough are
// ignored. Those above it and up to acceptedThrough wait until their age passes 30000, then form
// accepted runs. Later records are live up to an age of 5000 and form live-age runs beyond it.
struct PlanCase {
    const char* name;
    std::vector<RecordShape> records;
    int64_t acceptedThrough;
    int64_t durableThrough;
    std::vector<size_t> live;  // indices into records, in the expected order
    // Under deferForRepair:
    std::vector<CaptureAudioRepairRecord> repairRecords;
    // Holds only the live-age runs. An accepted run gets a repair record but no gap here, whereas
    // discardedGaps lists both kinds.
    std::vector<CaptureSessionGap> deferredGaps;
    // Under discardWithGap:
    std::vector<CaptureSessionGap> discardedGaps;
};

TEST(CaptureLiveRepairSchedulerTests, PlanTable) {
    // Traced example: with accepted 3 and durable 0, sequences 1 to 3 at age 40000 form an
    // accepted run from 100 to 400. Sequences 4 and 5 at age 6000 form a live-age run from 400 to
    // 600, and sequence 6 at age 0 is live. The runs stay apart although the sequences touch,
    // because their reasons differ. A run also ends at a missing or repeated sequence and at a
    // change of session, source, kind or epoch, but not of meeting.
    const std::vector<PlanCase> cases = {
        {"no records", {}, 0, 0, {}, {}, {}, {}},
        {"durable and accepted-within-limit records appear nowhere",
         {{9, 10}, {10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}},
         10,
         10,
         {2, 3, 4, 5},
         {},
         {},
         {}},
        {"live age limit is inclusive",
         {{1, kLiveLimit}, {2, kLiveLimit + 1}},
         0,
         0,
         {0},
         {repair({2, 2, 200, 300}, RepairReason::liveAgeExceeded)},
         {gap({2, 2, 200, 300}, GapReason::liveAgeExceeded)},
         {gap({2, 2, 200, 300}, GapReason::liveAgeExceeded)}},
        {"accepted not durable past its limit gets a repair record but no deferred gap",
         {{11, kAcceptedLimit + 1}, {12, kAcceptedLimit + 1}},
         12,
         10,
         {},
         {repair({11, 12, 1100, 1300}, RepairReason::acceptedNotDurable)},
         {},
         {gap({11, 12, 1100, 1300}, GapReason::acceptedNotDurableExpired)}},
        {"accepted not durable within its limit waits, even past the live limit",
         {{11, kAcceptedLimit}, {12, kLiveLimit + 1}, {13, 0}},
         12,
         10,
         {2},
         {},
         {},
         {}},
        {"a hole in the sequences splits runs",
         {{5, 6000}, {6, 6000}, {8, 6000}},
         0,
         0,
         {},
         {repair({5, 6, 500, 700}, RepairReason::liveAgeExceeded), repair({8, 8, 800, 900}, RepairReason::liveAgeExceeded)},
         {gap({5, 6, 500, 700}, GapReason::liveAgeExceeded), gap({8, 8, 800, 900}, GapReason::liveAgeExceeded)},
         {gap({5, 6, 500, 700}, GapReason::liveAgeExceeded), gap({8, 8, 800, 900}, GapReason::liveAgeExceeded)}},
        {"a new epoch splits runs",
         {{5, 6000, 1}, {6, 6000, 2}},
         0,
         0,
         {},
         {repair({5, 5, 500, 600, 1}, RepairReason::liveAgeExceeded),
          repair({6, 6, 600, 700, 2}, RepairReason::liveAgeExceeded)},
         {gap({5, 5, 500, 600, 1}, GapReason::liveAgeExceeded), gap({6, 6, 600, 700, 2}, GapReason::liveAgeExceeded)},
         {gap({5, 5, 500, 600, 1}, GapReason::liveAgeExceeded), gap({6, 6, 600, 700, 2}, GapReason::liveAgeExceeded)}},
        {"out-of-order input is sorted before runs and live records are built",
         {{7, 6000}, {10, 0}, {5, 6000}, {9, 1}, {6, 6000}},
         4,
         4,
         {3, 1},
         {repair({5, 7, 500, 800}, RepairReason::liveAgeExceeded)},
         {gap({5, 7, 500, 800}, GapReason::liveAgeExceeded)},
         {gap({5, 7, 500, 800}, GapReason::liveAgeExceeded)}},
        {"a run spans its smallest to its largest timestamp plus one frame",
         {{1, 6000, 1, "mic", "s1", Kind::microphone, "m1", 1200},
          {2, 6000, 1, "mic", "s1", Kind::microphone, "m1", 1000},
          {3, 6000, 1, "mic", "s1", Kind::microphone, "m1", 1100}},
         0,
         0,
         {},
         {repair({1, 3, 1000, 1300}, RepairReason::liveAgeExceeded)},
         {gap({1, 3, 1000, 1300}, GapReason::liveAgeExceeded)},
         {gap({1, 3, 1000, 1300}, GapReason::liveAgeExceeded)}},
        {"a record created after now has age 0 and is live",
         {{3, -50'000}, {4, -1}},
         2,
         2,
         {0, 1},
         {},
         {},
         {}},
        {"accepted runs come before unaccepted runs",
         {{4, 6000}, {1, 40'000}, {5, 6000}, {2, 40'000}, {3, 40'000}, {6, 0}},
         3,
         0,
         {5},
         {repair({1, 3, 100, 400}, RepairReason::acceptedNotDurable),
          repair({4, 5, 400, 600}, RepairReason::liveAgeExceeded)},
         {gap({4, 5, 400, 600}, GapReason::liveAgeExceeded)},
         {gap({1, 3, 100, 400}, GapReason::acceptedNotDurableExpired),
          gap({4, 5, 400, 600}, GapReason::liveAgeExceeded)}},
        {"equal sequences keep their input order and never join a run",
         {{3, 0, 1, "mic", "s1", Kind::microphone, "m1", std::nullopt, "b"},
          {2, 0},
          {3, 0, 1, "mic", "s1", Kind::microphone, "m1", std::nullopt, "a"},
          {8, 6000, 1, "mic", "s1", Kind::microphone, "m1", std::nullopt, "x"},
          {8, 6000, 1, "mic", "s1", Kind::microphone, "m1", std::nullopt, "y"}},
         1,
         1,
         {1, 0, 2},
         {repair({8, 8, 800, 900}, RepairReason::liveAgeExceeded), repair({8, 8, 800, 900}, RepairReason::liveAgeExceeded)},
         {gap({8, 8, 800, 900}, GapReason::liveAgeExceeded), gap({8, 8, 800, 900}, GapReason::liveAgeExceeded)},
         {gap({8, 8, 800, 900}, GapReason::liveAgeExceeded), gap({8, 8, 800, 900}, GapReason::liveAgeExceeded)}},
        {"session, source and kind split runs; the meeting does not",
         {{1, 6000, 1, "mic", "s1", Kind::microphone, "m1"},
          {2, 6000, 1, "mic", "s1", Kind::microphone, "m2"},
          {3, 6000, 1, "mic", "s1", Kind::meetingAudio},
          {4, 6000, 1, "app", "s1", Kind::meetingAudio},
          {5, 6000, 1, "app", "s2", Kind::meetingAudio}},
         0,
         0,
         {},
         {repair({1, 2, 100, 300}, RepairReason::liveAgeExceeded),
          repair({3, 3, 300, 400, 1, "mic", "s1", Kind::meetingAudio}, RepairReason::liveAgeExceeded),
          repair({4, 4, 400, 500, 1, "app", "s1", Kind::meetingAudio}, RepairReason::liveAgeExceeded),
          repair({5, 5, 500, 600, 1, "app", "s2", Kind::meetingAudio}, RepairReason::liveAgeExceeded)},
         {gap({1, 2, 100, 300}, GapReason::liveAgeExceeded),
          gap({3, 3, 300, 400, 1, "mic", "s1", Kind::meetingAudio}, GapReason::liveAgeExceeded),
          gap({4, 4, 400, 500, 1, "app", "s1", Kind::meetingAudio}, GapReason::liveAgeExceeded),
          gap({5, 5, 500, 600, 1, "app", "s2", Kind::meetingAudio}, GapReason::liveAgeExceeded)},
         {gap({1, 2, 100, 300}, GapReason::liveAgeExceeded),
          gap({3, 3, 300, 400, 1, "mic", "s1", Kind::meetingAudio}, GapReason::liveAgeExceeded),
          gap({4, 4, 400, 500, 1, "app", "s1", Kind::meetingAudio}, GapReason::liveAgeExceeded),
          gap({5, 5, 500, 600, 1, "app", "s2", Kind::meetingAudio}, GapReason::liveAgeExceeded)}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CaptureSpoolRecord> records = makeAll(c.records);
        std::vector<CaptureSpoolRecord> live;
        // Indices point into the unsorted input. In the out-of-order case {3, 1} means sequence 9
        // and then 10, so the comparison checks sorting too.
        for (size_t index : c.live) live.push_back(records[index]);

        const CaptureLiveRepairPlan deferred =
            scheduler(Old::deferForRepair).plan(records, c.acceptedThrough, c.durableThrough, kNow);
        EXPECT_EQ(deferred.liveRecords, live);
        EXPECT_EQ(deferred.repairRecords, c.repairRecords);
        EXPECT_EQ(deferred.deferredGaps, c.deferredGaps);
        // The dispositions exclude each other: deferring must leave no discarded gap, and
        // discarding must leave no repair record or deferred gap.
        EXPECT_TRUE(deferred.discardedGaps.empty());

        const CaptureLiveRepairPlan discarded =
            scheduler(Old::discardWithGap).plan(records, c.acceptedThrough, c.durableThrough, kNow);
        EXPECT_EQ(discarded.liveRecords, live);
        EXPECT_TRUE(discarded.repairRecords.empty());
        EXPECT_TRUE(discarded.deferredGaps.empty());
        EXPECT_EQ(discarded.discardedGaps, c.discardedGaps);

        // The same plan over the records by address: only the first live
        // records are copied out, and the count tells how many are live.
        std::vector<const CaptureSpoolRecord*> addresses;
        // The pointers stay valid because records is const and outlives every plan made from them.
        for (const CaptureSpoolRecord& record : records) addresses.push_back(&record);
        // 0 copies nothing, 1 cuts off the cases with several live records, and 100 exceeds the
        // number of live records in every case.
        for (size_t limit : {size_t{0}, size_t{1}, size_t{100}}) {
            for (Old old : {Old::deferForRepair, Old::discardWithGap}) {
                const CaptureLiveRepairPlan whole = scheduler(old).plan(records, c.acceptedThrough, c.durableThrough, kNow);
                // A starting value that no case expects, so a planner that failed to write the
                // count would be caught.
                size_t liveCount = 99;
                CaptureLiveRepairPlan limited =
                    scheduler(old).plan(addresses, c.acceptedThrough, c.durableThrough, kNow, limit, liveCount);
                // The count ignores the limit: four live records are reported as 4 even when only
                // one is copied out.
                EXPECT_EQ(liveCount, live.size()) << limit;
                // Clamping keeps the end iterator inside live when the limit is larger than its
                // size.
                const std::vector<CaptureSpoolRecord> head(live.begin(), live.begin() + std::min(limit, live.size()));
                EXPECT_EQ(limited.liveRecords, head) << limit;
                // Once the shortened list has been checked, putting the full one in its place lets
                // a single comparison prove that the runs and gaps are unaffected by the limit.
                limited.liveRecords = whole.liveRecords;
                EXPECT_EQ(limited, whole) << limit;
            }
        }
    }
}

TEST(CaptureLiveRepairSchedulerTests, AmbiguousDispositionPlaysNoPartInThePlan) {
    // One record is too old and one is live, so both halves of the plan have content to compare.
    const auto records = makeAll({{1, 6000}, {2, 0}});
    for (Ambiguous ambiguous : {Ambiguous::deferForRepair, Ambiguous::discardWithGap}) {
        EXPECT_EQ(scheduler(Old::discardWithGap, ambiguous).plan(records, 0, 0, kNow),
                  scheduler(Old::discardWithGap).plan(records, 0, 0, kNow));
    }
}

TEST(CaptureLiveRepairSchedulerTests, AmbiguousIntervalTakesEveryRecordWhateverItsWatermarkOrAge) {
    // Durable-looking, accepted-looking and fresh records alike, out of order.
    const auto records = makeAll({{3, 0}, {1, 100'000}, {2, 10}, {7, 0}, {8, -5}});
    // Sorted, the sequences are 1, 2, 3, 7, 8, and the hole after 3 splits them. The times follow
    // from the default timestamps: 300 + 100 = 400 and 800 + 100 = 900.
    const std::vector<RunShape> runs = {{1, 3, 100, 400}, {7, 8, 700, 900}};

    // The old-audio disposition is set to the opposite of the ambiguous one, so reading the wrong
    // setting would produce the wrong kind of output.
    const CaptureLiveRepairPlan deferred =
        scheduler(Old::discardWithGap, Ambiguous::deferForRepair).planAmbiguousProviderInterval(records);
    CaptureLiveRepairPlan expectedDeferred;
    for (const auto& run : runs) {
        expectedDeferred.repairRecords.push_back(repair(run, RepairReason::ambiguousProviderConsumption));
        expectedDeferred.deferredGaps.push_back(gap(run, GapReason::providerConsumptionAmbiguous));
    }
    // Comparing whole plans also proves that liveRecords stays empty, even for the records of age
    // 0.
    EXPECT_EQ(deferred, expectedDeferred);

    const CaptureLiveRepairPlan discarded =
        scheduler(Old::deferForRepair, Ambiguous::discardWithGap).planAmbiguousProviderInterval(records);
    CaptureLiveRepairPlan expectedDiscarded;
    for (const auto& run : runs) expectedDiscarded.discardedGaps.push_back(gap(run, GapReason::providerConsumptionAmbiguous));
    EXPECT_EQ(discarded, expectedDiscarded);

    for (Ambiguous ambiguous : {Ambiguous::deferForRepair, Ambiguous::discardWithGap}) {
        // An empty interval must give an empty plan under either disposition, not a gap with the
        // default span.
        EXPECT_EQ(scheduler(Old::deferForRepair, ambiguous).planAmbiguousProviderInterval({}), CaptureLiveRepairPlan{});
    }
}

TEST(CaptureLiveRepairSchedulerTests, GapSpanOfCollections) {
    // No records give a span of one frame starting at 0, not an empty or failing result.
    EXPECT_EQ(gapSpanMilliseconds({}), (CaptureGapSpan{0, 100}));
    const auto records = makeAll({{1, 0, 1, "mic", "s1", Kind::microphone, "m1", 1000},
                                  {2, 0, 1, "mic", "s1", Kind::microphone, "m1", 1100},
                                  {3, 0, 1, "mic", "s1", Kind::microphone, "m1", 1200}});
    EXPECT_EQ(gapSpanMilliseconds(records), (CaptureGapSpan{1000, 1300}));
    // The span comes only from the records passed in: the middle one alone starts at 1100 and ends
    // one frame later.
    EXPECT_EQ(gapSpanMilliseconds(std::span(records).subspan(1, 1)), (CaptureGapSpan{1100, 1200}));
    // Values outside the validity rule saturate instead of overflowing.
    const auto extreme = makeAll({{1, 0, 1, "mic", "s1", Kind::microphone, "m1", INT64_MAX - 10}});
    // Adding a frame of 100 to INT64_MAX - 10 would overflow, so the end stops at INT64_MAX.
    EXPECT_EQ(gapSpanMilliseconds(extreme), (CaptureGapSpan{INT64_MAX - 10, INT64_MAX}));
}

TEST(CaptureLiveRepairSchedulerTests, ExtremeTimesNeitherOverflowNorMisplaceRecords) {
    // A record created at the largest time is in the future for any "now":
    // age 0, live. One created at 0 seen at the largest "now" is very old.
    auto future = make({1, 0});
    // Equal to the now passed below, so the age is exactly 0 and the record is live.
    future.createdAtMs = INT64_MAX;
    auto ancient = make({2, 0});
    ancient.createdAtMs = 0;
    const auto plan = scheduler(Old::discardWithGap).plan(std::vector{future, ancient}, 0, 0, INT64_MAX);
    EXPECT_EQ(plan.liveRecords, std::vector{future});
    // The gap's times come from the source timestamp, 2 * 100 = 200 plus one frame, and not from
    // the creation time of 0.
    EXPECT_EQ(plan.discardedGaps, std::vector{gap({2, 2, 200, 300}, GapReason::liveAgeExceeded)});
    // Sequences at the top of the range still join without overflow.
    const auto top = makeAll({{INT64_MAX - 1, 6000, 1, "mic", "s1", Kind::microphone, "m1", 0},
                              {INT64_MAX, 6000, 1, "mic", "s1", Kind::microphone, "m1", 100}});
    EXPECT_EQ(scheduler(Old::discardWithGap).plan(top, 0, 0, kNow).discardedGaps,
              std::vector{gap({INT64_MAX - 1, INT64_MAX, 0, 200}, GapReason::liveAgeExceeded)});
}

}  // namespace
}  // namespace CaptureClientCore
