/*
 * Checks how sample runs are booked into a 1600-sample mixing window, kept per lane as ten blocks
 * of 160 samples, and how that bookkeeping is validated and stored as JSON. Runs go in through
 * record, which picks the lane by source and updates the per-block arrays that the tests then read
 * back. Later runs build on what earlier ones left, so the order of record calls matters within a
 * test. The lane tests start from a valid lane, change one thing and look at isValid or fromJson.
 * Decoding applies the range rules too, but is lenient about the refusal list.
 */
#include "CaptureClientCore/mixer/MeetingMixWindowEvidence.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureCapability::EchoCancellationEvidenceRefusal;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
using Entries = MeetingMixLaneBlocks::Entries;

constexpr auto mic = CaptureSourceKind::microphone;
constexpr auto meet = CaptureSourceKind::meetingAudio;

// One run and the samples it should leave in the ten blocks. The start may be negative and the run
// may reach past sample 1600; an empty expected list stands for ten zeros.
struct RunCase {
    std::string name;
    int64_t from;
    int64_t count;
    Entries expectedFill;
};

class RecordRangeTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RecordRangeTest, BooksOnlyTheSamplesInsideTheWindow) {
    const RunCase& c = GetParam();
    MeetingMixWindowEvidence evidence;
    // After the source come the start sample, the sample count, the offset, the verified flag, the
    // refusal and the explicit-silence flag. The run is verified, so both fill arrays must come
    // out the same.
    evidence.record(mic, c.from, c.count, 5, true, std::nullopt, false);
    EXPECT_EQ(evidence.microphone.fill, c.expectedFill);
    EXPECT_EQ(evidence.microphone.verifiedFill, c.expectedFill);
    for (size_t h = 0; h < 10; ++h) {
        // A block that received no sample must keep state 0 and offset 0. A run clipped at the
        // window edge must therefore not leave its offset in a block it never reached.
        const bool touched = c.expectedFill[h] > 0;
        EXPECT_EQ(evidence.microphone.offsetState[h], touched ? 1 : 0) << "block " << h;
        EXPECT_EQ(evidence.microphone.offset[h], touched ? 5 : 0) << "block " << h;
    }
    // Booking on one lane must leave the other exactly as constructed.
    EXPECT_EQ(evidence.meetingAudio, MeetingMixLaneBlocks{});
}

