// The journaled mixer state: validity, JSON forms, deltas and their
// application.

#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "MixerTestSupport.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using namespace mixer_test;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
constexpr auto mic = CaptureSourceKind::microphone;
constexpr auto meet = CaptureSourceKind::meetingAudio;
// Used to probe the upper limits of the journal's counters.
constexpr int64_t kMax = INT64_MAX;

// A mixer holding windows 1000, 1100 and 1200 on both lanes.
MeetingAudioMixer mixerWithWindows(bool speakerEvidence) {
    // Window starts are 100 ms apart. The meeting audio is the same constant in each window but is
    // verified 20 ms before the start, so the two lanes carry different evidence times, such as
    // 1000 and 980 for the first window.
    MeetingAudioMixer mixer(speakerEvidence);
    for (int64_t start : {1000, 1100, 1200}) {
        mixer.append(rampChunk(start, static_cast<int16_t>(start)), mic, start, verifiedAt(start));
        mixer.append(constantChunk(start, -40), meet, start, verifiedAt(start - 20));
    }
    return mixer;
}

// The valid starting point for the cases below: epoch 2, sequence 4, revision 3 and three pending
// windows. Expected values such as sequence 5 and revision 4 in the delta tests follow from these
// numbers.
CaptureMeetingMixState baseState() {
    CaptureMeetingMixState state;
    state.sessionId = "session-1";
    state.meetingId = "meeting-1";
    state.sourceId = "meeting-audio";
    state.sourceEpoch = 2;
    state.committedSequence = 4;
    state.mixer = mixerWithWindows(true);
    // No window starts at 900, so the commit removes nothing. It moves the committed end to 900 +
    // 100 = 1000, exactly where the oldest pending window begins.
    state.mixer.commit(900);  // committed end 1000
    // The values are source epoch, source timestamp, captured time and offset, in that order.
    state.clocks["microphone"] = {2, 900, 1'700'000'000'000, 15};
    state.clocks["meeting-audio"] = {2, 880, 1'700'000'000'001, 0};
    state.journalRevision = 3;
    return state;
}

// Gives false both when nothing is thrown and when a spool error has another case. Exceptions of
// other types pass through and fail the test.
bool isCorrupt(const std::function<void()>& action) {
    try {
        action();
        return false;
    } catch (const CaptureSpoolError& error) {
        return error.errorCase() == CaptureSpoolError::Case::corrupt;
    }
}

// ---- validity -------------------------------------------------------------

struct StateValidityCase {
    std::string name;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*mutate)(CaptureMeetingMixState&);
    bool valid;
};

class StateValidityTest : public ::testing::TestWithParam<StateValidityCase> {};

// Each case starts from a fresh valid state and makes one edit, so a refusal can be traced to that
// edit. The baseline case shows that the unedited state passes.
TEST_P(StateValidityTest, ValidatesEveryRule) {
    CaptureMeetingMixState state = baseState();
    GetParam().mutate(state);
    if (GetParam().valid) {
        EXPECT_NO_THROW(state.validate());
    } else {
        EXPECT_TRUE(isCorrupt([&] { state.validate(); }));
    }
}

