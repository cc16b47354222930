/*
 * Covers the JSON layer from text to values and back: parse and tryParse, encode, the keyed
 * readers, integralNumber, the key-set checks and decodeStrict. Most groups are tables of cases
 * fed to one parameterized body, and outcomeOf turns a reader's value, empty optional or thrown
 * JsonDecodingError into an Outcome that rows can state. Where the library's own parser or dump
 * gives a reference answer, the tests compare with it, and they spell out results by hand where
 * this layer is stricter. Later groups build on earlier ones, since reader cases get their input
 * through parse.
 */
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace JsonTestEnums {
enum class Shade { light, dark };
inline std::string_view toString(Shade shade) { return shade == Shade::light ? "light" : "dark"; }
// The unnamed pointer is never read. It only tells overloads for different enums apart, since C++
// cannot overload on the return type alone.
inline std::optional<Shade> fromString(std::string_view text, Shade*) {
    if (text == "light") return Shade::light;
    if (text == "dark") return Shade::dark;
    return std::nullopt;
}
}  // namespace JsonTestEnums
// Stands after both string functions and ahead of the tests that pass Shade to required, lenient
// and encodeValue.
CAPTURE_JSON_ENUM(JsonTestEnums::Shade);

namespace CaptureFoundation::json {
namespace {

using Kind = JsonDecodingError::Kind;

// What a reader gives for one input.
struct Outcome {
    // `kind` means something only for Type::error. For the other two it keeps its default, so a
    // test should look at `type` before trusting it.
    enum class Type { value, absent, error } type;
    Kind kind = Kind::dataCorrupted;
};

template <class Read>
Outcome outcomeOf(Read read) {
    try {
        auto result = read();
        // Readers return either a plain value or an optional. The requires test finds out at
        // compile time whether has_value() exists, so a plain int64_t skips this branch and counts
        // as a value. Exceptions other than JsonDecodingError are not caught and fail the test.
        if constexpr (requires { result.has_value(); }) {
            if (!result.has_value()) return {Outcome::Type::absent};
        }
        return {Outcome::Type::value};
    } catch (const JsonDecodingError& e) {
        return {Outcome::Type::error, e.kind()};
    }
}

// ---- parse ----------------------------------------------------------------

struct ParseCase {
    // Becomes the suffix of the generated test's name, so it must be unique within its table and
    // made of letters, digits or underscores.
    const char* name;
    // A std::string rather than a char pointer, so that texts with a zero byte inside keep their
    // full length.
    std::string text;
    bool accepted;
};

class JsonParseTest : public ::testing::TestWithParam<ParseCase> {};

// Parses the case's text both ways: accepted exactly when the case says,
// and a refusal is `dataCorrupted`. Gives the refusal's text ("" when the
// text was accepted).
std::string expectParseOutcome(const ParseCase& c) {
    EXPECT_EQ(tryParse(c.text).has_value(), c.accepted) << c.text;
    if (c.accepted) return "";
    try {
        parse(c.text);
        // ADD_FAILURE records the failure and carries on. FAIL() would not compile here, because
        // it returns from the function without a value and this one returns a string.
        ADD_FAILURE() << "parsed " << c.text;
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.kind(), Kind::dataCorrupted);
        return e.what();
    }
    return "";
}

TEST_P(JsonParseTest, AcceptsOnlyJsonText) {
    expectParseOutcome(GetParam());
}

// The malformed UTF-8 rows each break one rule: C3 28 lacks its continuation byte, C0 AF is an
// overlong '/', and ED A0 80 encodes the surrogate U+D800. 1e400 exceeds the largest double, about
// 1.8e308. The explicit lengths keep zero bytes in the text: {"a":1} is 7 characters, so 8
// includes the zero byte and 15 also takes in "garbage".
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParseTest,
    ::testing::Values(
        ParseCase{"object", R"({"a":1})", true},
        ParseCase{"scalarTop", "42", true},
        ParseCase{"surroundingWhitespace", " \n{\"a\":[1,2]}\t ", true},
        ParseCase{"empty", "", false},
        ParseCase{"onlyWhitespace", "   ", false},
        ParseCase{"trailingGarbage", R"({"a":1}x)", false},
        ParseCase{"twoValues", R"({} {})", false},
        ParseCase{"trailingComma", R"({"a":1,})", false},
        ParseCase{"singleQuotes", R"({'a':1})", false},
        ParseCase{"comment", "{/* c */\"a\":1}", false},
        ParseCase{"nanLiteral", R"({"a":NaN})", false},
        ParseCase{"numberOverflow", R"({"a":1e400})", false},
        ParseCase{"leadingZero", R"({"a":01})", false},
        ParseCase{"rawControlInString", std::string("{\"a\":\"x\x01y\"}"), false},
        ParseCase{"invalidUtf8InString", std::string("{\"a\":\"\xC3\x28\"}"), false},
        ParseCase{"overlongUtf8", std::string("{\"a\":\"\xC0\xAF\"}"), false},
        ParseCase{"encodedSurrogateUtf8", std::string("{\"a\":\"\xED\xA0\x80\"}"), false},
        ParseCase{"loneSurrogateEscape", R"({"a":"\ud800"})", false},
        // A leading UTF-8 byte-order mark is skipped, as JSON readers may do.
        ParseCase{"byteOrderMark", "\xEF\xBB\xBF{}", true},
        ParseCase{"byteOrderMarkInside", "{}\xEF\xBB\xBF", false},
        ParseCase{"pairedSurrogateEscape", R"({"a":"\ud83d\ude00"})", true},
        ParseCase{"nulAfterValue", std::string("{\"a\":1}\0", 8), false},
        ParseCase{"garbageAfterNul", std::string("{\"a\":1}\0garbage", 15), false},
        ParseCase{"nulInString", std::string("{\"a\":\"x\0\"}", 10), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonParse, EscapedSlashAndUnicodeEscapesDecode) {
    auto value = parse(R"({"a":"x\/y\u002Fz","b":"\u00e9\ud83d\ude00"})");
    EXPECT_EQ(decode<std::string>(value["a"]), "x/y/z");
    EXPECT_EQ(decode<std::string>(value["b"]), "\xC3\xA9\xF0\x9F\x98\x80");
}

// A key named twice in one object, at any level, makes the text ambiguous:
// one reader keeps the first value, another the last.
class JsonDuplicateKeyTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonDuplicateKeyTest, RefusesAnObjectNamingAKeyTwice) {
    const std::string refusal = expectParseOutcome(GetParam());
    // The first row's repeated key is "secret", so this shows that the message does not quote the
    // key. For accepted rows the text is empty and the check passes trivially.
    EXPECT_EQ(refusal.find("secret"), std::string::npos) << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDuplicateKeyTest,
    ::testing::Values(
        ParseCase{"adjacent", R"({"secret":1,"secret":1})", false},
        ParseCase{"apart", R"({"a":1,"b":2,"a":3})", false},
        ParseCase{"lastOfMany", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"a":6})", false},
        ParseCase{"differentTypes", R"({"a":{},"a":"x"})", false},
        ParseCase{"nullThenValue", R"({"a":null,"a":1})", false},
        ParseCase{"nested", R"({"outer":{"k":1,"k":2}})", false},
        ParseCase{"insideArray", R"([{"k":1},{"k":1,"k":2}])", false},
        ParseCase{"deepInside", R"({"a":[[{"b":{"c":[{"d":1,"d":1}]}}]]})", false},
        ParseCase{"afterANestedValue", R"({"a":{"a":1},"b":[],"a":2})", false},
        ParseCase{"escapedSpelling", R"({"a":1,"\u0061":2})", false},
        ParseCase{"escapedSlashSpelling", R"({"a/b":1,"a\/b":2})", false},
        ParseCase{"emptyKeyTwice", R"({"":1,"":2})", false},
        ParseCase{"sameKeyInSiblings", R"([{"k":1},{"k":2}])", true},
        ParseCase{"sameKeyAtAnotherLevel", R"({"k":{"k":{"k":1}}})", true},
        ParseCase{"sameKeyAfterTheObjectCloses", R"({"a":{"k":1},"k":2})", true},
        ParseCase{"keysDifferingInCase", R"({"k":1,"K":2})", true},
        ParseCase{"keyAndValueAlike", R"({"k":"k","v":"k"})", true},
        ParseCase{"keyPrefix", R"({"ab":1,"a":2,"abc":3})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The tree parse() builds is the one the library builds from the same text,
// member order included.
TEST(JsonParse, BuildsTheSameTreeAsTheLibrary) {
    // The two large integers are the ends of the uint64_t and int64_t ranges, the last values that
    // the tree can hold as integers; one step further the number becomes a double.
    for (const std::string text : {
             R"(null)", R"("x")", R"(-0.5)", R"(18446744073709551615)", R"(-9223372036854775808)", R"([])", R"({})",
             R"([1,[2,[3,[]]],{}])",
             R"({"z":1,"a":[true,false,null,{"m":{},"n":[{"o":"p"}]}],"b":{"c":{"d":-1.25e3}},"e":"\/"})",
             R"([{"a":1},{"a":2,"b":[{"a":3}]},[],"",0])",
         }) {
        EXPECT_EQ(parse(text), JsonValue::parse(text)) << text;
    }
}

// Random texts whose keys come from a small set, so that objects often name
// a key twice: parse() refuses exactly those, and builds every other text
// as the library does.
class RandomText {
public:
    explicit RandomText(uint32_t seed) : random_(seed) {}

    // A value nested at most `depth` levels; `duplicated` is set when some
    // object in it names a key twice.
    std::string value(int depth, bool& duplicated) {
        // With no depth left, the choice is among the four scalar kinds, which ends the recursion.
        // Arrays and objects, choices 4 and 5, pass depth - 1 down.
        switch (pick(depth > 0 ? 6 : 4)) {
            // Widened to int64_t before subtracting 2^31, so the result can be negative: 0 gives
            // -2147483648 and 4294967295 gives 2147483647, the int32_t range.
            case 0: return std::to_string(static_cast<int64_t>(random_()) - 2147483648);
            case 1: return pick(2) ? "true" : "null";
            case 2: return "\"" + std::string(pick(3), 'v') + "\"";
            case 3: return "-1.5e" + std::to_string(pick(5));
            case 4: {
                std::string text = "[";
                for (size_t i = 0, n = pick(4); i < n; ++i) text += (i ? "," : "") + value(depth - 1, duplicated);
                return text + "]";
            }
            default: {
                std::string text = "{";
                // Local to this call, so a key used again in a nested or neighbouring object does
                // not count as a repeat.
                std::set<std::string> seen;
                for (size_t i = 0, n = pick(5); i < n; ++i) {
                    const std::string key(1, static_cast<char>('a' + pick(6)));
                    // Up to four members draw from six letters, a to f, so repeats are common. The
                    // flag is set and never cleared, which lets a repeat deep inside reach the
                    // caller; the caller therefore has to start with false.
                    if (!seen.insert(key).second) duplicated = true;
                    text += (i ? ",\"" : "\"") + key + "\":" + value(depth - 1, duplicated);
                }
                return text + "}";
            }
        }
    }

private:
    // The standard fixes the numbers std::mt19937 gives for a seed but not how
    // std::uniform_int_distribution maps them. Taking the remainder keeps the texts the same with
    // every standard library; the slight bias does not matter here.
    size_t pick(size_t count) { return static_cast<size_t>(random_() % count); }
    std::mt19937 random_;
};

TEST(JsonParse, RefusesExactlyTheRandomTextsThatRepeatAKey) {
    RandomText generator(20240611);
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        bool duplicated = false;
        const std::string text = generator.value(4, duplicated);
        const auto parsed = tryParse(text);
        // Apart from repeated keys the generator writes valid JSON, so the flag alone predicts the
        // outcome. ASSERT stops at the first mismatch and prints the text that caused it.
        ASSERT_EQ(parsed.has_value(), !duplicated) << text;
        if (parsed) {
            EXPECT_EQ(*parsed, JsonValue::parse(text)) << text;
        } else {
            ++refused;
        }
    }
    // Both kinds of text were met often.
    EXPECT_GT(refused, 100);
    // Together the two bounds keep the test from passing emptily: if the generator changed so that
    // nearly all texts were refused or accepted, one side of the comparison would hardly be
    // exercised.
    EXPECT_LT(refused, 2900);
}

TEST(JsonParse, KeepsKeyOrder) {
    EXPECT_EQ(encode(parse(R"({"z":1,"a":2,"m":3})")), R"({"z":1,"a":2,"m":3})");
}

// Wraps the scalar 0 in the given number of containers: two levels give [[0]] or {"k":{"k":0}},
// and zero levels give a bare 0.
std::string nested(int levels, bool objects) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
    text += "0";
    for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
}

// `maxDepth` counts open containers, not values, so a bare scalar passes with a limit of 0 and a
// single array needs 1.
struct DepthCase {
    int levels;
    int maxDepth;
    bool accepted;
};

class JsonDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepthTest, RefusesNestingBeyondTheLimit) {
    const auto& c = GetParam();
    for (bool objects : {false, true}) {
        EXPECT_EQ(tryParse(nested(c.levels, objects), c.maxDepth).has_value(), c.accepted)
            << c.levels << " levels, limit " << c.maxDepth << (objects ? " objects" : " arrays");
    }
}

