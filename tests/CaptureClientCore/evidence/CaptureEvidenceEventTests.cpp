/*
 * Pins the serialised form of capture evidence: the text behind the enumerators, the JSON keys and
 * number types of an event and its envelope, and the rules of event equality. The enumeration
 * tests convert in both directions through toString and fromString, then feed near misses to show
 * that parsing is exact. The event tests fill a struct, call toJson and inspect the resulting
 * JsonValue or its encoded text. Each test builds its own values, so none depends on the order in
 * which they run.
 */
#include "CaptureClientCore/evidence/CaptureEvidenceEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonEncodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Gathers the member names into a set, so comparing it with an expected set fails on a missing key
// and on an extra one alike, whatever order toJson inserts them in.
std::set<std::string> keysOf(const JsonValue& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

TEST(CaptureEvidenceEventTests, EventNamesRoundTripTheirRawValues) {
    const std::pair<CaptureEvidenceEventName, std::string> rows[] = {
        {CaptureEvidenceEventName::nativeCallbackArrived, "native.callback_arrived"},
        {CaptureEvidenceEventName::nativeWorkerAdmitted, "native.worker_admitted"},
        {CaptureEvidenceEventName::nativeCallbackHandoff, "native.callback_handoff"},
        {CaptureEvidenceEventName::nativeSourceGap, "native.source_gap"},
        {CaptureEvidenceEventName::nativeSpoolState, "native.spool_state"},
        {CaptureEvidenceEventName::nativeTransportWait, "native.transport_wait"},
        {CaptureEvidenceEventName::nativeReconnect, "native.reconnect"},
        {CaptureEvidenceEventName::nativeStopFence, "native.stop_fence"},
    };
    for (const auto& [value, raw] : rows) {
        EXPECT_EQ(toString(value), raw);
        // The null pointer supplies nothing but its static type, which selects the fromString
        // overload for this enumeration. It must stay typed: a bare nullptr could not tell the
        // overloads apart.
        EXPECT_EQ(fromString(raw, static_cast<CaptureEvidenceEventName*>(nullptr)), value) << raw;
        // The encoded form is the raw name between quotes. The names hold no slash, quote or
        // backslash, so escapeSlash leaves them unchanged.
        EXPECT_EQ(json::encode(json::encodeValue(value), {.escapeSlash = true}), "\"" + raw + "\"");
    }
}

TEST(CaptureEvidenceEventTests, OtherEnumerationsRoundTripTheirRawValues) {
    const std::pair<CaptureEvidenceComponent, std::string> components[] = {
        {CaptureEvidenceComponent::nativeCapture, "native_capture"},
        {CaptureEvidenceComponent::nativeTransport, "native_transport"},
    };
    for (const auto& [value, raw] : components) {
        EXPECT_EQ(toString(value), raw);
        EXPECT_EQ(fromString(raw, static_cast<CaptureEvidenceComponent*>(nullptr)), value);
    }
    const std::pair<CaptureEvidenceState, std::string> states[] = {
        {CaptureEvidenceState::ok, "ok"},           {CaptureEvidenceState::queued, "queued"},
        {CaptureEvidenceState::waiting, "waiting"}, {CaptureEvidenceState::degraded, "degraded"},
        {CaptureEvidenceState::retrying, "retrying"}, {CaptureEvidenceState::unavailable, "unavailable"},
        {CaptureEvidenceState::fenced, "fenced"},
    };
    for (const auto& [value, raw] : states) {
        EXPECT_EQ(toString(value), raw);
        EXPECT_EQ(fromString(raw, static_cast<CaptureEvidenceState*>(nullptr)), value);
    }
    // The text "fenced" also belongs to CaptureEvidenceState, so the pointer type passed to
    // fromString decides which enumeration the result comes from.
    const std::pair<CaptureEvidenceErrorCode, std::string> codes[] = {
        {CaptureEvidenceErrorCode::none, "none"},
        {CaptureEvidenceErrorCode::clockUnavailable, "clock_unavailable"},
        {CaptureEvidenceErrorCode::queueSaturated, "queue_saturated"},
        {CaptureEvidenceErrorCode::transportUnavailable, "transport_unavailable"},
        {CaptureEvidenceErrorCode::fenced, "fenced"},
    };
    for (const auto& [value, raw] : codes) {
        EXPECT_EQ(toString(value), raw);
        EXPECT_EQ(fromString(raw, static_cast<CaptureEvidenceErrorCode*>(nullptr)), value);
    }
}

TEST(CaptureEvidenceEventTests, NearMissTextsConvertToNothing) {
    // Each text misses "native.reconnect" in a different way: underscore for dot, a capital, a
    // trailing space, no text at all, and the C++ enumerator name. Parsing must therefore not
    // trim, fold case or fall back to a default.
    for (const char* text : {"native_reconnect", "Native.reconnect", "native.reconnect ", "", "nativeReconnect"}) {
        EXPECT_FALSE(fromString(text, static_cast<CaptureEvidenceEventName*>(nullptr))) << text;
    }
    for (const char* text : {"nativeCapture", "native-capture", "NATIVE_CAPTURE"}) {
        EXPECT_FALSE(fromString(text, static_cast<CaptureEvidenceComponent*>(nullptr))) << text;
    }
    // "clock_unavailable" and "none" are valid error codes, so refusing them here shows that one
    // enumeration does not accept another's texts.
    for (const char* text : {"OK", "clock_unavailable", "none"}) {
        EXPECT_FALSE(fromString(text, static_cast<CaptureEvidenceState*>(nullptr))) << text;
    }
    for (const char* text : {"clockUnavailable", "ok", "queued"}) {
        EXPECT_FALSE(fromString(text, static_cast<CaptureEvidenceErrorCode*>(nullptr))) << text;
    }
}

// Unset optionals are left out of the object instead of being written as null; a null member would
// still show up in keysOf and break the comparison.
TEST(CaptureEvidenceEventTests, EventWithoutOptionalsHasExactlyFiveKeys) {
    CaptureEvidenceEvent event;
    event.eventName = CaptureEvidenceEventName::nativeStopFence;
    event.component = CaptureEvidenceComponent::nativeTransport;
    event.monotonicTimestampMs = 42.5;
    event.state = CaptureEvidenceState::fenced;
    event.errorCode = CaptureEvidenceErrorCode::fenced;
    const JsonValue value = event.toJson();
    EXPECT_EQ(keysOf(value), (std::set<std::string>{"component", "eventName", "monotonicTimestampMs", "state",
                                                    "errorCode"}));
    // Sorted keys make the text independent of insertion order, so the whole string can be
    // compared. 42.5 is exact in binary and prints without rounding digits.
    EXPECT_EQ(json::encode(value, {.escapeSlash = true, .sortedKeys = true}),
              R"({"component":"native_transport","errorCode":"fenced","eventName":"native.stop_fence",)"
              R"("monotonicTimestampMs":42.5,"state":"fenced"})");
}

TEST(CaptureEvidenceEventTests, EventWithEveryFieldWritesTypedValues) {
    CaptureEvidenceEvent event;
    event.eventName = CaptureEvidenceEventName::nativeCallbackHandoff;
    event.component = CaptureEvidenceComponent::nativeCapture;
    event.sourceKind = CaptureSourceKind::meetingAudio;
    event.sourceEpoch = 7;
    event.sequenceRange = CaptureEvidenceSequenceRange{12, 10};
    event.monotonicTimestampMs = 100;
    event.durationMs = 0.25;
    event.ageMs = 3;
    event.count = 4;
    event.acceptedCount = 5;
    event.droppedCount = 6;
    event.droppedFrameCount = 7;
    event.queuedCount = 8;
    event.state = CaptureEvidenceState::degraded;
    event.errorCode = CaptureEvidenceErrorCode::queueSaturated;
    const JsonValue value = event.toJson();
    // Five required keys plus the ten optionals set above make 15. A new optional field must be
    // set here and raises this number.
    EXPECT_EQ(keysOf(value).size(), 15u);
    EXPECT_EQ(value["sourceKind"], "meeting_audio");
    // An epoch stored as 7.0 would still compare equal to 7, so the JSON number type is checked
    // separately from the value.
    EXPECT_TRUE(value["sourceEpoch"].is_number_integer());
    // The bounds are written as given, even out of order.
    EXPECT_EQ(json::encode(value["sequenceRange"], {.sortedKeys = true}), R"({"end":10,"start":12})");
    EXPECT_TRUE(value["durationMs"].is_number_float());
    EXPECT_DOUBLE_EQ(value["durationMs"].get<double>(), 0.25);
    EXPECT_TRUE(value["count"].is_number_integer());
    EXPECT_EQ(value["queuedCount"], 8);
    EXPECT_EQ(value["errorCode"], "queue_saturated");
}

TEST(CaptureEvidenceEventTests, NonFiniteNumbersMakeEncodingFail) {
    // JSON has no notation for NaN or the infinities. toJson runs inside the same EXPECT_THROW as
    // encode, so the test holds whichever of the two raises the error.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        CaptureEvidenceEnvelope envelope;
        envelope.sessionAlias = "ve1_x";
        envelope.event.ageMs = bad;
        EXPECT_THROW(json::encode(envelope.toJson()), JsonEncodingError);
    }
}

