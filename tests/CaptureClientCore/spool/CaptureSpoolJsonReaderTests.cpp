/*
 * Checks the spool's JSON reader against the general parser, using the general parser's result as
 * the reference. Each text goes through both, and the two must agree on whether it is valid and,
 * if so, on the value down to number types, the sign of zero and key order. A table of small texts
 * also fixes the expected validity, and a sweep moves special bytes through a long string.
 * Repeated keys are tested on the spool reader alone, because there the expected answer is a
 * refusal at any depth.
 */
#include "CaptureClientCore/spool/CaptureSpoolJsonReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using CaptureClientCore::CaptureSpoolJsonReader;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Equal as values and in every JSON type, unsigned and signed integers
// told apart, keys in the same order.
bool sameTyped(const JsonValue& a, const JsonValue& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // The sizes were found equal above, so stepping y along with x can't run past the end of
        // b.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key() || !sameTyped(x.value(), y.value())) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!sameTyped(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        // 0.0 == -0.0 holds for doubles, so without the sign bits a reader that lost the minus of
        // "-0.0" would pass.
        return x == y && std::signbit(x) == std::signbit(y);
    }
    return a == b;
}

// A failed ASSERT_EQ leaves only this helper, so the caller goes on with its next text. Past it,
// both results are present or both are absent, which is why testing read alone is enough before
// both are dereferenced.
void expectAgreement(const std::string& text, const std::string& name) {
    const std::optional<JsonValue> general = json::tryParse(text);
    const std::optional<JsonValue> read = CaptureSpoolJsonReader::read(text);
    ASSERT_EQ(read.has_value(), general.has_value()) << name;
    if (read) {
        EXPECT_TRUE(sameTyped(*read, *general)) << name << ": " << read->dump() << " vs " << general->dump();
    }
}

TEST(CaptureSpoolJsonReaderTests, ReadsWhatTheGeneralParserReads) {
    struct Row {
        const char* name;
        std::string text;
        bool valid;
    };
    // These two texts stand on either side of the nesting limit: 64 open arrays are read and 65
    // are refused.
    const std::string nested64 = std::string(64, '[') + std::string(64, ']');
    const std::string nested65 = std::string(65, '[') + std::string(65, ']');
    // Texts with a NUL in them need an explicit length, or the std::string would end at the NUL.
    // The raw control character row splits its literal after \x01 because b is a hex digit and
    // would otherwise join the escape.
    const std::vector<Row> rows = {
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"members of every kind", "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"},\"f\":-2.5}", true},
        {"whitespace everywhere", " \t\n\r{ \"a\" : [ 1 , 2 ] }\r\n", true},
        {"a scalar text", "\"text\"", true},
        {"a byte order mark", "\xEF\xBB\xBF{\"a\":1}", true},
        {"zero", "0", true},
        {"minus zero", "-0", true},
        {"largest unsigned", "18446744073709551615", true},
        {"beyond unsigned", "18446744073709551616", true},
        {"smallest signed", "-9223372036854775808", true},
        {"below signed", "-9223372036854775809", true},
        {"fraction", "1.5", true},
        {"exponents", "[1e3,1E-2,2e+5,0.0,-0.0]", true},
        {"underflow", "1e-400", true},
        {"overflow", "1e400", false},
        {"escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
        {"unicode escapes and a pair", "\"\\u00e9\\u20AC\\ud83d\\ude00\"", true},
        {"an escaped NUL", "\"a\\u0000b\"", true},
        {"raw UTF-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},
        {"nested 64 deep", nested64, true},
        {"nested 65 deep", nested65, false},
        {"nothing", "", false},
        {"only space", " ", false},
        {"open object", "{", false},
        {"key without value", "{\"a\"}", false},
        {"colon without value", "{\"a\":}", false},
        {"trailing comma in object", "{\"a\":1,}", false},
        {"trailing comma in array", "[1,]", false},
        {"key not a string", "{a:1}", false},
        {"leading zero", "01", false},
        {"point without digits", "1.", false},
        {"digits only after the point", ".5", false},
        {"plus sign", "+1", false},
        {"exponent without digits", "1e", false},
        {"two minus signs", "--1", false},
        {"cut literal", "tru", false},
        {"literal in capitals", "True", false},
        {"unterminated string", "\"abc", false},
        {"unknown escape", "\"a\\qb\"", false},
        {"short unicode escape", "\"\\u12\"", false},
        {"lone high surrogate", "\"\\ud800\"", false},
        {"lone low surrogate", "\"\\udc00\"", false},
        {"high surrogate then a letter", "\"\\ud800\\u0041\"", false},
        {"raw control character", "\"a\x01" "b\"", false},
        {"raw tab", "\"a\tb\"", false},
        {"invalid UTF-8", "\"\xFF\"", false},
        {"overlong UTF-8", "\"\xC0\xAF\"", false},
        {"UTF-8 surrogate", "\"\xED\xA0\x80\"", false},
        {"cut UTF-8", "\"\xE2\x82\"", false},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
        {"garbage after the value", "{} x", false},
        {"two values", "{}{}", false},
        {"a NUL after the value", std::string("{}\0", 3), false},
    };
    for (const auto& row : rows) {
        expectAgreement(row.text, row.name);
        // Agreement alone would also pass if both parsers were wrong in the same way, so the
        // expected validity is checked separately.
        EXPECT_EQ(CaptureSpoolJsonReader::read(row.text).has_value(), row.valid) << row.name;
    }
    // Numbers keep the general parser's types.
    EXPECT_TRUE(CaptureSpoolJsonReader::read("7")->is_number_unsigned());
    EXPECT_TRUE(CaptureSpoolJsonReader::read("-7")->is_number_integer());
    EXPECT_TRUE(CaptureSpoolJsonReader::read("7.0")->is_number_float());
    // The largest unsigned 64-bit value is 18446744073709551615. One more no longer fits an
    // integer type, so the number is read as a float rather than refused.
    EXPECT_TRUE(CaptureSpoolJsonReader::read("18446744073709551616")->is_number_float());
    EXPECT_EQ(CaptureSpoolJsonReader::read("\"a\\u0000b\"")->get<std::string>(), std::string("a\0b", 3));
}