// The default limit is tested through its constant, at the limit and one past it, so these rows
// follow if it changes. The 100000-level row must be refused as well; a recursive parser with no
// limit could exhaust the stack on it.
INSTANTIATE_TEST_SUITE_P(Cases, JsonDepthTest,
                         ::testing::Values(DepthCase{0, 0, true}, DepthCase{1, 0, false}, DepthCase{1, 1, true},
                                           DepthCase{2, 1, false}, DepthCase{kDefaultMaxDepth, kDefaultMaxDepth, true},
                                           DepthCase{kDefaultMaxDepth + 1, kDefaultMaxDepth, false},
                                           DepthCase{100000, kDefaultMaxDepth, false}));

TEST(JsonParse, DepthCountsNestingNotSiblings) {
    // Many containers side by side are one level each.
    std::string text = "[";
    // Builds [[1],[1],...] with 1000 inner arrays, never more than two open at once. A counter
    // that went up at each '[' but not down at ']' would refuse it under a limit of 2.
    for (int i = 0; i < 1000; ++i) text += (i ? ",[1]" : "[1]");
    text += "]";
    EXPECT_TRUE(tryParse(text, 2).has_value());
    EXPECT_FALSE(tryParse("[[[1]]]", 2).has_value());
}

TEST(JsonParse, ErrorDescriptionDoesNotQuoteTheInput) {
    try {
        // The closing brace is missing, so parsing fails after the string has been read, just
        // where an error message might quote the last token.
        parse(R"({"token":"secret-value")");
        FAIL();
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
}

// ---- encode ---------------------------------------------------------------

struct EncodeCase {
    const char* name;
    JsonValue value;
    EncodeOptions options;
    std::string expected;
};

class JsonEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(JsonEncodeTest, WritesExactBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(encode(c.value, c.options), c.expected);
}

// Keys are out of alphabetical order at both levels (url, b, a and z, y), so insertion order and
// sorted order give different text. The strings with slashes exercise the escaping option.
JsonValue sample() {
    JsonValue v = JsonValue::object();
    v["url"] = "https://h/a";
    v["b"] = JsonValue::array({1, "x/y", nullptr, true});
    v["a"] = JsonValue::object();
    v["a"]["z"] = 1;
    v["a"]["y"] = 2.5;
    return v;
}

// Empty options mean that slashes are escaped and members keep their order; a row names just the
// option it changes. The library turns a braced list of pairs that start with a string into an
// object, so JsonValue{{"a/b", 1}} is {"a/b":1} and shows that keys are escaped like values.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEncodeTest,
    ::testing::Values(
        EncodeCase{"compactWithEscapedSlash", sample(), {},
                   R"({"url":"https:\/\/h\/a","b":[1,"x\/y",null,true],"a":{"z":1,"y":2.5}})"},
        EncodeCase{"plainSlash", sample(), {.escapeSlash = false},
                   R"({"url":"https://h/a","b":[1,"x/y",null,true],"a":{"z":1,"y":2.5}})"},
        EncodeCase{"sortedRecursively", sample(), {.sortedKeys = true},
                   R"({"a":{"y":2.5,"z":1},"b":[1,"x\/y",null,true],"url":"https:\/\/h\/a"})"},
        EncodeCase{"slashInKey", JsonValue{{"a/b", 1}}, {}, R"({"a\/b":1})"},
        EncodeCase{"controlCharactersEscaped", JsonValue("a\"\\\n\x01"), {}, R"("a\"\\\n\u0001")"},
        EncodeCase{"nonAsciiKeptAsUtf8", JsonValue("\xC3\xA9\xF0\x9F\x98\x80"), {}, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        EncodeCase{"emptyContainers", JsonValue{{"o", JsonValue::object()}, {"a", JsonValue::array()}}, {},
                   R"({"o":{},"a":[]})"},
        EncodeCase{"integerLimits",
                   JsonValue::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}), {},
                   "[-9223372036854775808,18446744073709551615]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonEncode, WritesTheSameTextAsTheLibraryDump) {
    // Every kind of value and every character class a string can hold.
    std::string allBytes;
    // Starts at 1; the zero byte gets its own value in the list below, built with an explicit
    // length.
    for (int c = 1; c < 0x80; ++c) allBytes.push_back(static_cast<char>(c));
    // The numbers include negative zero, the smallest positive double (5e-324) and 1.0, which must
    // keep its fraction so that it reads back as a double. The multi-byte string goes up to
    // U+10FFFF, the last code point.
    const std::vector<JsonValue> values{
        JsonValue(nullptr), JsonValue(true), JsonValue(false), JsonValue(0), JsonValue(-1),
        JsonValue(std::numeric_limits<int64_t>::min()), JsonValue(std::numeric_limits<uint64_t>::max()),
        JsonValue(0.1), JsonValue(1.0), JsonValue(-0.0), JsonValue(1e300), JsonValue(5e-324), JsonValue(123456.789),
        JsonValue(1e21), JsonValue(allBytes), JsonValue(std::string("\x00", 1)),
        JsonValue("\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"),
        parse(R"({"a/b":[1,{"c":"d/e","":{}}],"x":[[],[null]]})"), sample()};
    for (const auto& v : values) {
        // Indent -1 asks for compact output, `false` leaves non-ASCII characters as UTF-8, and the
        // strict handler throws on invalid UTF-8 instead of replacing it.
        std::string expected = v.dump(-1, ' ', false, JsonValue::error_handler_t::strict);
        EXPECT_EQ(encode(v, {.escapeSlash = false}), expected);
        std::string slashed;
        // Outside strings JSON text has no '/', so putting a backslash before each one in the
        // library's output gives exactly the text expected with slash escaping on.
        for (char c : expected) {
            if (c == '/') slashed.push_back('\\');
            slashed.push_back(c);
        }
        EXPECT_EQ(encode(v), slashed);
        EXPECT_TRUE(equivalent(parse(encode(v)), v)) << encode(v);
    }
}

// Strings are scanned eight characters at a time: a character that needs
// an escape, or a multi-byte sequence, at any place in a long plain run is
// still found, and an invalid sequence still refused.
TEST(JsonEncode, EveryPlaceInALongPlainRunIsChecked) {
    // 0x1f is the last control character and must be escaped, while its counterpart 0x7f must pass
    // through unchanged. An off-by-one in the range test would show up on one of them.
    const std::string specials[] = {"\"", "\\", "/", "\n", std::string("\x00", 1), "\x1f", "\x7f", "\xC3\xA9",
                                    "\xF0\x9F\x98\x80"};
    for (const std::string& special : specials) {
        // Positions 0 to 24 put the special character at each offset within a group of eight, in
        // several groups. At 7 a two-byte character is split, with its first byte ending one group
        // and its second starting the next. The 17 characters after it leave at least two full
        // groups still to scan.
        for (size_t at = 0; at <= 24; ++at) {
            std::string text(at, 'x');
            text += special;
            text += std::string(17, 'y');
            const JsonValue v(text);
            const std::string expected = v.dump(-1, ' ', false, JsonValue::error_handler_t::strict);
            ASSERT_EQ(encode(v, {.escapeSlash = false}), expected) << at;
            std::string slashed;
            for (char c : expected) {
                if (c == '/') slashed.push_back('\\');
                slashed.push_back(c);
            }
            ASSERT_EQ(encode(v), slashed) << at;
        }
    }
    for (size_t at = 0; at <= 16; ++at) {
        std::string invalid(at, 'x');
        // C3 announces a two-byte character, but the 'y' after it is no continuation byte. The
        // tail makes sure the scan cannot treat the sequence as merely cut off by the end of the
        // string.
        invalid += "\xC3";
        invalid += std::string(9, 'y');
        EXPECT_THROW(encode(JsonValue(invalid)), JsonEncodingError) << at;
    }
}

// Byte order puts "B" (42) before "a" (61), and a prefix before the longer key, so "a" comes
// before "ab". The bytes have to be compared as unsigned: as signed char, C3 is negative and would
// sort first.
TEST(JsonEncode, SortsKeysByBytes) {
    JsonValue v = JsonValue::object();
    v["\xC3\xA9"] = 1;  // U+00E9 sorts after every ASCII key
    v["b"] = 2;
    v["B"] = 3;
    v["a"] = 4;
    v["ab"] = 5;
    EXPECT_EQ(encode(v, {.sortedKeys = true}), "{\"B\":3,\"a\":4,\"ab\":5,\"b\":2,\"\xC3\xA9\":1}");
}

TEST(JsonEncode, SortsObjectsInsideArrays) {
    JsonValue v = JsonValue::array({JsonValue{{"b", 1}, {"a", 2}}});
    EXPECT_EQ(encode(v, {.sortedKeys = true}), R"([{"a":2,"b":1}])");
}

// JSON has no spelling for NaN or infinity, and the library's dump writes null for them. Here
// encode has to throw instead, with and without sorted keys, and also for a number deep inside the
// tree.
TEST(JsonEncode, NonFiniteNumbersThrowEvenWhenNested) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonValue v = JsonValue::object();
        v["outer"] = JsonValue::array({1, JsonValue{{"x", bad}}});
        EXPECT_THROW(encode(v), JsonEncodingError);
        EXPECT_THROW(encode(v, {.sortedKeys = true}), JsonEncodingError);
    }
}

