/*
 * Checks when the stopped history of a session may be read, a decision made in two stages. The
 * persisted record must qualify first, and only then is the spool, if there is one, asked what it
 * still holds. The tables start from twoLaneRecord, which passes the first stage, and vary the
 * record or the spool's answers row by row. ScriptedSpool gives those answers and logs each
 * question, so a test can also see that none was asked. The last test repeats the main outcomes
 * with a real encrypted spool.
 */
#include "CaptureClientCore/spool/CaptureRetiredSessionPolicy.h"

#include <gtest/gtest.h>

#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;

// A spool that answers the three questions from fixed values, or throws.
class ScriptedSpool final : public CaptureAudioSpool {
public:
    std::optional<CaptureStopIntent> intent;
    std::vector<CaptureSpoolRecord> pendingRecords;
    std::vector<CaptureSessionGap> heldGaps;
    // Left empty it equals no question number, so by default nothing throws.
    std::optional<int> throwOnQuestion;  // 0 stop intent, 1 pending, 2 gaps
    std::vector<int> asked;

    void append(const CaptureSpoolRecord&) override {}
    std::vector<CaptureSpoolRecord> pending(const std::string&, const std::optional<std::string>& sourceId) override {
        EXPECT_FALSE(sourceId.has_value()) << "all sources are asked for";
        return answer(1, pendingRecords);
    }
    void acknowledge(const CaptureSpoolAcknowledgement&) override {}
    void recordGap(const CaptureSessionGap&) override {}
    std::vector<CaptureSessionGap> gaps(const std::string&) override { return answer(2, heldGaps); }
    void markStop(const CaptureStopIntent&) override {}
    std::optional<CaptureStopIntent> stopIntent(const std::string&) override { return answer(0, intent); }
    // Overriding this overload would hide the others of the base class, which is why the using
    // declaration below brings them back.
    std::vector<CaptureSpoolRecord> pruneExpired(const std::string&, int64_t) override { return {}; }
    using CaptureAudioSpool::pruneExpired;
    int64_t byteCount() override { return 0; }

private:
    template <class T>
    T answer(int question, T value) {
        // Logged before the throw, so a question that fails still counts as asked.
        asked.push_back(question);
        if (throwOnQuestion == question) throw CaptureSpoolError::storageUnavailable();
        return value;
    }
};

CaptureSessionPersistenceRecord twoLaneRecord() {
    CaptureSessionPersistenceRecord record;
    record.session.sessionId = "s1";
    record.session.twoLaneVersion = 1;
    record.session.state = CaptureSessionState::ended;
    record.stopIntent = stopOf("s1", 10, CaptureTerminationReason::explicitStop);
    return record;
}

TEST(CaptureRetiredSessionPolicyTests, TheRecordMustBeACleanlyEndedTwoLaneSession) {
    struct Case {
        const char* name;
        std::function<void(CaptureSessionPersistenceRecord&)> change;
        bool expected;
    };
    // Each row after the first breaks one condition of an otherwise good record, so a wrong result
    // points to that condition.
    const std::vector<Case> cases = {
        {"as made", [](auto&) {}, true},
        {"meeting mix", [](auto& r) { r.session.meetingMixVersion = 1; }, false},
        {"single source", [](auto& r) { r.session.twoLaneVersion.reset(); }, false},
        {"still stopping", [](auto& r) { r.session.state = CaptureSessionState::stopping; }, false},
        {"no stop intent", [](auto& r) { r.stopIntent.reset(); }, false},
        {"another session's stop intent", [](auto& r) { r.stopIntent->sessionId = "s2"; }, false},
    };
    for (const auto& c : cases) {
        auto record = twoLaneRecord();
        c.change(record);
        ScriptedSpool spool;
        // Without a spool the record alone decides, and a good one is enough.
        EXPECT_EQ(CaptureRetiredSessionPolicy::canReadStoppedHistory(record, nullptr), c.expected) << c.name;
        if (!c.expected) {
            // This spool holds nothing, which would be accepted for a good record, so the refusal
            // can only come from the record.
            EXPECT_FALSE(CaptureRetiredSessionPolicy::canReadStoppedHistory(record, &spool)) << c.name;
            EXPECT_TRUE(spool.asked.empty()) << "the spool is not asked: " << c.name;
        }
    }
    EXPECT_FALSE(CaptureRetiredSessionPolicy::canReadStoppedHistory(std::nullopt, nullptr));
}

TEST(CaptureRetiredSessionPolicyTests, WhatTheSpoolHoldsDecides) {
    struct Case {
        const char* name;
        std::function<void(ScriptedSpool&)> arrange;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"its stop intent, whatever else it holds",
         [](auto& s) {
             // The reason differs from the explicitStop in the record on purpose: the spool's
             // intent has to match the session, not the reason. It also outweighs the pending
             // record and the gap, each of which refuses on its own in the rows below.
             s.intent = stopOf("s1", 10, CaptureTerminationReason::crash);
             s.pendingRecords = {record(1)};
             s.heldGaps = {makeGap(1, 1, CaptureGapReason::spoolFull)};
         },
         true},
        {"nothing of it", [](auto&) {}, true},
        {"a pending record", [](auto& s) { s.pendingRecords = {record(1)}; }, false},
        {"a gap", [](auto& s) { s.heldGaps = {makeGap(1, 1, CaptureGapReason::spoolFull)}; }, false},
        {"a stop intent of another session", [](auto& s) {
             // The gap is needed here. With the foreign intent alone, the spool would hold nothing
             // of s1 and the answer would be true whether or not the session was compared.
             s.intent = stopOf("other", 10, CaptureTerminationReason::crash);
             s.heldGaps = {makeGap(1, 1, CaptureGapReason::spoolFull)};
         },
         false},
        {"throws on the stop intent", [](auto& s) { s.throwOnQuestion = 0; }, false},
        {"throws on pending", [](auto& s) { s.throwOnQuestion = 1; }, false},
        {"throws on gaps", [](auto& s) { s.throwOnQuestion = 2; }, false},
    };
    for (const auto& c : cases) {
        ScriptedSpool spool;
        c.arrange(spool);
        // In the three throwing rows the exception must not reach the caller; a question the spool
        // cannot answer counts as a refusal.
        EXPECT_EQ(CaptureRetiredSessionPolicy::canReadStoppedHistory(twoLaneRecord(), &spool), c.expected) << c.name;
    }
}

TEST(CaptureRetiredSessionPolicyTests, WorksWithTheEncryptedSpool) {
    SpoolHarness harness;
    auto spool = harness.open();
    EXPECT_TRUE(CaptureRetiredSessionPolicy::canReadStoppedHistory(twoLaneRecord(), spool.get()));
    spool->append(record(1));
    EXPECT_FALSE(CaptureRetiredSessionPolicy::canReadStoppedHistory(twoLaneRecord(), spool.get()));
    // The record appended above is still pending, so it is the stop intent that turns the answer
    // back to true.
    spool->markStop(stopOf("s1", 10, CaptureTerminationReason::explicitStop));
    EXPECT_TRUE(CaptureRetiredSessionPolicy::canReadStoppedHistory(twoLaneRecord(), spool.get()));
}

}  // namespace