// Two readers of one frame must not disagree: an object that names a key
// twice is not read at all, at any depth.
TEST(CaptureSpoolJsonReaderTests, ADuplicateKeyIsRefusedAtAnyDepth) {
    for (const std::string text : {"{\"a\":1,\"a\":2}", "{\"a\":1,\"b\":2,\"a\":1}", "{\"x\":{\"a\":[],\"a\":[]}}",
                                   "[{\"k\":null,\"k\":null}]", "{\"\\u0061\":1,\"a\":2}"}) {
        EXPECT_FALSE(CaptureSpoolJsonReader::read(text)) << text;
    }
    EXPECT_TRUE(CaptureSpoolJsonReader::read("{\"a\":{\"a\":1},\"b\":{\"a\":2}}")) << "the same key in two objects";
}

// Strings are scanned sixteen bytes at a time: a quote, an escape, a
// control character or a non-ASCII byte at any position of a long string
// is seen where it stands.
TEST(CaptureSpoolJsonReaderTests, SpecialBytesAtEveryPositionOfALongString) {
    const std::vector<std::string> specials = {"\"", "\\n", "\\u00e9", "\x01", "\xC3\xA9", "\xFF", "\xE2\x82"};
    for (const auto& special : specials) {
        // Forty positions cover every offset within a sixteen-byte block at least twice, wherever
        // the blocks begin. Even at position 39, nine plain letters still follow the special
        // bytes.
        for (size_t at = 0; at < 40; ++at) {
            std::string body(48, 'A');
            body.insert(at, special);
            const std::string text = "{\"k\":\"" + body + "\",\"n\":1}";
            expectAgreement(text, "at " + std::to_string(at));
        }
    }
    // A long base64 text, as the journal holds.
    std::string base64;
    // 5000 is 312 blocks of sixteen plus 8, so a scan from the start of the text also has a
    // shorter tail to handle.
    for (int i = 0; i < 5000; ++i) base64.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64]);
    const auto read = CaptureSpoolJsonReader::read("{\"audio\":\"" + base64 + "\"}");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("audio").get<std::string>(), base64);
}

}  // namespace