TEST(JsonEncode, InvalidUtf8StringThrows) {
    // Besides stray and cut-off bytes, the list has overlong forms (C0 AF and E0 80 AF for '/'),
    // the surrogate U+D800 (ED A0 80) and U+110000 (F4 90 80 80), one past the last code point.
    // Each is tried as a value and as a key.
    for (std::string bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xF0\x9F\x98", "\x80"}) {
        EXPECT_THROW(encode(JsonValue(bad)), JsonEncodingError) << bad.size();
        JsonValue object = JsonValue::object();
        object[bad] = 1;
        EXPECT_THROW(encode(object), JsonEncodingError);
    }
}

// The library's tree can hold binary data, which has no JSON counterpart, so encode refuses it
// even inside an array.
TEST(JsonEncode, BinaryValuesThrow) {
    EXPECT_THROW(encode(JsonValue::array({JsonValue::binary({1, 2})})), JsonEncodingError);
}

TEST(JsonEncode, RoundTripsThroughParse) {
    JsonValue v = sample();
    EXPECT_EQ(parse(encode(v)), v);
    // Sorting changes the member order, and == on this tree takes order into account, so the
    // sorted text is compared with equivalent() instead.
    EXPECT_TRUE(equivalent(parse(encode(v, {.sortedKeys = true})), v));
}

