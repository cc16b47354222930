/*
 * Checks the freshness reports sent for capture sources: their code texts, the mapping from the
 * projection's codes, and the rule for when an update may be sent. A report built through its
 * constructor has negative numbers raised to zero, whereas one decoded from JSON keeps what it was
 * given. An update groups reports and is judged by isSendable(), apart from encoding and decoding.
 */
#include "CaptureClientCore/model/CaptureSourceFreshness.h"

#include <gtest/gtest.h>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Each row ties a wire code to its text and to the projection code that maps onto it. Five pairs
// share a name; degraded maps to degradedLive, whose text is "degraded_live".
TEST(CaptureSourceFreshnessTests, CodesAndTheirProjectionCounterparts) {
    const std::tuple<CaptureSourceFreshnessWireCode, std::string_view, CaptureFreshnessCode> table[] = {
        {CaptureSourceFreshnessWireCode::live, "live", CaptureFreshnessCode::live},
        {CaptureSourceFreshnessWireCode::degradedLive, "degraded_live", CaptureFreshnessCode::degraded},
        {CaptureSourceFreshnessWireCode::repairing, "repairing", CaptureFreshnessCode::repairing},
        {CaptureSourceFreshnessWireCode::nativeStalled, "native_stalled", CaptureFreshnessCode::nativeStalled},
        {CaptureSourceFreshnessWireCode::transportStalled, "transport_stalled", CaptureFreshnessCode::transportStalled},
        {CaptureSourceFreshnessWireCode::terminal, "terminal", CaptureFreshnessCode::terminal},
    };
    for (const auto& [code, text, projection] : table) {
        EXPECT_EQ(toString(code), text);
        EXPECT_EQ(fromString(text, static_cast<CaptureSourceFreshnessWireCode*>(nullptr)), code);
        EXPECT_EQ(wireCode(projection), code);
    }
    // Neither the projection's name nor the enumerator's spelling is accepted as wire text; the
    // underscore form is the one that parses.
    EXPECT_FALSE(fromString("degraded", static_cast<CaptureSourceFreshnessWireCode*>(nullptr)));
    EXPECT_FALSE(fromString("degradedLive", static_cast<CaptureSourceFreshnessWireCode*>(nullptr)));
}

// The arguments -5, -1 and 0 all end up as 0 for the age and the two "through" positions.
TEST(CaptureSourceFreshnessTests, ConstructorRaisesNegativesDecodingKeepsThem) {
    CaptureSourceFreshnessWire report(1, "mic", CaptureSourceKind::microphone, 2,
                                      CaptureSourceFreshnessWireCode::degradedLive, -5, -1, 0);
    EXPECT_EQ(report.ageMs, 0);
    EXPECT_EQ(report.acceptedThrough, 0);
    EXPECT_EQ(report.durableThrough, 0);
    EXPECT_EQ(report.toJson()["code"], "degraded_live");

    // Editing the JSON gets round the constructor's raising to zero. The decoded age stays -5, so
    // code that reads decoded reports can't count on non-negative numbers.
    JsonValue value = report.toJson();
    value["ageMs"] = -5;
    EXPECT_EQ(CaptureSourceFreshnessWire::fromJson(value).ageMs, -5);
    // A missing age is an error and isn't read as 0.
    value.erase("ageMs");
    EXPECT_THROW(CaptureSourceFreshnessWire::fromJson(value), JsonDecodingError);
    JsonValue degraded = report.toJson();
    degraded["code"] = "degraded";
    EXPECT_THROW(CaptureSourceFreshnessWire::fromJson(degraded), JsonDecodingError);
}

TEST(CaptureSourceFreshnessTests, UpdateSendability) {
    // Setting an id and adding one report is enough to make it sendable, so the default type and
    // version values must already be the accepted ones.
    CaptureSourceFreshnessUpdate update;
    update.sessionId = "s";
    update.sources.push_back(CaptureSourceFreshnessWire(1, "mic", CaptureSourceKind::microphone, 1,
                                                        CaptureSourceFreshnessWireCode::live, 0, 0, 0));
    EXPECT_TRUE(update.isSendable());
    EXPECT_EQ(CaptureSourceFreshnessUpdate::fromJson(update.toJson()), update);
    // Each copy differs from the sendable update in one field, so each condition is shown to
    // refuse on its own: another type, protocol version 2, freshness version 0, or no reports.
    auto wrongType = update;
    wrongType.type = "freshness";
    auto wrongProtocol = update;
    wrongProtocol.protocolVersion = 2;
    auto wrongVersion = update;
    wrongVersion.sourceFreshnessVersion = 0;
    auto empty = update;
    empty.sources.clear();
    for (const auto* refused : {&wrongType, &wrongProtocol, &wrongVersion, &empty}) {
        EXPECT_FALSE(refused->isSendable());
    }
}

}  // namespace
}  // namespace CaptureClientCore