TEST(CaptureEvidenceEventTests, EnvelopeCarriesFixedRecordTypeAndVersion) {
    CaptureEvidenceEnvelope envelope;
    envelope.sessionAlias = "ve1_AbCdEfGhIjKlMnOpQr_-12";
    envelope.processIndex = 0;
    envelope.event.monotonicTimestampMs = 1;
    const JsonValue value = envelope.toJson();
    EXPECT_EQ(keysOf(value),
              (std::set<std::string>{"recordType", "schemaVersion", "sessionAlias", "processIndex", "event"}));
    // The test assigns neither recordType nor schemaVersion, so both values must come from the
    // envelope itself. A process index of 0 is likewise written out, not treated as absent.
    EXPECT_EQ(value["recordType"], "capture_evidence_event");
    EXPECT_EQ(value["schemaVersion"], 1);
    EXPECT_EQ(value["processIndex"], 0);
    EXPECT_TRUE(value["event"].is_object());
}

// Equality follows floating-point rules, not bytes: 0.0 equals -0.0 although their bits differ,
// and a NaN differs from its own copy. An event holding a NaN is thus unequal even to itself.
TEST(CaptureEvidenceEventTests, EqualityComparesDoublesByValue) {
    CaptureEvidenceEvent a;
    a.durationMs = 0.0;
    CaptureEvidenceEvent b = a;
    b.durationMs = -0.0;
    EXPECT_EQ(a, b);
    a.durationMs = std::nan("");
    b.durationMs = a.durationMs;
    EXPECT_NE(a, b);
    // With both durations empty the events match again, which shows that the NaN alone caused the
    // inequality above.
    b.durationMs.reset();
    a.durationMs.reset();
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace CaptureClientCore