struct EquivalenceCase {
    std::string a;
    std::string b;
    bool equivalent;
};

class JsonEquivalenceTest : public ::testing::TestWithParam<EquivalenceCase> {};

// Compared in both directions because a check that only looked up a's keys in b would accept
// {"a":1} against a larger object and give different answers when swapped.
TEST_P(JsonEquivalenceTest, ComparesObjectsAsSets) {
    const auto& c = GetParam();
    EXPECT_EQ(equivalent(parse(c.a), parse(c.b)), c.equivalent) << c.a << " vs " << c.b;
    EXPECT_EQ(equivalent(parse(c.b), parse(c.a)), c.equivalent) << c.b << " vs " << c.a;
}

// A null member is not the same as a missing one, and array order counts while object order does
// not, even for objects inside arrays. 1 and 1.0 are equivalent, but a string never equals a
// number.
INSTANTIATE_TEST_SUITE_P(Cases, JsonEquivalenceTest,
                         ::testing::Values(EquivalenceCase{R"({"a":1,"b":{"x":1,"y":2}})", R"({"b":{"y":2,"x":1},"a":1})", true},
                                           EquivalenceCase{R"({"a":1})", R"({"a":1,"b":null})", false},
                                           EquivalenceCase{R"({"a":1,"c":2})", R"({"a":1,"b":2})", false},
                                           EquivalenceCase{R"([1,2])", R"([2,1])", false},
                                           EquivalenceCase{R"([{"a":1,"b":2}])", R"([{"b":2,"a":1}])", true},
                                           EquivalenceCase{R"(1)", R"(1.0)", true},
                                           EquivalenceCase{R"("1")", R"(1)", false}));

