// Lanes, admission, placement, muting and read access of the mixer.

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MixerTestSupport.h"

namespace CaptureClientCore {
namespace {

using namespace mixer_test;
using Failure = MeetingAudioMixer::Failure;
using Case = MeetingAudioMixer::Failure::Case;
constexpr auto mic = CaptureSourceKind::microphone;
constexpr auto meet = CaptureSourceKind::meetingAudio;
// This is 201 below the int64_t maximum. A chunk placed here spans two windows, and the second one
// ends 7 below the maximum, so the window arithmetic still fits.
constexpr int64_t kLargestTimestamp = 9223372036854775606;

// Turns the exception into a value that can be compared: nullopt means the chunk was accepted and
// the mixer has changed. Other exception types are not caught and fail the test.
std::optional<Case> appendFailure(MeetingAudioMixer& mixer, const CaptureAudioChunk& chunk, CaptureSourceKind kind,
                                  int64_t nowMs = 0, MixLaneProvenance lane = {}) {
    try {
        mixer.append(chunk, kind, nowMs, lane);
        return std::nullopt;
    } catch (const Failure& failure) {
        return failure.errorCase();
    }
}

struct ShapeCase {
    std::string name;
    // A valid chunk has exactly 3200 bytes: 100 ms at 16 samples per millisecond and 2 bytes per
    // sample.
    size_t bytes;
    std::optional<int64_t> timestamp;
    std::optional<Case> expected;
};

class AppendShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Each case breaks one rule and leaves the other field valid, so the expected failure can have
// only one cause.
TEST_P(AppendShapeTest, RefusesMalformedChunks) {
    MeetingAudioMixer mixer;
    CaptureAudioChunk chunk;
    chunk.data.assign(GetParam().bytes, 0);
    chunk.sourceTimestampMs = GetParam().timestamp;
    EXPECT_EQ(appendFailure(mixer, chunk, mic), GetParam().expected);
    // A refused chunk must leave no trace. A window or lane end created before the check would
    // change how later chunks are placed.
    if (GetParam().expected) {
        EXPECT_EQ(mixer.windowCount(), 0u);
        EXPECT_FALSE(mixer.inputEnd(mic));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Admission, AppendShapeTest,
    ::testing::Values(ShapeCase{"bytes3199", 3199, 0, Case::invalidFrame},
                      ShapeCase{"bytes3201", 3201, 0, Case::invalidFrame},
                      ShapeCase{"noTimestamp", 3200, std::nullopt, Case::invalidFrame},
                      ShapeCase{"negativeTimestamp", 3200, -1, Case::invalidFrame},
                      ShapeCase{"timestampPastLimit", 3200, kLargestTimestamp + 1, Case::invalidFrame},
                      ShapeCase{"largestTimestamp", 3200, kLargestTimestamp, std::nullopt},
                      ShapeCase{"zero", 3200, 0, std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct SnapCase {
    std::string name;
    int64_t timestamp;
    std::optional<Case> expected;
    // Refused cases put 0 here, and the test returns before reading it.
    int64_t placedAt;  // when accepted
};

class SnappingTest : public ::testing::TestWithParam<SnapCase> {};

// The microphone lane ends at 1000 when the chunk arrives.
TEST_P(SnappingTest, ContinuesTheLaneWithinOneMillisecond) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(900, 1), mic, 0, {});
    ASSERT_EQ(mixer.inputEnd(mic), 1000);
    // The ramp starts at 1, so the first sample differs from the zeros of an unfilled lane and
    // shows where the chunk was placed.
    EXPECT_EQ(appendFailure(mixer, rampChunk(GetParam().timestamp, 1), mic), GetParam().expected);
    if (GetParam().expected) {
        // After a refusal the lane still ends at 1000, so the sender can go on with the right
        // chunk.
        EXPECT_EQ(mixer.inputEnd(mic), 1000);
        EXPECT_EQ(mixer.windowCount(), 1u);
        return;
    }
    // The lane end follows the placed position and not the chunk's own timestamp: a chunk stamped
    // 1001 ends the lane at 1100, not 1101. Rounding errors of 1 ms therefore do not add up.
    EXPECT_EQ(mixer.inputEnd(mic), GetParam().placedAt + 100);
    // The first sample of the chunk sits at its placed position.
    const int64_t first = GetParam().placedAt / 100 * 100;
    const int64_t position = (GetParam().placedAt - first) * 16;
    const auto* window = mixer.window(first);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->microphone[position], 1);
    for (int64_t i = 0; i < position; ++i) ASSERT_EQ(window->microphone[i], 0) << i;
}

// Within 1 ms of the lane end a chunk is moved onto it in either direction. At 998 it would cover
// audio already placed and is refused, while at 1002 it keeps its own time and leaves a gap.
INSTANTIATE_TEST_SUITE_P(Admission, SnappingTest,
                         ::testing::Values(SnapCase{"oneEarly", 999, std::nullopt, 1000},
                                           SnapCase{"exact", 1000, std::nullopt, 1000},
                                           SnapCase{"oneLate", 1001, std::nullopt, 1000},
                                           SnapCase{"twoEarly", 998, Case::overlappingFrame, 0},
                                           SnapCase{"twoLate", 1002, std::nullopt, 1002},
                                           SnapCase{"sameChunkAgain", 900, Case::overlappingFrame, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(MeetingAudioMixerTest, LateChunksAreRefusedEvenWhenTheyWouldContinueTheLane) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(800, 1), mic, 0, {});
    mixer.append(constantChunk(900, 1), meet, 0, {});
    ASSERT_EQ(mixer.inputEnd(meet), 1000);
    // The two commits move the committed end to 1000 while the microphone lane still ends at 900,
    // so continuing the lane and being on time are now different things.
    mixer.commit(800);
    mixer.commit(900);
    ASSERT_EQ(mixer.committedEndMs(), 1000);
    // The microphone lane ends at 900: continuing it is too late.
    EXPECT_EQ(appendFailure(mixer, constantChunk(900, 1), mic), Case::lateFrame);
    // The meeting lane ends at 1000: 999 snaps there and is accepted.
    EXPECT_EQ(appendFailure(mixer, constantChunk(999, 1), meet), std::nullopt);
    EXPECT_EQ(mixer.inputEnd(meet), 1100);
    EXPECT_EQ(mixer.windowStarts(), std::vector<int64_t>{1000});
}

// Snapping is meant to close tiny gaps and must not turn a punctual chunk into a late one. So a
// lane end is ignored as a target once it lies below the committed end.
TEST(MeetingAudioMixerTest, NoSnappingToALaneEndBelowTheCommittedEnd) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(899, 1), mic, 0, {});  // lane ends at 999
    // The chunk from 899 to 999 touches windows 800 and 900, so both are committed.
    mixer.commit(800);
    mixer.commit(900);  // committed end 1000
    // Snapping 1000 back to the lane end 999 would make it late; it stays at 1000.
    EXPECT_EQ(appendFailure(mixer, rampChunk(1000, 1), mic), std::nullopt);
    EXPECT_EQ(mixer.inputEnd(mic), 1100);
    EXPECT_EQ(mixer.window(1000)->microphone[0], 1);
}

// A chunk at 1050 starts 50 ms into window 1000, which is sample 800. The ramp makes each sample
// equal to its index, so a shifted or repeated sample at the split would show.
TEST(MeetingAudioMixerTest, UnalignedChunkFillsTheTailOfOneWindowAndTheHeadOfTheNext) {
    MeetingAudioMixer mixer;
    mixer.append(rampChunk(1050, 0), meet, 42, {});
    ASSERT_EQ(mixer.windowStarts(), (std::vector<int64_t>{1000, 1100}));
    const auto* first = mixer.window(1000);
    const auto* second = mixer.window(1100);
    for (int i = 0; i < 800; ++i) {
        ASSERT_EQ(first->meetingAudio[i], 0) << i;
        ASSERT_EQ(first->meetingAudio[800 + i], i) << i;
        ASSERT_EQ(second->meetingAudio[i], 800 + i) << i;
        ASSERT_EQ(second->meetingAudio[800 + i], 0) << i;
    }
    // Both windows take the arrival time of the chunk that created them, as the age limit for
    // rendering counts from it.
    EXPECT_EQ(first->arrivedAtMs, 42);
    EXPECT_EQ(second->arrivedAtMs, 42);
    EXPECT_EQ(first->microphone, MeetingAudioMixer::Lane{});
    EXPECT_FALSE(first->evidence);
}

// The second chunk goes into the existing window and must not renew its arrival time. Otherwise a
// slow lane would keep putting off the moment at which the window is old enough to render.
TEST(MeetingAudioMixerTest, LanesFillTheSameWindowWithoutTouchingEachOther) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(1000, -7), mic, 5, {});
    mixer.append(constantChunk(1000, 9), meet, 80, {});
    const auto* window = mixer.window(1000);
    ASSERT_NE(window, nullptr);
    MeetingAudioMixer::Lane expected;
    expected.fill(-7);
    EXPECT_EQ(window->microphone, expected);
    EXPECT_EQ(window->meetingAudio[1599], 9);
    EXPECT_EQ(window->arrivedAtMs, 5);  // set by the append that created it
}

