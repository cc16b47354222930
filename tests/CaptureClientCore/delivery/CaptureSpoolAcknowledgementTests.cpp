/*
 * Checks the JSON form of spool acknowledgements and of deferred audio ranges, which pair one
 * repair record with a list of spool records. Both types go through toJson and fromJson and are
 * compared by value, then damaged JSON is decoded, which must throw JsonDecodingError and not give
 * a half-filled object. The acknowledgement tests start from kAcknowledgementJson, the range tests
 * from records made by recordAt.
 */
#include "CaptureClientCore/delivery/CaptureSpoolAcknowledgement.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/delivery/CaptureDeferredAudioRange.h"
#include "foundation/Json.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Parsed afresh for each change, so a key erased or replaced in one copy does not affect the next.
const char* kAcknowledgementJson =
    R"({"sessionId":"s1","sourceId":"mic","sourceEpoch":2,"sequence":17,"eventId":"s1:mic:e2:s17"})";

TEST(CaptureSpoolAcknowledgementTests, RoundTripsExactlyFiveKeys) {
    const CaptureSpoolAcknowledgement expected{"s1", "mic", 2, 17, "s1:mic:e2:s17"};
    const CaptureSpoolAcknowledgement decoded = CaptureSpoolAcknowledgement::fromJson(json::parse(kAcknowledgementJson));
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(keysOf(expected.toJson()),
              (std::set<std::string>{"sessionId", "sourceId", "sourceEpoch", "sequence", "eventId"}));
    EXPECT_JSON_EQ(expected.toJson(), json::parse(kAcknowledgementJson));
}

TEST(CaptureSpoolAcknowledgementTests, EveryKeyIsRequiredAndTyped) {
    for (const char* key : {"sessionId", "sourceId", "sourceEpoch", "sequence", "eventId"}) {
        JsonValue missing = json::parse(kAcknowledgementJson);
        missing.erase(key);
        EXPECT_THROW(CaptureSpoolAcknowledgement::fromJson(missing), JsonDecodingError) << key;
        JsonValue mistyped = json::parse(kAcknowledgementJson);
        // An empty array fits neither the string keys nor the integer keys, so one wrong value
        // serves for all five.
        mistyped[key] = JsonValue::array();
        EXPECT_THROW(CaptureSpoolAcknowledgement::fromJson(mistyped), JsonDecodingError) << key;
    }
    JsonValue extra = json::parse(kAcknowledgementJson);
    // Unknown keys are skipped, so a writer can add a field without breaking this reader.
    extra["acknowledgedAtMs"] = 5;
    EXPECT_EQ(CaptureSpoolAcknowledgement::fromJson(extra).sequence, 17);
}

// Derives the varying fields from the sequence number, so that records in one range differ.
// Sequence 4 gives event id s1:mic:e1:s4, source timestamp 400, creation time 5004 and the audio
// bytes 4 and 0.
CaptureSpoolRecord recordAt(int64_t sequence) {
    CaptureSpoolRecord record;
    record.sessionId = "s1";
    record.meetingId = "m1";
    record.sourceId = "mic";
    record.sourceEpoch = 1;
    record.sequence = sequence;
    record.eventId = "s1:mic:e1:s" + std::to_string(sequence);
    record.sourceTimestampMs = sequence * 100;
    // The cast keeps the low eight bits, so sequences 256 apart would get the same audio.
    record.audio = std::vector<uint8_t>{static_cast<uint8_t>(sequence), 0};
    record.createdAtMs = 5000 + sequence;
    return record;
}

TEST(CaptureSpoolAcknowledgementTests, DeferredRangeRoundTripsWithItsRecordsInOrder) {
    CaptureDeferredAudioRange range;
    // The numbers fit the two records below: sequences 4 and 5, and times from 400, the timestamp
    // of record 4, to 600, which is 100 past that of record 5.
    range.repair = CaptureAudioRepairRecord{"s1", "mic", CaptureSourceKind::microphone, 1, 4, 5, 400, 600,
                                            CaptureAudioRepairReason::liveAgeExceeded};
    range.records = {recordAt(4), recordAt(5)};
    const JsonValue encoded = range.toJson();
    EXPECT_EQ(keysOf(encoded), (std::set<std::string>{"repair", "records"}));
    ASSERT_TRUE(encoded["records"].is_array());
    EXPECT_EQ(encoded["records"].size(), 2u);
    EXPECT_EQ(encoded["repair"]["reason"], "live_age_exceeded");
    // Goes through text and not just through the JSON value, so a loss in writing or parsing shows
    // up too.
    EXPECT_EQ(CaptureDeferredAudioRange::fromJson(json::parse(json::encode(encoded))), range);

    // An empty record list is valid and comes back empty. Leaving the records key out is a
    // different case, which the next test expects to be refused.
    CaptureDeferredAudioRange empty{range.repair, {}};
    EXPECT_EQ(CaptureDeferredAudioRange::fromJson(empty.toJson()), empty);
}

TEST(CaptureSpoolAcknowledgementTests, DeferredRangeRefusesBrokenParts) {
    CaptureDeferredAudioRange range{CaptureAudioRepairRecord{"s1", "mic", CaptureSourceKind::microphone, 1, 4, 4, 400,
                                                             500, CaptureAudioRepairReason::acceptedNotDurable},
                                    {recordAt(4)}};
    const JsonValue good = range.toJson();
    // Each breaker damages one spot. The audio case reaches into a nested record and shows that a
    // failure inside one element fails the whole range.
    const std::vector<std::function<void(JsonValue&)>> breakers = {
        [](JsonValue& v) { v.erase("repair"); },
        [](JsonValue& v) { v.erase("records"); },
        [](JsonValue& v) { v["records"] = JsonValue::object(); },
        [](JsonValue& v) { v["records"][0].erase("audio"); },
        [](JsonValue& v) { v["repair"]["reason"] = "acceptedNotDurable"; },  // the raw value is snake case
        [](JsonValue& v) { v["repair"] = nullptr; },
    };
    for (size_t i = 0; i < breakers.size(); ++i) {
        // A fresh copy keeps the damage of one breaker out of the next.
        JsonValue value = good;
        breakers[i](value);
        EXPECT_THROW(CaptureDeferredAudioRange::fromJson(value), JsonDecodingError) << "breaker " << i;
    }
}

}  // namespace
}  // namespace CaptureClientCore