// The upper limits differ by field. An epoch of INT64_MAX - 1 passes and INT64_MAX does not, while
// a revision passes at INT64_MAX - 2 and fails one higher. A missing revision is valid, and so is
// an empty clock map, but a third clock is not.
INSTANTIATE_TEST_SUITE_P(
    Journal, StateValidityTest,
    ::testing::Values(
        StateValidityCase{"baseline", [](CaptureMeetingMixState&) {}, true},
        StateValidityCase{"version2", [](CaptureMeetingMixState& s) { s.version = 2; }, false},
        StateValidityCase{"emptySessionId", [](CaptureMeetingMixState& s) { s.sessionId.clear(); }, false},
        StateValidityCase{"emptyMeetingId", [](CaptureMeetingMixState& s) { s.meetingId.clear(); }, false},
        StateValidityCase{"emptySourceId", [](CaptureMeetingMixState& s) { s.sourceId.clear(); }, false},
        StateValidityCase{"epoch0", [](CaptureMeetingMixState& s) { s.sourceEpoch = 0; }, false},
        StateValidityCase{"epochAtLimit", [](CaptureMeetingMixState& s) { s.sourceEpoch = kMax - 1; }, true},
        StateValidityCase{"epochPastLimit", [](CaptureMeetingMixState& s) { s.sourceEpoch = kMax; }, false},
        StateValidityCase{"sequence0", [](CaptureMeetingMixState& s) { s.committedSequence = 0; }, true},
        StateValidityCase{"negativeSequence", [](CaptureMeetingMixState& s) { s.committedSequence = -1; }, false},
        StateValidityCase{"sequencePastLimit", [](CaptureMeetingMixState& s) { s.committedSequence = kMax; }, false},
        StateValidityCase{"noRevision", [](CaptureMeetingMixState& s) { s.journalRevision.reset(); }, true},
        StateValidityCase{"revision0", [](CaptureMeetingMixState& s) { s.journalRevision = 0; }, true},
        StateValidityCase{"negativeRevision", [](CaptureMeetingMixState& s) { s.journalRevision = -1; }, false},
        StateValidityCase{"revisionAtLimit", [](CaptureMeetingMixState& s) { s.journalRevision = kMax - 2; }, true},
        StateValidityCase{"revisionPastLimit", [](CaptureMeetingMixState& s) { s.journalRevision = kMax - 1; },
                          false},
        StateValidityCase{"threeClocks", [](CaptureMeetingMixState& s) { s.clocks["third"] = {1, 0, 0, 0}; }, false},
        StateValidityCase{"noClocks", [](CaptureMeetingMixState& s) { s.clocks.clear(); }, true},
        StateValidityCase{"clockOffsetNegative", [](CaptureMeetingMixState& s) { s.clocks["microphone"].offsetMs = -1; },
                          false},
        StateValidityCase{"clockTimestampNegative",
                          [](CaptureMeetingMixState& s) { s.clocks["microphone"].sourceTimestampMs = -1; }, false},
        StateValidityCase{"clockCapturedNegative",
                          [](CaptureMeetingMixState& s) { s.clocks["microphone"].capturedAtMs = -1; }, false},
        StateValidityCase{"clockEpoch0", [](CaptureMeetingMixState& s) { s.clocks["microphone"].sourceEpoch = 0; },
                          false},
        StateValidityCase{"invalidMixer",
                          [](CaptureMeetingMixState& s) {
                              // The bad gain is brought in through JSON. Decoding accepts a gain
                              // of 0, so it is left to validate() to refuse the mixer.
                              JsonValue mixer = s.mixer.toJson();
                              mixer["limiterGain"] = 0;
                              s.mixer = MeetingAudioMixer::fromJson(mixer);
                          },
                          false}),
    [](const auto& info) { return info.param.name; });

struct MixerValidityCase {
    std::string name;
    void (*edit)(JsonValue&);
    bool valid;
};

class MixerValidityTest : public ::testing::TestWithParam<MixerValidityCase> {};

// A window with default lanes and evidence. Only the arrival time is set, so cases that need many
// windows can reuse it.
JsonValue windowJson() {
    MeetingAudioMixer::Window window;
    window.arrivedAtMs = 10;
    return window.toJson();
}

// These edits keep the JSON well formed, so decoding must succeed and the refusal must come from
// isValidForRestoration(). Broken shapes are covered by MixerDecodeFailureTest.
TEST_P(MixerValidityTest, DecidesRestoration) {
    JsonValue mixer = JsonValue::object();
    // Starts and windows alternate in one flat array. Index 0 is therefore the first start, 1 its
    // window, 2 the second start and 3 its window, which is how the edits below address them.
    mixer["windows"] = JsonValue::array({1000, windowJson(), 1100, windowJson()});
    mixer["inputEnds"] = JsonValue::array({"microphone", 1200, "meeting_audio", 1100});
    mixer["committedEndMs"] = 1000;
    mixer["limiterGain"] = 0.75;
    GetParam().edit(mixer);
    EXPECT_EQ(MeetingAudioMixer::fromJson(mixer).isValidForRestoration(), GetParam().valid);
}

