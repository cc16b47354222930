// Gaps, gap acknowledgements, discards and repair deferrals.

#include <gtest/gtest.h>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using R = CaptureGapReason;
using Case = CaptureSpoolError::Case;

// Reduces records to their sequence numbers in the order given, so a test checks order and content
// of a run in one comparison.
std::vector<int64_t> sequencesOf(const std::vector<CaptureSpoolRecord>& records) {
    std::vector<int64_t> sequences;
    for (const auto& r : records) sequences.push_back(r.sequence);
    return sequences;
}

// Builds a repair that agrees with its gap in identity, range and times. A deferral is refused
// when the two disagree, so the tests start from this pair and change one thing at a time.
CaptureAudioRepairRecord repairOf(const CaptureSessionGap& gap, CaptureAudioRepairReason reason) {
    return {gap.sessionId, gap.sourceId, gap.sourceKind, gap.sourceEpoch, gap.startSequence,
            gap.endSequence, gap.startedAtMs, gap.endedAtMs, reason};
}

class CaptureEncryptedSpoolGapTests : public ::testing::Test {
protected:
    // Must stay declared before the spool, whose initializer opens it through this harness;
    // members are initialized in the order of their declaration.
    SpoolHarness harness;
    std::shared_ptr<CaptureEncryptedSpool> spool = harness.open();

    // Starts at sequence 1 on each call, so it fits a source that has no records yet.
    void appendThrough(int64_t last, const std::string& source = "mic") {
        for (int64_t i = 1; i <= last; ++i) spool->append(record(i, source));
    }
    // Opens a second spool on the same storage, not on a copy, and compares it with the live one.
    // A test may go on writing through the live spool afterwards, so the open must leave the file
    // as that spool expects it.
    void expectSurvivesReload() { EXPECT_EQ(harness.open()->snapshot(), spool->snapshot()); }
};

TEST_F(CaptureEncryptedSpoolGapTests, RecordingGapsMergesAndWritesOnlyWhatChanges) {
    spool->recordGap(makeGap(5, 9, R::liveAgeExceeded));
    // The two calls that follow must leave the file at this size, since neither the repeated gap
    // nor the covered range 7-8 adds a sequence to 5-9.
    const int64_t afterFirst = spool->byteCount();
    spool->recordGap(makeGap(5, 9, R::liveAgeExceeded));
    EXPECT_EQ(spool->byteCount(), afterFirst) << "the same gap twice writes once";
    spool->recordGap(makeGap(7, 8, R::liveAgeExceeded));
    EXPECT_EQ(spool->byteCount(), afterFirst) << "a gap already covered writes nothing";
    // 10 follows directly on 9 with the same source, epoch and reason, so the two gaps become one,
    // 5-12. Its start time must be that of the earlier part, which the expected value sets by
    // hand.
    spool->recordGap(makeGap(10, 12, R::liveAgeExceeded));
    auto joined = makeGap(5, 12, R::liveAgeExceeded);
    joined.startedAtMs = 500;
    EXPECT_EQ(spool->gaps("s1"), std::vector<CaptureSessionGap>{joined});
    // Four calls, but only the first gap and the extension to 12 reach the file.
    EXPECT_EQ(harness.storage->synchronizationCount(), 2) << "each gap write is forced to disk";
    expectSurvivesReload();
}

