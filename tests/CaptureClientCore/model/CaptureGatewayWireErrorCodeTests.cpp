/*
 * These tests pin how arbitrary text becomes a gateway error code and how that code behaves as a
 * value. Input is filtered down to lowercase ASCII letters, digits and underscores, cut to 64
 * characters, and replaced by "unrecognized" when nothing survives. The later tests build on that
 * result: the predefined codes, equality, hashing and JSON decoding are all checked through the
 * filtered text.
 */
#include "CaptureClientCore/model/CaptureGatewayWireErrorCode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

TEST(CaptureGatewayWireErrorCodeTests, Sanitizing) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Capitals are dropped, not lowered, so "Session-Stopped" loses both S letters and the hyphen
    // and becomes "essiontopped". Filtering works on whole visible characters: a plain letter
    // joined to a combining mark goes with it, which is why "e" plus an accent leaves just "x".
    // The literal before "b" is split because a hex escape would otherwise absorb the b as another
    // hex digit.
    const Case cases[] = {
        {"session_stopped", "session_stopped"},
        {"Session-Stopped", "essiontopped"},
        {"gap out", "gapout"},
        {"", "unrecognized"},
        {"-.!?/ ", "unrecognized"},
        {"\xC3\xA9\xC3\xA0\xC3\xBC", "unrecognized"},  // é à ü
        {"ABC", "unrecognized"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {std::string(70, '-') + "x", "x"},
        {"e\xCC\x81x", "x"},                      // e + combining acute is one character, dropped
        {"a\xE2\x80\x8D" "b", "b"},                 // a + zero-width joiner forms one cluster
        {"code\xF0\x9F\x98\x80_1", "code_1"},       // emoji dropped
        {"\r\nok", "ok"},
        {"x\xFF" "y", "xy"},                        // an ill-formed byte is dropped
        {"snake_case_42", "snake_case_42"},
    };
    for (const auto& c : cases) {
        // The constructor and the static function must agree, so each input goes through both.
        EXPECT_EQ(CaptureGatewayWireErrorCode(c.input).rawValue(), c.expected) << c.input;
        EXPECT_EQ(CaptureGatewayWireErrorCode::sanitized(c.input), c.expected);
    }
}

TEST(CaptureGatewayWireErrorCodeTests, LengthCountsOnlyKeptCharacters) {
    std::string mixed;
    for (int i = 0; i < 80; ++i) mixed += "A1";  // 80 kept digits among dropped capitals
    // The limit applies after filtering. Cutting the 160-character input to 64 first would leave
    // only 32 digits.
    EXPECT_EQ(CaptureGatewayWireErrorCode(mixed).rawValue(), std::string(64, '1'));
    std::string accented;
    for (int i = 0; i < 70; ++i) accented += "\xC3\xA9z";
    EXPECT_EQ(CaptureGatewayWireErrorCode(accented).rawValue(), std::string(64, 'z'));
}

TEST(CaptureGatewayWireErrorCodeTests, NamedCodesAreTheirWireTexts) {
    const auto& codes = CaptureGatewayWireErrorCode::namedCodes();
    std::set<std::string> distinct;
    for (const auto& code : codes) distinct.insert(code.rawValue());
    EXPECT_EQ(distinct.size(), codes.size());
    EXPECT_EQ(codes.size(), 65u);
    // The fallback text must stay out of the named list, so a named code can't be confused with
    // input that had nothing usable.
    EXPECT_EQ(distinct.count("unrecognized"), 0u);
    EXPECT_EQ(CaptureGatewayWireErrorCode::gapOutOfOrder().rawValue(), "gap_out_of_order");
    EXPECT_EQ(CaptureGatewayWireErrorCode::invalidJson().rawValue(), "invalid_json");
    EXPECT_EQ(CaptureGatewayWireErrorCode::internalError().rawValue(), "internal_error");
    EXPECT_EQ(CaptureGatewayWireErrorCode::transcriptRecoveryRequired().rawValue(), "transcript_recovery_required");
    EXPECT_EQ(CaptureGatewayWireErrorCode::providerEventScopeMismatch().rawValue(), "provider_event_scope_mismatch");
    // Comparing addresses requires the accessor to return a reference to one shared object on
    // repeated calls.
    EXPECT_EQ(&CaptureGatewayWireErrorCode::unauthorized(), &CaptureGatewayWireErrorCode::unauthorized());
}

TEST(CaptureGatewayWireErrorCodeTests, EqualityAndHashingUseTheSanitizedText) {
    EXPECT_EQ(CaptureGatewayWireErrorCode("Unauthorized"), CaptureGatewayWireErrorCode("nauthorized"));
    EXPECT_EQ(CaptureGatewayWireErrorCode("un-authorized"), CaptureGatewayWireErrorCode::unauthorized());
    // Two equal codes built by different routes must hash alike, or the set would hold two
    // elements.
    std::unordered_set<CaptureGatewayWireErrorCode> set{CaptureGatewayWireErrorCode("scope_mismatch"),
                                                        CaptureGatewayWireErrorCode::scopeMismatch()};
    EXPECT_EQ(set.size(), 1u);
}

TEST(CaptureGatewayWireErrorCodeTests, JsonIsOneString) {
    // Decoding filters as the constructor does: "Bad Code!" loses B, the space, C and the
    // exclamation mark, leaving "adode".
    EXPECT_EQ(json::decode<CaptureGatewayWireErrorCode>(JsonValue("Bad Code!")).rawValue(), "adode");
    EXPECT_EQ(json::encodeValue(CaptureGatewayWireErrorCode::staleWriter()), JsonValue("stale_writer"));
    // Filtering is lenient about characters but not about JSON types: a number such as 1 throws
    // instead of becoming the code "1".
    for (const char* text : {"1", "true", "null", "{}", "[]"}) {
        EXPECT_THROW(json::decode<CaptureGatewayWireErrorCode>(json::parse(text)), JsonDecodingError) << text;
    }
}

}  // namespace
}  // namespace CaptureClientCore
