/*
 * Tests the JSON form of a session gap and of an audio repair record, two types that are read from
 * the same nine keys but spell their reasons differently. Gaps use the case name, such as
 * "liveAgeExceeded", and repair records use snake case, such as "live_age_exceeded", and each
 * refuses the other's form. Unlike types that fall back to an unknown value, both throw on a
 * reason they don't recognise.
 */
#include "CaptureClientCore/model/CaptureSessionGap.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureAudioRepairRecord.h"
#include "foundation/Json.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Holds all nine keys with a gap reason. Its reason has to be replaced before the text can be
// decoded as a repair record.
const char* kGapJson = R"({"sessionId":"s1","sourceId":"mic","sourceKind":"meeting_audio","sourceEpoch":2,
  "startSequence":10,"endSequence":14,"startedAtMs":1000,"endedAtMs":1500,"reason":"spoolFull"})";

TEST(CaptureSessionGapTests, GapReasonStringsAreCaseNames) {
    const std::pair<CaptureGapReason, std::string_view> table[] = {
        {CaptureGapReason::sourceInterrupted, "sourceInterrupted"},
        {CaptureGapReason::transportUnavailable, "transportUnavailable"},
        {CaptureGapReason::spoolUnavailable, "spoolUnavailable"},
        {CaptureGapReason::spoolCorrupt, "spoolCorrupt"},
        {CaptureGapReason::spoolFull, "spoolFull"},
        {CaptureGapReason::writerFenced, "writerFenced"},
        {CaptureGapReason::retentionExpired, "retentionExpired"},
        {CaptureGapReason::recoveryExhausted, "recoveryExhausted"},
        {CaptureGapReason::liveAgeExceeded, "liveAgeExceeded"},
        {CaptureGapReason::acceptedNotDurableExpired, "acceptedNotDurableExpired"},
        {CaptureGapReason::providerConsumptionAmbiguous, "providerConsumptionAmbiguous"},
    };
    for (const auto& [reason, text] : table) {
        EXPECT_EQ(toString(reason), text);
        // The null pointer is passed for its type alone: it tells the overloads of fromString
        // apart by the enumeration wanted, and a return type can't do that.
        EXPECT_EQ(fromString(text, static_cast<CaptureGapReason*>(nullptr)), reason);
    }
}

TEST(CaptureSessionGapTests, DecodesAndEncodesTheNineKeys) {
    CaptureSessionGap gap = CaptureSessionGap::fromJson(json::parse(kGapJson));
    // Filled by position, so reordering the members of the struct could swap neighbouring numbers
    // without a compile error. The distinct values 2, 10, 14, 1000 and 1500 would expose that
    // here.
    CaptureSessionGap expected{"s1", "mic", CaptureSourceKind::meetingAudio, 2, 10, 14, 1000, 1500,
                               CaptureGapReason::spoolFull};
    EXPECT_EQ(gap, expected);
    EXPECT_JSON_EQ(gap.toJson(), json::parse(kGapJson));
}

// No key is optional and no reason has a fallback: another spelling, a capital first letter or an
// empty text is refused.
TEST(CaptureSessionGapTests, RefusesBadReasonsAndMissingKeys) {
    const char* badReasons[] = {"spool_full", "SpoolFull", "live_age_exceeded", ""};
    for (const char* reason : badReasons) {
        JsonValue value = json::parse(kGapJson);
        value["reason"] = reason;
        EXPECT_THROW(CaptureSessionGap::fromJson(value), JsonDecodingError) << reason;
    }
    for (const char* key : {"sessionId", "sourceId", "sourceKind", "sourceEpoch", "startSequence", "endSequence",
                            "startedAtMs", "endedAtMs", "reason"}) {
        JsonValue missing = json::parse(kGapJson);
        missing.erase(key);
        EXPECT_THROW(CaptureSessionGap::fromJson(missing), JsonDecodingError) << key;
        // Parsed again so that null is tested with the key present; the object above no longer has
        // the key.
        JsonValue null = json::parse(kGapJson);
        null[key] = nullptr;
        EXPECT_THROW(CaptureSessionGap::fromJson(null), JsonDecodingError) << key;
    }
}

// Swaps each repair reason into the gap example, then checks the decoded case and that encoding
// gives back the same JSON.
TEST(CaptureSessionGapTests, RepairRecordUsesSnakeCaseReasons) {
    const std::pair<CaptureAudioRepairReason, std::string_view> table[] = {
        {CaptureAudioRepairReason::acceptedNotDurable, "accepted_not_durable"},
        {CaptureAudioRepairReason::liveAgeExceeded, "live_age_exceeded"},
        {CaptureAudioRepairReason::ambiguousProviderConsumption, "ambiguous_provider_consumption"},
    };
    for (const auto& [reason, text] : table) {
        JsonValue value = json::parse(kGapJson);
        value["reason"] = std::string(text);
        CaptureAudioRepairRecord record = CaptureAudioRepairRecord::fromJson(value);
        EXPECT_EQ(record.reason, reason);
        EXPECT_JSON_EQ(record.toJson(), value);
    }
    JsonValue camel = json::parse(kGapJson);
    // A valid reason for a session gap, refused here because the repair record knows it only as
    // "live_age_exceeded".
    camel["reason"] = "liveAgeExceeded";
    EXPECT_THROW(CaptureAudioRepairRecord::fromJson(camel), JsonDecodingError);
}

}  // namespace
}  // namespace CaptureClientCore