// ---- readers --------------------------------------------------------------

struct ReaderCase {
    // One row states how three readers treat the same member. required fails on anything but a
    // fitting value, optional turns a missing or null member into absent but still fails on a
    // wrong one, and lenient gives absent for all of these. `requiredKind` is compared only when
    // `requiredType` is error; in the other rows it is a filler.
    const char* name;
    std::string object;
    Outcome::Type requiredType;
    Kind requiredKind;
    Outcome::Type optionalType;
    Outcome::Type lenientType;
};

class JsonInt64ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(JsonInt64ReaderTest, ReadsKeyN) {
    const auto& c = GetParam();
    const JsonValue object = parse(c.object);
    auto r = outcomeOf([&] { return required<int64_t>(object, "n"); });
    EXPECT_EQ(r.type, c.requiredType);
    if (c.requiredType == Outcome::Type::error) {
        EXPECT_EQ(r.kind, c.requiredKind);
    }
    EXPECT_EQ(outcomeOf([&] { return optional<int64_t>(object, "n"); }).type, c.optionalType);
    EXPECT_EQ(outcomeOf([&] { return lenient<int64_t>(object, "n"); }).type, c.lenientType);
}

using T = Outcome::Type;
// 9223372036854775808 is past int64_t but still held as an unsigned integer, so the type is right
// and the range is wrong: dataCorrupted. 18446744073709551616 fits no 64-bit integer and is held
// as a double, which makes it a typeMismatch, just like 1.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonInt64ReaderTest,
    ::testing::Values(
        ReaderCase{"integer", R"({"n":5})", T::value, Kind::dataCorrupted, T::value, T::value},
        ReaderCase{"negative", R"({"n":-5})", T::value, Kind::dataCorrupted, T::value, T::value},
        ReaderCase{"missing", R"({"m":5})", T::error, Kind::keyNotFound, T::absent, T::absent},
        ReaderCase{"null", R"({"n":null})", T::error, Kind::valueNotFound, T::absent, T::absent},
        ReaderCase{"string", R"({"n":"5"})", T::error, Kind::typeMismatch, T::error, T::absent},
        ReaderCase{"boolean", R"({"n":true})", T::error, Kind::typeMismatch, T::error, T::absent},
        ReaderCase{"integralFloat", R"({"n":1.0})", T::error, Kind::typeMismatch, T::error, T::absent},
        ReaderCase{"fraction", R"({"n":1.5})", T::error, Kind::typeMismatch, T::error, T::absent},
        ReaderCase{"maxInt64", R"({"n":9223372036854775807})", T::value, Kind::dataCorrupted, T::value, T::value},
        ReaderCase{"pastInt64", R"({"n":9223372036854775808})", T::error, Kind::dataCorrupted, T::error, T::absent},
        ReaderCase{"pastUint64", R"({"n":18446744073709551616})", T::error, Kind::typeMismatch, T::error,
                   T::absent},
        ReaderCase{"unknownKeysIgnored", R"({"n":7,"extra":{"deep":[1]}})", T::value, Kind::dataCorrupted, T::value,
                   T::value}),
    [](const auto& info) { return std::string(info.param.name); });