// Starts run from 1000 in steps of 100, so they stay on the grid and above the committed end. With
// 160 windows the last start is 1000 + 100 * 159 = 16900, and the count alone decides the case.
JsonValue manyWindows(int64_t count) {
    JsonValue windows = JsonValue::array();
    for (int64_t i = 0; i < count; ++i) {
        windows.push_back(1000 + 100 * i);
        windows.push_back(windowJson());
    }
    return windows;
}

// Starts and the committed end must be multiples of 100, and no window may begin before the
// committed end. The largest accepted lane end is 9223372036854775706, which is INT64_MAX - 101,
// and one more is refused. A window start of 9223372036854775600 still passes.
INSTANTIATE_TEST_SUITE_P(
    Journal, MixerValidityTest,
    ::testing::Values(
        MixerValidityCase{"baseline", [](JsonValue&) {}, true},
        MixerValidityCase{"emptyFullGain",
                          [](JsonValue& m) {
                              m["windows"] = JsonValue::array();
                              // A gain of exactly 1 is accepted with no windows pending. The range
                              // is open at 0 and closed at 1, as the neighbouring cases show.
                              m["limiterGain"] = 1.0;
                          },
                          true},
        MixerValidityCase{"gain0", [](JsonValue& m) { m["limiterGain"] = 0.0; }, false},
        MixerValidityCase{"gainNegative", [](JsonValue& m) { m["limiterGain"] = -0.5; }, false},
        MixerValidityCase{"gainAbove1", [](JsonValue& m) { m["limiterGain"] = 1.5; }, false},
        MixerValidityCase{"gainTiny", [](JsonValue& m) { m["limiterGain"] = 1e-300; }, true},
        MixerValidityCase{"windowAt150", [](JsonValue& m) { m["windows"][2] = 1150; }, false},
        MixerValidityCase{"windowBelowCommittedEnd", [](JsonValue& m) { m["windows"][0] = 900; }, false},
        MixerValidityCase{"windowAtLimit", [](JsonValue& m) { m["windows"][2] = 9223372036854775600; }, true},
        MixerValidityCase{"negativeArrival", [](JsonValue& m) { m["windows"][1]["arrivedAtMs"] = -1; }, false},
        MixerValidityCase{"committedEndNotMultiple", [](JsonValue& m) { m["committedEndMs"] = 950; }, false},
        MixerValidityCase{"committedEndNegative",
                          [](JsonValue& m) {
                              // -100 is a multiple of 100, so the sign is what gets refused here
                              // and not the alignment.
                              m["committedEndMs"] = -100;
                              m["windows"] = JsonValue::array();
                          },
                          false},
        MixerValidityCase{"windows160", [](JsonValue& m) { m["windows"] = manyWindows(160); }, true},
        MixerValidityCase{"windows161", [](JsonValue& m) { m["windows"] = manyWindows(161); }, false},
        MixerValidityCase{"negativeLaneEnd", [](JsonValue& m) { m["inputEnds"][1] = -1; }, false},
        MixerValidityCase{"laneEndAtLimit", [](JsonValue& m) { m["inputEnds"][1] = 9223372036854775706; }, true},
        MixerValidityCase{"laneEndPastLimit", [](JsonValue& m) { m["inputEnds"][1] = 9223372036854775707; }, false},
        MixerValidityCase{"validSpeakerEvidence",
                          [](JsonValue& m) { m["speakerEvidence"] = MeetingMixSpeakerEvidence{}.toJson(); }, true},
        MixerValidityCase{"invalidSpeakerEvidence",
                          [](JsonValue& m) {
                              MeetingMixSpeakerEvidence evidence;
                              // Decoding takes the value 16 without complaint. The restoration
                              // check is what turns it down, while the default evidence passes.
                              evidence.hangoverBlocks = 16;
                              m["speakerEvidence"] = evidence.toJson();
                          },
                          false}),
    [](const auto& info) { return info.param.name; });

// Unlike the gain or the window starts, bad values inside a window's evidence already stop the
// decoding, so no state object ever comes out of them.
TEST(CaptureMeetingMixStateTest, WindowEvidenceOutOfRangeIsRefusedWhenRead) {
    for (const auto& edit : std::vector<void (*)(JsonValue&)>{
             [](JsonValue& lane) { lane["fill"][0] = 161; },
             [](JsonValue& lane) { lane["verifiedFill"][0] = 161; },
             [](JsonValue& lane) { lane["offsetState"][0] = 3; },
             [](JsonValue& lane) { lane["offset"].erase(0); },
         }) {
        JsonValue state = baseState().toJson();
        // Element 1 is the window that belongs to the start in element 0, here the one at 1000.
        edit(state["mixer"]["windows"][1]["evidence"]["microphone"]);
        EXPECT_THROW(CaptureMeetingMixState::fromJson(state), JsonDecodingError);
    }
}