// The chunk at 1002 is too far from the lane end of 1000 to snap, so 2 ms remain unfilled: samples
// 0 to 31 are zero and the audio begins at 32.
TEST(MeetingAudioMixerTest, GapInALaneStaysZero) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(900, 5), mic, 0, {});
    mixer.append(constantChunk(1002, 5), mic, 0, {});
    const auto* window = mixer.window(1000);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(window->microphone[i], 0) << i;
    EXPECT_EQ(window->microphone[32], 5);
}

struct CapacityCase {
    std::string name;
    int64_t timestamp;
    std::optional<Case> expected;
};

class CapacityTest : public ::testing::TestWithParam<CapacityCase> {};

// Capacity is counted in windows and not in chunks, so what matters is how many new windows a
// chunk needs.
TEST_P(CapacityTest, NeverHoldsMoreThan160Windows) {
    MeetingAudioMixer mixer;
    // 159 windows, none at 1000 or 1100: microphone chunks from 2000 on.
    for (int64_t i = 0; i < 159; ++i) mixer.append(constantChunk(2000 + 100 * i, 1), mic, 0, {});
    ASSERT_EQ(mixer.windowCount(), 159u);
    EXPECT_EQ(appendFailure(mixer, constantChunk(GetParam().timestamp, 1), meet), GetParam().expected);
    // The refused chunk needs two windows where one fits. The count must stay at 159, because
    // placing half of the chunk would leave a lane with a torn end.
    EXPECT_EQ(mixer.windowCount(), GetParam().expected ? 159u : 160u);
}

