/*
 * Tests the state that the local-voice judge carries from window to window, apart from the judging
 * itself. Pushed far-end blocks of 10 ms are merged into runs in a ring; trimming or a hole in raw
 * time drops old blocks, and the history floor then marks from where on the ring can be relied on.
 * The state is written to JSON and read back, and a separate validity check decides whether its
 * values are fit for use. Counters are part of the saved state and of equality, while the probe is
 * diagnostic only and is left out of both. The last tests fix the exact text of the two diagnostic
 * lines.
 */
#include "CaptureClientCore/mixer/MeetingMixSpeakerEvidence.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
using HistoryRun = MeetingMixHistoryRun;

TEST(MeetingMixSpeakerEvidenceTest, FreshStateIsEmpty) {
    MeetingMixSpeakerEvidence state;
    EXPECT_TRUE(state.ring.empty());
    EXPECT_FALSE(state.historyFloorRawMs);
    EXPECT_EQ(state.hangoverBlocks, 0);
    EXPECT_EQ(state.counters.aecUnverifiedByRefusal, std::vector<int64_t>(10, 0));
    EXPECT_TRUE(state.isValidForRestoration());
}

// A push extends the last run only if its verdict and offset match and it starts exactly at the
// run's end. Three blocks from raw 0 thus become one run that ends at 0 + 3 * 10 = 30.
TEST(MeetingMixSpeakerEvidenceTest, ConsecutivePushesWithTheSameVerdictMergeIntoOneRun) {
    MeetingMixSpeakerEvidence state;
    state.pushHistory(true, 4, 0);
    state.pushHistory(true, 4, 10);
    state.pushHistory(true, 4, 20);
    ASSERT_EQ(state.ring, (std::vector<HistoryRun>{{true, 4, 0, 3}}));
    EXPECT_EQ(state.ring.back().endMs(), 30);
}

struct PushCase {
    std::string name;
    bool quiet;
    int64_t offset;
    int64_t rawMs;
    std::vector<HistoryRun> expectedRing;
    // The floor moves only when a loud run is lost. The cases that keep the ring expect it to stay
    // absent.
    std::optional<int64_t> expectedFloor;
};

class PushAfterRunTest : public ::testing::TestWithParam<PushCase> {};

// The ring holds a loud run 0..30 when the push arrives.
TEST_P(PushAfterRunTest, ExtendsStartsOrResets) {
    // The stored run ends at 30. A push at 31 leaves a hole of 1 ms and keeps the ring, one at 32
    // leaves 2 ms and empties it. A push at 25 overlaps the run; it starts a new run and drops
    // nothing.
    const PushCase& c = GetParam();
    MeetingMixSpeakerEvidence state;
    state.ring = {HistoryRun{false, 4, 0, 3}};
    state.pushHistory(c.quiet, c.offset, c.rawMs);
    EXPECT_EQ(state.ring, c.expectedRing);
    EXPECT_EQ(state.historyFloorRawMs, c.expectedFloor);
}

