/*
 * Checks the Base64 codec in its standard and URL-safe forms. Fixed vectors and tables of refusals
 * pin the exact text and the strictness of decoding; an encoder written bit by bit and the scalar
 * decoder then serve as references on long, damaged and random input. The standard decoder demands
 * full padding, the URL-safe one takes either none or the right amount, and both refuse unused
 * bits that are not zero.
 */
#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace CaptureFoundation::base64 {
namespace {

// One input with both of its encodings. The bytes FB FF BF split into the indexes 62, 63, 62, 63,
// which gives "+/+/" in one alphabet and "-_-_" in the other. The row of zero bytes needs an
// explicit length, since a plain literal would end at its first zero.
struct Vector {
    std::string bytes;
    std::string standard;
    std::string url;
};

class Base64VectorTest : public ::testing::TestWithParam<Vector> {};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific digits.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64VectorTest,
                         ::testing::Values(Vector{"", "", ""}, Vector{"f", "Zg==", "Zg"}, Vector{"fo", "Zm8=", "Zm8"},
                                           Vector{"foo", "Zm9v", "Zm9v"}, Vector{"foob", "Zm9vYg==", "Zm9vYg"},
                                           Vector{"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                           Vector{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                                           Vector{"\xFB\xFF\xBF", "+/+/", "-_-_"},
                                           Vector{std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
                                           Vector{"\xFF", "/w==", "_w"}));

TEST_P(Base64VectorTest, EncodesAndDecodes) {
    const auto& v = GetParam();
    EXPECT_EQ(encode(v.bytes), v.standard);
    EXPECT_EQ(decodeToString(v.standard), v.bytes);
    EXPECT_EQ(urlEncode(v.bytes), v.url);
    auto url = urlDecode(v.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(std::string(url->begin(), url->end()), v.bytes);
    // The URL-safe decoder also takes the correctly padded form.
    std::string padded = v.url;
    while (padded.size() % 4 != 0) padded.push_back('=');
    auto fromPadded = urlDecode(padded);
    ASSERT_TRUE(fromPadded.has_value()) << padded;
    EXPECT_EQ(std::string(fromPadded->begin(), fromPadded->end()), v.bytes);
}

struct Refusal {
    const char* name;
    std::string text;
};

// The trailingBits rows show the rule on unused bits. In "Zh==" the h is 33, or 100001, but a
// single byte uses only its top two bits, so the other four must be zero, as they are in g, 32.
// Accepting both would give one byte several spellings.
class Base64StrictTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(Base64StrictTest, StandardDecodeRefuses) { EXPECT_FALSE(decode(GetParam().text).has_value()) << GetParam().text; }

// GoogleTest builds test names from these strings, so they must be unique within the suite and
// hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64StrictTest,
    ::testing::Values(Refusal{"missingPadding", "Zg"}, Refusal{"shortPadding", "Zg="}, Refusal{"extraPadding", "Zm8=="},
                      Refusal{"onlyPadding", "===="}, Refusal{"threePads", "Z==="},
                      Refusal{"paddingInMiddle", "Zg==Zm8="}, Refusal{"paddingThenData", "Zm=v"},
                      Refusal{"trailingNewline", "Zm9v\n"}, Refusal{"innerSpace", "Zm9v YmFy"},
                      Refusal{"lineBreak", "Zm9v\r\nYmFy"}, Refusal{"urlAlphabetDash", "-_-_"},
                      Refusal{"trailingBitsOneByte", "Zh=="}, Refusal{"trailingBitsTwoBytes", "Zm9="},
                      Refusal{"singleCharacter", "Z"}, Refusal{"fiveCharacters", "Zm9vY"},
                      Refusal{"nonAscii", "Zm9\xC3\xA9"}, Refusal{"nulByte", std::string("Zm9\0", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

// Missing padding is fine here but partial padding is not: "Zg" and "Zg==" decode, "Zg=" does not.
// A full group such as "Zm9v" must carry none.
class Base64UrlStrictTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(Base64UrlStrictTest, UrlDecodeRefuses) { EXPECT_FALSE(urlDecode(GetParam().text).has_value()) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(Cases, Base64UrlStrictTest,
                         ::testing::Values(Refusal{"standardPlus", "+/+/"}, Refusal{"wrongPadding", "Zg="},
                                           Refusal{"paddingOnFullGroup", "Zm9v===="}, Refusal{"extraPadding", "Zm8=="},
                                           Refusal{"singleCharacter", "Z"}, Refusal{"fiveCharacters", "Zm9vY"},
                                           Refusal{"trailingBits", "Zh"}, Refusal{"space", "Zm 9v"},
                                           Refusal{"paddingInside", "Zg==Zg"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::vector<uint8_t> bytes;
    // Length n is checked before the next byte is added, so the lengths run from 0 to 299 and
    // cover each remainder modulo 3 many times.
    for (int n = 0; n < 300; ++n) {
        const std::string text = encode(bytes);
        ASSERT_EQ(text.size(), encodedLength(bytes.size()));
        EXPECT_EQ(decode(text), bytes) << n;
        const std::string url = urlEncode(bytes);
        ASSERT_EQ(url.size(), urlEncodedLength(bytes.size()));
        EXPECT_EQ(url.find('='), std::string::npos);
        EXPECT_EQ(urlDecode(url), bytes) << n;
        // 37 is odd, so the sequence 11, 48, 85 and so on passes through every byte value within
        // 256 steps.
        bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
}

// Bit by bit, straight from the definition: an independent reference for
// the block encoder.
std::string referenceEncode(const std::vector<uint8_t>& bytes, const char* alphabet, bool pad) {
    std::string out;
    size_t bit = 0;
    const size_t bits = bytes.size() * 8;
    while (bit < bits) {
        int index = 0;
        for (int k = 0; k < 6; ++k, ++bit) {
            // Bits are read from the top of each byte down, and zeros fill the last group past the
            // end of the input. The byte f, 01100110, gives 011001 and 100000, that is 25 and 32,
            // or "Zg"; padding makes it "Zg==".
            const int value = bit < bits ? (bytes[bit / 8] >> (7 - bit % 8)) & 1 : 0;
            index = (index << 1) | value;
        }
        out.push_back(alphabet[index]);
    }
    while (pad && out.size() % 4 != 0) out.push_back('=');
    return out;
}

TEST(Base64, MatchesTheDefinitionForLongInputs) {
    const char* standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<uint8_t> bytes;
    uint32_t state = 12345;
    for (int n = 0; n < 200; ++n) {
        ASSERT_EQ(encode(bytes), referenceEncode(bytes, standard, true)) << n;
        ASSERT_EQ(urlEncode(bytes), referenceEncode(bytes, urlSafe, false)) << n;
        // Unsigned arithmetic wraps at 32 bits, as this generator needs. The byte is taken from
        // bit 16 up, because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<uint8_t>(state >> 16));
    }
    // Every 6-bit index in every position of a block.
    std::vector<uint8_t> all;
    // 768 bytes are 256 full groups, so the text is 1024 characters long without padding. Adding i
    // / 256 keeps the three runs of 256 bytes from being identical.
    for (int i = 0; i < 3 * 256; ++i) all.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    EXPECT_EQ(encode(all), referenceEncode(all, standard, true));
    EXPECT_EQ(urlEncode(all), referenceEncode(all, urlSafe, false));
}

// The vector decoder against the one-group-at-a-time one: the same answer
// (bytes, or refusal) for every byte value at every position of several
// vector blocks, under each padding form, and for random texts.
TEST(Base64, VectorDecodingAnswersAsTheScalarDecoder) {
    std::vector<uint8_t> bytes(72);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 53 + 7);
    // 96 characters unpadded, then texts ending in one and two "=".
    const std::vector<std::string> bases = {encode(bytes), encode(std::span(bytes).first(71)),
                                            encode(std::span(bytes).first(70))};
    int64_t refused = 0;
    for (const std::string& base : bases) {
        // The undamaged text comes first, so that a difference found below can be put down to the
        // replaced byte.
        ASSERT_EQ(decode(base), scalarDecode(base));
        for (size_t position = 0; position < base.size(); ++position) {
            for (int value = 0; value < 256; ++value) {
                std::string text = base;
                text[position] = static_cast<char>(value);
                const auto expected = scalarDecode(text);
                ASSERT_EQ(decode(text), expected) << "byte " << value << " at " << position << " of " << base.size()
                                                  << " (" << position % 16 << " mod 16, " << position % 32
                                                  << " mod 32)";
                refused += expected ? 0 : 1;
            }
        }
    }
    // 192 of the 256 byte values lie outside the alphabet. The floor of 190 per position leaves a
    // little room for "=", which can be legal at the end. Without this check, two decoders that
    // wrongly accept the same texts could agree unnoticed.
    EXPECT_GT(refused, 3 * 96 * 190) << "the scalar decoder refuses nearly every replaced byte";

    // Random texts: mostly alphabet, with some "=", line breaks and other bytes.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The state must not start at zero, since shifts and exclusive-ors would keep it there. A
    // fixed start value makes failures repeatable.
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int64_t accepted = 0;
    std::vector<uint8_t> reused;
    for (int round = 0; round < 20000; ++round) {
        // Lengths are multiples of four up to 196, and about one text in eight gets 0 to 3
        // characters more, which also tries lengths that must be refused.
        const size_t length = (next() % 50) * 4 + (next() % 8 == 0 ? next() % 4 : 0);
        std::string text;
        for (size_t i = 0; i < length; ++i) text.push_back(alphabet[next() % 64]);
        const uint64_t kind = next() % 4;
        // Kind 0 leaves the text alone. Putting "=" over random characters often leaves unused
        // bits set in the character before it, so kinds 1 and 2 give both accepted and refused
        // texts.
        if (kind == 1 && !text.empty()) text.back() = '=';
        if (kind == 2 && text.size() >= 2) text.replace(text.size() - 2, 2, "==");
        if (kind == 3 && !text.empty()) text[next() % text.size()] = static_cast<char>(next() % 256);
        const auto expected = scalarDecode(text);
        ASSERT_EQ(decode(text), expected) << text;
        accepted += expected ? 1 : 0;
        // Into a reused buffer: the same bytes at its front.
        const auto decoded = decodeInto(text, reused);
        ASSERT_EQ(decoded.has_value(), expected.has_value()) << text;
        if (decoded) {
            // Just the reported number of bytes is compared, because the buffer may still hold the
            // rest of an earlier, longer result.
            ASSERT_EQ(std::vector<uint8_t>(reused.begin(), reused.begin() + static_cast<std::ptrdiff_t>(*decoded)),
                      *expected);
        }
    }
    // Guards against a run in which nearly all texts are refused, where equal answers would say
    // little about the decoded bytes.
    EXPECT_GT(accepted, 2000);
}

// The refusals of the table, far into a text, where whole blocks decode
// in vector form.
TEST(Base64, RefusalsInsideLongTexts) {
    // 96 bytes encode to 128 characters without padding, so the prefix is valid by itself and the
    // tail begins on a group boundary.
    const std::string prefix = encode(std::vector<uint8_t>(96, 0x5A));
    const std::vector<std::string> refused = {"Zg", "Zg=", "Zm8==", "====", "Z===", "Zg==Zm8=", "Zm=v",
                                              "Zm9v\n", "Zm9v YmFy", "Zm9v\r\nYmFy", "-_-_", "Zh==", "Zm9=",
                                              "Z", "Zm9vY", "Zm9\xC3\xA9", std::string("Zm9\0", 4)};
    for (const auto& tail : refused) {
        EXPECT_FALSE(decode(prefix + tail).has_value()) << tail;
        // With the tail in front, padding that was misplaced only by its amount now also stands in
        // the middle of the text, and decoding must not go on past it.
        EXPECT_FALSE(decode(tail + prefix).has_value()) << tail;
    }
}

TEST(Base64, AudioFrameLength) {
    // A 100 ms frame of 16 kHz mono 16-bit PCM.
    std::vector<uint8_t> frame(3200);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    const std::string text = encode(frame);
    // 3200 bytes are 1066 full groups of three and 2 bytes over, so 1067 groups of four characters
    // make 4268, with one "=" at the end.
    EXPECT_EQ(text.size(), 4268u);
    // The last two bytes are 7E and 7F, the low bytes of 3198 and 3199. The final four bits 1111
    // and two zero bits give 60, the digit 8.
    EXPECT_EQ(text.substr(text.size() - 2), "8=");
    EXPECT_EQ(decode(text), frame);
}

TEST(Base64, AppendEncodedKeepsExistingText) {
    std::string out = "{\"audio\":\"";
    const std::vector<uint8_t> bytes{'f', 'o', 'o', 'b'};
    // Writes behind the text already in out, so a JSON string can be built in one buffer. The
    // Base64 digits need no escaping there.
    appendEncoded(out, bytes);
    out += "\"}";
    EXPECT_EQ(out, "{\"audio\":\"Zm9vYg==\"}");
}

}  // namespace
}  // namespace CaptureFoundation::base64
