/*
 * Checks that sanitizeLogField turns arbitrary bytes into one capped token that can stand as a
 * value in a key=value log line. A table of inputs and exact outputs feeds a single parameterized
 * test, which also asserts rules that hold for every row, whatever its expected text. A separate
 * test pins the cap that applies when the caller passes none.
 */
#include "foundation/LogFieldSanitizer.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Text.h"

namespace CaptureFoundation {
namespace {

struct SanitizeCase {
    const char* name;
    std::string input;
    size_t maxBytes;
    std::string expected;
};

class LogFieldSanitizerTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(LogFieldSanitizerTest, Sanitizes) {
    const auto& c = GetParam();
    const std::string result = sanitizeLogField(c.input, c.maxBytes);
    EXPECT_EQ(result, c.expected);
    // A limit of 0 still allows one byte, so the bound is at least 1; this fits the empty input,
    // which becomes "_" rather than an empty field.
    EXPECT_LE(result.size(), std::max<size_t>(c.maxBytes, 1));
    EXPECT_TRUE(text::isValidUtf8(result));
    // A space, equals sign or line break left in the output would let a value such as "x
    // reason=ok" read as a further field or line.
    EXPECT_EQ(result.find_first_of(" =\n\r\t"), std::string::npos);
}

// The replacement is one "_" per character, not per byte: C2 80 gives one, while the ill-formed
// pair C0 AF gives two. The cap drops a character that does not fit whole: "ab" plus a four-byte
// emoji is 6 bytes, so limit 5 yields "ab". Literals are split before "b" because a hex escape
// would otherwise take it as another digit, and the "c0" row passes length 5 because its NUL would
// end a plain C string.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFieldSanitizerTest,
    ::testing::Values(
        SanitizeCase{"plain", "session-42", 128, "session-42"},
        SanitizeCase{"empty", "", 128, "_"},
        SanitizeCase{"spaces", "a b  c", 128, "a_b__c"},
        SanitizeCase{"equals", "k=v", 128, "k_v"},
        SanitizeCase{"forgedField", "x reason=ok\nstage=fake", 128, "x_reason_ok_stage_fake"},
        SanitizeCase{"c0", std::string("a\x00\x01\x1f" "b", 5), 128, "a___b"},
        SanitizeCase{"del", "a\x7F" "b", 128, "a_b"},
        SanitizeCase{"c1", "a\xC2\x80\xC2\x85\xC2\x9F" "b", 128, "a___b"},
        SanitizeCase{"lineSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", 128, "a_b_c"},
        SanitizeCase{"unicodeSpaces", "a\xC2\xA0" "b\xE3\x80\x80" "c", 128, "a_b_c"},
        SanitizeCase{"keepsLetters", "caf\xC3\xA9 \xF0\x9F\x98\x80", 128, "caf\xC3\xA9_\xF0\x9F\x98\x80"},
        SanitizeCase{"invalidByte", "a\xFF" "b", 128, "a_b"},
        SanitizeCase{"truncatedSequence", "a\xE2\x82", 128, "a_"},
        SanitizeCase{"overlong", "\xC0\xAF", 128, "__"},
        SanitizeCase{"capped", std::string(200, 'x'), 128, std::string(128, 'x')},
        SanitizeCase{"capOnScalarBoundary", "ab\xF0\x9F\x98\x80", 5, "ab"},
        SanitizeCase{"capExactScalar", "ab\xF0\x9F\x98\x80", 6, "ab\xF0\x9F\x98\x80"},
        SanitizeCase{"capAfterReplacement", "a b c", 3, "a_b"},
        SanitizeCase{"zeroLimitCountsAsOne", "abc", 0, "a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFieldSanitizer, DefaultCapIs128Bytes) {
    // The cap argument is left out here so that the default is what gets measured.
    EXPECT_EQ(sanitizeLogField(std::string(500, 'y')).size(), 128u);
    EXPECT_EQ(kLogFieldMaxBytes, 128u);
}

}  // namespace
}  // namespace CaptureFoundation