TEST_F(CaptureEncryptedSpoolGapTests, OnlySequenceConsumingGapsArePending) {
    // The gaps are recorded out of order, so the order checked below has to come from the spool.
    // This one is kept among the five gaps but is not pending, because transportUnavailable uses
    // up no sequences.
    spool->recordGap(makeGap(1, 2, R::transportUnavailable));
    spool->recordGap(makeGap(3, 4, R::spoolFull, "b"));
    spool->recordGap(makeGap(3, 4, R::liveAgeExceeded, "a", "s1", 2));
    spool->recordGap(makeGap(1, 2, R::providerConsumptionAmbiguous, "a"));
    spool->recordGap(makeGap(9, 9, R::acceptedNotDurableExpired, "a"));
    EXPECT_EQ(spool->gaps("s1").size(), 5u);
    const auto pending = spool->pendingGaps("s1", std::nullopt);
    ASSERT_EQ(pending.size(), 4u);
    // By source, then epoch, then start.
    EXPECT_EQ(pending[0], makeGap(1, 2, R::providerConsumptionAmbiguous, "a"));
    EXPECT_EQ(pending[1], makeGap(9, 9, R::acceptedNotDurableExpired, "a"));
    EXPECT_EQ(pending[2], makeGap(3, 4, R::liveAgeExceeded, "a", "s1", 2));
    EXPECT_EQ(pending[3], makeGap(3, 4, R::spoolFull, "b"));
    // The second argument narrows the result to one source, while nullopt takes all sources of the
    // session.
    EXPECT_EQ(spool->pendingGaps("s1", std::string("b")).size(), 1u);
    EXPECT_TRUE(spool->gaps("other").empty());
}

TEST_F(CaptureEncryptedSpoolGapTests, AcknowledgingGapsStepByStep) {
    // Session s1, source mic, epoch 2, a held liveAgeExceeded gap 5-20.
    const auto held = makeGap(5, 20, R::liveAgeExceeded, "mic", "s1", 2);
    spool->recordGap(held);
    struct Step {
        const char* name;
        CaptureSessionGap acknowledged;
        std::optional<Case> expected;
        std::vector<std::pair<int64_t, int64_t>> remaining;
        int64_t cursor;
    };
    // Only the range varies. Reason, source and epoch match the held gap, so each outcome below
    // depends on the range alone.
    auto part = [&](int64_t start, int64_t end) { return makeGap(start, end, R::liveAgeExceeded, "mic", "s1", 2); };
    // The steps share one spool and build on each other. Acknowledging 5-10 out of 5-20 leaves
    // 11-20 and moves the cursor to 10, and a repeat changes nothing. 5-20 then fails, because no
    // held gap starts at 5 and its end lies past the cursor. 11-20 empties the list and moves the
    // cursor to 20.
    const std::vector<Step> steps = {
        {"a leading part", part(5, 10), std::nullopt, {{11, 20}}, 10},
        {"the same part again is a repeat", part(5, 10), std::nullopt, {{11, 20}}, 10},
        {"the whole, no longer held", part(5, 20), Case::eventConflict, {{11, 20}}, 10},
        {"the rest", part(11, 20), std::nullopt, {}, 20},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(spoolErrorOf([&] { spool->acknowledgeGap(step.acknowledged); }), step.expected) << step.name;
        std::vector<std::pair<int64_t, int64_t>> remaining;
        for (const auto& gap : spool->gaps("s1")) remaining.emplace_back(gap.startSequence, gap.endSequence);
        EXPECT_EQ(remaining, step.remaining) << step.name;
        // The cursor is kept per session and source, without the epoch, and a refused step must
        // not move it.
        EXPECT_EQ(spool->snapshot().acknowledgements.at({"s1", "mic"}), step.cursor) << step.name;
        expectSurvivesReload();
    }
    // The remembered identity names the range as it was acknowledged, 11-20, and not the 5-20 that
    // was first recorded.
    EXPECT_EQ(spool->snapshot().eventIds.at({"s1", "mic"}).at(20), "gap:s1:mic:e2:s11-20:liveAgeExceeded");
}

