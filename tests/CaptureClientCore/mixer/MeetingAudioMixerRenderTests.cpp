// Readiness, the limiter, voice evidence and commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"
#include "MixerTestSupport.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using namespace mixer_test;
using CaptureFoundation::JsonValue;
constexpr auto mic = CaptureSourceKind::microphone;
constexpr auto meet = CaptureSourceKind::meetingAudio;

// A mixer restored from a journal: one window at 0 with the given lanes.
MeetingAudioMixer restoredMixer(const MeetingAudioMixer::Window& window, double limiterGain) {
    JsonValue json = JsonValue::object();
    // The array is flat and alternates a window start with its window, so this is a single pair
    // with start 0.
    json["windows"] = JsonValue::array({0, window.toJson()});
    json["inputEnds"] = JsonValue::array();
    json["committedEndMs"] = 0;
    // The render starts its release from this committed gain, so a test can pick any starting
    // point without first driving the limiter there with loud audio.
    json["limiterGain"] = limiterGain;
    return MeetingAudioMixer::fromJson(json);
}

// Force only overrides waiting. With no window pending there is nothing to render, with or without
// speaker evidence, and no rendered gain is left behind.
TEST(MeetingAudioMixerRenderTest, NothingPendingRendersNothing) {
    for (bool evidence : {false, true}) {
        MeetingAudioMixer mixer(evidence);
        EXPECT_FALSE(mixer.next(1000, true));
        EXPECT_FALSE(mixer.renderNext(1000, true));
        EXPECT_FALSE(mixer.renderedGain());
    }
}

struct ReadinessCase {
    std::string name;
    bool speakerEvidence;
    bool meetingLaneArrives;
    // The age that counts is nowMs minus 1000, so 1499 means age 499 and 1500 means age 500.
    int64_t nowMs;  // the window arrived at 1000
    bool force;
    bool renders;
};

class ReadinessTest : public ::testing::TestWithParam<ReadinessCase> {};

// With both lanes appended, each has reached 1100, the end of the window, so it renders at any
// clock value. With the microphone alone, it takes an age of 500 ms or force.
TEST_P(ReadinessTest, RendersWhenBothLanesPassedOrOnAge) {
    const ReadinessCase& c = GetParam();
    MeetingAudioMixer mixer(c.speakerEvidence);
    mixer.append(constantChunk(0, 100), mic, 1000, {});
    // The default provenance carries no raw timestamp, so even the case with speaker evidence
    // renders at once instead of being held for far lookahead like heldWindowMixer.
    if (c.meetingLaneArrives) mixer.append(constantChunk(0, 100), meet, 1000, {});
    const auto chunk = mixer.next(c.nowMs, c.force);
    EXPECT_EQ(chunk.has_value(), c.renders);
    EXPECT_EQ(mixer.windowCount(), 1u);  // rendering never removes the window
}

// The pair at ages 499 and 500 pins the limit as inclusive. The case with nowMs 0 gives a negative
// age and still renders, because complete lanes do not consult the age.
INSTANTIATE_TEST_SUITE_P(
    Render, ReadinessTest,
    ::testing::Values(ReadinessCase{"bothLanesAtOnce", false, true, 1000, false, true},
                      ReadinessCase{"bothLanesEvenBeforeArrival", false, true, 0, false, true},
                      ReadinessCase{"bothLanesWithEvidence", true, true, 1000, false, true},
                      ReadinessCase{"oneLaneAtAge499", false, false, 1499, false, false},
                      ReadinessCase{"oneLaneAtAge500", false, false, 1500, false, true},
                      ReadinessCase{"oneLaneForced", false, false, 1000, true, true},
                      ReadinessCase{"oneLaneWithEvidenceAtAge500", true, false, 1500, false, true}),
    [](const auto& info) { return info.param.name; });

