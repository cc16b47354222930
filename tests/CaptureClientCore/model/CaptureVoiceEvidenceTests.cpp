/*
 * Checks the rule that ties three bit masks together: the evaluated mask lies in 0 to 1023, and
 * the local and double-talk masks are subsets of it that share no bit. The same rule is tried at
 * two ways in: the checked make, which answers with an empty optional, and fromJson, which throws.
 * Values built directly with braces here already keep the rule.
 */
#include "CaptureClientCore/model/CaptureVoiceEvidence.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Json.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

TEST(CaptureVoiceEvidenceTests, CheckedConstructionFollowsTheInvariants) {
    struct Case {
        int64_t evaluated, local, doubleTalk;
        bool valid;
    };
    // {1023, 1, 1} fails because bit 0 is in both inner masks, {1, 2, 0} because bit 1 was not
    // evaluated, and {3, 0, 4} because bit 2 lies outside 3. In {5, 4, 4} both inner masks are
    // subsets of 5, so the overlap alone refuses it. 1024 is the first value past the ten-bit
    // range.
    const Case cases[] = {
        {1023, 1023, 0, true},  {1023, 0, 1023, true}, {1023, 1, 1, false}, {0, 0, 0, true},
        {1, 2, 0, false},       {1024, 0, 0, false},   {-1, 0, 0, false},   {1023, 3, 12, true},
        {5, 4, 4, false},       {3, 0, 4, false},      {1023, -1, 0, false}, {1023, 0, 1024, false},
    };
    for (const auto& c : cases) {
        auto evidence = CaptureVoiceEvidence::make(c.evaluated, c.local, c.doubleTalk);
        EXPECT_EQ(evidence.has_value(), c.valid) << c.evaluated << "/" << c.local << "/" << c.doubleTalk;
        if (evidence) {
            EXPECT_EQ(*evidence, (CaptureVoiceEvidence{c.evaluated, c.local, c.doubleTalk}));
        }
    }
}

TEST(CaptureVoiceEvidenceTests, JsonAlwaysHasTheThreeMasks) {
    CaptureVoiceEvidence evidence{1023, 3, 12};
    EXPECT_JSON_EQ(evidence.toJson(), json::parse(R"({"evaluatedMask":1023,"localVoiceMask":3,"doubleTalkMask":12})"));
    EXPECT_EQ(CaptureVoiceEvidence::fromJson(evidence.toJson()), evidence);
    EXPECT_JSON_EQ((CaptureVoiceEvidence{}).toJson(),
              json::parse(R"({"evaluatedMask":0,"localVoiceMask":0,"doubleTalkMask":0})"));
}

TEST(CaptureVoiceEvidenceTests, DecodingRefusesInvalidMasksWithTheirText) {
    const char* invalid[] = {
        R"({"evaluatedMask":5,"localVoiceMask":4,"doubleTalkMask":4})",
        R"({"evaluatedMask":1024,"localVoiceMask":0,"doubleTalkMask":0})",
        R"({"evaluatedMask":1,"localVoiceMask":2,"doubleTalkMask":0})",
        R"({"evaluatedMask":-1,"localVoiceMask":0,"doubleTalkMask":0})",
    };
    for (const char* text : invalid) {
        try {
            CaptureVoiceEvidence::fromJson(json::parse(text));
            // Reached only when fromJson returned. Without it a decode that wrongly succeeds would
            // go unnoticed, because the other checks sit in the catch block.
            ADD_FAILURE() << text;
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), JsonDecodingError::Kind::dataCorrupted) << text;
            EXPECT_NE(std::string(error.what()).find("voice evidence masks are out of range or overlap"),
                      std::string::npos);
        }
    }
    try {
        CaptureVoiceEvidence::fromJson(json::parse(R"({"evaluatedMask":1,"localVoiceMask":0})"));
        ADD_FAILURE() << "decoded without doubleTalkMask";
    } catch (const JsonDecodingError& error) {
        // A missing mask is reported as an absent key and not as corrupted data, so the kind tells
        // the two faults apart.
        EXPECT_EQ(error.kind(), JsonDecodingError::Kind::keyNotFound);
    }
    EXPECT_THROW(CaptureVoiceEvidence::fromJson(json::parse(R"({"evaluatedMask":1.5,"localVoiceMask":0,"doubleTalkMask":0})")),
                 JsonDecodingError);
}

}  // namespace
}  // namespace CaptureClientCore