// ---- JSON -----------------------------------------------------------------

TEST(CaptureMeetingMixStateJsonTest, StateRoundTripsWithItsKeysInOrder) {
    const CaptureMeetingMixState state = baseState();
    const JsonValue written = state.toJson();
    // The order of the keys is part of what is checked, so adding or moving a field in toJson()
    // means updating this list.
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "sessionId", "meetingId", "sourceId", "sourceEpoch",
                                              "committedSequence", "microphoneMuted", "mixer", "clocks",
                                              "journalRevision"}));
    EXPECT_TRUE(json::equivalent(written["clocks"]["microphone"],
                                 json::parse(R"({"sourceEpoch":2,"sourceTimestampMs":900,)"
                                             R"("capturedAtMs":1700000000000,"offsetMs":15})")));

    // Goes through encoded text and not just the value tree, so number and string formatting are
    // covered as well.
    const auto decoded = CaptureMeetingMixState::fromJson(json::parse(json::encode(written)));
    EXPECT_EQ(decoded.toJson(), written);
    EXPECT_EQ(decoded.clocks, state.clocks);
    EXPECT_EQ(decoded.journalRevision, 3);
    EXPECT_NO_THROW(decoded.validate());

    CaptureMeetingMixState fresh = state;
    // A state without a revision leaves the key out instead of writing null, and reads back as
    // having none.
    fresh.journalRevision.reset();
    EXPECT_FALSE(fresh.toJson().contains("journalRevision"));
    EXPECT_FALSE(CaptureMeetingMixState::fromJson(fresh.toJson()).journalRevision);
}

TEST(CaptureMeetingMixStateJsonTest, MixerFormHasAlternatingPairsAndBase64Lanes) {
    MeetingAudioMixer mixer(true);
    // Only the microphone gets audio. This shows what is written for a lane that received nothing.
    mixer.append(rampChunk(1000, 7), mic, 3, verifiedAt(1000));
    const JsonValue written = mixer.toJson();
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"windows", "inputEnds", "committedEndMs", "limiterGain", "speakerEvidence"}));
    ASSERT_EQ(written["windows"].size(), 2u);
    EXPECT_EQ(written["windows"][0], 1000);
    // The end is the chunk's start plus its 100 ms length. The meeting lane has no pair because
    // nothing was appended to it.
    EXPECT_EQ(written["inputEnds"], JsonValue::array({"microphone", 1100}));
    const JsonValue& window = written["windows"][1];
    const auto lane = CaptureFoundation::base64::decode(json::decode<std::string>(window["microphone"]));
    ASSERT_TRUE(lane);
    EXPECT_EQ(*lane, rampChunk(1000, 7).data);
    // The untouched lane is written as full-length silence, not left out or shortened.
    EXPECT_EQ(json::decode<std::string>(window["meetingAudio"]),
              CaptureFoundation::base64::encode(constantChunk(0, 0).data));
    // The 3 is the arrival time passed to append() above.
    EXPECT_EQ(window["arrivedAtMs"], 3);
    EXPECT_TRUE(window.contains("evidence"));

    // Without speaker evidence the key is missing, and a mixer decoded from such JSON has the
    // feature turned off.
    const MeetingAudioMixer plain;
    EXPECT_FALSE(plain.toJson().contains("speakerEvidence"));
    EXPECT_FALSE(MeetingAudioMixer::fromJson(plain.toJson()).isSpeakerEvidenceEnabled());
}