// The microphone chunk is marked verified, yet the mixed frame must not inherit that mark, because
// it describes one lane and not the sum. The frame is 100 ms of 16-bit samples at 16 per
// millisecond: 1600 samples, 3200 bytes.
TEST(MeetingAudioMixerRenderTest, FrameCarriesTheWindowStartAndNoSourceMarks) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(1200, 100), mic, 0, verifiedAt(1200));
    mixer.append(constantChunk(1200, -250), meet, 0, {});
    const auto chunk = mixer.next(0, false);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->data.size(), 3200u);
    EXPECT_EQ(chunk->sourceTimestampMs, 1200);
    EXPECT_FALSE(chunk->sourceHostTimeNanoseconds);
    EXPECT_FALSE(chunk->sourceTimestampIsFallback);
    EXPECT_FALSE(chunk->echoCancellationVerified);
    EXPECT_FALSE(chunk->echoCancellationRefusal);
    EXPECT_FALSE(chunk->microphoneSilenced);
    // 100 + (-250) = -150. The sum is far below the ceiling, so the gain stays 1.0 and the samples
    // pass unchanged.
    EXPECT_EQ(samplesOf(*chunk), std::vector<int16_t>(1600, -150));
}

// The sum is 60000, so the gain must drop to 32760 / 60000 = 0.546 to land on the ceiling. A
// render only proposes that gain; commit makes it the mixer's own.
TEST(MeetingAudioMixerRenderTest, LimiterHoldsLoudSumsAtTheCeiling) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(0, 30000), mic, 0, {});
    mixer.append(constantChunk(0, 30000), meet, 0, {});
    const auto chunk = mixer.next(0, false);
    ASSERT_TRUE(chunk);
    const auto samples = samplesOf(*chunk);
    // The very first sample is already at the ceiling: the gain drops at once, with no attack ramp
    // that would let the first samples exceed it.
    EXPECT_EQ(samples[0], 32760);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) <= 32760; }));
    ASSERT_TRUE(mixer.renderedGain());
    EXPECT_EQ(mixer.renderedGain()->timestampMs, 0);
    EXPECT_NEAR(mixer.renderedGain()->gain, 0.546, 1e-12);
    // Exact equality holds because the last sample is as loud as the first. Whatever the gain
    // releases between samples is pulled back to the same quotient.
    EXPECT_EQ(mixer.renderedGain()->gain, 32760.0 / 60000.0);
    EXPECT_EQ(mixer.limiterGain(), 1.0);  // not before commit
    mixer.commit(0);
    EXPECT_EQ(mixer.limiterGain(), 32760.0 / 60000.0);
    // Commit consumes the pending render, so a later commit cannot adopt the same gain a second
    // time.
    EXPECT_FALSE(mixer.renderedGain());
}

// The sum is -65536, which does not fit in 16 bits. The gain becomes 32760 / 65536, about 0.49988,
// and the output is -32760, the mirror image of the positive ceiling.
TEST(MeetingAudioMixerRenderTest, NegativeLoudSumsAreLimitedSymmetrically) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(0, -32768), mic, 0, {});
    mixer.append(constantChunk(0, -32768), meet, 0, {});
    const auto samples = samplesOf(*mixer.next(0, false));
    EXPECT_EQ(samples[0], -32760);
    // Requiring a negative value as well as the bound catches a sum that wrapped round to a
    // positive sample.
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s >= -32760 && s < 0; }));
}

// The loud window 0 brings the gain to 0.546. Window 100 is silent, so only the release acts over
// its 1600 samples: 1 - 0.454 / e is about 0.833, which closes 63.2 percent of the distance to 1.
TEST(MeetingAudioMixerRenderTest, GainReleasesTowardOneAboutSixtyThreePercentPerWindow) {
    MeetingAudioMixer mixer;
    mixer.append(constantChunk(0, 30000), mic, 0, {});
    mixer.append(constantChunk(0, 30000), meet, 0, {});
    mixer.append(constantChunk(100, 0), mic, 0, {});
    mixer.append(constantChunk(100, 0), meet, 0, {});
    ASSERT_TRUE(mixer.next(0, false));
    // Without this commit the next render would return window 0 again and start from gain 1.0.
    mixer.commit(0);
    const double loud = mixer.limiterGain();
    ASSERT_TRUE(mixer.next(0, false));
    const double released = mixer.renderedGain()->gain;
    // (1 - k)^1600 = 1/e of the remaining distance is left.
    EXPECT_NEAR(released, 1.0 - (1.0 - loud) * std::exp(-1.0), 1e-9);
    EXPECT_NEAR((released - loud) / (1.0 - loud), 0.632, 0.001);
}

