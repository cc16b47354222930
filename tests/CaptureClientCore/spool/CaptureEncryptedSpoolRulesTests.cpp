// The spool's pure rules: gap merging and retirement, gap-acknowledgement
// identities, deferred-range keys, eviction choice and capacity gaps.

#include <gtest/gtest.h>

#include <random>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using R = CaptureGapReason;
using Gaps = std::vector<CaptureSessionGap>;

// Shorthand for a gap of session s1. The tables below rely on its default times, start times 100
// to end plus one times 100, so that g(5, 20) runs from 500 to 2100.
CaptureSessionGap g(int64_t start, int64_t end, R reason = R::liveAgeExceeded, const std::string& source = "mic",
                    int64_t epoch = 1, CaptureSourceKind kind = CaptureSourceKind::microphone) {
    return makeGap(start, end, reason, source, "s1", epoch, kind);
}

// Sets the times on its own copy of the gap. Times count in the comparisons, so expected gaps need
// this wherever they differ from the defaults.
CaptureSessionGap timed(CaptureSessionGap gap, int64_t startedAt, int64_t endedAt) {
    gap.startedAtMs = startedAt;
    gap.endedAtMs = endedAt;
    return gap;
}

// Starts from an empty list and feeds each result into the next merge, so mergeGap only ever
// receives lists that it produced itself.
Gaps mergeAll(const Gaps& gaps) {
    Gaps list;
    for (const auto& gap : gaps) list = CaptureEncryptedSpool::mergeGap(gap, list);
    return list;
}

// Each row merges one gap into a held list and compares the whole result, including its order and
// times.
TEST(CaptureEncryptedSpoolRulesTests, GapMergeTable) {
    struct Case {
        const char* name;
        Gaps into;
        CaptureSessionGap gap;
        Gaps expected;
    };
    // Runs 1-5 and 6-9 join because 6 follows 5, taking the earliest start, 50, and the latest
    // end, 900. With 7-9 the number 6 is missing, so two gaps stay. Gaps join only within one
    // source, kind, epoch and reason. The remaining rows fix the order of the list, where for
    // instance sourceInterrupted sorts before spoolFull by its text.
    const std::vector<Case> cases = {
        {"into an empty list", {}, g(3, 4), {g(3, 4)}},
        {"touching runs join", {timed(g(1, 5), 100, 600)}, timed(g(6, 9), 50, 900), {timed(g(1, 9), 50, 900)}},
        {"a hole keeps two", {g(1, 5)}, g(7, 9), {g(1, 5), g(7, 9)}},
        {"a bridge joins three", {g(1, 5), g(7, 12)}, g(3, 8), {timed(g(1, 12), 100, 1300)}},
        {"other reasons stay apart, by reason text", {g(1, 5, R::spoolFull)}, g(3, 8, R::sourceInterrupted),
         {g(3, 8, R::sourceInterrupted), g(1, 5, R::spoolFull)}},
        {"epochs stay apart, lower first", {g(5, 6, R::spoolFull, "mic", 2)}, g(1, 9, R::spoolFull, "mic", 1),
         {g(1, 9, R::spoolFull, "mic", 1), g(5, 6, R::spoolFull, "mic", 2)}},
        {"meeting audio before microphone of one source id", {g(1, 2)},
         g(1, 2, R::liveAgeExceeded, "mic", 1, CaptureSourceKind::meetingAudio),
         {g(1, 2, R::liveAgeExceeded, "mic", 1, CaptureSourceKind::meetingAudio), g(1, 2)}},
        {"sources by id", {g(1, 2, R::spoolFull, "z")}, g(1, 2, R::spoolFull, "a"),
         {g(1, 2, R::spoolFull, "a"), g(1, 2, R::spoolFull, "z")}},
        {"a repeat changes nothing", {g(1, 5), g(7, 9)}, g(7, 9), {g(1, 5), g(7, 9)}},
        {"inside a held gap", {g(1, 10)}, g(3, 4), {g(1, 10)}},
        {"touching from below", {g(5, 9)}, g(1, 4), {timed(g(1, 9), 100, 1000)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureEncryptedSpool::mergeGap(c.gap, c.into), c.expected) << c.name;
    }
}

// A test for touching gaps that adds 1 to an end would overflow here, which is undefined for
// signed integers. The incoming gap must still absorb the one at the maximum, while the gap at 1
// stays apart and comes first.
TEST(CaptureEncryptedSpoolRulesTests, MergingAtTheLargestSequenceDoesNotOverflow) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const Gaps merged = CaptureEncryptedSpool::mergeGap(g(max - 1, max), {g(max, max), g(1, 1)});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[1].startSequence, max - 1);
    EXPECT_EQ(merged[1].endSequence, max);
}

