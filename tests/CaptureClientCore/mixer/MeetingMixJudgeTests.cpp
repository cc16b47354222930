// The local-voice and double-talk judge on hand-built windows.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CaptureClientCore/mixer/MeetingMixSpeakerEvidence.h"
#include "MixerTestSupport.h"

namespace CaptureClientCore {
namespace {

using namespace mixer_test;
using HistoryRun = MeetingMixHistoryRun;
using Evidence = MeetingMixSpeakerEvidence;
// A block of zeros has no finite level, so silence is compared as minus infinity, which lies below
// each level limit tested here.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Constant sample values and the levels they stand for.
constexpr int32_t kSpeech40 = 328;    // -39.99 dB: speech
// Speech starts at -45 dB, so a block of this value is not voice on its own. It counts as voice
// only while a hangover is still running, which is what the hangover tests rely on.
constexpr int32_t kHangover50 = 104;  // -49.97 dB: below speech, above the hangover threshold
constexpr int32_t kQuiet60 = 33;      // -59.94 dB: below the hangover threshold
// Constant samples have the same RMS and peak level, so this value breaks both far-end limits at
// once, -70 dB RMS and -50 dB peak.
constexpr int32_t kLoudFar = 1000;    // -30.3 dB: far end not quiet

// One window at start 1000 judged against a state: microphone and far lane
// evidence, their samples and up to two lookahead windows.
struct WindowSetup {
    // Tests change these members between construction and judge(), so a case spells out only how
    // it differs from ten complete, judgeable blocks of zeros on both lanes.
    MeetingMixWindowEvidence evidence;
    SampleArray microphone = constantSamples(0);
    SampleArray meetingAudio = constantSamples(0);

    // Offsets are subtracted: block i lies at raw time 1000 + 10 * i - offset. An offset of -50
    // therefore moves microphone block 0 later, to raw 1050. Each lane has its own offset because
    // the judge compares the two in raw time.
    WindowSetup(int64_t microphoneOffset, int64_t farOffset) {
        evidence.microphone = fullLane(microphoneOffset, true);
        evidence.meetingAudio = fullLane(farOffset, false);
    }

