/*
 * Pins the JSON form of a stop intent and the text and consequences of the reason it carries. A
 * reason is first checked alone, as a string that converts both ways and as three flags from
 * meaningOf, and then inside an intent that is encoded, compared with a literal and decoded again.
 * Decoding is strict about the three required keys and their types but lenient about extra keys,
 * and a refusal surfaces as JsonDecodingError. The tests share no state, so their order does not
 * matter.
 */
#include "CaptureClientCore/model/CaptureStopIntent.h"

#include <gtest/gtest.h>

#include "foundation/Json.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

TEST(CaptureStopIntentTests, TerminationReasonStringsAreCaseNames) {
    const std::pair<CaptureTerminationReason, std::string_view> table[] = {
        {CaptureTerminationReason::crash, "crash"},
        {CaptureTerminationReason::intentionalQuit, "intentionalQuit"},
        {CaptureTerminationReason::explicitStop, "explicitStop"},
        {CaptureTerminationReason::remoteStop, "remoteStop"},
        {CaptureTerminationReason::authorityLoss, "authorityLoss"},
    };
    for (const auto& [reason, text] : table) {
        EXPECT_EQ(toString(reason), text);
        EXPECT_EQ(json::decode<CaptureTerminationReason>(JsonValue(std::string(text))), reason);
    }
    // Matching is exact: snake case, a capital first letter and the empty string are refused, so a
    // reason spelled another way fails to decode and is not mapped to a default.
    for (std::string_view bad : {"intentional_quit", "Crash", "", "remote_stop"}) {
        EXPECT_THROW(json::decode<CaptureTerminationReason>(JsonValue(std::string(bad))), JsonDecodingError) << bad;
    }
}

// The journal keeps the user's own stops and a lost authority; only a quit
// gives up the finalization's retries and the relaunch.
TEST(CaptureStopIntentTests, WhatEachTerminationReasonMeans) {
    struct Row {
        CaptureTerminationReason reason;
        bool finalInJournal;
        bool finalizationRetried;
        bool resumedOnRelaunch;
    };
    // The flags do not follow from one another: crash is not final in the journal yet is retried
    // and resumed, while explicitStop is final and still has both. remoteStop and explicitStop
    // differ only in finalInJournal.
    const Row rows[] = {
        {CaptureTerminationReason::crash, false, true, true},
        {CaptureTerminationReason::intentionalQuit, true, false, false},
        {CaptureTerminationReason::explicitStop, true, true, true},
        {CaptureTerminationReason::remoteStop, false, true, true},
        {CaptureTerminationReason::authorityLoss, true, true, true},
    };
    for (const Row& row : rows) {
        const CaptureTerminationMeaning meaning = meaningOf(row.reason);
        EXPECT_EQ(meaning.finalInJournal, row.finalInJournal) << toString(row.reason);
        EXPECT_EQ(meaning.finalizationRetried, row.finalizationRetried) << toString(row.reason);
        EXPECT_EQ(meaning.resumedOnRelaunch, row.resumedOnRelaunch) << toString(row.reason);
    }
}

TEST(CaptureStopIntentTests, EncodesExactlyThreeKeysAndRoundTrips) {
    // The time is larger than a 32-bit integer can hold (1700000000123 against at most
    // 4294967295), so the round trip would also expose a narrowed field.
    CaptureStopIntent intent{"s1", 1700000000123, CaptureTerminationReason::remoteStop};
    JsonValue encoded = intent.toJson();
    EXPECT_JSON_EQ(encoded, json::parse(R"({"sessionId":"s1","requestedAtMs":1700000000123,"reason":"remoteStop"})"));
    EXPECT_EQ(CaptureStopIntent::fromJson(encoded), intent);
}

TEST(CaptureStopIntentTests, DecodingRules) {
    struct Case {
        const char* name;
        const char* text;
        bool decodes;
    };
    // Each refused row departs from the first row in one place, so the name printed on failure
    // points at the rule that broke. A null time is refused just like a missing one, and 5.5 is
    // not rounded to 5.
    const Case cases[] = {
        {"all keys", R"({"sessionId":"s","requestedAtMs":5,"reason":"crash"})", true},
        {"unknown key ignored", R"({"sessionId":"s","requestedAtMs":5,"reason":"crash","x":1})", true},
        {"missing requestedAtMs", R"({"sessionId":"s","reason":"crash"})", false},
        {"null requestedAtMs", R"({"sessionId":"s","requestedAtMs":null,"reason":"crash"})", false},
        {"string time", R"({"sessionId":"s","requestedAtMs":"5","reason":"crash"})", false},
        {"fractional time", R"({"sessionId":"s","requestedAtMs":5.5,"reason":"crash"})", false},
        {"unknown reason", R"({"sessionId":"s","requestedAtMs":5,"reason":"quit"})", false},
        {"missing session", R"({"requestedAtMs":5,"reason":"crash"})", false},
    };
    for (const auto& c : cases) {
        JsonValue value = json::parse(c.text);
        if (c.decodes) {
            EXPECT_NO_THROW(CaptureStopIntent::fromJson(value)) << c.name;
        } else {
            EXPECT_THROW(CaptureStopIntent::fromJson(value), JsonDecodingError) << c.name;
        }
    }
}

}  // namespace
}  // namespace CaptureClientCore
