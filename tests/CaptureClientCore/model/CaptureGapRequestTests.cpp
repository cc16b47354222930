/*
 * Checks the request that reports a range of lost sequences and the acknowledgement that answers
 * it. Two helpers build a fixed request and its correct answer, and the tests alter one thing at a
 * time from that pair. Decoding and matching are separate stages: fromJson judges whether the
 * fields can be read, while matches decides whether the answer belongs to a given request. The set
 * of reasons that may be reconciled is pinned as a full table.
 */
#include "CaptureClientCore/model/CaptureGapRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CaptureClientCore/model/CaptureGapAcknowledgement.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// The numbers matter to the matching table further down, where each altered value has to differ
// from the one set here, for instance end 10 against 9.
CaptureGapRequest request() {
    CaptureGapRequest r;
    r.sessionId = "s1";
    r.writerGeneration = 3;
    r.sourceId = "mic";
    r.sourceKind = CaptureSourceKind::microphone;
    r.sourceEpoch = 2;
    r.startSequence = 5;
    r.endSequence = 9;
    r.startedAtMs = 500;
    r.endedAtMs = 900;
    r.reason = CaptureGapReason::liveAgeExceeded;
    return r;
}

// Copies the fields by hand instead of calling answering(), which gives that function an
// independent result to be compared with. The type and both versions keep their defaults, and the
// acknowledged sequence equals the end of the range.
CaptureGapAcknowledgement answer(const CaptureGapRequest& r) {
    CaptureGapAcknowledgement a;
    a.sessionId = r.sessionId;
    a.writerGeneration = r.writerGeneration;
    a.sourceId = r.sourceId;
    a.sourceKind = r.sourceKind;
    a.sourceEpoch = r.sourceEpoch;
    a.startSequence = r.startSequence;
    a.endSequence = r.endSequence;
    a.acknowledgedSequence = r.endSequence;
    a.startedAtMs = r.startedAtMs;
    a.endedAtMs = r.endedAtMs;
    a.reason = r.reason;
    return a;
}

TEST(CaptureGapRequestTests, RequestAlwaysHasTypeGap) {
    JsonValue value = request().toJson();
    EXPECT_EQ(value["type"], "gap");
    EXPECT_EQ(value["reason"], "liveAgeExceeded");
    // Ten fields are set by request(); type, protocolVersion and reconciliationVersion bring the
    // count to 13.
    EXPECT_EQ(keysOf(value).size(), 13u);
    EXPECT_EQ(CaptureGapRequest::fromJson(value), request());
    // The type is not validated on input: "not_gap" decodes without an error and is written back
    // as "gap".
    JsonValue otherType = value;
    otherType["type"] = "not_gap";
    EXPECT_EQ(CaptureGapRequest::fromJson(otherType).toJson()["type"], "gap");
    // Both ends of the range are inclusive, so a gap of one sequence has equal start and end, here
    // 5 and 5.
    CaptureGapRequest single = request();
    single.endSequence = single.startSequence;
    EXPECT_EQ(single.toJson()["startSequence"], single.toJson()["endSequence"]);
}

TEST(CaptureGapRequestTests, ReconcilableReasons) {
    // Four of the eleven reasons are reconcilable. A new reason needs a row here, since the loop
    // sees just what the table lists.
    const std::pair<CaptureGapReason, bool> table[] = {
        {CaptureGapReason::sourceInterrupted, false},        {CaptureGapReason::transportUnavailable, false},
        {CaptureGapReason::spoolUnavailable, false},         {CaptureGapReason::spoolCorrupt, false},
        {CaptureGapReason::spoolFull, true},                 {CaptureGapReason::writerFenced, false},
        {CaptureGapReason::retentionExpired, false},         {CaptureGapReason::recoveryExhausted, false},
        {CaptureGapReason::liveAgeExceeded, true},           {CaptureGapReason::acceptedNotDurableExpired, true},
        {CaptureGapReason::providerConsumptionAmbiguous, true},
    };
    for (const auto& [reason, reconcilable] : table) {
        EXPECT_EQ(CaptureGapRequest::isReconcilable(reason), reconcilable) << toString(reason);
    }
}

TEST(CaptureGapRequestTests, AcknowledgementMatching) {
    const CaptureGapRequest r = request();
    EXPECT_TRUE(answer(r).matches(r));
    struct Change {
        const char* name;
        std::function<void(CaptureGapAcknowledgement&)> apply;
    };
    // Every row breaks one field of a correct answer, so a comparison dropped from matches() makes
    // exactly that row fail. Acknowledging up to 8 when the range ends at 9 is a partial answer
    // and does not match.
    const Change changes[] = {
        {"type", [](auto& a) { a.type = "ack"; }},
        {"protocol version", [](auto& a) { a.protocolVersion = 2; }},
        {"reconciliation version", [](auto& a) { a.reconciliationVersion = 2; }},
        {"session", [](auto& a) { a.sessionId = "s2"; }},
        {"writer generation", [](auto& a) { a.writerGeneration = 4; }},
        {"source", [](auto& a) { a.sourceId = "app"; }},
        {"kind", [](auto& a) { a.sourceKind = CaptureSourceKind::meetingAudio; }},
        {"epoch", [](auto& a) { a.sourceEpoch = 1; }},
        {"start", [](auto& a) { a.startSequence = 4; }},
        {"end", [](auto& a) { a.endSequence = 10; }},
        {"acknowledged one below end", [](auto& a) { a.acknowledgedSequence = 8; }},
        {"started", [](auto& a) { a.startedAtMs = 501; }},
        {"ended", [](auto& a) { a.endedAtMs = 899; }},
        {"reason", [](auto& a) { a.reason = CaptureGapReason::spoolFull; }},
    };
    for (const auto& change : changes) {
        // A fresh answer per row keeps changes from piling up; otherwise the first change would
        // make all later rows pass.
        CaptureGapAcknowledgement a = answer(r);
        change.apply(a);
        EXPECT_FALSE(a.matches(r)) << change.name;
    }
}

TEST(CaptureGapRequestTests, AcknowledgementAnsweringARequest) {
    const CaptureGapRequest r = request();
    const CaptureGapAcknowledgement a = CaptureGapAcknowledgement::answering(r);
    EXPECT_EQ(a, answer(r));
    EXPECT_TRUE(a.matches(r));
    EXPECT_EQ(a.acknowledgedSequence, r.endSequence);
}

TEST(CaptureGapRequestTests, AcknowledgementDecoding) {
    JsonValue valid = answer(request()).toJson();
    EXPECT_EQ(CaptureGapAcknowledgement::fromJson(valid), answer(request()));
    JsonValue missing = valid;
    missing.erase("acknowledgedSequence");
    EXPECT_THROW(CaptureGapAcknowledgement::fromJson(missing), JsonDecodingError);
    // Gap reasons use the camelCase spelling liveAgeExceeded on the wire, so the snake_case form
    // is a decoding error.
    JsonValue snake = valid;
    snake["reason"] = "live_age_exceeded";
    EXPECT_THROW(CaptureGapAcknowledgement::fromJson(snake), JsonDecodingError);
    // Another version is still readable, so decoding succeeds and the refusal comes from
    // matches().
    JsonValue version = valid;
    version["reconciliationVersion"] = 2;
    CaptureGapAcknowledgement decoded = CaptureGapAcknowledgement::fromJson(version);
    EXPECT_FALSE(decoded.matches(request()));
}

}  // namespace
}  // namespace CaptureClientCore