// A chunk at 1050 needs windows 1000 and 1100, which would make 161. One at 1000 needs a single
// window. One at 1950 needs the new window 1900 and shares the existing window 2000.
INSTANTIATE_TEST_SUITE_P(Admission, CapacityTest,
                         ::testing::Values(CapacityCase{"twoNewWindows", 1050, Case::capacityExceeded},
                                           CapacityCase{"oneNewWindow", 1000, std::nullopt},
                                           CapacityCase{"oneNewOneExisting", 1950, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// Windows 0 to 15900 are pending. A chunk at 16000 would need a 161st, but the meeting chunk at 50
// falls into windows 0 and 100 and adds none, so the second lane can still complete what is
// waiting.
TEST(MeetingAudioMixerTest, FullMixerStillTakesChunksIntoPendingWindows) {
    MeetingAudioMixer mixer;
    for (int64_t i = 0; i < 160; ++i) mixer.append(constantChunk(100 * i, 1), mic, 0, {});
    EXPECT_EQ(appendFailure(mixer, constantChunk(16000, 1), mic), Case::capacityExceeded);
    EXPECT_EQ(appendFailure(mixer, constantChunk(50, 1), meet), std::nullopt);
    EXPECT_EQ(mixer.windowCount(), 160u);
}

// The numeric codes and the qualified type name are fixed here as values, so reordering the cases
// or renaming the type breaks this test. Two failures are equal when their case is the same.
TEST(MeetingAudioMixerTest, FailureCasesAreTypedErrors) {
    const std::vector<std::pair<Failure, int64_t>> cases{{Failure::invalidFrame(), 0},
                                                         {Failure::lateFrame(), 1},
                                                         {Failure::overlappingFrame(), 2},
                                                         {Failure::capacityExceeded(), 3}};
    for (const auto& [failure, code] : cases) {
        EXPECT_EQ(failure.code(), code);
        EXPECT_EQ(failure.qualifiedTypeName(), "CaptureClientCore.MeetingAudioMixer.Failure");
    }
    EXPECT_EQ(Failure::lateFrame(), Failure::lateFrame());
    EXPECT_FALSE(Failure::lateFrame() == Failure::invalidFrame());
}

// ---- evidence recording ---------------------------------------------------

TEST(MeetingAudioMixerTest, WithSpeakerEvidenceEveryWindowRecordsItsLanes) {
    MeetingAudioMixer mixer(true);
    // The chunk covers 1050 to 1150, so it fills blocks 5 to 9 of window 1000 and blocks 0 to 4 of
    // window 1100, with 160 samples in each 10 ms block.
    mixer.append(constantChunk(1050, 3), mic, 0, verifiedAt(1040));
    mixer.append(constantChunk(1000, 3), meet, 0, unverifiedAt(995, std::nullopt));
    const auto* first = mixer.window(1000);
    ASSERT_TRUE(first->evidence);
    const MeetingMixLaneBlocks& micBlocks = first->evidence->microphone;
    EXPECT_EQ(micBlocks.fill, (MeetingMixLaneBlocks::Entries{0, 0, 0, 0, 0, 160, 160, 160, 160, 160}));
    EXPECT_EQ(micBlocks.verifiedFill, micBlocks.fill);
    EXPECT_EQ(micBlocks.offset[5], 10);  // placed 1050, the source said 1040
    EXPECT_EQ(micBlocks.offsetState[5], 1);
    // State 0 belongs to a block without samples, 1 to a known offset and 2 to samples whose
    // offset is unknown. An offset value means something only in state 1.
    EXPECT_EQ(micBlocks.offsetState[0], 0);
    const MeetingMixLaneBlocks& farBlocks = first->evidence->meetingAudio;
    // Placed at 1000 while the source said 995, so the offset is 5. Each lane keeps its own
    // offset, as the two sources may run on different clocks.
    EXPECT_EQ(farBlocks.offset[0], 5);
    EXPECT_EQ(farBlocks.refusal[0], 10);
    EXPECT_EQ(mixer.window(1100)->evidence->microphone.fill[4], 160);
    EXPECT_EQ(mixer.window(1100)->evidence->microphone.fill[5], 0);
}

// The offset relates the chunk's own timestamp to the raw one: 1001 - 1000 = 1. Taken after
// snapping it would be 1000 - 1000 = 0, and the snap would be mistaken for a clock difference.
TEST(MeetingAudioMixerTest, OffsetIsTakenBeforeSnapping) {
    MeetingAudioMixer mixer(true);
    mixer.append(constantChunk(900, 3), mic, 0, verifiedAt(900));
    mixer.append(constantChunk(1001, 3), mic, 0, verifiedAt(1000));  // snaps to 1000, offset 1
    const auto& blocks = mixer.window(1000)->evidence->microphone;
    EXPECT_EQ(blocks.offsetState[0], 1);
    EXPECT_EQ(blocks.offset[0], 1);
}

TEST(MeetingAudioMixerTest, MissingOrOverflowingRawTimestampLeavesTheOffsetUnknown) {
    MeetingAudioMixer mixer(true);
    mixer.append(constantChunk(0, 3), mic, 0, verifiedAt(std::nullopt));
    // 0 - INT64_MIN does not fit in an int64_t, so the offset is recorded as unknown, just like a
    // missing raw timestamp.
    mixer.append(constantChunk(0, 3), meet, 0, verifiedAt(INT64_MIN));
    EXPECT_EQ(mixer.window(0)->evidence->microphone.offsetState[0], 2);
    EXPECT_EQ(mixer.window(0)->evidence->meetingAudio.offsetState[0], 2);
}

struct SilenceMarkCase {
    std::string name;
    CaptureSourceKind kind;
    int16_t value;
    bool explicitlySilenced;
};

class SilencedChunkTest : public ::testing::TestWithParam<SilenceMarkCase> {};

// The provenance claims a silenced microphone in all cases. The claim counts only for the
// microphone lane and only if the samples really are zero, so a wrong flag cannot pass speech off
// as silence.
TEST_P(SilencedChunkTest, OnlyAllZeroMicrophoneChunksCountAsExplicitSilence) {
    MeetingAudioMixer mixer(true);
    MixLaneProvenance lane;
    lane.microphoneSilenced = true;
    lane.rawSourceTimestampMs = 1000;
    mixer.append(constantChunk(1000, GetParam().value), GetParam().kind, 0, lane);
    const auto& blocks = mixer.window(1000)->evidence->lane(GetParam().kind);
    // The field stays empty until explicit silence is recorded, which keeps "never silenced" apart
    // from a list of zeros.
    EXPECT_EQ(blocks.explicitlySilencedFill.has_value(), GetParam().explicitlySilenced);
    if (GetParam().explicitlySilenced) {
        EXPECT_EQ(*blocks.explicitlySilencedFill, blocks.fill);
    }
}

INSTANTIATE_TEST_SUITE_P(Evidence, SilencedChunkTest,
                         ::testing::Values(SilenceMarkCase{"microphoneZeros", mic, 0, true},
                                           SilenceMarkCase{"microphoneNonZero", mic, 1, false},
                                           SilenceMarkCase{"meetingAudioZeros", meet, 0, false}),
                         [](const auto& info) { return info.param.name; });

TEST(MeetingAudioMixerTest, SilenceIsJudgedPerPlacedRun) {
    // An unaligned chunk whose first half (window 1000) is zeros and whose
    // second half (window 1100) is not.
    std::vector<int16_t> samples(1600, 0);
    for (int i = 800; i < 1600; ++i) samples[i] = 4;
    MeetingAudioMixer mixer(true);
    MixLaneProvenance lane;
    lane.microphoneSilenced = true;
    // Samples 0 to 799 go to window 1000 and the rest to window 1100. Each part is checked by
    // itself, so the non-zero half does not cost the silent half its mark.
    mixer.append(chunkOf(1050, samples), mic, 0, lane);
    EXPECT_TRUE(mixer.window(1000)->evidence->microphone.explicitlySilencedFill);
    EXPECT_FALSE(mixer.window(1100)->evidence->microphone.explicitlySilencedFill);
}

// Both lanes have passed the end of the window, yet there is no ready mark: marks are kept only
// for the speaker evidence.
TEST(MeetingAudioMixerTest, WithoutSpeakerEvidenceNothingIsRecorded) {
    MeetingAudioMixer mixer(false);
    mixer.append(constantChunk(1000, 3), mic, 7, verifiedAt(990));
    mixer.append(constantChunk(1000, 3), meet, 9, verifiedAt(990));
    EXPECT_FALSE(mixer.isSpeakerEvidenceEnabled());
    EXPECT_FALSE(mixer.window(1000)->evidence);
    EXPECT_FALSE(mixer.readySinceMs(1000));
    EXPECT_EQ(mixer.speakerEvidenceCounters(), SpeakerEvidenceCounters{});
    // The list has its ten entries even when the feature is off, so readers can index it without
    // checking first.
    EXPECT_EQ(mixer.speakerEvidenceCounters().aecUnverifiedByRefusal.size(), 10u);
    const auto probe = mixer.speakerEvidenceProbe();
    EXPECT_EQ(probe.farRmsAll, (std::array<int64_t, 5>{}));
    EXPECT_EQ(probe.micSpeech, 0);
}

// ---- readiness marks -------------------------------------------------------

TEST(MeetingAudioMixerTest, WindowsAreMarkedReadyWhenBothLanesPassTheirEnd) {
    MeetingAudioMixer mixer(true);
    mixer.append(constantChunk(1000, 1), mic, 10, {});
    mixer.append(constantChunk(1100, 1), mic, 20, {});
    EXPECT_FALSE(mixer.readySinceMs(1000));  // the meeting lane has not arrived
    // The lane end of 1150 passes 1100, the end of window 1000, but not 1200. The first 50 ms of
    // window 1000 hold no meeting audio, and that does not matter: being passed counts, not being
    // filled.
    mixer.append(constantChunk(1050, 1), meet, 30, {});  // meeting lane ends at 1150
    EXPECT_EQ(mixer.readySinceMs(1000), 30);
    EXPECT_FALSE(mixer.readySinceMs(1100));
    mixer.append(constantChunk(1150, 1), meet, 40, {});
    // Keeping the first mark matters because the lookahead hold is measured from it. A renewed
    // mark would lengthen the wait with each further chunk.
    EXPECT_EQ(mixer.readySinceMs(1000), 30);  // the first mark stays
    EXPECT_EQ(mixer.readySinceMs(1100), 40);
    EXPECT_FALSE(mixer.readySinceMs(1200));
}

// ---- muting ----------------------------------------------------------------

TEST(MeetingAudioMixerTest, MutingSilencesTheMicrophoneOfEveryPendingWindow) {
    MeetingAudioMixer mixer(true);
    // The microphone chunk spans windows 1000 and 1100 while the meeting chunk covers only window
    // 1000, so muting has to reach a window that has no meeting audio as well.
    mixer.append(constantChunk(1050, 300), mic, 0, verifiedAt(1050));
    mixer.append(constantChunk(1000, 200), meet, 0, {});
    const MeetingAudioMixer before = mixer;
    mixer.muteMicrophone();
    for (int64_t start : {1000, 1100}) {
        const auto* window = mixer.window(start);
        EXPECT_EQ(window->microphone, MeetingAudioMixer::Lane{}) << start;
        EXPECT_EQ(window->meetingAudio, before.window(start)->meetingAudio) << start;
        const auto& blocks = window->evidence->microphone;
        ASSERT_TRUE(blocks.explicitlySilencedFill) << start;
        // The recorded samples now all count as explicitly silenced, while the fill is kept. The
        // blocks read as deliberate silence and not as missing audio.
        EXPECT_EQ(*blocks.explicitlySilencedFill, blocks.fill) << start;
        EXPECT_EQ(blocks.fill, before.window(start)->evidence->microphone.fill);
    }
    // Muting clears samples but does not rewind the lane, so the next microphone chunk still
    // continues at 1150.
    EXPECT_EQ(mixer.inputEnd(mic), 1150);
    // The copy taken before muting still holds the samples.
    EXPECT_EQ(before.window(1000)->microphone[1599], 300);
}

// On an empty mixer muting does nothing. In a window with meeting audio alone it sets no mark,
// because no microphone samples were there to be silenced.
TEST(MeetingAudioMixerTest, MutingWithoutMicrophoneSamplesMarksNothing) {
    MeetingAudioMixer mixer(true);
    mixer.muteMicrophone();
    EXPECT_EQ(mixer.windowCount(), 0u);
    mixer.append(constantChunk(1000, 200), meet, 0, {});
    mixer.muteMicrophone();
    EXPECT_FALSE(mixer.window(1000)->evidence->microphone.explicitlySilencedFill);
    EXPECT_EQ(mixer.window(1000)->meetingAudio[0], 200);
}

// ---- copies ----------------------------------------------------------------

TEST(MeetingAudioMixerTest, CopiesAreIndependent) {
    MeetingAudioMixer original(true);
    original.append(constantChunk(1000, 10), mic, 0, verifiedAt(1000));
    // An owner can try a commit on a copy and then adopt it, which works only if the two mixers
    // share no windows, lane ends or evidence.
    MeetingAudioMixer copy = original;
    copy.append(constantChunk(1000, 20), meet, 0, {});
    copy.append(constantChunk(1100, 30), mic, 0, {});
    EXPECT_EQ(original.window(1000)->meetingAudio[0], 0);
    EXPECT_EQ(original.windowCount(), 1u);
    EXPECT_EQ(copy.window(1000)->meetingAudio[0], 20);
    // The original accepts a meeting chunk at 1000 although the copy already has one there. With
    // shared lane ends this would be refused as overlapping.
    original.append(constantChunk(1000, 40), meet, 0, {});
    EXPECT_EQ(copy.window(1000)->meetingAudio[0], 20);
    EXPECT_EQ(original.window(1000)->meetingAudio[0], 40);
    // Committing on the copy removes window 1000 there only; the original still holds it.
    copy.commit(1000);
    EXPECT_EQ(original.windowCount(), 1u);
    EXPECT_EQ(copy.windowStarts(), std::vector<int64_t>{1100});
}

}  // namespace
}  // namespace CaptureClientCore