// Runs are cut at block borders and at both window ends. Samples 150 to 169 put 150-159 in block 0
// and 160-169 in block 1, ten each. A run of 20 from -10 keeps only samples 0-9, and one from 1590
// keeps only 1590-1599. A start of 1600 is already outside, and a count of 0 touches nothing.
INSTANTIATE_TEST_SUITE_P(
    Runs, RecordRangeTest,
    ::testing::Values(RunCase{"straddlingTwoBlocks", 150, 20, {10, 10, 0, 0, 0, 0, 0, 0, 0, 0}},
                      RunCase{"startsBeforeTheWindow", -10, 20, {10, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      RunCase{"runsPastTheWindow", 1590, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 10}},
                      RunCase{"atTheEnd", 1600, 20, {}},
                      RunCase{"empty", 10, 0, {}},
                      RunCase{"wholeWindow", 0, 1600, {160, 160, 160, 160, 160, 160, 160, 160, 160, 160}},
                      RunCase{"tailFromTheMiddle", 800, 800, {0, 0, 0, 0, 0, 160, 160, 160, 160, 160}}),
    [](const auto& info) { return info.param.name; });

// The states seen here are 0 for an untouched block, 1 for a single known offset and 2 for mixed.
// A run without an offset makes even a fresh block mixed, because no single offset can describe
// it.
TEST(MeetingMixWindowEvidenceTest, DifferentOffsetOrMissingOffsetMarksTheBlockMixed) {
    MeetingMixWindowEvidence evidence;
    evidence.record(mic, 0, 80, 5, true, std::nullopt, false);
    evidence.record(mic, 80, 80, 6, true, std::nullopt, false);  // block 0 again, another offset
    evidence.record(mic, 160, 80, std::nullopt, true, std::nullopt, false);  // fresh block 1, no offset
    evidence.record(mic, 320, 80, 7, true, std::nullopt, false);
    evidence.record(mic, 400, 80, 7, true, std::nullopt, false);  // block 2 twice with the same offset
    EXPECT_EQ(evidence.microphone.offsetState[0], 2);
    // Going mixed resets the stored offset to 0 instead of keeping the 5 of the first run, so an
    // offset of 0 means something only together with state 1.
    EXPECT_EQ(evidence.microphone.offset[0], 0);
    EXPECT_EQ(evidence.microphone.offsetState[1], 2);
    EXPECT_EQ(evidence.microphone.offset[1], 0);
    EXPECT_EQ(evidence.microphone.offsetState[2], 1);
    EXPECT_EQ(evidence.microphone.offset[2], 7);

    // Once mixed, a block stays mixed even for a known offset.
    evidence.record(mic, 0, 10, 5, true, std::nullopt, false);
    // The extra run carries offset 5, the same as the very first run on this block, and still
    // cannot bring back state 1.
    EXPECT_EQ(evidence.microphone.offsetState[0], 2);
}

// Runs are added up without tracking which samples they cover, so repeated samples count again
// until the cap. Here block 0 is offered 160 + 160 + 60 samples for fill and for silence, and 160
// + 60 for verified fill; all three stop at 160.
TEST(MeetingMixWindowEvidenceTest, OverlappingRunsSaturateAtTheBlockAndAtFill) {
    MeetingMixWindowEvidence evidence;
    evidence.record(mic, 0, 160, 0, false, std::nullopt, true);
    evidence.record(mic, 0, 160, 0, true, std::nullopt, true);
    evidence.record(mic, 100, 60, 0, true, std::nullopt, true);
    EXPECT_EQ(evidence.microphone.fill[0], 160);
    EXPECT_EQ(evidence.microphone.verifiedFill[0], 160);
    // The silence array is optional and comes into being with the first silenced run. The
    // assertion ends the test if it is absent, before the dereferences below.
    ASSERT_TRUE(evidence.microphone.explicitlySilencedFill);
    EXPECT_EQ((*evidence.microphone.explicitlySilencedFill)[0], 160);
    EXPECT_EQ((*evidence.microphone.explicitlySilencedFill)[1], 0);
    // Capping keeps the lane within the ranges that isValid demands, even after overlapping runs.
    EXPECT_TRUE(evidence.isValid());
}

TEST(MeetingMixWindowEvidenceTest, ExplicitSilenceCannotExceedWhatWasPlaced) {
    MeetingMixWindowEvidence evidence;
    evidence.record(mic, 0, 40, 0, false, std::nullopt, true);
    ASSERT_TRUE(evidence.microphone.explicitlySilencedFill);
    // Only 40 samples were placed in block 0, so the silenced count is 40 and not the block size.
    // Silence is counted although the run is unverified.
    EXPECT_EQ((*evidence.microphone.explicitlySilencedFill)[0], 40);
    EXPECT_EQ(evidence.microphone.verifiedFill[0], 0);
}

TEST(MeetingMixWindowEvidenceTest, KeepsTheFirstRefusalOfABlock) {
    MeetingMixWindowEvidence evidence;
    // Refusals are stored as numbers: gate reads back as 3, and an unverified run that gives no
    // reason reads back as 10. An entry of 0 means no refusal was booked.
    evidence.record(mic, 0, 40, 0, false, EchoCancellationEvidenceRefusal::gate, false);
    evidence.record(mic, 40, 40, 0, false, EchoCancellationEvidenceRefusal::bypass, false);
    evidence.record(mic, 80, 80, 0, true, std::nullopt, false);  // a later verified run
    evidence.record(mic, 160, 40, 0, false, std::nullopt, false);  // no reason given
    // The first refusal wins: neither the bypass run nor the verified run after it replaces the 3.
    // The verified run still adds its own 80 samples to verifiedFill.
    EXPECT_EQ(evidence.microphone.refusal[0], 3);
    EXPECT_EQ(evidence.microphone.verifiedFill[0], 80);
    EXPECT_EQ(evidence.microphone.refusal[1], 10);
    EXPECT_EQ(evidence.microphone.refusal[2], 0);
}

TEST(MeetingMixWindowEvidenceTest, MeetingAudioRunsOnlyFillAndRefuse) {
    MeetingMixWindowEvidence evidence;
    // The verified flag, the gate refusal and the silence flag are all passed on purpose, to show
    // that the meeting lane does not take them over. Samples 0-319 fill blocks 0 and 1.
    evidence.record(meet, 0, 320, 9, true, EchoCancellationEvidenceRefusal::gate, true);
    EXPECT_EQ(evidence.meetingAudio.fill[0], 160);
    EXPECT_EQ(evidence.meetingAudio.fill[1], 160);
    EXPECT_EQ(evidence.meetingAudio.verifiedFill, Entries{});
    EXPECT_FALSE(evidence.meetingAudio.explicitlySilencedFill);
    // The code is 10, as for a microphone run without a reason, and not the 3 that gate would give
    // there. Block 2 got no samples and stays 0.
    EXPECT_EQ(evidence.meetingAudio.refusal[0], 10);
    EXPECT_EQ(evidence.meetingAudio.refusal[1], 10);
    EXPECT_EQ(evidence.meetingAudio.refusal[2], 0);
    // Offsets are kept for this lane just as for the microphone.
    EXPECT_EQ(evidence.meetingAudio.offset[0], 9);
    EXPECT_EQ(evidence.microphone, MeetingMixLaneBlocks{});
}

// One change to a valid lane and whether the lane is still valid afterwards. The change is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct ValidityCase {
    std::string name;
    void (*mutate)(MeetingMixLaneBlocks&);
    bool valid;
};

class LaneValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(LaneValidityTest, ChecksRangesOfEveryBlock) {
    // The baseline has fill 100, verified 50 and offset state 1 in every block. The limits in the
    // table follow from it: a verified or silenced count of 101 is within a block's 160 but above
    // the fill of 100, so it must be refused.
    MeetingMixLaneBlocks blocks;
    blocks.fill.fill(100);
    blocks.verifiedFill.fill(50);
    blocks.offsetState.fill(1);
    GetParam().mutate(blocks);
    EXPECT_EQ(blocks.isValid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, LaneValidityTest,
    ::testing::Values(
        ValidityCase{"baseline", [](MeetingMixLaneBlocks&) {}, true},
        ValidityCase{"fullBlock", [](MeetingMixLaneBlocks& b) { b.fill[3] = 160; }, true},
        ValidityCase{"fillAbove160", [](MeetingMixLaneBlocks& b) { b.fill[3] = 161; }, false},
        ValidityCase{"negativeFill", [](MeetingMixLaneBlocks& b) { b.fill[0] = -1; }, false},
        ValidityCase{"verifiedAboveFill", [](MeetingMixLaneBlocks& b) { b.verifiedFill[9] = 101; }, false},
        ValidityCase{"negativeVerified", [](MeetingMixLaneBlocks& b) { b.verifiedFill[9] = -1; }, false},
        ValidityCase{"silencedAboveFill",
                     [](MeetingMixLaneBlocks& b) {
                         // The optional array is absent in the baseline and has to be created
                         // before an entry can be set.
                         b.explicitlySilencedFill = Entries{};
                         (*b.explicitlySilencedFill)[2] = 101;
                     },
                     false},
        ValidityCase{"silencedWithinFill",
                     [](MeetingMixLaneBlocks& b) { b.explicitlySilencedFill = Entries{100, 0, 7}; }, true},
        ValidityCase{"offsetState3", [](MeetingMixLaneBlocks& b) { b.offsetState[4] = 3; }, false},
        ValidityCase{"negativeOffsetState", [](MeetingMixLaneBlocks& b) { b.offsetState[4] = -1; }, false},
        ValidityCase{"refusalAndOffsetIgnored",
                     [](MeetingMixLaneBlocks& b) {
                         // Neither the refusal code nor the offset takes part in validation, so
                         // even a code that no run here produces leaves the lane valid.
                         b.refusal[0] = 99;
                         b.offset[0] = -123456;
                     },
                     true}),
    [](const auto& info) { return info.param.name; });

// A valid stored lane that covers the main block kinds: block 0 is verified, blocks 1 to 7 are
// refused with code 3, block 8 is mixed with offset 0 and block 9 is empty. Each call parses anew,
// so a case can edit its copy without affecting another.
JsonValue laneJson() {
    return json::parse(R"({"fill":[160,160,160,160,160,160,160,160,160,0],)"
                       R"("verifiedFill":[160,0,0,0,0,0,0,0,0,0],)"
                       R"("offsetState":[1,1,1,1,1,1,1,1,2,0],)"
                       R"("offset":[4,4,4,4,4,4,4,4,0,0],)"
                       R"("refusal":[0,3,3,3,3,3,3,3,3,0]})");
}

TEST(MeetingMixLaneBlocksJsonTest, RoundTripsAndLeavesOutAbsentSilence) {
    MeetingMixLaneBlocks blocks = MeetingMixLaneBlocks::fromJson(laneJson());
    EXPECT_EQ(blocks.fill[8], 160);
    EXPECT_EQ(blocks.offset[0], 4);
    EXPECT_EQ(blocks.refusal[1], 3);
    EXPECT_FALSE(blocks.explicitlySilencedFill);
    const JsonValue written = blocks.toJson();
    // Absent silence is left out of the JSON altogether, which keeps it distinct from an array of
    // ten zeros.
    EXPECT_FALSE(written.contains("explicitlySilencedFill"));
    EXPECT_TRUE(json::equivalent(written, laneJson()));

    // The counts stay below the fill of 160 in blocks 0 to 2, so the lane still passes the range
    // check when it is decoded again.
    blocks.explicitlySilencedFill = Entries{1, 2, 3};
    const auto decoded = MeetingMixLaneBlocks::fromJson(blocks.toJson());
    EXPECT_EQ(decoded, blocks);
}

struct LaneDecodeCase {
    std::string name;
    void (*edit)(JsonValue&);
    // Expected outcome: nothing thrown, or the kind of decoding error.
    std::optional<JsonDecodingError::Kind> error;
};

class LaneDecodeTest : public ::testing::TestWithParam<LaneDecodeCase> {};

// Missing keys, wrong types and bad ranges or lengths must give different error kinds, so the kind
// is compared and not just the fact that something was thrown.
TEST_P(LaneDecodeTest, DecodesOrRefuses) {
    JsonValue value = laneJson();
    GetParam().edit(value);
    if (!GetParam().error) {
        EXPECT_NO_THROW(MeetingMixLaneBlocks::fromJson(value));
        return;
    }
    try {
        MeetingMixLaneBlocks::fromJson(value);
        // FAIL records the failure and returns from the test, so it is not mistaken for a decoding
        // error by the handler below.
        FAIL() << "decoded";
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.kind(), *GetParam().error);
        if (*GetParam().error == JsonDecodingError::Kind::dataCorrupted) {
            // Range and length errors are reported under fill whichever array is at fault; the
            // case with eleven offsets expects this same text. The search is case-sensitive, so a
            // path ending in verifiedFill would not match.
            EXPECT_NE(std::string(error.what()).find("fill: mixer block evidence is out of range"), std::string::npos)
                << error.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, LaneDecodeTest,
    ::testing::Values(
        LaneDecodeCase{"complete", [](JsonValue&) {}, std::nullopt},
        LaneDecodeCase{"withoutRefusal", [](JsonValue& v) { v.erase("refusal"); }, std::nullopt},
        LaneDecodeCase{"missingVerifiedFill", [](JsonValue& v) { v.erase("verifiedFill"); },
                       JsonDecodingError::Kind::keyNotFound},
        LaneDecodeCase{"missingOffset", [](JsonValue& v) { v.erase("offset"); }, JsonDecodingError::Kind::keyNotFound},
        LaneDecodeCase{"fill161", [](JsonValue& v) { v["fill"][0] = 161; }, JsonDecodingError::Kind::dataCorrupted},
        LaneDecodeCase{"nineFills", [](JsonValue& v) { v["fill"].erase(9); }, JsonDecodingError::Kind::dataCorrupted},
        LaneDecodeCase{"elevenOffsets", [](JsonValue& v) { v["offset"].push_back(0); },
                       JsonDecodingError::Kind::dataCorrupted},
        LaneDecodeCase{"offsetState3", [](JsonValue& v) { v["offsetState"][2] = 3; },
                       JsonDecodingError::Kind::dataCorrupted},
        LaneDecodeCase{"silencedNotAnArray", [](JsonValue& v) { v["explicitlySilencedFill"] = "x"; },
                       JsonDecodingError::Kind::typeMismatch},
        LaneDecodeCase{"silencedTooShort", [](JsonValue& v) { v["explicitlySilencedFill"] = {1, 2}; },
                       JsonDecodingError::Kind::dataCorrupted},
        LaneDecodeCase{"fillOfText", [](JsonValue& v) { v["fill"][0] = "160"; }, JsonDecodingError::Kind::typeMismatch}),
    [](const auto& info) { return info.param.name; });

struct RefusalRepairCase {
    std::string name;
    JsonValue refusal;
};

class RefusalRepairTest : public ::testing::TestWithParam<RefusalRepairCase> {};

// The refusal list is the lenient part of decoding: a bad one is replaced, where a bad offset list
// makes the decoding throw. It is dropped as a whole, so nine usable entries followed by a text
// also give ten zeros.
TEST_P(RefusalRepairTest, AnUnusableRefusalListBecomesTenZeros) {
    JsonValue value = laneJson();
    value["refusal"] = GetParam().refusal;
    EXPECT_EQ(MeetingMixLaneBlocks::fromJson(value).refusal, Entries{});
}

INSTANTIATE_TEST_SUITE_P(Decoding, RefusalRepairTest,
                         ::testing::Values(RefusalRepairCase{"nineEntries", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
                                           RefusalRepairCase{"text", "gate"},
                                           RefusalRepairCase{"textEntry", {1, 1, 1, 1, 1, 1, 1, 1, 1, "x"}},
                                           RefusalRepairCase{"null", nullptr}),
                         [](const auto& info) { return info.param.name; });

TEST(MeetingMixWindowEvidenceJsonTest, BothLanesAreRequired) {
    MeetingMixWindowEvidence evidence;
    evidence.record(mic, 0, 1600, 3, true, std::nullopt, false);
    // The meeting run covers blocks 5 to 9 and has a negative offset, which must survive the round
    // trip.
    evidence.record(meet, 800, 800, -2, false, std::nullopt, false);
    JsonValue value = evidence.toJson();
    EXPECT_EQ(MeetingMixWindowEvidence::fromJson(value), evidence);

    // A missing lane is an error and is not read as a lane without samples.
    value.erase("meetingAudio");
    EXPECT_THROW(MeetingMixWindowEvidence::fromJson(value), JsonDecodingError);
}

}  // namespace
}  // namespace CaptureClientCore
