/*
 * Checks that random UUIDs are well-formed version 4 values and that parsing accepts only the
 * 36-character hyphenated form. Text and bytes are compared in both directions, so parse and
 * toString are held to the same layout. Upper-case digits are refused unless the second argument
 * of parse allows them, and output is lower case either way.
 */
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace CaptureFoundation {
namespace {

TEST(Uuid, RandomIsVersion4LowerCaseAndRoundTrips) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid uuid = Uuid::random();
        EXPECT_EQ(uuid.version(), 4);
        // The top two bits of byte 8 must be 10, which leaves 8, 9, a or b as the first digit of
        // the fourth group; the check on text[19] below sees the same bits in the text.
        EXPECT_EQ(uuid.bytes[8] & 0xC0, 0x80);  // RFC variant
        const std::string text = uuid.toString();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and another
        // hyphen come before it.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
        EXPECT_EQ(Uuid::parse(text), uuid);
        seen.insert(text);
    }
    // A repeat among 200 values with 122 random bits each is practically impossible, so a smaller
    // set points to a broken random source.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, KnownValue) {
    auto uuid = Uuid::parse("0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f70");
    ASSERT_TRUE(uuid.has_value());
    // The first and last bytes pin the order: bytes follow the text from left to right.
    EXPECT_EQ(uuid->bytes[0], 0x0F);
    EXPECT_EQ(uuid->bytes[15], 0x70);
    EXPECT_EQ(uuid->toString(), "0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f70");
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->isNil());
    EXPECT_FALSE(uuid->isNil());
}

struct ParseCase {
    const char* name;
    std::string text;
    bool lowerOnly;   // accepted without the flag
    bool withUpper;   // accepted with acceptUpperCase
};

class UuidParseTest : public ::testing::TestWithParam<ParseCase> {};

// Runs each text through both modes, since a malformed one has to fail even when upper case is
// allowed.
TEST_P(UuidParseTest, IsStrict) {
    const auto& c = GetParam();
    EXPECT_EQ(Uuid::parse(c.text).has_value(), c.lowerOnly) << c.text;
    EXPECT_EQ(Uuid::parse(c.text, true).has_value(), c.withUpper) << c.text;
}

// Several rows keep the right length of 36, so that a length check alone cannot refuse them: a
// hyphen moved by one place, underscores as separators, a hyphen in place of a digit, and a
// leading space with the last digit dropped. The version digit is not checked, so a version 1
// value parses.
INSTANTIATE_TEST_SUITE_P(
    Cases, UuidParseTest,
    ::testing::Values(ParseCase{"lower", "0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f70", true, true},
                      ParseCase{"upper", "0F8C1C6E-3B5A-4D6E-9B1F-2A3C4D5E6F70", false, true},
                      ParseCase{"mixed", "0f8c1c6e-3B5A-4d6e-9b1f-2a3c4d5e6f70", false, true},
                      ParseCase{"nonV4Accepted", "0f8c1c6e-3b5a-1d6e-9b1f-2a3c4d5e6f70", true, true},
                      ParseCase{"empty", "", false, false},
                      ParseCase{"short", "0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f7", false, false},
                      ParseCase{"long", "0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f700", false, false},
                      ParseCase{"noHyphens", "0f8c1c6e3b5a4d6e9b1f2a3c4d5e6f70", false, false},
                      ParseCase{"hyphenMoved", "0f8c1c6-e3b5a-4d6e-9b1f-2a3c4d5e6f70", false, false},
                      ParseCase{"underscoreSeparator", "0f8c1c6e_3b5a_4d6e_9b1f_2a3c4d5e6f70", false, false},
                      ParseCase{"braces", "{0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f7}", false, false},
                      ParseCase{"nonHex", "0f8c1c6g-3b5a-4d6e-9b1f-2a3c4d5e6f70", false, false},
                      ParseCase{"hyphenInsteadOfDigit", "0f8c1c6e-3b5a-4d6e-9b1f--a3c4d5e6f70", false, false},
                      ParseCase{"leadingSpace", " 0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f7", false, false},
                      ParseCase{"pathTraversal", "../../../../../../../../../../../../", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uuid, UpperCaseInputWritesLowerCase) {
    EXPECT_EQ(Uuid::parse("0F8C1C6E-3B5A-4D6E-9B1F-2A3C4D5E6F70", true)->toString(),
              "0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f70");
}

}  // namespace
}  // namespace CaptureFoundation