TEST(CaptureEncryptedSpoolRulesTests, MergedListsAreTheSameWhateverTheOrderGapsArrive) {
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        Gaps gaps;
        for (int i = 0; i < 8; ++i) {
            // Eight gaps of one to five sequences within so small a range overlap or touch often,
            // so the rounds contain many joins.
            const int64_t start = std::uniform_int_distribution<int64_t>(1, 30)(random);
            const int64_t length = std::uniform_int_distribution<int64_t>(0, 4)(random);
            const R reason = std::uniform_int_distribution<int>(0, 1)(random) ? R::spoolFull : R::liveAgeExceeded;
            // Times follow from the start, so joined gaps bring different ones. Starts 3 and 5
            // give 21-71 and 35-85, and their union must be 21-85 whichever arrives first.
            gaps.push_back(timed(g(start, start + length, reason), start * 7, start * 7 + 50));
        }
        Gaps shuffled = gaps;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        const Gaps a = mergeAll(gaps);
        EXPECT_EQ(a, mergeAll(shuffled));
        // No two gaps of one stream overlap or touch.
        for (size_t i = 1; i < a.size(); ++i) {
            // Comparing neighbours is enough because the gaps here differ only in reason, range
            // and times, and the list keeps each reason together in sequence order. After 1-5 the
            // next start must be at least 7, since 6 would touch and should have been joined.
            if (a[i].reason == a[i - 1].reason) {
                EXPECT_GT(a[i].startSequence, a[i - 1].endSequence + 1);
            }
        }
    }
}

// The text is an exact format made of session, source, epoch, range and reason. Source kind and
// times do not appear in it, and a gap of one sequence still writes both ends, as in s7-7.
TEST(CaptureEncryptedSpoolRulesTests, GapAcknowledgementIdentity) {
    EXPECT_EQ(CaptureEncryptedSpool::gapAcknowledgementEventId(
                  {"s1", "mic", CaptureSourceKind::microphone, 2, 10, 14, 0, 0, R::spoolFull}),
              "gap:s1:mic:e2:s10-14:spoolFull");
    EXPECT_EQ(CaptureEncryptedSpool::gapAcknowledgementEventId(
                  {"s1", "mic", CaptureSourceKind::microphone, 1, 7, 7, 0, 0, R::liveAgeExceeded}),
              "gap:s1:mic:e1:s7-7:liveAgeExceeded");
}

// Retiring cuts the acknowledged sequences out of held gaps of the same stream and reason, and
// leaves the others as they were.
TEST(CaptureEncryptedSpoolRulesTests, RetiringAnAcknowledgedRange) {
    struct Case {
        const char* name;
        Gaps held;
        CaptureSessionGap acknowledged;
        Gaps expected;
    };
    // Acknowledging 5-10 of 5-20 leaves 11-20 with the times 500 to 2100, not times worked out
    // anew for the shorter range. Acknowledging 8-10 leaves 5-7 and 11-20, each with the times of
    // the whole. The range 21-30 merely touches 5-20, which matters for merging but has no effect
    // here.
    const std::vector<Case> cases = {
        {"a leading part keeps the held times", {g(5, 20)}, g(5, 10), {timed(g(11, 20), 500, 2100)}},
        {"the whole", {g(5, 20)}, g(5, 20), {}},
        {"a middle part splits, keeping times",
         {timed(g(5, 20), 1, 2)},
         g(8, 10),
         {timed(g(5, 7), 1, 2), timed(g(11, 20), 1, 2)}},
        {"another reason is untouched", {g(5, 20, R::spoolFull)}, g(5, 10), {g(5, 20, R::spoolFull)}},
        {"another epoch is untouched", {g(5, 20, R::liveAgeExceeded, "mic", 2)}, g(5, 10),
         {g(5, 20, R::liveAgeExceeded, "mic", 2)}},
        {"no overlap", {g(5, 20)}, g(21, 30), {g(5, 20)}},
    };
    for (const auto& c : cases) {
        // The acknowledged gap is the first argument and the held list the second, the reverse of
        // their order in the table.
        EXPECT_EQ(CaptureEncryptedSpool::retireAcknowledgedGap(c.acknowledged, c.held), c.expected) << c.name;
    }
}