TEST_F(CaptureEncryptedSpoolGapTests, AGapAcknowledgementRemembersItsIdentityForAcknowledgements) {
    spool->recordGap(makeGap(5, 20, R::liveAgeExceeded, "mic", "s1", 2));
    spool->acknowledgeGap(makeGap(5, 10, R::liveAgeExceeded, "mic", "s1", 2));
    EXPECT_EQ(spool->snapshot().eventIds.at({"s1", "mic"}).at(10), "gap:s1:mic:e2:s5-10:liveAgeExceeded");
    // An acknowledgement at the cursor with that identity is a repeat.
    CaptureSpoolAcknowledgement repeat{"s1", "mic", 2, 10, "gap:s1:mic:e2:s5-10:liveAgeExceeded"};
    EXPECT_NO_THROW(spool->acknowledge(repeat));
    // Same source, epoch and sequence 10, but with an identity in the form of a record. Reaching
    // the cursor is not enough for a repeat; the identity stored there must match as well.
    repeat.eventId = "s1:mic:e2:s10";
    EXPECT_EQ(spoolErrorOf([&] { spool->acknowledge(repeat); }), Case::eventConflict);
    // The gap acknowledgement goes to the file by a rewrite, not a frame.
    const auto types = typesOf(harness.storage->bytes());
    EXPECT_EQ(std::count(types.begin(), types.end(), CaptureSpoolOperation::OperationType::gapAcknowledgement), 0);
}

TEST_F(CaptureEncryptedSpoolGapTests, GapAcknowledgementRefusals) {
    spool->recordGap(makeGap(5, 9, R::liveAgeExceeded));
    struct Case2 {
        const char* name;
        CaptureSessionGap acknowledged;
    };
    auto inverted = makeGap(5, 9, R::liveAgeExceeded);
    // Only the end is changed, so the start still matches the held gap. A search by start alone
    // would find it, and the range itself has to be the ground for refusing.
    inverted.endSequence = 4;
    // Each case departs from the held gap 5-9 in one respect. 1-3 cannot pass as a repeat either,
    // since nothing of the source has been acknowledged yet, and 5-10 goes one sequence too far.
    const std::vector<Case2> cases = {
        {"no held gap and the source not past it", makeGap(1, 3, R::liveAgeExceeded)},
        {"another reason", makeGap(5, 9, R::spoolFull)},
        {"beyond the held gap", makeGap(5, 10, R::liveAgeExceeded)},
        {"an inverted range at a held start", inverted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spoolErrorOf([&] { spool->acknowledgeGap(c.acknowledged); }), Case::eventConflict) << c.name;
    }
    EXPECT_EQ(spool->gaps("s1").size(), 1u);
}

TEST_F(CaptureEncryptedSpoolGapTests, DiscardTable) {
    struct Step {
        const char* name;
        CaptureSessionGap gap;
        std::optional<Case> expected;
    };
    // invalidRecord covers a wrong reason, a malformed range, and a run that begins at a pending
    // frame but does not fit what is held, such as 3-6 when 5 is the last. sequenceGap means that
    // no frame is pending at the start of the range.
    const std::vector<Step> steps = {
        {"reason spoolFull", makeGap(3, 5, R::spoolFull), Case::invalidRecord},
        {"reason sourceInterrupted", makeGap(3, 5, R::sourceInterrupted), Case::invalidRecord},
        {"start 0", makeGap(0, 5, R::liveAgeExceeded), Case::invalidRecord},
        {"inverted", makeGap(5, 4, R::liveAgeExceeded), Case::invalidRecord},
        {"past the last pending frame", makeGap(3, 6, R::liveAgeExceeded), Case::invalidRecord},
        {"another epoch", makeGap(3, 5, R::liveAgeExceeded, "mic", "s1", 2), Case::invalidRecord},
        {"another kind", makeGap(3, 5, R::liveAgeExceeded, "mic", "s1", 1, CaptureSourceKind::meetingAudio),
         Case::invalidRecord},
        {"not at a pending frame", makeGap(1, 2, R::liveAgeExceeded), Case::sequenceGap},
        {"a source with nothing pending", makeGap(3, 5, R::liveAgeExceeded, "app"), Case::sequenceGap},
        // Records accepted but not yet durable may come first.
        {"a complete run after the oldest pending frame", makeGap(4, 5, R::liveAgeExceeded), std::nullopt},
        {"the oldest run", makeGap(3, 3, R::acceptedNotDurableExpired), std::nullopt},
    };
    // Each step gets its own spool with records 3, 4 and 5 pending, because the accepted discards
    // at the end of the table change what is held.
    for (const auto& step : steps) {
        SpoolHarness h;
        auto s = h.open();
        for (int i = 1; i <= 5; ++i) s->append(record(i));
        s->acknowledge(ackOf(record(2)));
        const auto before = h.storage->bytes();
        EXPECT_EQ(spoolErrorOf([&] { s->discard(step.gap); }), step.expected) << step.name;
        // A refusal must leave both the file and the pending frames alone. For accepted steps only
        // the missing error is checked here; the next test looks at their effect.
        if (step.expected) {
            EXPECT_EQ(h.storage->bytes(), before) << step.name;
            EXPECT_EQ(sequencesOf(s->pending("s1", std::nullopt)), (std::vector<int64_t>{3, 4, 5})) << step.name;
        }
    }
}

