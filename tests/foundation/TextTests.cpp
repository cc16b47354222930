/*
 * Checks the UTF-8 text helpers: counting, validation, case mapping, normalization, cutting,
 * trimming and whitespace classification. The shared string constants at the top are chosen so
 * that bytes, scalars, UTF-16 units and graphemes disagree, and several tables reuse them, so
 * changing one constant shifts expected numbers in more than one test. Table-driven tests take
 * each row through GetParam, and plain tests cover the rest. The last two check that
 * text-returning functions repair bad input and that grapheme counting works from several threads
 * at once.
 */
#include "foundation/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace CaptureFoundation::text {
namespace {

// Pieces of text, by UTF-8 bytes.
const std::string kEAcute = "\xC3\xA9";                   // U+00E9
// Three bytes and two scalars but one grapheme, and NFC turns it into kEAcute, so it separates the
// counting units and also serves the normalization test.
const std::string kECombining = "e\xCC\x81";              // e + U+0301
const std::string kGrinning = "\xF0\x9F\x98\x80";         // U+1F600
// Two scalars of four bytes each, both outside the BMP, so this is 8 bytes and 4 UTF-16 units but
// one grapheme.
const std::string kThumbsMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // U+1F44D U+1F3FD
// The size is 4+3+4+3+4 = 18 bytes. In UTF-16 the three people take two units each and the two
// joiners one each, giving 8 units for 5 scalars and one grapheme.
const std::string kFamily =                               // man ZWJ woman ZWJ girl
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string kFlagJapan = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";  // regional indicators J P
const std::string kHangulJamo = "\xE1\x84\x80\xE1\x85\xA1";         // U+1100 U+1161 (one syllable)
const std::string kCrLf = "\r\n";

// Holds the expected length of one text in three units; the name becomes the test's suffix, so it
// must be unique in the table and contain only characters valid in a test name.
struct CountCase {
    const char* name;
    std::string text;
    int64_t scalars;
    int64_t utf16;
    int64_t graphemes;
};

class TextCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(TextCountTest, CountsInEachUnit) {
    const auto& c = GetParam();
    EXPECT_EQ(unicodeScalarCount(c.text), c.scalars);
    EXPECT_EQ(utf16Count(c.text), c.utf16);
    EXPECT_EQ(graphemeCount(c.text), c.graphemes);
}

// The "mixed" row adds up piece by piece: "a" is 1/1/1, the emoji 1/2/1, the combining pair 2/2/1
// and "z" 1/1/1, which gives 5 scalars, 6 UTF-16 units and 4 graphemes. In "twoFlags" four
// regional indicators pair off from the left into two flags instead of merging into one cluster.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextCountTest,
    ::testing::Values(CountCase{"empty", "", 0, 0, 0}, CountCase{"ascii", "hello", 5, 5, 5},
                      CountCase{"precomposed", kEAcute, 1, 1, 1}, CountCase{"combining", kECombining, 2, 2, 1},
                      CountCase{"astral", kGrinning, 1, 2, 1}, CountCase{"skinTone", kThumbsMedium, 2, 4, 1},
                      CountCase{"zwjFamily", kFamily, 5, 8, 1}, CountCase{"flag", kFlagJapan, 2, 4, 1},
                      CountCase{"twoFlags", kFlagJapan + kFlagJapan, 4, 8, 2}, CountCase{"jamo", kHangulJamo, 2, 2, 1},
                      CountCase{"crlf", kCrLf, 2, 2, 1},
                      CountCase{"mixed", "a" + kGrinning + kECombining + "z", 5, 6, 4},
                      // Ill-formed sequences count as one U+FFFD each.
                      CountCase{"invalidByte", std::string("a\xFF" "b"), 3, 3, 3},
                      CountCase{"truncatedSequence", std::string("\xE2\x82"), 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValidityCase {
    const char* name;
    std::string text;
    bool valid;
};

class TextValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(TextValidityTest, ChecksUtf8) { EXPECT_EQ(isValidUtf8(GetParam().text), GetParam().valid); }

// The rows sit on the edges of well-formed UTF-8. F4 8F BF BF is U+10FFFF, the last scalar, and F4
// 90 80 80 would be one past it. ED A0 80 would encode the surrogate U+D800, and both overlong
// rows spell "/" in more bytes than it needs. An embedded NUL is valid, and its row passes an
// explicit length so that the string is not cut at it.
INSTANTIATE_TEST_SUITE_P(Cases, TextValidityTest,
                         ::testing::Values(ValidityCase{"ascii", "abc", true}, ValidityCase{"emoji", kFamily, true},
                                           ValidityCase{"nul", std::string("a\0b", 3), true},
                                           ValidityCase{"maxScalar", "\xF4\x8F\xBF\xBF", true},
                                           ValidityCase{"aboveMax", "\xF4\x90\x80\x80", false},
                                           ValidityCase{"overlongSlash", "\xC0\xAF", false},
                                           ValidityCase{"overlongThreeByte", "\xE0\x80\xAF", false},
                                           ValidityCase{"surrogate", "\xED\xA0\x80", false},
                                           ValidityCase{"loneContinuation", "\x80", false},
                                           ValidityCase{"truncated", "\xF0\x9F\x98", false},
                                           ValidityCase{"latin1", "caf\xE9", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Text, CaseMappingInTheRootLocale) {
    EXPECT_EQ(lowercased("HeLLo \xC3\x89T\xC3\x89"), "hello \xC3\xA9t\xC3\xA9");
    // Full case mapping can change the number of letters: the single sharp s becomes two, so
    // callers cannot assume equal lengths.
    EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");
    // Root locale: I lower-cases to i, not to dotless i.
    EXPECT_EQ(lowercased("I"), "i");
    EXPECT_EQ(uppercased("i"), "I");
    // Sigma is followed by a letter here, so it maps to the ordinary form CF 83, not the
    // word-final form CF 82.
    EXPECT_EQ(lowercased("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // final-sigma context: "ΣΑ" -> "σα"
    EXPECT_EQ(uppercased(kGrinning), kGrinning);
}

TEST(Text, NormalizationComposes) {
    // The two spellings differ as bytes, so a plain string comparison would call them unequal;
    // canonicallyEqual below must see through that.
    EXPECT_EQ(nfc(kECombining), kEAcute);
    EXPECT_EQ(nfc(kEAcute), kEAcute);
    EXPECT_EQ(nfc("abc"), "abc");
    EXPECT_TRUE(canonicallyEqual(kECombining, kEAcute));
    EXPECT_FALSE(canonicallyEqual("e", kEAcute));
    // Angstrom sign U+212B is canonically A with ring U+00C5.
    EXPECT_TRUE(canonicallyEqual("\xE2\x84\xAB", "\xC3\x85"));
}

struct GraphemePrefixCase {
    std::string text;
    int64_t max;
    std::string expected;
};

class TextGraphemePrefixTest : public ::testing::TestWithParam<GraphemePrefixCase> {};

TEST_P(TextGraphemePrefixTest, KeepsClustersWhole) {
    EXPECT_EQ(prefixGraphemes(GetParam().text, GetParam().max), GetParam().expected);
}

// A limit of zero or less gives an empty string, and one beyond the end returns the whole text.
// The limit counts clusters, not bytes: with limit 1, kFamily + "x" keeps all 18 bytes of the
// family and drops only "x".
INSTANTIATE_TEST_SUITE_P(Cases, TextGraphemePrefixTest,
                         ::testing::Values(GraphemePrefixCase{"abc", 2, "ab"}, GraphemePrefixCase{"abc", 3, "abc"},
                                           GraphemePrefixCase{"abc", 10, "abc"}, GraphemePrefixCase{"abc", 0, ""},
                                           GraphemePrefixCase{"abc", -1, ""},
                                           GraphemePrefixCase{kFamily + "x", 1, kFamily},
                                           GraphemePrefixCase{kECombining + kECombining, 1, kECombining},
                                           GraphemePrefixCase{"a" + kFlagJapan + kFlagJapan, 2, "a" + kFlagJapan}));

struct BytePrefixCase {
    std::string text;
    int64_t max;
    CutBoundary boundary;
    std::string expected;
};

class TextBytePrefixTest : public ::testing::TestWithParam<BytePrefixCase> {};

TEST_P(TextBytePrefixTest, CutsOnTheBoundary) {
    const auto& c = GetParam();
    const std::string result = prefixUtf8Bytes(c.text, c.max, c.boundary);
    EXPECT_EQ(result, c.expected);
    // A negative limit is treated as 0, hence the clamp; the cut may fall short of the limit but
    // must not exceed it.
    EXPECT_LE(static_cast<int64_t>(result.size()), std::max<int64_t>(c.max, 0));
    EXPECT_TRUE(isValidUtf8(result));
}

using B = CutBoundary;
// The same limit can give different results by boundary. kFamily is 18 bytes, so at 17 the scalar
// cut drops the last four-byte person and keeps 14 bytes, ending in a joiner, while the cluster
// cut has no whole cluster that fits and returns nothing. Likewise kECombining at 2 bytes gives
// "e" or an empty string. In the repair rows "ab" plus FF becomes 5 bytes, so limit 3 leaves "ab"
// and limit 5 keeps everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextBytePrefixTest,
    ::testing::Values(BytePrefixCase{"abcdef", 3, B::scalar, "abc"}, BytePrefixCase{"abc", 3, B::scalar, "abc"},
                      BytePrefixCase{"abc", 0, B::scalar, ""}, BytePrefixCase{"abc", -4, B::graphemeCluster, ""},
                      BytePrefixCase{"a" + kGrinning, 4, B::scalar, "a"},
                      BytePrefixCase{"a" + kGrinning, 5, B::scalar, "a" + kGrinning},
                      BytePrefixCase{"a" + kEAcute, 2, B::scalar, "a"},
                      BytePrefixCase{kECombining, 2, B::scalar, "e"},
                      BytePrefixCase{kECombining, 2, B::graphemeCluster, ""},
                      BytePrefixCase{"x" + kECombining, 3, B::graphemeCluster, "x"},
                      BytePrefixCase{kFamily, 17, B::scalar, kFamily.substr(0, 14)},
                      BytePrefixCase{kFamily, 17, B::graphemeCluster, ""},
                      // Ill-formed input is repaired first, so the cut counts U+FFFD's three bytes.
                      BytePrefixCase{std::string("ab\xFF"), 3, B::scalar, "ab"},
                      BytePrefixCase{std::string("ab\xFF"), 5, B::scalar, "ab\xEF\xBF\xBD"}));

struct TrimCase {
    std::string text;
    std::string expected;
};

class TextTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TextTrimTest, RemovesUnicodeWhitespaceAtBothEnds) {
    EXPECT_EQ(trimmed(GetParam().text), GetParam().expected);
    // Ties the two functions together: a text is blank exactly when trimming leaves nothing, which
    // includes the empty string.
    EXPECT_EQ(isBlank(GetParam().text), GetParam().expected.empty());
}

// Whitespace inside the text stays, as in " a b " giving "a b"; only the ends are stripped.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextTrimTest,
    ::testing::Values(TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{" a b ", "a b"}, TrimCase{"\t\r\n a\n", "a"},
                      TrimCase{"\xC2\xA0x\xE3\x80\x80", "x"},              // no-break space, ideographic space
                      TrimCase{"\xE2\x80\xA8x\xE2\x80\xA9", "x"},          // line / paragraph separators
                      TrimCase{"\xC2\x85x\x0B\x0C", "x"},                  // NEL, VT, FF
                      TrimCase{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not White_Space
                      TrimCase{" " + kGrinning + " ", kGrinning}));

TEST(Text, WhitespaceClassification) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028', U'\u2029',
                       U'\u202F', U'\u205F', U'\u3000', U'\u0085'}) {
        // The cast makes a failure print the code point as a number.
        EXPECT_TRUE(isWhitespace(c)) << static_cast<uint32_t>(c);
    }
    // U+200B and U+00AD are invisible yet not whitespace, and NUL is not either, so appearance is
    // no guide to the result.
    for (char32_t c : {U'a', U'_', U'\u200B', U'\u00AD', U'\0', U'\U0001F600'}) {
        EXPECT_FALSE(isWhitespace(c)) << static_cast<uint32_t>(c);
    }
}

TEST(Text, FunctionsReturningTextRepairInvalidInput) {
    // C0 AF is an overlong "/", which must be replaced rather than decoded to a slash.
    const std::string bad = "a\xC0\xAF" "b";
    for (const std::string& out : {lowercased(bad), nfc(bad), trimmed(bad), prefixGraphemes(bad, 10)}) {
        EXPECT_TRUE(isValidUtf8(out)) << out;
        // "a" takes byte 0, so the first replacement character must start at byte 1; this also
        // shows that the valid text before the bad bytes is kept.
        EXPECT_EQ(out.find("\xEF\xBF\xBD"), 1u) << out;
    }
}

TEST(Text, GraphemeCountsAgreeAcrossThreads) {
    // Each thread has its own iterator; counts must not interfere.
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the vector does not reallocate and each thread writes
    // only its own element without a lock.
    std::vector<int64_t> counts(4, 0);
    for (size_t t = 0; t < counts.size(); ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs; the counts are shared by reference.
        threads.emplace_back([&, t] {
            int64_t total = 0;
            // The text has four graphemes (family, accented e, "a", "b"), so 200 rounds add up to
            // 800.
            for (int i = 0; i < 200; ++i) total += graphemeCount(kFamily + kECombining + "ab");
            counts[t] = total;
        });
    }
    // Joining first ensures that every total is written before it is read below, and a std::thread
    // destroyed while still joinable would terminate the program.
    for (auto& thread : threads) thread.join();
    for (int64_t count : counts) EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace CaptureFoundation::text