TEST(CaptureMeetingMixStateJsonTest, DecodingAcceptsPairsInAnyOrderAndResetsUnjournaledFields) {
    MeetingAudioMixer mixer = mixerWithWindows(true);
    // Rendering fills the gain that the journal does not store. Without it, the check that
    // decoding clears the gain would pass for no reason.
    ASSERT_TRUE(mixer.renderNext(10'000, true));
    ASSERT_TRUE(mixer.renderedGain());
    JsonValue written = mixer.toJson();
    // Reverse both pair arrays.
    JsonValue windows = JsonValue::array();
    // Walks the six elements pair by pair from the end with i = 6, 4 and 2, keeping each start
    // ahead of its window. Stopping at i >= 2 keeps the unsigned index from wrapping below zero.
    for (size_t i = written["windows"].size(); i >= 2; i -= 2) {
        windows.push_back(written["windows"][i - 2]);
        windows.push_back(written["windows"][i - 1]);
    }
    written["windows"] = windows;
    // Both lane ends differ from each other, and 1250 is off the 100 ms grid, so swapped or
    // rounded values would show up.
    written["inputEnds"] = JsonValue::array({"meeting_audio", 1300, "microphone", 1250});
    const MeetingAudioMixer decoded = MeetingAudioMixer::fromJson(written);
    // The starts come back ascending although they were written in reverse, so readers need not
    // care about the stored order.
    EXPECT_EQ(decoded.windowStarts(), (std::vector<int64_t>{1000, 1100, 1200}));
    EXPECT_EQ(*decoded.window(1100), *mixer.window(1100));
    EXPECT_EQ(decoded.inputEnd(mic), 1250);
    EXPECT_EQ(decoded.inputEnd(meet), 1300);
    // Rendered gain, readiness times and lookahead holds describe work in progress and start
    // afresh after decoding, while the speaker evidence is kept.
    EXPECT_FALSE(decoded.renderedGain());
    EXPECT_FALSE(decoded.readySinceMs(1000));
    EXPECT_EQ(decoded.lookaheadHolds(), 0);
    EXPECT_EQ(decoded.speakerEvidence(), mixer.speakerEvidence());
}

struct MixerDecodeCase {
    std::string name;
    void (*edit)(JsonValue&);
};

class MixerDecodeFailureTest : public ::testing::TestWithParam<MixerDecodeCase> {};

// Each edit breaks the shape of JSON that was valid before, so these must fail while reading and
// not later in the restoration check.
TEST_P(MixerDecodeFailureTest, RefusesBrokenShapes) {
    JsonValue mixer = mixerWithWindows(false).toJson();
    GetParam().edit(mixer);
    EXPECT_THROW(MeetingAudioMixer::fromJson(mixer), JsonDecodingError);
}

// The three windows take six elements, so erasing index 5 leaves a start without its window. The
// two lanes take four, so erasing index 3 leaves a lane name without its end.
INSTANTIATE_TEST_SUITE_P(
    Journal, MixerDecodeFailureTest,
    ::testing::Values(MixerDecodeCase{"oddWindows", [](JsonValue& m) { m["windows"].erase(5); }},
                      MixerDecodeCase{"oddInputEnds", [](JsonValue& m) { m["inputEnds"].erase(3); }},
                      MixerDecodeCase{"unknownLane", [](JsonValue& m) { m["inputEnds"][0] = "speaker"; }},
                      MixerDecodeCase{"textStart", [](JsonValue& m) { m["windows"][0] = "1000"; }},
                      MixerDecodeCase{"fractionalStart", [](JsonValue& m) { m["windows"][0] = 1000.5; }},
                      MixerDecodeCase{"missingWindows", [](JsonValue& m) { m.erase("windows"); }},
                      MixerDecodeCase{"missingCommittedEnd", [](JsonValue& m) { m.erase("committedEndMs"); }},
                      MixerDecodeCase{"textGain", [](JsonValue& m) { m["limiterGain"] = "1"; }},
                      MixerDecodeCase{"missingArrival", [](JsonValue& m) { m["windows"][1].erase("arrivedAtMs"); }},
                      MixerDecodeCase{"badBase64", [](JsonValue& m) { m["windows"][1]["microphone"] = "!!!"; }},
                      MixerDecodeCase{"notAnObject", [](JsonValue& m) { m = JsonValue::array(); }}),
    [](const auto& info) { return info.param.name; });

// The text is valid base64 here and only its decoded length is off, which is why the mixer's own
// failure is expected instead of a JSON decoding error. The lengths cover too short, too long and
// empty.
TEST(CaptureMeetingMixStateJsonTest, LaneOfTheWrongLengthIsAnInvalidFrame) {
    for (size_t bytes : {3198u, 3202u, 0u}) {
        JsonValue mixer = mixerWithWindows(false).toJson();
        // Element 3 is the window that starts at 1100.
        mixer["windows"][3]["meetingAudio"] = CaptureFoundation::base64::encode(std::vector<uint8_t>(bytes, 1));
        try {
            MeetingAudioMixer::fromJson(mixer);
            ADD_FAILURE() << bytes << " bytes decoded";
        } catch (const MeetingAudioMixer::Failure& failure) {
            EXPECT_EQ(failure.errorCase(), MeetingAudioMixer::Failure::Case::invalidFrame);
        }
    }
}

TEST(CaptureMeetingMixStateJsonTest, StateNeedsEveryKeyButTheRevision) {
    // Leaving out microphoneMuted is an error too. It is not read as false. The revision is the
    // one key that may be absent.
    for (const char* key : {"version", "sessionId", "meetingId", "sourceId", "sourceEpoch", "committedSequence",
                            "microphoneMuted", "mixer", "clocks"}) {
        JsonValue state = baseState().toJson();
        state.erase(key);
        EXPECT_THROW(CaptureMeetingMixState::fromJson(state), JsonDecodingError) << key;
    }
    // The same strictness holds one level down: a clock entry without its offset is refused.
    JsonValue clockless = baseState().toJson();
    clockless["clocks"]["microphone"].erase("offsetMs");
    EXPECT_THROW(CaptureMeetingMixState::fromJson(clockless), JsonDecodingError);
}

// ---- deltas ---------------------------------------------------------------

// The state after the controller rendered and committed base's oldest window.
CaptureMeetingMixState committedNext(const CaptureMeetingMixState& base) {
    CaptureMeetingMixState next = base;
    // The start is read before the commit, because afterwards the oldest window is a different
    // one. For baseState() it is 1000.
    const int64_t start = *next.mixer.oldestWindowStartMs();
    MeetingAudioMixer mixer = base.mixer;
    // Rendering comes before the commit, as the committed window must still be there to be
    // rendered. EXPECT is used because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(mixer.renderNext(100'000, true));
    // Drops window 1000 and moves the committed end to 1100.
    mixer.commit(start);
    next.mixer = mixer;
    next.committedSequence = base.committedSequence + 1;
    // Sequence and revision each rise by one, from 4 to 5 and from 3 to 4 for baseState(). A base
    // without a revision counts as 0. applying() refuses other steps.
    next.journalRevision = base.journalRevision.value_or(0) + 1;
    return next;
}

TEST(CaptureMeetingMixDeltaTest, DeltaOfIdenticalStatesCarriesNoWindows) {
    const CaptureMeetingMixState base = baseState();
    CaptureMeetingMixState next = base;
    // A save needs the next revision even when nothing else has changed.
    next.journalRevision = 4;
    const CaptureMeetingMixDelta delta(base, next);
    EXPECT_EQ(delta.priorRevision, 3);
    // The delta's mixer lists only windows that are new or differ from the base, so an unchanged
    // state journals none of them.
    EXPECT_EQ(delta.state.mixer.windowCount(), 0u);
    EXPECT_EQ(delta.toJson()["state"]["mixer"]["windows"], JsonValue::array());

    // No timestamp means a plain save without a commit. The pending windows then have to come from
    // the base.
    const CaptureMeetingMixState applied = delta.applying(base, std::nullopt);
    EXPECT_EQ(applied.journalRevision, 4);
    EXPECT_EQ(applied.mixer.windowStarts(), base.mixer.windowStarts());
    EXPECT_EQ(applied.toJson(), next.toJson());
}

TEST(CaptureMeetingMixDeltaTest, MixedCommitRestoresTheLaterWindowsFromTheBase) {
    const CaptureMeetingMixState base = baseState();
    CaptureMeetingMixState next = committedNext(base);
    // A new chunk arrives in window 1300 before the state is taken.
    next.mixer.append(constantChunk(1300, 9), mic, 1300, verifiedAt(1300));
    const CaptureMeetingMixDelta delta(base, next);
    // Windows 1100 and 1200 are the same as in the base and are left out. Window 1000 is missing
    // from the new state, so its removal has to be worked out from the committed timestamp.
    EXPECT_EQ(delta.state.mixer.windowStarts(), std::vector<int64_t>{1300});

    const auto decoded = CaptureMeetingMixDelta::fromJson(json::parse(json::encode(delta.toJson())));
    // The timestamp 1000 tells which base window was committed. That one is dropped, 1100 and 1200
    // are taken from the base, and 1300 comes from the delta.
    const CaptureMeetingMixState applied = decoded.applying(base, 1000);
    EXPECT_EQ(applied.mixer.windowStarts(), (std::vector<int64_t>{1100, 1200, 1300}));
    EXPECT_FALSE(applied.mixer.window(1000));
    EXPECT_EQ(*applied.mixer.window(1100), *base.mixer.window(1100));
    EXPECT_EQ(applied.mixer.committedEndMs(), 1100);
    EXPECT_EQ(applied.committedSequence, 5);
    // Comparing the full JSON also covers fields that are not checked one by one above.
    EXPECT_EQ(applied.toJson(), next.toJson());
}

TEST(CaptureMeetingMixDeltaTest, ChangedEvidenceAloneIsCarried) {
    const CaptureMeetingMixState base = baseState();
    CaptureMeetingMixState next = base;
    next.journalRevision = 4;
    // Same samples, different evidence: a second meeting-audio run cannot be
    // placed, so change the evidence through a journal round trip.
    JsonValue mixer = next.mixer.toJson();
    // Element 3 is the window at 1100, so that is the one start expected in the delta.
    mixer["windows"][3]["evidence"]["meetingAudio"]["refusal"][0] = 4;
    next.mixer = MeetingAudioMixer::fromJson(mixer);
    // Makes sure the samples are still equal, so that the evidence alone can be the reason the
    // window is carried.
    ASSERT_EQ(next.mixer.window(1100)->meetingAudio, base.mixer.window(1100)->meetingAudio);
    const CaptureMeetingMixDelta delta(base, next);
    EXPECT_EQ(delta.state.mixer.windowStarts(), std::vector<int64_t>{1100});
    EXPECT_EQ(delta.applying(base, std::nullopt).toJson(), next.toJson());
}

TEST(CaptureMeetingMixDeltaTest, MutedMicrophoneChangesEveryWindow) {
    const CaptureMeetingMixState base = baseState();
    CaptureMeetingMixState next = base;
    next.journalRevision = 4;
    next.microphoneMuted = true;
    // Clears the microphone lane of the pending windows. Each of the three then differs from the
    // base and none can be restored from it.
    next.mixer.muteMicrophone();
    const CaptureMeetingMixDelta delta(base, next);
    EXPECT_EQ(delta.state.mixer.windowCount(), 3u);
    const auto applied = delta.applying(base, std::nullopt);
    EXPECT_TRUE(applied.microphoneMuted);
    EXPECT_EQ(applied.mixer.window(1200)->microphone, MeetingAudioMixer::Lane{});
}

struct ApplyCase {
    std::string name;
    // Edits the delta (and may pick a committed timestamp) before it is applied to baseState().
    void (*edit)(CaptureMeetingMixDelta&, std::optional<int64_t>&);
};

class DeltaApplyFailureTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(DeltaApplyFailureTest, RefusesWithCorrupt) {
    const CaptureMeetingMixState base = baseState();
    // Before the edit this delta fits the base and the timestamp 1000, so the refusal comes from
    // the one thing the case changes.
    CaptureMeetingMixDelta delta(base, committedNext(base));
    std::optional<int64_t> timestamp = 1000;
    GetParam().edit(delta, timestamp);
    EXPECT_TRUE(isCorrupt([&] { delta.applying(base, timestamp); }));
}

// With a base at revision 3 and sequence 4, a commit must carry prior revision 3, revision 4 and
// sequence 5, and its timestamp must be the start of the oldest pending window, 1000. Session,
// meeting, source and epoch must match the base.
INSTANTIATE_TEST_SUITE_P(
    Journal, DeltaApplyFailureTest,
    ::testing::Values(
        ApplyCase{"priorRevisionMismatch", [](CaptureMeetingMixDelta& d, auto&) { d.priorRevision = 2; }},
        ApplyCase{"revisionSkips", [](CaptureMeetingMixDelta& d, auto&) { d.state.journalRevision = 5; }},
        ApplyCase{"revisionAbsent", [](CaptureMeetingMixDelta& d, auto&) { d.state.journalRevision.reset(); }},
        ApplyCase{"otherSession", [](CaptureMeetingMixDelta& d, auto&) { d.state.sessionId = "session-2"; }},
        ApplyCase{"otherMeeting", [](CaptureMeetingMixDelta& d, auto&) { d.state.meetingId = "meeting-2"; }},
        ApplyCase{"otherSource", [](CaptureMeetingMixDelta& d, auto&) { d.state.sourceId = "microphone"; }},
        ApplyCase{"otherEpoch", [](CaptureMeetingMixDelta& d, auto&) { d.state.sourceEpoch = 3; }},
        ApplyCase{"sequenceNotMoved", [](CaptureMeetingMixDelta& d, auto&) { d.state.committedSequence = 4; }},
        ApplyCase{"sequenceMovedTwice", [](CaptureMeetingMixDelta& d, auto&) { d.state.committedSequence = 6; }},
        ApplyCase{"timestampNotTheOldest", [](CaptureMeetingMixDelta&, auto& ts) { ts = 1100; }},
        ApplyCase{"commitWithoutTimestamp", [](CaptureMeetingMixDelta&, auto& ts) { ts.reset(); }},
        ApplyCase{"resultInvalid",
                  [](CaptureMeetingMixDelta& d, auto&) {
                      // Takes the result past the two clocks that validate() allows. The revision
                      // and commit steps are fine, so this shows that the finished state is
                      // validated too.
                      d.state.clocks["a"] = {1, 0, 0, 0};
                      d.state.clocks["b"] = {1, 0, 0, 0};
                  }}),
    [](const auto& info) { return info.param.name; });

TEST(CaptureMeetingMixDeltaTest, CommitNeedsAPendingWindowInTheBase) {
    CaptureMeetingMixState base = baseState();
    // An empty mixer with its committed end at 1000, so there is no window that a commit could
    // refer to.
    base.mixer = MeetingAudioMixer(true);
    base.mixer.commit(900);
    CaptureMeetingMixState next = base;
    next.journalRevision = 4;
    next.committedSequence = 5;
    // Moves the end to 1100 and, with the revision and sequence set above, makes the step look
    // like a proper commit. What is missing is a pending window at 1000 in the base.
    next.mixer.commit(1000);
    const CaptureMeetingMixDelta delta(base, next);
    EXPECT_TRUE(isCorrupt([&] { delta.applying(base, 1000); }));
}

TEST(CaptureMeetingMixDeltaTest, PlainSaveMustKeepTheCommittedEnd) {
    const CaptureMeetingMixState base = baseState();
    CaptureMeetingMixState next = base;
    next.journalRevision = 4;
    // The committed end moves from 1000 to 1100 while the sequence stays at 4 and no timestamp is
    // given. A plain save that did this would lose window 1000 without a record of its commit.
    next.mixer.commit(1000);
    const CaptureMeetingMixDelta delta(base, next);
    EXPECT_TRUE(isCorrupt([&] { delta.applying(base, std::nullopt); }));
}

TEST(CaptureMeetingMixDeltaTest, StateWithoutRevisionStartsTheChainAtZero) {
    CaptureMeetingMixState base = baseState();
    // A missing revision counts as 0, so the first journaled state must have revision 1.
    base.journalRevision.reset();
    CaptureMeetingMixState next = base;
    next.journalRevision = 1;
    const CaptureMeetingMixDelta delta(base, next);
    EXPECT_EQ(delta.priorRevision, 0);
    EXPECT_EQ(delta.applying(base, std::nullopt).journalRevision, 1);
    // Prior revision 0 must survive the trip through JSON, or a reloaded first delta could not be
    // matched to its base.
    EXPECT_TRUE(json::equivalent(delta.toJson(), CaptureMeetingMixDelta::fromJson(delta.toJson()).toJson()));
}

}  // namespace
}  // namespace CaptureClientCore