TEST_F(CaptureEncryptedSpoolGapTests, ADiscardDropsTheFramesKeepsTheGapAndMovesTheNextSequenceOn) {
    appendThrough(5);
    spool->acknowledge(ackOf(record(2)));
    spool->discard(makeGap(3, 5, R::liveAgeExceeded));
    EXPECT_TRUE(spool->pending("s1", std::nullopt).empty());
    EXPECT_EQ(spool->pendingGaps("s1", std::nullopt), std::vector<CaptureSessionGap>{makeGap(3, 5, R::liveAgeExceeded)});
    // The discard has used up sequences 3 to 5, so 3 cannot be filled in again and the source goes
    // on at 6.
    EXPECT_EQ(spoolErrorOf([&] { spool->append(record(3)); }), Case::sequenceGap);
    EXPECT_NO_THROW(spool->append(record(6)));
    // The discarded sequences cannot be acknowledged any more.
    EXPECT_EQ(spoolErrorOf([&] { spool->acknowledge(ackOf(record(4))); }), Case::eventConflict);
    expectSurvivesReload();
}

TEST_F(CaptureEncryptedSpoolGapTests, DeferralsKeepTheAudioAside) {
    appendThrough(6);
    const auto gap = makeGap(1, 3, R::liveAgeExceeded);
    const auto repair = repairOf(gap, CaptureAudioRepairReason::liveAgeExceeded);
    // Moves records 1 to 3 out of the pending list into a repair range and records the gap in the
    // same call, so live delivery goes on at 4 while the audio is kept.
    spool->deferForRepair(repair, gap);
    EXPECT_EQ(sequencesOf(spool->pending("s1", std::nullopt)), (std::vector<int64_t>{4, 5, 6}));
    const auto ranges = spool->pendingRepairRanges("s1", std::nullopt);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].repair, repair);
    EXPECT_EQ(sequencesOf(ranges[0].records), (std::vector<int64_t>{1, 2, 3}));
    // Compares the whole record, so the kept range must hold the content and not just the sequence
    // numbers.
    EXPECT_EQ(ranges[0].records[0], record(1));
    EXPECT_EQ(spool->gaps("s1"), std::vector<CaptureSessionGap>{gap});
    expectSurvivesReload();

    const auto before = harness.storage->bytes();
    // Records 1 to 3 are no longer pending, so a repeat has to be recognized by the stored
    // deferral; otherwise it would be refused for not starting at a pending frame.
    EXPECT_NO_THROW(spool->deferForRepair(repair, gap));
    EXPECT_EQ(harness.storage->bytes(), before) << "a repeated deferral changes nothing";
    auto otherTimes = repair;
    otherTimes.endedAtMs += 1;
    // Repair and gap are changed together so that they still agree with each other. The call then
    // fails for differing from the stored deferral, with eventConflict, and not for disagreeing
    // times, which would give invalidRecord.
    auto otherGap = gap;
    otherGap.endedAtMs += 1;
    EXPECT_EQ(spoolErrorOf([&] { spool->deferForRepair(otherTimes, otherGap); }), Case::eventConflict);
    EXPECT_EQ(spool->pendingRepairRanges("s1", std::string("other")).size(), 0u);
}

