/*
 * Checks that hex encoding and decoding undo each other for all byte values, and that decode gives
 * an empty optional for text that is not strictly pairs of hex digits. Decoding takes either
 * letter case unless LetterCase::lower is asked for.
 */
#include "foundation/Hex.h"

#include <gtest/gtest.h>

namespace CaptureFoundation::hex {
namespace {

TEST(Hex, EncodesLowerCase) {
    const std::vector<uint8_t> bytes{0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(encode(bytes), "000fa5ff");
    EXPECT_EQ(encodeUpper(bytes), "000FA5FF");
    EXPECT_EQ(encode(std::string_view("")), "");
    EXPECT_EQ(decode("000fa5ff"), bytes);
    EXPECT_EQ(decode("000FA5ff"), bytes);
}

TEST(Hex, RoundTripsEveryByte) {
    std::vector<uint8_t> bytes;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(decode(encode(bytes), LetterCase::lower), bytes);
    EXPECT_EQ(decode(encodeUpper(bytes)), bytes);
}

struct Refusal {
    std::string text;
    LetterCase letters;
};

class HexStrictTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(HexStrictTest, Refuses) { EXPECT_FALSE(decode(GetParam().text, GetParam().letters).has_value()) << GetParam().text; }

// Lenient number parsers often take a "0x" prefix, a sign or trailing whitespace; here they are
// refused. "AB" fails just because of LetterCase::lower.
INSTANTIATE_TEST_SUITE_P(Cases, HexStrictTest,
                         ::testing::Values(Refusal{"abc", LetterCase::any}, Refusal{"0x00", LetterCase::any},
                                           Refusal{"00 ff", LetterCase::any}, Refusal{"0g", LetterCase::any},
                                           Refusal{"ff\n", LetterCase::any}, Refusal{"AB", LetterCase::lower},
                                           Refusal{"-1", LetterCase::any}, Refusal{"+f", LetterCase::any}));

}  // namespace
}  // namespace CaptureFoundation::hex