INSTANTIATE_TEST_SUITE_P(
    History, PushAfterRunTest,
    ::testing::Values(
        PushCase{"continues", false, 4, 30, {{false, 4, 0, 4}}, std::nullopt},
        PushCase{"otherVerdict", true, 4, 30, {{false, 4, 0, 3}, {true, 4, 30, 1}}, std::nullopt},
        PushCase{"otherOffset", false, 5, 30, {{false, 4, 0, 3}, {false, 5, 30, 1}}, std::nullopt},
        PushCase{"oneMillisecondHoleKeepsTheRing", false, 4, 31, {{false, 4, 0, 3}, {false, 4, 31, 1}}, std::nullopt},
        // The emptied ring held a loud run: the floor moves to its end.
        PushCase{"twoMillisecondHoleEmptiesTheRing", false, 4, 32, {{false, 4, 32, 1}}, 30},
        PushCase{"steppingBackStartsANewRun", false, 4, 25, {{false, 4, 0, 3}, {false, 4, 25, 1}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The ring holds at most 96 blocks, or 960 ms. Of 100 pushes the oldest four are cut, so the start
// moves from 1000 to 1040. The floor follows although the blocks were quiet: trimming raises it to
// the new start, whereas a hole raises it only for loud runs.
TEST(MeetingMixSpeakerEvidenceTest, HundredPushesKeepNinetySixBlocksAndRaiseTheFloor) {
    MeetingMixSpeakerEvidence state;
    for (int64_t i = 0; i < 100; ++i) state.pushHistory(true, 0, 1000 + 10 * i);
    ASSERT_EQ(state.ring.size(), 1u);
    EXPECT_EQ(state.ring[0].blockCount, 96);
    EXPECT_EQ(state.ring[0].rawStartMs, 1040);
    EXPECT_EQ(state.historyFloorRawMs, 1040);
}

TEST(MeetingMixSpeakerEvidenceTest, TrimmingRemovesWholeOldRunsAndCutsTheNextOne) {
    MeetingMixSpeakerEvidence state;
    // The runs hold 10 + 50 + 40 = 100 blocks. Dropping four shortens the first run to 6 blocks
    // and moves its start from 0 to 40.
    state.ring = {HistoryRun{true, 0, 0, 10}, HistoryRun{false, 0, 100, 50}, HistoryRun{true, 0, 600, 40}};
    state.historyFloorRawMs = 5000;  // a floor above the trimmed start stays
    state.trimHistory();  // 100 blocks: drop 4
    EXPECT_EQ(state.ring, (std::vector<HistoryRun>{{true, 0, 40, 6}, {false, 0, 100, 50}, {true, 0, 600, 40}}));
    EXPECT_EQ(state.historyFloorRawMs, 5000);

    // The six blocks left in the first run go entirely, and the other four are cut from the loud
    // run, which then starts at 100 + 4 * 10 = 140 with 46 blocks. With the old floor cleared, the
    // new one is that start.
    state.ring.push_back(HistoryRun{true, 0, 1000, 10});  // 106 blocks: drop 10
    state.historyFloorRawMs.reset();
    state.trimHistory();
    EXPECT_EQ(state.ring, (std::vector<HistoryRun>{{false, 0, 140, 46}, {true, 0, 600, 40}, {true, 0, 1000, 10}}));
    EXPECT_EQ(state.historyFloorRawMs, 140);
}

struct FloorCase {
    std::string name;
    std::vector<HistoryRun> runs;
    std::optional<int64_t> floor;
    std::optional<int64_t> expected;
};

class FloorTest : public ::testing::TestWithParam<FloorCase> {};

// The result is the largest of the given floor and the ends of the loud runs, whatever their
// order. Loud runs ending at 500 and 150 give 500, a given floor of 800 stays, and without a loud
// run the floor is returned as it was, present or absent.
TEST_P(FloorTest, OnlyLoudRunsRaiseTheFloor) {
    EXPECT_EQ(MeetingMixSpeakerEvidence::floor(GetParam().runs, GetParam().floor), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    History, FloorTest,
    ::testing::Values(FloorCase{"quietOnlyKeepsAbsent", {{true, 0, 0, 5}}, std::nullopt, std::nullopt},
                      FloorCase{"quietOnlyKeepsFloor", {{true, 0, 0, 5}}, 7, 7},
                      FloorCase{"loudRunSetsFloor", {{false, 0, 400, 10}}, std::nullopt, 500},
                      FloorCase{"largerFloorStays", {{false, 0, 400, 10}}, 800, 800},
                      FloorCase{"latestLoudEndWins", {{false, 0, 400, 10}, {false, 0, 100, 5}, {true, 0, 900, 9}},
                                std::nullopt, 500},
                      FloorCase{"emptyRuns", {}, 3, 3}),
    [](const auto& info) { return info.param.name; });

struct RestorationCase {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*mutate)(MeetingMixSpeakerEvidence&);
    bool valid;
};

class RestorationValidityTest : public ::testing::TestWithParam<RestorationCase> {};

TEST_P(RestorationValidityTest, Decides) {
    MeetingMixSpeakerEvidence state;
    // Each case starts from this valid one-run state and changes one aspect, so a false result can
    // be traced to that change. The mutations index ring[0] and need the run to exist.
    state.ring = {HistoryRun{true, 0, 0, 10}};
    GetParam().mutate(state);
    EXPECT_EQ(state.isValidForRestoration(), GetParam().valid);
}

// Raw starts are accepted up to and including this value in both directions, and one millisecond
// more is refused. A floor beyond it is refused as well.
constexpr int64_t kTwoTo51 = int64_t{1} << 51;

INSTANTIATE_TEST_SUITE_P(
    Restoration, RestorationValidityTest,
    ::testing::Values(
        RestorationCase{"baseline", [](MeetingMixSpeakerEvidence&) {}, true},
        RestorationCase{"hangover15", [](MeetingMixSpeakerEvidence& s) { s.hangoverBlocks = 15; }, true},
        RestorationCase{"hangover16", [](MeetingMixSpeakerEvidence& s) { s.hangoverBlocks = 16; }, false},
        RestorationCase{"hangoverNegative", [](MeetingMixSpeakerEvidence& s) { s.hangoverBlocks = -1; }, false},
        RestorationCase{"emptyRun", [](MeetingMixSpeakerEvidence& s) { s.ring[0].blockCount = 0; }, false},
        RestorationCase{"run96", [](MeetingMixSpeakerEvidence& s) { s.ring[0].blockCount = 96; }, true},
        RestorationCase{"run97", [](MeetingMixSpeakerEvidence& s) { s.ring[0].blockCount = 97; }, false},
        RestorationCase{"runsAddingTo97",
                        [](MeetingMixSpeakerEvidence& s) {
                            // Each run alone is within the limit of 96 blocks, but 50 + 47 = 97 is
                            // not. The limit applies to the whole ring.
                            s.ring = {HistoryRun{true, 0, 0, 50}, HistoryRun{false, 0, 500, 47}};
                        },
                        false},
        RestorationCase{"startAtLimit", [](MeetingMixSpeakerEvidence& s) { s.ring[0].rawStartMs = kTwoTo51; }, true},
        RestorationCase{"startBeyondLimit",
                        [](MeetingMixSpeakerEvidence& s) { s.ring[0].rawStartMs = kTwoTo51 + 1; }, false},
        RestorationCase{"startBelowLimit",
                        [](MeetingMixSpeakerEvidence& s) { s.ring[0].rawStartMs = -kTwoTo51 - 1; }, false},
        RestorationCase{"floorBeyondLimit",
                        [](MeetingMixSpeakerEvidence& s) { s.historyFloorRawMs = kTwoTo51 + 1; }, false},
        RestorationCase{"negativeCounter", [](MeetingMixSpeakerEvidence& s) { s.counters.local = -1; }, false},
        RestorationCase{"negativeByRefusal",
                        [](MeetingMixSpeakerEvidence& s) { s.counters.aecUnverifiedByRefusal[4] = -1; }, false},
        RestorationCase{"nineByRefusal",
                        [](MeetingMixSpeakerEvidence& s) { s.counters.aecUnverifiedByRefusal.resize(9); }, false},
        RestorationCase{"offsetsAndProbeUnchecked",
                        [](MeetingMixSpeakerEvidence& s) {
                            // Even the smallest int64 passes as an offset here. Code that
                            // subtracts a restored offset can therefore not rely on this check to
                            // rule out an overflow.
                            s.ring[0].offset = INT64_MIN;
                            s.probe.micSpeech = -5;
                        },
                        true}),
    [](const auto& info) { return info.param.name; });

TEST(MeetingMixSpeakerEvidenceTest, EqualityIgnoresTheProbe) {
    MeetingMixSpeakerEvidence a;
    MeetingMixSpeakerEvidence b;
    // The probe differs from here until b is assigned from a again, so the first comparison shows
    // that it plays no part in equality.
    b.probe.micSpeech = 12;
    b.probe.farRmsAll[3] = 2;
    EXPECT_EQ(a, b);
    b.counters.aecUnverifiedByRefusal[0] = 1;
    EXPECT_NE(a, b);
    // Copying a back removes the earlier difference, so that each inequality below rests on one
    // field alone.
    b = a;
    b.historyFloorRawMs = 0;
    EXPECT_NE(a, b);
    b = a;
    b.hangoverBlocks = 1;
    EXPECT_NE(a, b);
}

TEST(MeetingMixSpeakerEvidenceJsonTest, RoundTripKeepsEverythingButTheProbe) {
    MeetingMixSpeakerEvidence state;
    state.ring = {HistoryRun{true, -3, 1200, 40}, HistoryRun{false, 2, 1600, 1}};
    state.historyFloorRawMs = 1190;
    state.hangoverBlocks = 7;
    // The values agree with each other: 60 + 5 + 5 + 20 + 10 = 100 blocks, and the refusal list
    // adds up to the 20 unverified ones.
    state.counters = SpeakerEvidenceCounters{100, 60, 20, 10, 5, 5, 20, 10, {1, 2, 3, 4, 5, 0, 0, 0, 0, 5}};
    state.probe.micSpeech = 44;

    const JsonValue written = state.toJson();
    EXPECT_FALSE(written.contains("probe"));
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    // The comparison is ordered, so the keys must also be written in this sequence.
    EXPECT_EQ(keys, (std::vector<std::string>{"ring", "historyFloorRawMs", "hangoverBlocks", "counters"}));

    // Encoding to text and parsing again covers the real path of saved state, not just the
    // conversion between objects.
    const auto decoded = MeetingMixSpeakerEvidence::fromJson(json::parse(json::encode(written)));
    EXPECT_EQ(decoded, state);
    EXPECT_EQ(decoded.probe.micSpeech, 0);

    // An absent floor leaves its key out instead of writing a null.
    state.historyFloorRawMs.reset();
    EXPECT_FALSE(state.toJson().contains("historyFloorRawMs"));
}

// A run has no defaults: if any one of its keys is missing, decoding throws instead of guessing a
// value.
TEST(MeetingMixSpeakerEvidenceJsonTest, RunsNeedAllFourKeys) {
    for (const char* key : {"quiet", "offset", "rawStartMs", "blockCount"}) {
        JsonValue run = HistoryRun{true, 1, 2, 3}.toJson();
        run.erase(key);
        EXPECT_THROW(HistoryRun::fromJson(run), JsonDecodingError) << key;
    }
}

struct ByRefusalCase {
    std::string name;
    std::optional<JsonValue> list;  // absent: key left out
    std::vector<int64_t> expected;
};

class ByRefusalRepairTest : public ::testing::TestWithParam<ByRefusalCase> {};

// Unlike the eight plain counts, this list is repaired and not refused. If it is missing, has the
// wrong length or holds a text entry, the whole aecUnverified total of 7 goes to the last
// position, so the list still adds up to the total. A valid list is kept as it is.
TEST_P(ByRefusalRepairTest, RepairsMissingOrMalformedLists) {
    JsonValue counters = SpeakerEvidenceCounters{}.toJson();
    counters["aecUnverified"] = 7;
    counters.erase("aecUnverifiedByRefusal");
    if (GetParam().list) counters["aecUnverifiedByRefusal"] = *GetParam().list;
    EXPECT_EQ(SpeakerEvidenceCounters::fromJson(counters).aecUnverifiedByRefusal, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Counters, ByRefusalRepairTest,
    ::testing::Values(ByRefusalCase{"missing", std::nullopt, {0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
                      ByRefusalCase{"nineEntries", JsonValue{1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
                      ByRefusalCase{"notAnArray", JsonValue("x"), {0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
                      ByRefusalCase{"textEntry", JsonValue{1, 1, 1, 1, 1, 1, 1, 1, 1, "x"},
                                    {0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
                      ByRefusalCase{"valid", JsonValue{1, 0, 2, 0, 0, 0, 0, 0, 0, 4}, {1, 0, 2, 0, 0, 0, 0, 0, 0, 4}}),
    [](const auto& info) { return info.param.name; });

// These counts have no fallback, so leaving out any one of them must make decoding throw.
TEST(SpeakerEvidenceCountersTest, EightCountsAreRequired) {
    for (const char* key : {"blocks", "evaluated", "local", "doubleTalk", "laneUnfilled", "offsetUnknown",
                            "aecUnverified", "historyIncomplete"}) {
        JsonValue counters = SpeakerEvidenceCounters{}.toJson();
        counters.erase(key);
        EXPECT_THROW(SpeakerEvidenceCounters::fromJson(counters), JsonDecodingError) << key;
    }
}

// Reading with >> skips any amount of white space, so this split cannot notice doubled or trailing
// spaces. The test below checks for those separately.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> items;
    std::istringstream in(line);
    for (std::string item; in >> item;) items.push_back(item);
    return items;
}

TEST(SpeakerEvidenceCountersTest, FreshCountersLineHasEighteenItems) {
    const std::string line = SpeakerEvidenceCounters{}.diagnosticDetail();
    EXPECT_EQ(line,
              "blocks=0 evaluated=0 local=0 double_talk=0 lane_unfilled=0 offset_unknown=0 aec_unverified=0 "
              "history_incomplete=0 delay_changed=0 refused_state=0 gate=0 not_cancelled=0 delay_unmeasured=0 "
              "delay_range=0 engine_delay=0 provenance_shadow=0 bypass=0 other=0");
    // Eight counts and ten refusal positions make 18 items.
    EXPECT_EQ(split(line).size(), 18u);
    EXPECT_EQ(line.find("  "), std::string::npos);
    EXPECT_NE(line.back(), ' ');
}

TEST(SpeakerEvidenceCountersTest, CountersLineWritesEveryValueAndPadsShortLists) {
    // The list has three entries instead of ten. They are written under the first three refusal
    // names, and the other seven are written as 0, so the line keeps its 18 items without reading
    // past the end of the list.
    SpeakerEvidenceCounters counters{10, 9, 8, 7, 6, 5, 4, 3, {11, 12, 13}};
    EXPECT_EQ(counters.diagnosticDetail(),
              "blocks=10 evaluated=9 local=8 double_talk=7 lane_unfilled=6 offset_unknown=5 aec_unverified=4 "
              "history_incomplete=3 delay_changed=11 refused_state=12 gate=13 not_cancelled=0 delay_unmeasured=0 "
              "delay_range=0 engine_delay=0 provenance_shadow=0 bypass=0 other=0");
}

// The values run from 1 to 20, with the lag negative, so that a swapped field or a lost sign would
// show in the text. Each of the two bucket arrays is written as five numbered items.
TEST(SpeakerEvidenceProbeTest, ProbeLineListsEveryValueInOrder) {
    SpeakerEvidenceProbe probe;
    probe.micSpeech = 1;
    probe.micSpeechHistoryIncomplete = 2;
    probe.micSpeechFarNotQuiet = 3;
    probe.micSpeechFarRms = 4;
    probe.micSpeechFarPeak = 5;
    probe.farRmsAll = {6, 7, 8, 9, 10};
    probe.farRmsDuringMicSpeech = {11, 12, 13, 14, 15};
    probe.farMinusMicRawLagLastMs = -16;
    probe.farMinusMicRawLagMaxAbsMs = 17;
    probe.lookaheadCoverageFailures = 18;
    probe.lookaheadHolds = 19;
    probe.lookaheadHoldMaxMs = 20;
    EXPECT_EQ(probe.diagnosticDetail(),
              "mic_speech=1 mic_speech_history_incomplete=2 mic_speech_far_not_quiet=3 mic_speech_far_rms=4 "
              "mic_speech_far_peak=5 far_rms_all_0=6 far_rms_all_1=7 far_rms_all_2=8 far_rms_all_3=9 "
              "far_rms_all_4=10 far_rms_mic_speech_0=11 far_rms_mic_speech_1=12 far_rms_mic_speech_2=13 "
              "far_rms_mic_speech_3=14 far_rms_mic_speech_4=15 far_minus_mic_raw_lag_last_ms=-16 "
              "far_minus_mic_raw_lag_max_abs_ms=17 lookahead_coverage_failures=18 lookahead_holds=19 "
              "lookahead_hold_max_ms=20");
    const std::string fresh = SpeakerEvidenceProbe{}.diagnosticDetail();
    // The line must end with its last value, which rules out a trailing space.
    EXPECT_TRUE(fresh.ends_with("lookahead_hold_max_ms=0")) << fresh;
    EXPECT_EQ(fresh.find("  "), std::string::npos);
}

}  // namespace
}  // namespace CaptureClientCore