// A zero sum needs no reduction at any gain, so only the release can move it. A gain of 1.0 stays
// exactly 1.0, and 0.5 climbs to about 0.816 by the end of the window.
TEST(MeetingAudioMixerRenderTest, SilenceNeverLowersTheGain) {
    MeetingAudioMixer::Window silent;
    MeetingAudioMixer full = restoredMixer(silent, 1.0);
    ASSERT_TRUE(full.next(0, true));
    EXPECT_EQ(full.renderedGain()->gain, 1.0);
    EXPECT_EQ(samplesOf(*full.next(0, true)), std::vector<int16_t>(1600, 0));

    MeetingAudioMixer lowered = restoredMixer(silent, 0.5);
    ASSERT_TRUE(lowered.next(0, true));
    EXPECT_GT(lowered.renderedGain()->gain, 0.5);
}

// Both lanes have passed the end of window 0, so both calls render that window. Each one starts
// from the committed gain and not from the gain of the render before it, which is what lets an
// owner retry a render without changing the sound.
TEST(MeetingAudioMixerRenderTest, RenderingTwiceGivesTheSameFrameAndGain) {
    MeetingAudioMixer mixer;
    mixer.append(rampChunk(0, 20000), mic, 0, {});
    mixer.append(rampChunk(50, -3000), meet, 0, {});
    const auto first = mixer.next(10000, false);
    const auto firstGain = mixer.renderedGain();
    const auto second = mixer.next(10000, false);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(mixer.renderedGain(), firstGain);
    EXPECT_EQ(mixer.limiterGain(), 1.0);
}

// The committed gain g0 whose first release step gives exactly 0.5, so
// that a sample sum of 5 becomes exactly 2.5 before rounding.
std::optional<double> gainReleasingToOneHalf() {
    const double k = MeetingAudioMixer::releaseCoefficient;
    double candidate = (0.5 - k) / (1.0 - k);
    // Go 64 representable values below the estimate, so that the 128 candidates tried next lie on
    // both sides of it.
    for (int step = 0; step < 64; ++step) candidate = std::nextafter(candidate, 0.0);
    for (int step = 0; step < 128; ++step) {
        if (candidate + (1.0 - candidate) * k == 0.5) return candidate;
        candidate = std::nextafter(candidate, 1.0);
    }
    // With no exact hit the caller's ASSERT_TRUE stops the test, since a gain that is only close
    // to 0.5 would not produce true halves.
    return std::nullopt;
}

struct RoundingCase {
    int32_t sum;
    int16_t expected;
};

class HalfRoundingTest : public ::testing::TestWithParam<RoundingCase> {};

// Only sample 0 is checked, because the gain is exactly 0.5 there and keeps releasing from the
// next sample on.
TEST_P(HalfRoundingTest, HalvesRoundAwayFromZero) {
    const auto gain = gainReleasingToOneHalf();
    ASSERT_TRUE(gain);
    MeetingAudioMixer::Window window;
    // Splits the sum over the lanes without losing the odd unit: 5 becomes 3 and 2, and -5 becomes
    // -3 and -2, as integer division truncates toward zero.
    window.microphone[0] = GetParam().sum - GetParam().sum / 2;
    window.meetingAudio[0] = GetParam().sum / 2;
    MeetingAudioMixer mixer = restoredMixer(window, *gain);
    const auto chunk = mixer.next(0, true);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(samplesOf(*chunk)[0], GetParam().expected);
}

// A sum of 5 gives 2.5 and must become 3, where rounding to even would give 2. A sum of 1 gives
// 0.5 and must become 1. The sum 4 gives exactly 2 and checks that whole results are left alone.
INSTANTIATE_TEST_SUITE_P(Render, HalfRoundingTest,
                         ::testing::Values(RoundingCase{5, 3}, RoundingCase{-5, -3}, RoundingCase{3, 2},
                                           RoundingCase{-3, -2}, RoundingCase{4, 2}, RoundingCase{1, 1}));

// ---- far-lookahead hold ----------------------------------------------------

// Window 1000 is complete on both lanes at nowMs `completedAtMs`; the
// meeting audio runs 50 ms behind on its raw clock (offset 50), so the
// judge needs far audio from window 1100 that has not arrived.
MeetingAudioMixer heldWindowMixer(int64_t completedAtMs) {
    MeetingAudioMixer mixer(true);
    mixer.append(constantChunk(1000, 300), mic, completedAtMs, verifiedAt(1000));
    // Placed at 1000 with raw time 950, so raw time t sits at t + 50 in this lane. The last
    // microphone block, at 1090, needs far audio up to raw 1100, which is placed at 1150, beyond
    // the lane end of 1100.
    mixer.append(constantChunk(1000, 0), meet, completedAtMs, verifiedAt(950));
    return mixer;
}