TEST(CaptureEncryptedSpoolRulesTests, DeferredRangeKeyLeavesOutKindAndTimes) {
    CaptureAudioRepairRecord repair{"s1", "mic", CaptureSourceKind::microphone, 2, 5, 9, 100, 200,
                                    CaptureAudioRepairReason::liveAgeExceeded};
    const CaptureDeferredAudioRangeKey key(repair);
    // The key holds the reason as text in the form live_age_exceeded, which differs from the
    // liveAgeExceeded used in gap acknowledgement identities. The two are not interchangeable.
    EXPECT_EQ(key, CaptureDeferredAudioRangeKey("s1", "mic", 2, 5, 9, "live_age_exceeded"));
    auto other = repair;
    other.sourceKind = CaptureSourceKind::meetingAudio;
    other.startedAtMs = 7;
    EXPECT_EQ(CaptureDeferredAudioRangeKey(other), key);
    // Unlike kind and times, the reason is part of the key, so the same range with two reasons
    // gives two keys.
    other.reason = CaptureAudioRepairReason::ambiguousProviderConsumption;
    EXPECT_EQ(CaptureDeferredAudioRangeKey(other).reason, "ambiguous_provider_consumption");
}

TEST(CaptureEncryptedSpoolRulesTests, ValidityOfARecord) {
    EXPECT_NO_THROW(CaptureEncryptedSpool::validate(record(1)));
    // The copy differs from the valid record only in its sequence, so the error must come from the
    // 0. Sequence 1 is accepted just above.
    auto bad = record(1);
    bad.sequence = 0;
    EXPECT_EQ(spoolErrorOf([&] { CaptureEncryptedSpool::validate(bad); }), CaptureSpoolError::Case::invalidRecord);
}

// emplace keeps the first record of a key, so a row must not repeat a key. The map also discards
// the order in which a row lists its records.
CaptureEncryptedSpool::RecordMap tableOf(const std::vector<CaptureSpoolRecord>& records) {
    CaptureEncryptedSpool::RecordMap table;
    for (const auto& r : records) table.emplace(CaptureSpoolRecordKey::of(r), r);
    return table;
}