TEST_F(CaptureEncryptedSpoolGapTests, DeferralRefusals) {
    appendThrough(4);
    const auto gap = makeGap(1, 2, R::liveAgeExceeded);
    struct Step {
        const char* name;
        CaptureAudioRepairRecord repair;
        CaptureSessionGap gap;
        Case expected;
    };
    auto shifted = repairOf(gap, CaptureAudioRepairReason::liveAgeExceeded);
    shifted.startedAtMs += 1;
    const auto ambiguousGap = makeGap(1, 2, R::providerConsumptionAmbiguous);
    // Records 1 to 4 are held. 3-6 starts at a pending frame but runs past the last one, so it is
    // invalid; 7-8 starts where nothing is pending, which is a sequenceGap.
    const std::vector<Step> steps = {
        {"accepted not durable", repairOf(gap, CaptureAudioRepairReason::acceptedNotDurable), gap,
         Case::invalidRecord},
        {"reasons do not match", repairOf(gap, CaptureAudioRepairReason::ambiguousProviderConsumption), gap,
         Case::invalidRecord},
        {"times disagree", shifted, gap, Case::invalidRecord},
        {"incomplete run", repairOf(makeGap(3, 6, R::liveAgeExceeded), CaptureAudioRepairReason::liveAgeExceeded),
         makeGap(3, 6, R::liveAgeExceeded), Case::invalidRecord},
        {"not at a pending frame",
         repairOf(makeGap(7, 8, R::liveAgeExceeded), CaptureAudioRepairReason::liveAgeExceeded),
         makeGap(7, 8, R::liveAgeExceeded), Case::sequenceGap},
    };
    // The refusals share one spool, so they must leave no trace. The deferral after the loop needs
    // records 1 and 2 still pending, and the last check needs 3 and 4.
    for (const auto& step : steps) {
        EXPECT_EQ(spoolErrorOf([&] { spool->deferForRepair(step.repair, step.gap); }), step.expected) << step.name;
    }
    EXPECT_NO_THROW(spool->deferForRepair(repairOf(ambiguousGap, CaptureAudioRepairReason::ambiguousProviderConsumption),
                                          ambiguousGap));
    EXPECT_EQ(sequencesOf(spool->pending("s1", std::nullopt)), (std::vector<int64_t>{3, 4}));
}

TEST_F(CaptureEncryptedSpoolGapTests, ARewriteThatDoesNotFitIsRefusedAndChangesNothing) {
    const auto gap = makeGap(1, 1, R::liveAgeExceeded);
    // Size of the file after discarding record 1: one gap frame and the append frames of records 2
    // and 3, without checkpoints. Record 2 is counted twice, so this holds only while both records
    // encode to the same length.
    const int64_t image = CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::gap(gap)) +
                          2 * CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(record(2)));
    // The limit is inclusive: a file of exactly this size is allowed, and one byte less refuses
    // the rewrite.
    for (int64_t limit : {image - 1, image}) {
        SpoolHarness h;
        auto s = h.open();
        for (int i = 1; i <= 3; ++i) s->append(record(i));
        // The limit is lowered only after the three appends, so that it meets the rewrite and not
        // the appends. The spool is opened again to take it on.
        h.maxBytes = limit;
        s = h.open();
        const auto snapshot = s->snapshot();
        const auto bytes = h.storage->bytes();
        if (limit < image) {
            EXPECT_EQ(spoolErrorOf([&] { s->discard(gap); }), Case::capacityExceeded);
            EXPECT_EQ(s->snapshot(), snapshot);
            EXPECT_EQ(h.storage->bytes(), bytes);
        } else {
            EXPECT_EQ(spoolErrorOf([&] { s->discard(gap); }), std::nullopt);
            EXPECT_EQ(s->byteCount(), image);
        }
    }
}

}  // namespace