    // The state is const and the follow-up state comes back in the result, so a test can judge one
    // state twice with a single field changed in between.
    MeetingMixJudgement judge(const Evidence& state, std::span<const MeetingMixFarLookahead> lookahead = {}) const {
        return state.rendering(evidence, 1000, microphone, meetingAudio, lookahead);
    }
};

// A state whose quiet far history covers raw 310 ... 1000 (offset 0), so
// that every block of window 1000 (offsets 0) has its whole quiet window.
Evidence quietHistory() {
    Evidence state;
    // 69 blocks of 10 ms reach from 310 to 1000. Block 0 needs the raw span [1000 - 690, 1000 +
    // 10) = [310, 1010), and the window's own far block 0 supplies the last 10 ms. A run starting
    // any later would leave block 0 with an incomplete history.
    state.ring = {HistoryRun{true, 0, 310, 69}};
    return state;
}

// The sum includes the evaluated blocks, whatever the name says: these five counts are the
// exclusive outcomes of a block and must add up to blocks. Local and double talk are left out
// because they are parts of evaluated.
int64_t unjudgedSum(const SpeakerEvidenceCounters& c) {
    return c.evaluated + c.laneUnfilled + c.offsetUnknown + c.aecUnverified + c.historyIncomplete;
}

TEST(MeetingMixJudgeTest, WithoutEvidenceEveryBlockIsLaneUnfilledAndTheRingIsDropped) {
    Evidence state;
    // The runs cover raw 0 to 50 (loud) and 50 to 150 (quiet). Dropping them must leave a floor at
    // 50 and not at 150, since a lost quiet run does not raise it.
    state.ring = {HistoryRun{false, 0, 0, 5}, HistoryRun{true, 0, 50, 10}};
    const SampleArray zeros = constantSamples(0);
    // A window without evidence still counts its ten blocks, so the totals keep pace with time
    // although nothing is judged.
    const auto result = state.rendering(std::nullopt, 1000, zeros, zeros, {});
    EXPECT_EQ(result.masks, CaptureVoiceEvidence{});
    EXPECT_EQ(result.state.counters.blocks, 10);
    EXPECT_EQ(result.state.counters.laneUnfilled, 10);
    EXPECT_TRUE(result.state.ring.empty());
    EXPECT_EQ(result.state.historyFloorRawMs, 50);  // end of the last loud run
    // The state judged on is left as it was.
    EXPECT_EQ(state.ring.size(), 2u);
    EXPECT_EQ(state.counters.blocks, 0);
}

// Even block 9, at target 1090, needs far audio from raw 400, but the history starts with this
// window at 1000. All ten blocks are therefore incomplete. What is missing is the past and not the
// future, so the lookahead failures stay at 0. The probe counts the microphone speech all the
// same.
TEST(MeetingMixJudgeTest, FreshHistoryDoesNotReachBackFarEnough) {
    WindowSetup window(0, 0);
    window.microphone = constantSamples(kSpeech40);
    const auto result = window.judge(Evidence{});
    EXPECT_EQ(result.masks, CaptureVoiceEvidence{});
    EXPECT_EQ(result.state.counters.historyIncomplete, 10);
    EXPECT_EQ(result.state.counters.evaluated, 0);
    EXPECT_EQ(result.state.probe.lookaheadCoverageFailures, 0);  // the far history reaches target + 10
    EXPECT_EQ(result.state.probe.micSpeech, 10);
    EXPECT_EQ(result.state.probe.micSpeechHistoryIncomplete, 10);
    // The far blocks entered the ring as one quiet run.
    EXPECT_EQ(result.state.ring, (std::vector<HistoryRun>{{true, 0, 1000, 10}}));
    // Far blocks of zeros fall into the lowest bucket, and they are counted even though no
    // microphone block could be evaluated.
    EXPECT_EQ(result.state.probe.farRmsAll, (std::array<int64_t, 5>{10, 0, 0, 0, 0}));
}

TEST(MeetingMixJudgeTest, SpeechOverQuietFarEndIsLocalAndHangoverCarriesSofterBlocks) {
    WindowSetup window(0, 0);
    // Block 0 starts the hangover. Block 1 is too soft to be speech and is local only because of
    // it, but it renews the count. The -60 dB block is below the hangover threshold, so it is not
    // voice and merely lowers the count.
    window.microphone = blockSamples({kSpeech40, kHangover50, kQuiet60, 0, 0, 0, 0, 0, 0, 0});
    const auto result = window.judge(quietHistory());
    EXPECT_EQ(result.masks.evaluatedMask, 1023);
    EXPECT_EQ(result.masks.localVoiceMask, 0b11);
    EXPECT_EQ(result.masks.doubleTalkMask, 0);
    // 15 after block 1, 14 after the -60 dB block, then one less per block.
    EXPECT_EQ(result.state.hangoverBlocks, 7);
    EXPECT_EQ(result.state.counters.local, 2);
    EXPECT_EQ(result.state.counters.evaluated, 10);
    // The probe counts blocks at speech level only, so the carried block 1 adds to local but not
    // to this value.
    EXPECT_EQ(result.state.probe.micSpeech, 1);
    EXPECT_TRUE(CaptureVoiceEvidence::isValid(result.masks.evaluatedMask, result.masks.localVoiceMask,
                                              result.masks.doubleTalkMask));
}

TEST(MeetingMixJudgeTest, HangoverCarriesAcrossWindows) {
    WindowSetup window(0, 0);
    Evidence state = quietHistory();
    // The count left by an earlier window is enough to carry block 0, although no block of this
    // window reaches speech level.
    state.hangoverBlocks = 3;
    window.microphone = blockSamples({kHangover50, kQuiet60, kHangover50, 0, 0, 0, 0, 0, 0, 0});
    const auto result = window.judge(state);
    EXPECT_EQ(result.masks.localVoiceMask, 0b101);
    // Block 0 renews the hangover to 15, block 1 lowers it to 14, block 2
    // is carried again (15), then seven quiet blocks leave 8.
    EXPECT_EQ(result.state.hangoverBlocks, 8);
}

TEST(MeetingMixJudgeTest, LastHangoverBlockStillCarriesASofterBlock) {
    WindowSetup window(0, 0);
    Evidence state = quietHistory();
    // This is the boundary: a remaining count of 1 still carries a block and 0 does not, so the
    // count has to be tested before it is lowered.
    state.hangoverBlocks = 1;
    window.microphone = blockSamples({kHangover50, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const auto result = window.judge(state);
    EXPECT_EQ(result.masks.localVoiceMask, 0b1);
    EXPECT_EQ(result.state.hangoverBlocks, 6);  // renewed to 15, then nine quiet blocks

    // Without a hangover the -50 dB block is no voice, and ten quiet blocks leave the count at 0.
    // It must not go negative, as isValidForRestoration refuses such a state.
    state.hangoverBlocks = 0;
    const auto without = window.judge(state);
    EXPECT_EQ(without.masks.localVoiceMask, 0);
    EXPECT_EQ(without.state.hangoverBlocks, 0);
}

TEST(MeetingMixJudgeTest, LoudFarAudioInTheQuietWindowMakesSpeechDoubleTalk) {
    WindowSetup window(0, 0);
    Evidence state;
    // The runs cover 310 to 600, 600 to 610 and 610 to 1000 without a hole. The history is
    // complete, so the blocks are evaluated and the single loud block alone decides the outcome.
    state.ring = {HistoryRun{true, 0, 310, 29}, HistoryRun{false, 0, 600, 1}, HistoryRun{true, 0, 610, 39}};
    state.hangoverBlocks = 10;
    window.microphone = blockSamples({kSpeech40, kHangover50, 0, 0, 0, 0, 0, 0, 0, 0});
    const auto result = window.judge(state);
    // Block 0 (target 1000) sees the loud block at 600; every later block too
    // until its quiet window starts after 610 (target 1300): all ten do.
    EXPECT_EQ(result.masks.evaluatedMask, 1023);
    EXPECT_EQ(result.masks.doubleTalkMask, 0b1);
    EXPECT_EQ(result.masks.localVoiceMask, 0);
    // Loud far audio clears the hangover at once. With a quiet far end the starting count of 10
    // would have carried the -50 dB block 1; here that block is neither local nor double talk.
    EXPECT_EQ(result.state.hangoverBlocks, 0);
    EXPECT_EQ(result.state.counters.doubleTalk, 1);
    EXPECT_EQ(result.state.probe.micSpeechFarNotQuiet, 1);
    EXPECT_EQ(result.state.probe.micSpeechFarRms, 0);  // the same-position far block was quiet
    EXPECT_EQ(result.state.probe.micSpeechFarPeak, 0);
}

struct FarBlockCase {
    std::string name;
    std::array<int32_t, 160> farBlock0;
    int64_t micSpeechFarRms;
    // The peak is counted only when the RMS limit is kept. The constant 1000 breaks both limits,
    // yet it is expected to add 1 to the RMS count and 0 here.
    int64_t micSpeechFarPeak;
    // The bucket follows the RMS level alone, so the spiked block lands in bucket 0 although its
    // peak makes it not quiet.
    size_t bucket;
};

class SamePositionFarBlockTest : public ::testing::TestWithParam<FarBlockCase> {};

TEST_P(SamePositionFarBlockTest, ANotQuietFarBlockBesideSpeechIsDoubleTalk) {
    WindowSetup window(0, 0);
    window.microphone = blockSamples({kSpeech40, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Only far block 0 is replaced. It lies at raw 1000 to 1010, and the quiet window of target
    // 1000 ends at 1010, so the far block beside the speech is part of the span being tested.
    std::copy(GetParam().farBlock0.begin(), GetParam().farBlock0.end(), window.meetingAudio.begin());
    const auto result = window.judge(quietHistory());
    EXPECT_EQ(result.masks.doubleTalkMask, 0b1);
    EXPECT_EQ(result.state.probe.micSpeechFarRms, GetParam().micSpeechFarRms);
    EXPECT_EQ(result.state.probe.micSpeechFarPeak, GetParam().micSpeechFarPeak);
    std::array<int64_t, 5> buckets{};
    buckets[GetParam().bucket] = 1;
    // One entry is expected although the window has ten far blocks, because this histogram takes
    // only those beside microphone speech.
    EXPECT_EQ(result.state.probe.farRmsDuringMicSpeech, buckets);
}

// The RMS spreads the one sample over 160, which lowers it by about 22 dB, while the peak keeps
// its full value. That lets a block break the peak limit and still keep the RMS limit.
std::array<int32_t, 160> spike(int32_t value) {
    std::array<int32_t, 160> block{};
    block[80] = value;
    return block;
}

std::array<int32_t, 160> constantBlock(int32_t value) {
    std::array<int32_t, 160> block;
    block.fill(value);
    return block;
}

INSTANTIATE_TEST_SUITE_P(
    Judge, SamePositionFarBlockTest,
    // A constant 1000 is -30 dB RMS; a single 110 among zeros is -71.5 dB RMS
    // but -49.5 dB peak.
    ::testing::Values(FarBlockCase{"loudRms", constantBlock(kLoudFar), 1, 0, 4},
                      FarBlockCase{"peakOnly", spike(110), 0, 1, 0}),
    [](const auto& info) { return info.param.name; });

// Over a quiet far end the starting count would carry all ten -50 dB blocks. The loud block at raw
// 600 lies in the quiet window of each of them, so the count is cleared at block 0. Double talk
// needs speech level itself, so that mask stays empty too.
TEST(MeetingMixJudgeTest, LoudFarAudioWithoutMicrophoneSpeechOnlyResetsTheHangover) {
    WindowSetup window(0, 0);
    Evidence state;
    state.ring = {HistoryRun{true, 0, 310, 29}, HistoryRun{false, 0, 600, 1}, HistoryRun{true, 0, 610, 39}};
    state.hangoverBlocks = 10;
    window.microphone = constantSamples(kHangover50);
    const auto result = window.judge(state);
    EXPECT_EQ(result.masks.evaluatedMask, 1023);
    EXPECT_EQ(result.masks.localVoiceMask, 0);
    EXPECT_EQ(result.masks.doubleTalkMask, 0);
    EXPECT_EQ(result.state.hangoverBlocks, 0);
}

struct HoleCase {
    std::string name;
    int64_t farOffset;  // far raw time of block i = 1000 + 10 i - farOffset
    // This and the next count add up to ten in each case, since both lanes are otherwise complete
    // and a block can fail on its history only.
    int64_t evaluated;
    int64_t historyIncomplete;
};

class FarHoleTest : public ::testing::TestWithParam<HoleCase> {};

// The quiet history ends at raw 1000; the window's far blocks start 1 or 2 ms later.
TEST_P(FarHoleTest, OneMillisecondHoleIsBridgedTwoAreNot) {
    // A far offset of -2 puts far block 0 at raw 1002, two milliseconds after the stored run ends.
    // The old history is then lost, and no block of this window can reach back 690 ms.
    WindowSetup window(0, GetParam().farOffset);
    window.microphone = constantSamples(kSpeech40);
    const auto result = window.judge(quietHistory());
    EXPECT_EQ(result.state.counters.evaluated, GetParam().evaluated);
    EXPECT_EQ(result.state.counters.historyIncomplete, GetParam().historyIncomplete);
    EXPECT_EQ(result.masks.localVoiceMask, GetParam().evaluated == 10 ? 1023 : 0);
}

INSTANTIATE_TEST_SUITE_P(Judge, FarHoleTest,
                         ::testing::Values(HoleCase{"noHole", 0, 10, 0}, HoleCase{"oneMillisecond", -1, 10, 0},
                                           HoleCase{"twoMilliseconds", -2, 0, 10}),
                         [](const auto& info) { return info.param.name; });

// The bridged ring keeps two runs instead of one of 79 blocks: the new blocks carry another offset
// and start at 1001, not at the old end of 1000, so they cannot be merged.
TEST(MeetingMixJudgeTest, TwoMillisecondHoleEmptiesTheRingButOneKeepsIt) {
    WindowSetup bridged(0, -1);
    EXPECT_EQ(bridged.judge(quietHistory()).state.ring,
              (std::vector<HistoryRun>{{true, 0, 310, 69}, {true, -1, 1001, 10}}));
    WindowSetup broken(0, -2);
    EXPECT_EQ(broken.judge(quietHistory()).state.ring, (std::vector<HistoryRun>{{true, -2, 1002, 10}}));
}

struct RefusalCase {
    std::string name;
    // A refusal value is counted one position lower: 1 at position 0, 3 at position 2. The values
    // 0, 10 and 11 all go to the last position, 9, so an unknown value is still counted and the
    // ten counts keep adding up to aecUnverified.
    int64_t refusalRaw;
    size_t position;
};

class UnverifiedBlockTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UnverifiedBlockTest, CountsTheRefusalOfAnAlmostVerifiedBlock) {
    WindowSetup window(0, 0);
    // 159 of 160 verified samples are not enough, as a block is judged only when it is verified in
    // full. The mask 1022 is 1023 without bit 0.
    window.evidence.microphone.verifiedFill[0] = 159;
    window.evidence.microphone.refusal[0] = GetParam().refusalRaw;
    window.microphone = constantSamples(kSpeech40);
    const auto result = window.judge(quietHistory());
    EXPECT_EQ(result.masks.evaluatedMask, 1022);
    EXPECT_EQ(result.state.counters.aecUnverified, 1);
    std::vector<int64_t> expected(10, 0);
    expected[GetParam().position] = 1;
    EXPECT_EQ(result.state.counters.aecUnverifiedByRefusal, expected);
}

INSTANTIATE_TEST_SUITE_P(Judge, UnverifiedBlockTest,
                         ::testing::Values(RefusalCase{"none", 0, 9}, RefusalCase{"outOfRange", 11, 9},
                                           RefusalCase{"gate", 3, 2}, RefusalCase{"delayChanged", 1, 0},
                                           RefusalCase{"other", 10, 9}),
                         [](const auto& info) { return info.param.name; });

struct SilenceCase {
    std::string name;
    bool loudHistory;
    int64_t startHangover;
    // Ten silenced blocks over a quiet far end lower the count one by one, from 12 to 2. A loud
    // far end clears it to 0.
    int64_t expectedHangover;
};

class ExplicitSilenceTest : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(ExplicitSilenceTest, SilencedBlocksAreJudgedButNeverVoice) {
    WindowSetup window(0, 0);
    window.evidence.microphone.verifiedFill.fill(0);
    // The optional has to hold entries before they can be filled. With verifiedFill at 0, this
    // mark is the only thing that lets the blocks be evaluated.
    window.evidence.microphone.explicitlySilencedFill = MeetingMixLaneBlocks::Entries{};
    window.evidence.microphone.explicitlySilencedFill->fill(160);
    Evidence state = quietHistory();
    // The replaced ring covers the same raw span, 310 to 1000, so the blocks stay evaluated and
    // only the far-end verdict changes.
    if (GetParam().loudHistory) state.ring = {HistoryRun{true, 0, 310, 29}, HistoryRun{false, 0, 600, 1}, HistoryRun{true, 0, 610, 39}};
    state.hangoverBlocks = GetParam().startHangover;
    const auto result = window.judge(state);
    EXPECT_EQ(result.masks.evaluatedMask, 1023);
    EXPECT_EQ(result.masks.localVoiceMask, 0);
    EXPECT_EQ(result.masks.doubleTalkMask, 0);
    EXPECT_EQ(result.state.hangoverBlocks, GetParam().expectedHangover);
}

INSTANTIATE_TEST_SUITE_P(Judge, ExplicitSilenceTest,
                         ::testing::Values(SilenceCase{"quietFarEndCountsDown", false, 12, 2},
                                           SilenceCase{"loudFarEndResets", true, 12, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(MeetingMixJudgeTest, SilencedMarkWithNonZeroSamplesIsUnverified) {
    WindowSetup window(0, 0);
    window.evidence.microphone.verifiedFill.fill(0);
    window.evidence.microphone.explicitlySilencedFill = MeetingMixLaneBlocks::Entries{};
    window.evidence.microphone.explicitlySilencedFill->fill(160);
    // The index is sample 3 of block 5. A silence mark counts only while the samples really are
    // zero, so a single 1 makes this block unverified and leaves the other nine evaluated.
    window.microphone[5 * 160 + 3] = 1;
    const auto result = window.judge(quietHistory());
    EXPECT_EQ(result.masks.evaluatedMask, 1023 & ~(1 << 5));
    EXPECT_EQ(result.state.counters.aecUnverified, 1);
}

TEST(MeetingMixJudgeTest, UnknownMicrophoneOffsetAndUnfilledBlocksAreCounted) {
    WindowSetup window(0, 0);
    // The faults sit on blocks 2, 3, 4 and 6, which are the bits of 0b1011100. That gives three
    // unknown offsets, one unfilled block and six evaluated blocks, ten in all.
    window.evidence.microphone.offsetState[2] = 2;
    // 1030 minus the smallest int64 does not fit into an int64. The block must be counted as
    // having no known offset instead of being judged at a wrapped raw time.
    window.evidence.microphone.offset[3] = std::numeric_limits<int64_t>::min();  // raw time overflows
    window.evidence.microphone.offset[4] = -(int64_t{1} << 51);                  // raw time beyond 2^50
    window.evidence.microphone.fill[6] = 159;
    // The verified fill is short as well, but the block is expected under laneUnfilled alone. A
    // block gets one outcome, and the fill decides before the verification.
    window.evidence.microphone.verifiedFill[6] = 159;
    const auto result = window.judge(quietHistory());
    EXPECT_EQ(result.state.counters.offsetUnknown, 3);
    EXPECT_EQ(result.state.counters.laneUnfilled, 1);
    EXPECT_EQ(result.state.counters.evaluated, 6);
    EXPECT_EQ(result.masks.evaluatedMask, 1023 & ~(0b1011100));
}

TEST(MeetingMixJudgeTest, UnplacedFarBlockBreaksTheHistory) {
    WindowSetup window(0, 0);
    // Only the far lane is changed. Microphone block 4 is complete speech, yet it ends as
    // historyIncomplete because the break takes effect at the same position.
    window.evidence.meetingAudio.fill[4] = 0;
    window.microphone = constantSamples(kSpeech40);
    const auto result = window.judge(quietHistory());
    // Blocks 0-3 are judged before the break against the history so far;
    // blocks 4-9 start over against a history that begins at 1050.
    EXPECT_EQ(result.masks.evaluatedMask, 0b1111);
    EXPECT_EQ(result.masks.localVoiceMask, 0b1111);
    EXPECT_EQ(result.state.counters.historyIncomplete, 6);
    EXPECT_EQ(result.state.ring, (std::vector<HistoryRun>{{true, 0, 1050, 5}}));
    EXPECT_FALSE(result.state.historyFloorRawMs);  // only quiet runs were dropped
}

TEST(MeetingMixJudgeTest, LagProbeFollowsTheOffsetsOfBothLanes) {
    // The lag is the far raw time minus the microphone raw time, which is the microphone offset
    // minus the far offset. It is 7 - 3 = 4 for blocks 0 to 8 and -20 - 3 = -23 for block 9. The
    // last value keeps its sign, the maximum is absolute.
    WindowSetup window(7, 3);
    window.evidence.microphone.offset[9] = -20;
    // The state has no history, so no block is evaluated here. The lag is measured all the same.
    const auto result = window.judge(Evidence{});
    EXPECT_EQ(result.state.probe.farMinusMicRawLagLastMs, -23);
    EXPECT_EQ(result.state.probe.farMinusMicRawLagMaxAbsMs, 23);
}

struct LookaheadCase {
    std::string name;
    bool withLookahead;
    // With 100 of 160 samples the first lookahead block has no place. Raw 1100 to 1110 is then
    // missing, and the complete blocks after it cannot close that hole.
    int64_t lookaheadFill0;
    int64_t lookaheadOffset;  // its raw time starts 1100 - offset
    int64_t evaluated;
    int64_t coverageFailures;
};

class LookaheadTest : public ::testing::TestWithParam<LookaheadCase> {};

// The microphone runs 50 ms ahead on its raw clock (offset -50): its last
// blocks need far audio from the following window.
TEST_P(LookaheadTest, FollowingFarAudioCompletesTheHistory) {
    // The targets run from 1050 to 1140, and each needs far audio up to target + 10. The window's
    // own far audio ends at 1100, so blocks 0 to 4 are complete without help, while blocks 5 to 9
    // need up to 1150. This is where the counts of 5 come from.
    WindowSetup window(-50, 0);
    window.microphone = constantSamples(kSpeech40);
    Evidence state;
    // The run starts at 300 and the earliest quiet window at 1050 - 690 = 360, so the past is
    // complete and only the lookahead can decide.
    state.ring = {HistoryRun{true, 0, 300, 70}};
    MeetingMixLaneBlocks following = fullLane(GetParam().lookaheadOffset, false);
    following.fill[0] = GetParam().lookaheadFill0;
    const SampleArray followingSamples = constantSamples(0);
    std::vector<MeetingMixFarLookahead> lookahead;
    // The entry points to the lane blocks, so they have to outlive the call to judge().
    if (GetParam().withLookahead) lookahead.push_back({&following, followingSamples});
    const auto result = window.judge(state, lookahead);
    EXPECT_EQ(result.state.counters.evaluated, GetParam().evaluated);
    EXPECT_EQ(result.state.probe.lookaheadCoverageFailures, GetParam().coverageFailures);
    // Lookahead reaches the judging history only, never the ring.
    EXPECT_EQ(result.state.ring, (std::vector<HistoryRun>{{true, 0, 300, 80}}));
}

INSTANTIATE_TEST_SUITE_P(Judge, LookaheadTest,
                         ::testing::Values(LookaheadCase{"none", false, 160, 0, 5, 5},
                                           LookaheadCase{"complete", true, 160, 0, 10, 0},
                                           LookaheadCase{"oneMillisecondHole", true, 160, -1, 10, 0},
                                           LookaheadCase{"twoMillisecondHole", true, 160, -2, 5, 5},
                                           LookaheadCase{"firstBlockUnfilled", true, 100, 0, 5, 5}),
                         [](const auto& info) { return info.param.name; });

TEST(MeetingMixJudgeTest, LoudLookaheadAudioMakesLaterSpeechDoubleTalk) {
    WindowSetup window(-50, 0);
    window.microphone = constantSamples(kSpeech40);
    Evidence state;
    state.ring = {HistoryRun{true, 0, 300, 70}};
    const MeetingMixLaneBlocks following = fullLane(0, false);
    // The loud block starts at 1140, exactly where the quiet window of block 8 ends. That end is
    // exclusive, so block 8 stays local.
    const SampleArray followingSamples = blockSamples({0, 0, 0, 0, kLoudFar, 0, 0, 0, 0, 0});  // raw 1140..1150
    const std::vector<MeetingMixFarLookahead> lookahead{{&following, followingSamples}};
    const auto result = window.judge(state, lookahead);
    EXPECT_EQ(result.masks.evaluatedMask, 1023);
    // Only block 9 (target 1140) has the loud block inside [target - 690, target + 10).
    EXPECT_EQ(result.masks.doubleTalkMask, 1 << 9);
    EXPECT_EQ(result.masks.localVoiceMask, 1023 & ~(1 << 9));
}

TEST(MeetingMixJudgeTest, CountersAddUpOverWindows) {
    Evidence state = quietHistory();
    for (int64_t w = 0; w < 6; ++w) {
        WindowSetup window(0, 0);
        // The faults move on by one block per window: an unfilled block at w, a partly verified
        // one at w + 3 and a changed far offset state at w + 5. The sum is thus tested over
        // changing mixes of outcomes.
        window.evidence.microphone.fill[w] = 0;
        window.evidence.microphone.verifiedFill[w] = 0;
        window.evidence.microphone.verifiedFill[(w + 3) % 10] = 10;
        window.evidence.meetingAudio.offsetState[(w + 5) % 10] = w % 2 == 0 ? 1 : 0;
        window.microphone = constantSamples(w % 2 == 0 ? kSpeech40 : 0);
        // The start moves on by 100 ms per window, so the far blocks follow each other in raw
        // time, and the returned state is fed into the next call.
        state = state.rendering(window.evidence, 1000 + 100 * w, window.microphone, window.meetingAudio, {}).state;
        EXPECT_EQ(state.counters.blocks, 10 * (w + 1));
        EXPECT_EQ(unjudgedSum(state.counters), state.counters.blocks);
        EXPECT_GE(state.counters.evaluated, state.counters.local + state.counters.doubleTalk);
    }
}

// ---- far-end quiet test -------------------------------------------------

struct QuietCase {
    std::string name;
    std::vector<HistoryRun> runs;
    // Nothing may be decided from before the floor. A span from 100 is undecided with a floor of
    // 101 and decided with a floor of 100.
    std::optional<int64_t> floor;
    std::vector<JudgingHistory::Span> loudSpans;
    int64_t from;
    int64_t to;
    // There are three answers: true when the span is covered and quiet, false when loud audio lies
    // inside it, and nullopt when the history does not cover it.
    std::optional<bool> expected;
};

class FarEndIsQuietTest : public ::testing::TestWithParam<QuietCase> {};

TEST_P(FarEndIsQuietTest, Decides) {
    const QuietCase& c = GetParam();
    // The span is half open. A loud run from 0 to 100 or from 800 on does not touch [100, 800),
    // while one that starts at 799 makes it loud.
    JudgingHistory history{c.runs, c.floor, c.loudSpans};
    EXPECT_EQ(Evidence::farEndIsQuiet(history, c.from, c.to), c.expected);
}

// The stepped-back runs join up once sorted: 0 to 400, 300 to 1100 and 1000 to 1200 cover 100 to
// 1150. In the last case the runs together reach 1100, but the run added last ends at 400, before
// 1050, and the answer is nullopt. The order of the list therefore matters for the end of the
// coverage.
INSTANTIATE_TEST_SUITE_P(
    Judge, FarEndIsQuietTest,
    ::testing::Values(
        QuietCase{"covered", {{true, 0, 0, 100}}, std::nullopt, {}, 100, 800, true},
        QuietCase{"empty", {}, std::nullopt, {}, 100, 800, std::nullopt},
        QuietCase{"belowFloor", {{true, 0, 0, 100}}, 101, {}, 100, 800, std::nullopt},
        QuietCase{"atFloor", {{true, 0, 0, 100}}, 100, {}, 100, 800, true},
        QuietCase{"startsAfterFrom", {{true, 0, 101, 100}}, std::nullopt, {}, 100, 800, std::nullopt},
        QuietCase{"endsBeforeTo", {{true, 0, 0, 79}}, std::nullopt, {}, 100, 800, std::nullopt},
        QuietCase{"oneMillisecondHole", {{true, 0, 0, 50}, {true, 0, 501, 50}}, std::nullopt, {}, 100, 800, true},
        QuietCase{"twoMillisecondHole", {{true, 0, 0, 50}, {true, 0, 502, 50}}, std::nullopt, {}, 100, 800,
                  std::nullopt},
        QuietCase{"holeOutsideTheSpan", {{true, 0, 0, 50}, {true, 0, 600, 50}}, std::nullopt, {}, 610, 1000, true},
        QuietCase{"fromInALaterRun", {{true, 0, 0, 10}, {true, 0, 100, 80}}, std::nullopt, {}, 150, 800, true},
        QuietCase{"fromInAGapBetweenRuns", {{true, 0, 0, 10}, {true, 0, 200, 80}}, std::nullopt, {}, 150, 800,
                  std::nullopt},
        QuietCase{"loudRunInside", {{true, 0, 0, 40}, {false, 0, 400, 1}, {true, 0, 410, 50}}, std::nullopt, {},
                  100, 800, false},
        QuietCase{"loudRunEndingAtFrom", {{false, 0, 0, 10}, {true, 0, 100, 80}}, std::nullopt, {}, 100, 800, true},
        QuietCase{"loudRunStartingAtTo", {{true, 0, 0, 80}, {false, 0, 800, 10}}, std::nullopt, {}, 100, 800, true},
        QuietCase{"loudRunOneMillisecondInside", {{true, 0, 0, 80}, {false, 0, 799, 10}}, std::nullopt, {}, 100,
                  800, false},
        QuietCase{"loudSpanInside", {{true, 0, 0, 100}}, std::nullopt, {{700, 710}}, 100, 800, false},
        QuietCase{"loudSpanAfter", {{true, 0, 0, 100}}, std::nullopt, {{800, 810}}, 100, 800, true},
        // The far timeline stepped back: coverage is tested in raw-time order.
        QuietCase{"steppedBack", {{true, 0, 300, 80}, {true, 0, 0, 40}, {true, 0, 1000, 20}}, std::nullopt, {}, 100,
                  1150, true},
        QuietCase{"lastAddedEndsEarly", {{true, 0, 300, 80}, {true, 0, 0, 40}}, std::nullopt, {}, 100, 1050,
                  std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- levels and thresholds ----------------------------------------------

TEST(MeetingMixLevelTest, LevelsOfConstantSilentShortAndSpikedBlocks) {
    // The negative value checks that the peak uses the magnitude: -328 gives the same level as
    // 328.
    const SampleArray constant = constantSamples(-328);
    const auto level = Evidence::level(constant, 3);
    EXPECT_DOUBLE_EQ(level.rmsDecibels, 20 * std::log10(328.0 / 32768.0));
    EXPECT_DOUBLE_EQ(level.peakDecibels, 20 * std::log10(328.0 / 32768.0));

    const SampleArray zeros = constantSamples(0);
    EXPECT_EQ(Evidence::level(zeros, 0), (BlockLevel{-kInf, -kInf}));

    // 159 samples hold no whole block, and block 2 of 320 samples starts just past the end. Both
    // give the level of silence instead of a read outside the array.
    const std::vector<int32_t> shortArray(159, 1000);
    EXPECT_EQ(Evidence::level(shortArray, 0), (BlockLevel{-kInf, -kInf}));
    const std::vector<int32_t> twoBlocks(320, 1000);
    EXPECT_EQ(Evidence::level(twoBlocks, 2), (BlockLevel{-kInf, -kInf}));

    SampleArray spiked = constantSamples(0);
    spiked[160 + 7] = 110;
    const auto spikeLevel = Evidence::level(spiked, 1);
    EXPECT_DOUBLE_EQ(spikeLevel.rmsDecibels, 20 * std::log10(std::sqrt(110.0 * 110.0 / 160.0) / 32768.0));
    EXPECT_DOUBLE_EQ(spikeLevel.peakDecibels, 20 * std::log10(110.0 / 32768.0));

    // Values beyond 16 bits take the double-precision sum.
    SampleArray large = constantSamples(3'000'000);
    // The expected level is about 39.2 dB, so values above full scale are not clamped to 0 dB.
    EXPECT_DOUBLE_EQ(Evidence::level(large, 0).rmsDecibels, 20 * std::log10(3'000'000.0 / 32768.0));
}

struct QuietLevelCase {
    double rms;
    double peak;
    bool quiet;
};

class FarQuietThresholdTest : public ::testing::TestWithParam<QuietLevelCase> {};

// Both limits are inclusive: -70 dB RMS with a -50 dB peak is still quiet. Breaking one of them is
// enough for not quiet, as -69 with -60 and -80 with -49 show.
TEST_P(FarQuietThresholdTest, NeedsBothRmsAndPeakLow) {
    EXPECT_EQ(Evidence::isFarBlockQuiet({GetParam().rms, GetParam().peak}), GetParam().quiet);
}

INSTANTIATE_TEST_SUITE_P(Judge, FarQuietThresholdTest,
                         ::testing::Values(QuietLevelCase{-70, -50, true}, QuietLevelCase{-69, -60, false},
                                           QuietLevelCase{-80, -49, false}, QuietLevelCase{-kInf, -kInf, true},
                                           QuietLevelCase{-70.0001, -50.0001, true}));

TEST(MeetingMixThresholdTest, BucketsAndSpeechBoundaries) {
    // The upper bound belongs to the lower bucket: -60 is in bucket 1 and -59.9 in bucket 2.
    // Levels above -40 share the last bucket.
    const std::vector<std::pair<double, size_t>> buckets{{-kInf, 0}, {-70, 0}, {-69.99, 1}, {-60, 1}, {-59.9, 2},
                                                         {-50, 2},   {-49, 3}, {-40, 3},     {-39.9, 4}, {0, 4}};
    for (const auto& [rms, bucket] : buckets) EXPECT_EQ(Evidence::farRmsBucket(rms), bucket) << rms;
    EXPECT_TRUE(Evidence::isMicrophoneSpeech(-45));
    // This is the nearest double below -45, which shows that the speech threshold itself is
    // inclusive with no tolerance under it.
    EXPECT_FALSE(Evidence::isMicrophoneSpeech(std::nextafter(-45.0, -100.0)));
    EXPECT_FALSE(Evidence::isMicrophoneSpeech(-kInf));
}

TEST(MeetingMixJudgeTest, LoudFarSpansCoverLoudPlacedBlocksOfTheWindowAndItsLookahead) {
    MeetingMixWindowEvidence evidence;
    // An offset of 10 puts far block 0 at raw 990, so loud block 3 lies at 1020 to 1030.
    evidence.meetingAudio = fullLane(10, false);
    evidence.meetingAudio.offsetState[1] = 2;  // skipped, not a stop
    const SampleArray samples = blockSamples({kLoudFar, kLoudFar, 0, kLoudFar, 0, 0, 0, 0, 0, 0});
    const MeetingMixLaneBlocks following = fullLane(0, false);
    const SampleArray followingSamples = blockSamples({0, 0, kLoudFar, 0, 0, 0, 0, 0, 0, 0});
    // The second entry has samples but no lane blocks. It must add no span, although its samples
    // contain a loud block.
    const std::vector<MeetingMixFarLookahead> lookahead{{&following, followingSamples}, {nullptr, followingSamples}};
    const auto spans = Evidence::loudFarSpans(evidence, 1000, samples, lookahead);
    EXPECT_EQ(spans, (std::vector<JudgingHistory::Span>{{990, 1000}, {1020, 1030}, {1120, 1130}}));
}

}  // namespace
}  // namespace CaptureClientCore