// The limit runs from the ready mark and not from the first attempt. Ready at 0 and first tried at
// 100, the window is still refused at 149 and renders at 150, not at 250.
TEST(MeetingAudioMixerRenderTest, HeldWindowWaitsAtMost150MillisecondsFromWhenItWasReady) {
    MeetingAudioMixer mixer = heldWindowMixer(0);
    ASSERT_EQ(mixer.readySinceMs(1000), 0);
    // The first attempt comes 100 ms after the window became complete.
    EXPECT_FALSE(mixer.next(100, false));
    ASSERT_TRUE(mixer.lookaheadHold());
    EXPECT_EQ(*mixer.lookaheadHold(), (MeetingAudioMixer::LookaheadHold{1000, 0}));
    EXPECT_FALSE(mixer.next(149, false));
    EXPECT_EQ(mixer.lookaheadHolds(), 1);  // the same hold goes on
    const auto render = mixer.renderNext(150, false);
    ASSERT_TRUE(render);
    EXPECT_TRUE(render->voiceEvidence);
    EXPECT_GE(mixer.lookaheadHoldMaxMs(), 150);
    EXPECT_FALSE(mixer.lookaheadHold());
    const auto probe = mixer.speakerEvidenceProbe();
    EXPECT_EQ(probe.lookaheadHolds, 1);
    EXPECT_EQ(probe.lookaheadHoldMaxMs, 150);
}

// The far chunk extends the meeting lane to 1200, past the 1150 that the judge needs. The window
// renders at 20, long before the 150 ms limit, although the microphone has delivered nothing for
// window 1100.
TEST(MeetingAudioMixerRenderTest, ArrivingFarAudioEndsTheWait) {
    MeetingAudioMixer mixer = heldWindowMixer(0);
    EXPECT_FALSE(mixer.next(10, false));
    mixer.append(constantChunk(1100, 0), meet, 20, verifiedAt(1050));
    EXPECT_TRUE(mixer.next(20, false));
}

// The window has been ready for 400 ms at the first attempt, so the limit has already run out. The
// delay still counts as one hold with its full length, so the statistics show the real latency.
TEST(MeetingAudioMixerRenderTest, HoldThatBeganLongAgoRendersAtTheFirstAttempt) {
    MeetingAudioMixer mixer = heldWindowMixer(0);
    EXPECT_TRUE(mixer.next(400, false));
    EXPECT_EQ(mixer.lookaheadHoldMaxMs(), 400);
    EXPECT_EQ(mixer.lookaheadHolds(), 1);
}

TEST(MeetingAudioMixerRenderTest, RestoredMixerCountsTheHoldFromItsFirstAttempt) {
    // Ready marks are not journaled.
    const MeetingAudioMixer restored = MeetingAudioMixer::fromJson(heldWindowMixer(0).toJson());
    MeetingAudioMixer mixer = restored;
    ASSERT_FALSE(mixer.readySinceMs(1000));
    // With no ready mark the hold starts here, at 300, so the 150 ms run out at 450.
    EXPECT_FALSE(mixer.next(300, false));
    EXPECT_EQ(mixer.lookaheadHold()->sinceMs, 300);
    EXPECT_FALSE(mixer.next(449, false));
    EXPECT_TRUE(mixer.next(450, false));
}

// The window's age counts from 0, when the microphone created it, while the hold counts from 450,
// when both lanes were complete. The hold alone could last until 600, but the age limit of 500
// cuts it to 50 ms.
TEST(MeetingAudioMixerRenderTest, AgeEndsAHoldEarly) {
    // The microphone arrives at 0, the meeting audio only at 450.
    MeetingAudioMixer mixer(true);
    mixer.append(constantChunk(1000, 300), mic, 0, verifiedAt(1000));
    mixer.append(constantChunk(1000, 0), meet, 450, verifiedAt(950));
    EXPECT_FALSE(mixer.next(460, false));
    EXPECT_EQ(mixer.lookaheadHold()->sinceMs, 450);
    EXPECT_FALSE(mixer.next(499, false));
    EXPECT_TRUE(mixer.next(500, false));  // age 500
    EXPECT_EQ(mixer.lookaheadHoldMaxMs(), 50);
}