// The choice has two stages: the head of each source is its lowest sequence, then lowest epoch,
// and among the heads the earliest creation time wins.
TEST(CaptureEncryptedSpoolRulesTests, EvictionChoiceTable) {
    struct Case {
        const char* name;
        std::vector<CaptureSpoolRecord> records;
        std::optional<CaptureSpoolRecordKey> spared;
        std::optional<CaptureSpoolRecordKey> expected;
    };
    // The head of A is 50, created at 1000, and the head of B is 3, created at 900, so B gives
    // way. Record 51 is older than both, at 100, but does not count while 50 stands before it.
    const auto a50 = makeRecord({.source = "A", .sequence = 50, .createdAtMs = 1000});
    const auto a51 = makeRecord({.source = "A", .sequence = 51, .createdAtMs = 100});
    const auto b3 = makeRecord({.source = "B", .sequence = 3, .createdAtMs = 900});
    // Sequence 8 goes before 9 although 9 is far older. When 8 is spared, 9 becomes the head and
    // is chosen in its place.
    const auto late8 = makeRecord({.sequence = 8, .createdAtMs = 5000});
    const auto early9 = makeRecord({.sequence = 9, .createdAtMs = 10});
    // Both have sequence 4. Epoch 1 goes first even though the epoch 2 record was created 10 ms
    // earlier.
    const auto e1 = makeRecord({.sequence = 4, .epoch = 1, .createdAtMs = 70});
    const auto e2 = makeRecord({.sequence = 4, .epoch = 2, .createdAtMs = 60});
    // Creation times are equal, and session and source would decide differently: s0 sorts before
    // s1 but y after x. The expected choice of s0 shows that the session is compared first.
    const auto tieA = makeRecord({.session = "s1", .source = "x", .sequence = 1, .createdAtMs = 5});
    const auto tieB = makeRecord({.session = "s0", .source = "y", .sequence = 1, .createdAtMs = 5});
    const std::vector<Case> cases = {
        {"the earliest head across sources", {a50, a51, b3}, std::nullopt, CaptureSpoolRecordKey::of(b3)},
        {"heads by sequence, not by age", {late8, early9}, std::nullopt, CaptureSpoolRecordKey::of(late8)},
        {"equal sequences: the lower epoch", {e1, e2}, std::nullopt, CaptureSpoolRecordKey::of(e1)},
        {"ties by session", {tieA, tieB}, std::nullopt, CaptureSpoolRecordKey::of(tieB)},
        {"the spared head makes way for the next", {late8, early9}, CaptureSpoolRecordKey::of(late8),
         CaptureSpoolRecordKey::of(early9)},
        {"only the spared record", {b3}, CaptureSpoolRecordKey::of(b3), std::nullopt},
        {"nothing", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = CaptureEncryptedSpool::oldestEvictableRecord(tableOf(c.records), c.spared);
        EXPECT_EQ(chosen ? std::optional(CaptureSpoolRecordKey::of(*chosen)) : std::nullopt, c.expected) << c.name;
    }
}

TEST(CaptureEncryptedSpoolRulesTests, CapacityGapsFromEvictedRecords) {
    // Sets only the source start time. The rows rely on the default record lasting 100 ms, so a
    // record at 12000 ends at 12100.
    auto at = [](int64_t sequence, int64_t epoch, int64_t sourceTime) {
        auto r = makeRecord({.sequence = sequence, .epoch = epoch});
        r.sourceTimestampMs = sourceTime;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<CaptureSpoolRecord> evicted;
        CaptureEncryptedSpool::GapMap before;
        Gaps expected;
    };
    auto spoolFull = [](int64_t start, int64_t end, int64_t epoch, int64_t from, int64_t to) {
        return CaptureSessionGap{"s1", "mic", CaptureSourceKind::microphone, epoch, start, end, from, to, R::spoolFull};
    };
    // Sequences 9, 5, 4 and 6 become 4-6 and 9, whatever order they were evicted in; 4-6 ends at
    // 600 plus 100. A run takes its earliest start and latest end: sequence 1 at 500 and 2 at 300
    // give 300 to 600. A held spoolFull gap 1-3 grows to 1-4, whereas a sourceInterrupted gap in
    // the same place stays separate.
    const std::vector<Case> cases = {
        {"runs of one stream", {at(9, 1, 900), at(5, 1, 500), at(4, 1, 400), at(6, 1, 600)}, {},
         {spoolFull(4, 6, 1, 400, 700), spoolFull(9, 9, 1, 900, 1000)}},
        {"one gap per epoch", {at(4, 1, 400), at(5, 2, 500)}, {},
         {spoolFull(4, 4, 1, 400, 500), spoolFull(5, 5, 2, 500, 600)}},
        {"a run of one", {at(3, 1, 12000)}, {}, {spoolFull(3, 3, 1, 12000, 12100)}},
        {"source times, not sequence order", {at(1, 1, 500), at(2, 1, 300)}, {}, {spoolFull(1, 2, 1, 300, 600)}},
        {"extends a held capacity gap", {at(4, 1, 400)}, {{"s1", {spoolFull(1, 3, 1, 100, 400)}}},
         {spoolFull(1, 4, 1, 100, 500)}},
        {"next to another reason stays apart", {at(4, 1, 400)},
         {{"s1", {CaptureSessionGap{"s1", "mic", CaptureSourceKind::microphone, 1, 1, 3, 100, 400,
                                    R::sourceInterrupted}}}},
         {CaptureSessionGap{"s1", "mic", CaptureSourceKind::microphone, 1, 1, 3, 100, 400, R::sourceInterrupted},
          spoolFull(4, 4, 1, 400, 500)}},
    };
    for (const auto& c : cases) {
        const auto gaps = CaptureEncryptedSpool::gapsByAddingEvictedRecords(c.evicted, c.before);
        // Every row evicts from session s1. If no gap were made for it, at would throw and the
        // test would fail.
        EXPECT_EQ(gaps.at("s1"), c.expected) << c.name;
    }
    EXPECT_TRUE(CaptureEncryptedSpool::gapsByAddingEvictedRecords({}, {}).empty());
}

TEST(CaptureEncryptedSpoolRulesTests, ConsumingReasons) {
    // The replay script relies on this division when it works out the next sequence of a source:
    // gaps with these reasons use up their numbers.
    for (R reason : {R::spoolFull, R::liveAgeExceeded, R::acceptedNotDurableExpired, R::providerConsumptionAmbiguous}) {
        EXPECT_TRUE(CaptureEncryptedSpool::consumesSequences(reason)) << toString(reason);
    }
    // Both lists are written out by hand, so a reason added to the enum is not tested until it is
    // entered in one of them.
    for (R reason : {R::sourceInterrupted, R::transportUnavailable, R::spoolUnavailable, R::spoolCorrupt,
                     R::writerFenced, R::retentionExpired, R::recoveryExhausted}) {
        EXPECT_FALSE(CaptureEncryptedSpool::consumesSequences(reason)) << toString(reason);
    }
}

}  // namespace
