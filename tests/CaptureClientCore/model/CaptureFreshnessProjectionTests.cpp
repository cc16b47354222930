/*
 * Pins the text and JSON forms of the freshness projection, and the text form of event identities.
 * Codes travel as snake_case strings, so the mapping is checked in both directions before whole
 * objects are compared. A projection can come from its constructor or from fromJson, and the two
 * treat a negative age differently. Expected values are written out as literals, so a changed
 * spelling or key fails here.
 */
#include "CaptureClientCore/model/CaptureFreshnessProjection.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "foundation/Json.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

TEST(CaptureFreshnessProjectionTests, CodeStrings) {
    const std::pair<CaptureFreshnessCode, std::string_view> table[] = {
        {CaptureFreshnessCode::live, "live"},
        {CaptureFreshnessCode::degraded, "degraded"},
        {CaptureFreshnessCode::repairing, "repairing"},
        {CaptureFreshnessCode::nativeStalled, "native_stalled"},
        {CaptureFreshnessCode::transportStalled, "transport_stalled"},
        {CaptureFreshnessCode::terminal, "terminal"},
    };
    for (const auto& [code, text] : table) {
        EXPECT_EQ(toString(code), text);
        // The null pointer carries no data; its type selects the enum whose overload reads the
        // text.
        EXPECT_EQ(fromString(text, static_cast<CaptureFreshnessCode*>(nullptr)), code);
    }
    // The enumerator name is not accepted in place of native_stalled, and degraded_live is not a
    // code of this enum.
    EXPECT_FALSE(fromString("nativeStalled", static_cast<CaptureFreshnessCode*>(nullptr)));
    EXPECT_FALSE(fromString("degraded_live", static_cast<CaptureFreshnessCode*>(nullptr)));
}

TEST(CaptureFreshnessProjectionTests, ConstructorClampsNegativeAgeDecodingDoesNot) {
    CaptureFreshnessProjection built(CaptureFreshnessCode::degraded, -40);
    EXPECT_EQ(built.freshnessAgeMilliseconds, 0);
    // Decoding keeps the sender's number: -40 stays -40, although the constructor turned the same
    // value into 0. Readers of a decoded age must cope with values below zero.
    CaptureFreshnessProjection decoded =
        CaptureFreshnessProjection::fromJson(json::parse(R"({"code":"degraded","freshnessAgeMilliseconds":-40})"));
    EXPECT_EQ(decoded.freshnessAgeMilliseconds, -40);
    EXPECT_FALSE(decoded.transitionedAtMs);
    EXPECT_FALSE(decoded.recoveredAtMs);
}

TEST(CaptureFreshnessProjectionTests, JsonLeavesAbsentStampsOutAndRefusesCaseNames) {
    CaptureFreshnessProjection bare(CaptureFreshnessCode::live, 120);
    EXPECT_JSON_EQ(bare.toJson(), json::parse(R"({"code":"live","freshnessAgeMilliseconds":120})"));
    CaptureFreshnessProjection stamped(CaptureFreshnessCode::repairing, 5, 100, 90);
    EXPECT_JSON_EQ(stamped.toJson(), json::parse(R"({"code":"repairing","freshnessAgeMilliseconds":5,
        "transitionedAtMs":100,"recoveredAtMs":90})"));
    EXPECT_EQ(CaptureFreshnessProjection::fromJson(stamped.toJson()), stamped);
    EXPECT_THROW(CaptureFreshnessProjection::fromJson(
                     json::parse(R"({"code":"nativeStalled","freshnessAgeMilliseconds":0})")),
                 JsonDecodingError);
}

TEST(CaptureFreshnessProjectionTests, EventIdentityJoinsWithoutPaddingOrEscaping) {
    struct Case {
        const char* session;
        const char* source;
        int64_t epoch;
        int64_t sequence;
        const char* expected;
    };
    // Parts are joined as they stand, so the text cannot be split back reliably: session "a:b"
    // with source "c:d" gives the same prefix as session "a" with source "b:c:d".
    const Case cases[] = {
        {"s1", "mic", 2, 17, "s1:mic:e2:s17"},
        {"s", "m", 1, 1, "s:m:e1:s1"},
        {"a:b", "c:d", 10, 200, "a:b:c:d:e10:s200"},
        {"", "", 0, 0, "::e0:s0"},
        {"s", "m", 9223372036854775807, -1, "s:m:e9223372036854775807:s-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureEventIdentity::make(c.session, c.source, c.epoch, c.sequence), c.expected);
    }
}

}  // namespace
}  // namespace CaptureClientCore