// The first block of window 1100 covers 1100 to 1110. A lane end of 1109 means that its last
// millisecond can still come, and 1110 means that the lane has passed it without leaving a window.
struct FarLaneEndCase {
    std::string name;
    int64_t meetingEnd;
    bool held;
};

class MissingFollowingWindowTest : public ::testing::TestWithParam<FarLaneEndCase> {};

// A journaled mixer holds window 1000 (far offset 50) but no window 1100;
// only a far lane that has not yet reached the end of the first block the
// judge still needs (1110) can bring it.
TEST_P(MissingFollowingWindowTest, WaitsOnlyWhileTheFarLaneMayStillDeliver) {
    JsonValue json = heldWindowMixer(0).toJson();
    // Like the windows, the lane ends are a flat list of alternating keys and values. Both ends
    // are at least 1100, so window 1000 is complete and only the lookahead decides whether it
    // renders.
    json["inputEnds"] = JsonValue::array({"microphone", 1100, "meeting_audio", GetParam().meetingEnd});
    MeetingAudioMixer mixer = MeetingAudioMixer::fromJson(json);
    EXPECT_EQ(mixer.next(0, false).has_value(), !GetParam().held);
    EXPECT_EQ(mixer.lookaheadHolds(), GetParam().held ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Render, MissingFollowingWindowTest,
                         ::testing::Values(FarLaneEndCase{"farLaneShortOfTheBlock", 1109, true},
                                           FarLaneEndCase{"farLanePastTheBlock", 1110, false}),
                         [](const auto& info) { return info.param.name; });

// The gap of 2 ms is 32 samples, so block 0 holds 160 - 32 = 128. The lane end is now 1202 and
// overlapping chunks are refused, so waiting longer could not bring the other samples.
TEST(MeetingAudioMixerRenderTest, FarBlockThatCanNoLongerFillEndsTheWait) {
    // The far lane resumes 2 ms late in window 1100: its first block stays
    // short of 160 samples for good.
    MeetingAudioMixer mixer = heldWindowMixer(0);
    mixer.append(constantChunk(1102, 0), meet, 10, verifiedAt(1052));
    ASSERT_EQ(mixer.window(1100)->evidence->meetingAudio.fill[0], 128);
    EXPECT_TRUE(mixer.next(10, false));
}

// The counterpart of the short block above: this one is also incomplete, with 5 * 16 = 80 samples,
// but the lane ends at 1105, inside the block, so the next chunk can fill it.
TEST(MeetingAudioMixerRenderTest, FarBlockStillFillingKeepsTheWait) {
    // The far lane ends 5 ms into window 1100.
    MeetingAudioMixer mixer(true);
    mixer.append(constantChunk(1000, 300), mic, 0, verifiedAt(1000));
    mixer.append(constantChunk(905, 0), meet, 0, verifiedAt(855));
    mixer.append(constantChunk(1005, 0), meet, 0, verifiedAt(955));
    ASSERT_TRUE(mixer.next(0, false));  // window 900 first: no microphone blocks to judge
    // Rendering takes the earliest pending window, so window 900 has to be committed before window
    // 1000 gets its turn.
    mixer.commit(900);
    ASSERT_EQ(mixer.window(1100)->evidence->meetingAudio.fill[0], 80);
    EXPECT_FALSE(mixer.next(0, false));
    EXPECT_TRUE(mixer.lookaheadHold());
}

// These are the same lanes and offsets that make heldWindowMixer wait. Only the judge needs far
// audio from a later window, so without it the window leaves at once.
TEST(MeetingAudioMixerRenderTest, WithoutSpeakerEvidenceNothingIsHeld) {
    MeetingAudioMixer mixer(false);
    mixer.append(constantChunk(1000, 300), mic, 0, verifiedAt(1000));
    mixer.append(constantChunk(1000, 0), meet, 0, verifiedAt(950));
    EXPECT_TRUE(mixer.next(0, false));
    EXPECT_EQ(mixer.lookaheadHolds(), 0);
}

// ---- commit ----------------------------------------------------------------

// Windows 1000, 1100 and 1200 on both lanes with equal offsets; window 1000 loud.
MeetingAudioMixer threeWindows() {
    MeetingAudioMixer mixer(true);
    for (int64_t start : {1000, 1100, 1200}) {
        // The loud window sums to 60000 and lowers the gain, while the others sum to 600 and do
        // not. A gain taken from the wrong render is therefore visible.
        const int16_t level = start == 1000 ? 30000 : 300;
        mixer.append(constantChunk(start, level), mic, start, verifiedAt(start));
        mixer.append(constantChunk(start, level), meet, start, verifiedAt(start));
    }
    return mixer;
}

TEST(MeetingAudioMixerRenderTest, CommitAdoptsTheGainAndEvidenceOfTheMatchingRender) {
    MeetingAudioMixer mixer = threeWindows();
    // The copy is taken before the commit to show that the evidence state is not shared: the
    // original counts the ten 10 ms blocks of the window and the copy stays at 0.
    const MeetingAudioMixer before = mixer;
    const auto render = mixer.renderNext(5000, false);
    ASSERT_TRUE(render);
    const double gain = mixer.renderedGain()->gain;
    mixer.commit(1000);
    EXPECT_EQ(mixer.limiterGain(), gain);
    EXPECT_EQ(mixer.committedEndMs(), 1100);
    EXPECT_EQ(mixer.windowStarts(), (std::vector<int64_t>{1100, 1200}));
    EXPECT_EQ(mixer.speakerEvidenceCounters().blocks, 10);
    EXPECT_EQ(before.speakerEvidenceCounters().blocks, 0);
}

// The pending render belongs to window 1000, so neither its gain nor its evidence may be used for
// window 1100. Commit judges window 1100 afresh from the current state, with window 1200 as
// lookahead, and the limiter gain stays as it was.
TEST(MeetingAudioMixerRenderTest, CommitOfAnotherWindowKeepsTheGainAndJudgesThatWindow) {
    MeetingAudioMixer mixer = threeWindows();
    ASSERT_TRUE(mixer.renderNext(5000, false));  // window 1000, gain lowered
    ASSERT_LT(mixer.renderedGain()->gain, 1.0);
    // The expected state is computed before the commit, because commit removes window 1100 and
    // these pointers lead into the mixer.
    const auto* window = mixer.window(1100);
    const std::vector<MeetingMixFarLookahead> lookahead{
        {&mixer.window(1200)->evidence->meetingAudio, mixer.window(1200)->meetingAudio}};
    const auto expected =
        mixer.speakerEvidence()->rendering(window->evidence, 1100, window->microphone, window->meetingAudio, lookahead);
    mixer.commit(1100);
    EXPECT_EQ(mixer.limiterGain(), 1.0);
    EXPECT_EQ(mixer.speakerEvidence(), expected.state);
    // Window 1000 stays pending although the committed end has moved past it; commit removes just
    // the window it names.
    EXPECT_EQ(mixer.windowStarts(), (std::vector<int64_t>{1000, 1200}));
    EXPECT_EQ(mixer.committedEndMs(), 1200);
}

// The end still moves to 700 + 100 = 800, so audio before it is refused as late from then on,
// while the evidence state and the gain stay at their initial values.
TEST(MeetingAudioMixerRenderTest, CommitWithoutAPendingWindowStillAdvances) {
    MeetingAudioMixer mixer(true);
    mixer.commit(700);
    EXPECT_EQ(mixer.committedEndMs(), 800);
    EXPECT_EQ(mixer.speakerEvidence(), MeetingMixSpeakerEvidence{});
    EXPECT_EQ(mixer.limiterGain(), 1.0);
}

TEST(MeetingAudioMixerRenderTest, CommitDropsReadyMarksBelowTheCommittedEnd) {
    MeetingAudioMixer mixer(true);
    for (int64_t start = 1000; start <= 1300; start += 100) {
        mixer.append(constantChunk(start, 1), mic, start, {});
        mixer.append(constantChunk(start, 1), meet, start, {});
    }
    mixer.commit(1000);
    EXPECT_FALSE(mixer.readySinceMs(1000));
    EXPECT_EQ(mixer.readySinceMs(1100), 1100);
    // Window 1100 was never committed itself, but its mark goes too, since it lies below the new
    // committed end of 1300.
    mixer.commit(1200);
    EXPECT_FALSE(mixer.readySinceMs(1100));
    EXPECT_FALSE(mixer.readySinceMs(1200));
    EXPECT_EQ(mixer.readySinceMs(1300), 1300);
}

TEST(MeetingAudioMixerRenderTest, RendersWithoutEvidenceWhenSpeakerEvidenceIsOff) {
    MeetingAudioMixer mixer(false);
    mixer.append(constantChunk(0, 1), mic, 0, verifiedAt(0));
    mixer.append(constantChunk(0, 1), meet, 0, verifiedAt(0));
    const auto render = mixer.renderNext(0, false);
    ASSERT_TRUE(render);
    EXPECT_FALSE(render->voiceEvidence);
    EXPECT_EQ(samplesOf(render->chunk), std::vector<int16_t>(1600, 2));
}

// ---- the owner's flush loop -------------------------------------------------

struct FlushedFrame {
    int64_t startMs;
    CaptureVoiceEvidence evidence;
};

// Both lanes at offset 0, the microphone speaking at -40 dB, the far end
// silent except for windows in `loudFarWindows`; rendered, committed on a
// copy and adopted, as the session controller does.
std::vector<FlushedFrame> flush(int64_t windows, std::vector<int64_t> loudFarWindows) {
    MeetingAudioMixer live(true);
    std::vector<FlushedFrame> frames;
    for (int64_t w = 0; w < windows; ++w) {
        const int64_t start = 100 * w;
        const bool loud = std::find(loudFarWindows.begin(), loudFarWindows.end(), start) != loudFarWindows.end();
        live.append(constantChunk(start, 328), mic, start, verifiedAt(start));
        live.append(constantChunk(start, loud ? 1000 : 0), meet, start, verifiedAt(start));
        // Renders until nothing is ready. The commit inside the loop is what ends it, because an
        // uncommitted window would be rendered again without end.
        while (auto render = live.renderNext(start, false)) {
            // The commit runs on a copy and the live mixer is replaced only once it is done. The
            // copy carries the pending render along, so the commit adopts that gain and evidence.
            MeetingAudioMixer next = live;
            next.commit(*render->chunk.sourceTimestampMs);
            live = next;
            frames.push_back({*render->chunk.sourceTimestampMs, *render->voiceEvidence});
        }
    }
    return frames;
}

// Window 500 ends with a block at 590 and has mask 0. In window 600 only block 9, at 690,
// qualifies, which gives 512, and from window 700 on all ten bits are set. With a silent far end
// each judged block counts as local voice.
TEST(MeetingAudioMixerRenderTest, FlushLoopFindsLocalVoiceOnceTheFarHistoryReachesBack) {
    const auto frames = flush(12, {});
    ASSERT_EQ(frames.size(), 12u);
    for (const auto& frame : frames) {
        // A block is judged once its quiet window [target - 690, target + 10)
        // lies inside the far history, which starts at 0.
        int64_t expected = 0;
        for (int64_t i = 0; i < 10; ++i) {
            if (frame.startMs + 10 * i >= 690) expected |= int64_t{1} << i;
        }
        EXPECT_EQ(frame.evidence.evaluatedMask, expected) << frame.startMs;
        EXPECT_EQ(frame.evidence.localVoiceMask, expected) << frame.startMs;
        EXPECT_EQ(frame.evidence.doubleTalkMask, 0) << frame.startMs;
    }
}

// A block at target t looks at far audio in [t - 690, t + 10). The block at 990 stops just before
// the loud stretch from 1000 to 1100, and the block at 1000 already includes its first 10 ms.
TEST(MeetingAudioMixerRenderTest, FlushLoopFindsDoubleTalkWhileLoudFarAudioIsInTheWindow) {
    const auto frames = flush(20, {1000});
    ASSERT_EQ(frames.size(), 20u);
    // The start must be that of a flushed frame, a multiple of 100 below 2000, because the search
    // result is dereferenced directly.
    const auto at = [&](int64_t start) {
        return std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.startMs == start; })->evidence;
    };
    EXPECT_EQ(at(900).localVoiceMask, 1023);
    EXPECT_EQ(at(1000).doubleTalkMask, 1023);
    EXPECT_EQ(at(1500).doubleTalkMask, 1023);
    // Block 9 of window 1700 (target 1790) no longer sees raw 1000-1100.
    EXPECT_EQ(at(1700).doubleTalkMask, 511);
    EXPECT_EQ(at(1700).localVoiceMask, 512);
    EXPECT_EQ(at(1800).localVoiceMask, 1023);
}

}  // namespace
}  // namespace CaptureClientCore