// Range checks follow the requested type: 300 fails for uint8_t, whose maximum is 255, but fits
// int16_t. The value 2^64 - 1 is read as uint64_t and refused, not wrapped, for the signed types.
TEST(JsonReaders, RangeOfNarrowAndUnsignedTypes) {
    const JsonValue v = parse(R"({"neg":-1,"big":300,"max":18446744073709551615})");
    EXPECT_THROW(required<uint64_t>(v, "neg"), JsonDecodingError);
    EXPECT_EQ(required<uint64_t>(v, "max"), std::numeric_limits<uint64_t>::max());
    EXPECT_THROW(required<int64_t>(v, "max"), JsonDecodingError);
    EXPECT_THROW(required<uint8_t>(v, "big"), JsonDecodingError);
    EXPECT_EQ(required<int16_t>(v, "big"), 300);
    EXPECT_THROW(required<int32_t>(v, "max"), JsonDecodingError);
}

TEST(JsonReaders, BooleansAreOnlyTrueAndFalse) {
    const JsonValue v = parse(R"({"t":true,"one":1,"s":"true"})");
    EXPECT_TRUE(required<bool>(v, "t"));
    EXPECT_THROW(required<bool>(v, "one"), JsonDecodingError);
    EXPECT_THROW(required<bool>(v, "s"), JsonDecodingError);
}

