/*
 * Tests the two text forms of a filing reference, "c:" and "ek:", each followed by 43 base64url
 * characters. eventKit derives the second form by hashing calendar identifiers, validated accepts
 * both forms, and connected accepts only the first. Unusable input gives an empty optional, not an
 * error.
 */
#include "CaptureClientCore/model/CaptureFilingRef.h"

#include <gtest/gtest.h>

namespace CaptureClientCore {
namespace {

namespace FilingRef = CaptureFilingRef;
// A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
// without padding. This sample also includes the two symbols special to base64url, - and _.
const std::string body43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

TEST(CaptureFilingRefTests, EventKitReferenceIsTheDigestOfTheSeriesIdentity) {
    const auto reference = FilingRef::eventKit("source-1", "calendar-2", "series-3", true);
    ASSERT_TRUE(reference);
    // SHA-256 of "kelbrin-filing-series-v1\neventkit\nsource-1\ncalendar-2\nseries-3", base64url unpadded.
    EXPECT_EQ(*reference, "ek:44ht8siTN74aggnzS-qicsGFOxWQF2eEOZ5kLxXxQwA");
    // 3 characters of prefix plus 43 of digest.
    EXPECT_EQ(reference->size(), 46u);
    EXPECT_EQ(FilingRef::validated(reference), reference);
    EXPECT_EQ(FilingRef::eventKit("source-1", "calendar-2", "series-3", true), reference);
    EXPECT_EQ(FilingRef::eventKit("source-1", "calendar-9", "series-3", true),
              "ek:yx0Pz7hWLEI4hQyj1xis6XH8bhzCWSribaQFLUVP5tU");
}

TEST(CaptureFilingRefTests, EventKitNeedsARecurringEventAndUsableIdentifiers) {
    struct Case {
        std::optional<std::string> source, calendar, external;
        bool recurring;
    };
    // The identifiers are joined with newlines before hashing, so a newline inside one could make
    // two different series produce the same input. Each row breaks a single condition, and one is
    // enough to refuse.
    const Case cases[] = {
        {"s", "c", "e", false},
        {std::nullopt, "c", "e", true},
        {"s", "", "e", true},
        {"s", "c", std::nullopt, true},
        {"s", "c", "series\nother", true},
        {"s\n", "c", "e", true},
        {"s", "c\n", "e", true},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(FilingRef::eventKit(c.source, c.calendar, c.external, c.recurring))
            << c.source.value_or("-") << "/" << c.calendar.value_or("-") << "/" << c.external.value_or("-");
    }
}

TEST(CaptureFilingRefTests, ValidationOfBothForms) {
    struct Case {
        std::optional<std::string> value;
        bool valid;
        bool connected;
    };
    // The body must have exactly 43 characters from the base64url alphabet, so +, / and the
    // padding sign are refused, and the prefix is case-sensitive.
    const Case cases[] = {
        {"c:" + body43, true, true},
        {"ek:" + body43, true, false},
        {"c:" + body43.substr(1), false, false},
        {"c:" + body43 + "A", false, false},
        {"ek:" + body43.substr(0, 42) + "+", false, false},
        {"ek:" + body43.substr(0, 42) + "/", false, false},
        {"c:" + body43.substr(0, 42) + "=", false, false},
        {"c:" + body43.substr(0, 41) + "é", false, false},  // 43 scalars, one of them not ASCII
        {"c:" + body43.substr(0, 42) + " ", false, false},
        {"C:" + body43, false, false},
        {"EK:" + body43, false, false},
        {"x:" + body43, false, false},
        {body43, false, false},
        {"", false, false},
        {"c:", false, false},
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const auto what = c.value.value_or("<absent>");
        // Accepted input comes back unchanged, with no trimming or rewriting.
        EXPECT_EQ(FilingRef::validated(c.value), c.valid ? c.value : std::nullopt) << what;
        EXPECT_EQ(FilingRef::connected(c.value), c.connected ? c.value : std::nullopt) << what;
    }
}

}  // namespace
}  // namespace CaptureClientCore