// The message has to name both the member and the type found there, here "count" and "string", so
// that a failure can be traced without the input at hand.
TEST(JsonReaders, ErrorsNameTheKey) {
    const JsonValue v = parse(R"({"count":"x"})");
    try {
        required<int64_t>(v, "count");
        FAIL();
    } catch (const JsonDecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("count"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("string"), std::string::npos) << e.what();
    }
}

// Case strings are matched exactly. "DARK" is a string with unknown text, hence dataCorrupted; the
// number 1 is not a string at all, hence typeMismatch. lenient turns the unknown text into an
// empty optional.
TEST(JsonReaders, ClosedEnumsFailOnUnknownText) {
    using JsonTestEnums::Shade;
    const JsonValue v = parse(R"({"a":"dark","b":"DARK","c":1})");
    EXPECT_EQ(required<Shade>(v, "a"), Shade::dark);
    EXPECT_EQ(outcomeOf([&] { return required<Shade>(v, "b"); }).kind, Kind::dataCorrupted);
    EXPECT_EQ(outcomeOf([&] { return required<Shade>(v, "c"); }).kind, Kind::typeMismatch);
    EXPECT_FALSE(lenient<Shade>(v, "b").has_value());
    EXPECT_EQ(encodeValue(Shade::light), JsonValue("light"));
}

// For optional, a container that is not an object is an error and not an absent member; of the
// three readers only lenient passes over it.
TEST(JsonReaders, NonObjectContainer) {
    const JsonValue array = parse("[1]");
    EXPECT_EQ(outcomeOf([&] { return required<int64_t>(array, "n"); }).kind, Kind::typeMismatch);
    EXPECT_EQ(outcomeOf([&] { return optional<int64_t>(array, "n"); }).kind, Kind::typeMismatch);
    EXPECT_FALSE(lenient<int64_t>(array, "n").has_value());
    EXPECT_THROW(requireObject(array), JsonDecodingError);
}

TEST(JsonReaders, MemberTreatsNullAsMissing) {
    const JsonValue v = parse(R"({"a":null,"b":0})");
    EXPECT_EQ(member(v, "a"), nullptr);
    EXPECT_EQ(member(v, "zz"), nullptr);
    // ASSERT rather than EXPECT, as the next line dereferences the pointer. The value 0 also shows
    // that a falsy number still counts as present.
    ASSERT_NE(member(v, "b"), nullptr);
    EXPECT_EQ(*member(v, "b"), JsonValue(0));
}

// One wrong element fails the whole container; nothing is skipped or returned in part. The extra
// parentheses keep the macro from splitting its arguments at the comma in std::map<std::string,
// int64_t>.
TEST(JsonReaders, VectorsAndMapsCheckEveryElement) {
    const JsonValue v = parse(R"({"ok":[1,2],"bad":[1,"2"],"m":{"x":1,"y":2},"mbad":{"x":true}})");
    EXPECT_EQ(required<std::vector<int64_t>>(v, "ok"), (std::vector<int64_t>{1, 2}));
    EXPECT_THROW(required<std::vector<int64_t>>(v, "bad"), JsonDecodingError);
    EXPECT_EQ((required<std::map<std::string, int64_t>>(v, "m")), (std::map<std::string, int64_t>{{"x", 1}, {"y", 2}}));
    EXPECT_THROW((required<std::map<std::string, int64_t>>(v, "mbad")), JsonDecodingError);
}

// ---- integralNumber --------------------------------------------------------

struct IntegralCase {
    std::string text;
    std::optional<int64_t> expected;  // nothing: throws
    Kind kind = Kind::dataCorrupted;
};

class JsonIntegralNumberTest : public ::testing::TestWithParam<IntegralCase> {};

TEST_P(JsonIntegralNumberTest, AcceptsExactIntegersOnly) {
    const auto& c = GetParam();
    const JsonValue v = parse(c.text);
    if (c.expected) {
        EXPECT_EQ(integralNumber(v), *c.expected) << c.text;
    } else {
        auto outcome = outcomeOf([&] { return integralNumber(v); });
        EXPECT_EQ(outcome.type, Outcome::Type::error) << c.text;
        EXPECT_EQ(outcome.kind, c.kind) << c.text;
    }
}

// integralNumber takes a number by its value and not its spelling, so 1.0 and 2e3 pass here
// although required<int64_t> refuses 1.0. Numbers with a fraction or out of range are
// dataCorrupted, other types typeMismatch. 2^63 is refused both as an integer and as a double,
// while -2^63 is accepted in both spellings.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonIntegralNumberTest,
    ::testing::Values(IntegralCase{"1", 1}, IntegralCase{"1.0", 1}, IntegralCase{"-3.0", -3}, IntegralCase{"2e3", 2000},
                      IntegralCase{"-0.0", 0}, IntegralCase{"9223372036854775807", std::numeric_limits<int64_t>::max()},
                      IntegralCase{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                      IntegralCase{"-9223372036854775808.0", std::numeric_limits<int64_t>::min()},
                      IntegralCase{"9223372036854775808", std::nullopt},
                      IntegralCase{"9223372036854775808.0", std::nullopt}, IntegralCase{"1e19", std::nullopt},
                      IntegralCase{"1.5", std::nullopt}, IntegralCase{"true", std::nullopt, Kind::typeMismatch},
                      IntegralCase{"\"1\"", std::nullopt, Kind::typeMismatch},
                      IntegralCase{"null", std::nullopt, Kind::typeMismatch}));

// ---- key sets and decodeStrict -------------------------------------------

TEST(JsonKeys, OnlyAndExact) {
    const JsonValue v = parse(R"({"a":1,"b":null})");
    EXPECT_TRUE(hasOnlyKeys(v, {"a", "b", "c"}));
    EXPECT_FALSE(hasOnlyKeys(v, {"a"}));
    EXPECT_TRUE(hasExactKeys(v, {"a", "b"}));
    EXPECT_TRUE(hasExactKeys(v, {"b", "a"}));
    EXPECT_FALSE(hasExactKeys(v, {"a", "b", "c"}));
    EXPECT_FALSE(hasExactKeys(v, {"a"}));
    EXPECT_TRUE(hasOnlyKeys(parse("{}"), {}));
    EXPECT_TRUE(hasExactKeys(parse("{}"), {}));
    EXPECT_FALSE(hasOnlyKeys(parse("[]"), {}));
    EXPECT_FALSE(hasExactKeys(parse("3"), {}));
}

struct Point {
    int64_t x = 0;
    std::optional<std::string> label;

    static Point fromJson(const JsonValue& json) {
        // Braced initializers are evaluated left to right, so a bad "x" is reported before "label"
        // is looked at.
        return Point{required<int64_t>(json, "x"), optional<std::string>(json, "label")};
    }
    JsonValue toJson() const {
        JsonValue v = JsonValue::object();
        put(v, "x", x);
        // An empty label leaves the key out instead of writing null; reading gives std::nullopt
        // for both forms.
        putIfPresent(v, "label", label);
        return v;
    }
    bool operator==(const Point&) const = default;
};

struct StrictCase {
    std::string text;
    std::optional<Point> expected;
};

class JsonDecodeStrictTest : public ::testing::TestWithParam<StrictCase> {};

TEST_P(JsonDecodeStrictTest, GivesNothingForAnythingWrong) {
    const auto& c = GetParam();
    // Bad syntax, an unlisted key and an error thrown by the decoder all have to come back as
    // std::nullopt, so the caller needs no try block. The key list must name each member that
    // Point reads.
    auto result = decodeStrict<Point>(c.text, {"x", "label"}, [](const JsonValue& j) { return Point::fromJson(j); });
    EXPECT_EQ(result, c.expected) << c.text;
}

// "label" may be null or missing, but "x" may not. The rows with a repeated key fail although one
// of the two values would decode, so neither the first nor the last is quietly chosen.
INSTANTIATE_TEST_SUITE_P(Cases, JsonDecodeStrictTest,
                         ::testing::Values(StrictCase{R"({"x":1})", Point{1, std::nullopt}},
                                           StrictCase{R"({"x":1,"label":"a\/b"})", Point{1, "a/b"}},
                                           StrictCase{R"({"x":1,"label":null})", Point{1, std::nullopt}},
                                           StrictCase{R"({"x":1,"other":2})", std::nullopt},
                                           StrictCase{R"({"label":"a"})", std::nullopt},
                                           StrictCase{R"({"x":"1"})", std::nullopt},
                                           StrictCase{R"([{"x":1}])", std::nullopt},
                                           StrictCase{R"({"x":1)", std::nullopt}, StrictCase{"", std::nullopt},
                                           StrictCase{R"({"x":1,"x":2})", std::nullopt},
                                           StrictCase{R"({"x":"bad","x":1})", std::nullopt},
                                           StrictCase{R"({"label":"a","x":1,"label":"b"})", std::nullopt},
                                           StrictCase{nested(kDefaultMaxDepth + 1, true), std::nullopt}));

TEST(JsonWriters, AbsentOptionalsAreLeftOut) {
    EXPECT_EQ(encode(Point{3, std::nullopt}.toJson()), R"({"x":3})");
    EXPECT_EQ(encode(Point{3, "/"}.toJson()), R"({"x":3,"label":"\/"})");
    // The slash is written as \/ and read back as plain "/", so escaping does not leak into the
    // decoded value.
    EXPECT_EQ(decode<Point>(parse(encode(Point{3, "/"}.toJson()))), (Point{3, "/"}));
}

}  // namespace
}  // namespace CaptureFoundation::json
