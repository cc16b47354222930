/*
 * Checks how a session persistence record turns into JSON and back, and how the in-memory store
 * keeps one such record. The builders session(), jobStatus() and fullRecord() stack up into a
 * record with its optional parts filled, which several tests then damage key by key. Decoding is
 * expected to read a null optional as absent, yet to throw JsonDecodingError when a required key
 * is gone or a present value is malformed. The store tests save, load and clear the same records,
 * first from one thread and then from four.
 */
#include "CaptureClientCore/model/CaptureSessionPersistenceRecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CaptureClientCore/model/InMemoryCaptureSessionPersistence.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// The one source "mic" also appears in the acknowledgements, with 0. Callers compare decoded
// records against a fresh session(), so the values must stay fixed from call to call.
CaptureSession session(const std::string& id = "sess-1") {
    CaptureSession s;
    s.sessionId = id;
    s.meetingId = "meet-1";
    s.installationId = "inst-1";
    s.startedAtMs = 100;
    s.writerGeneration = 2;
    s.sources = {{"mic", CaptureSourceKind::microphone, 1}};
    s.acknowledgements = {{"mic", 0}};
    return s;
}

// Uses the same session id as session(), so the nested status agrees with the record that
// fullRecord() puts around it.
CaptureFinalizationJobStatus jobStatus() {
    CaptureFinalizationJobStatus status;
    status.jobId = "job_1";
    status.sessionId = "sess-1";
    status.sourceFenced = true;
    status.state = CaptureFinalizationJobState::running;
    status.stage = CaptureFinalizationStage::uploadingAudio;
    status.attemptCount = 2;
    status.updatedAt = 500;
    return status;
}

// Fills all the optional parts, so that a lost or mixed-up key shows as an inequality after a
// round trip. The two remoteStop values are separate fields: one sits inside the stop intent, the
// other is the record's own termination. The values are positional, so reordering the struct's
// members would break this or silently change its meaning.
CaptureSessionPersistenceRecord fullRecord() {
    return CaptureSessionPersistenceRecord{
        session(), CaptureSessionRestorePolicy::crashRecovery,
        CaptureStopIntent{"sess-1", 900, CaptureTerminationReason::remoteStop}, CaptureTerminationReason::remoteStop,
        CaptureFinalizationJobRecovery{1, "key-1", jobStatus()}, 950};
}

TEST(CaptureSessionPersistenceRecordTests, FullRecordRoundTrips) {
    auto record = fullRecord();
    auto encoded = record.toJson();
    // The texts are checked one by one because a round trip alone would still pass if encoder and
    // decoder changed a spelling together, and records already stored would then stop decoding.
    EXPECT_EQ(encoded["restorePolicy"], "crashRecovery");
    EXPECT_EQ(encoded["termination"], "remoteStop");
    EXPECT_EQ(encoded["stopIntent"], json::parse(R"({"sessionId":"sess-1","requestedAtMs":900,"reason":"remoteStop"})"));
    EXPECT_EQ(encoded["finalizationJob"]["requestKey"], "key-1");
    EXPECT_EQ(encoded["finalizationFirstFailureAtMs"], 950);
    // Goes through actual text, not just the value tree, so number and string types must survive
    // encoding and parsing too.
    EXPECT_EQ(CaptureSessionPersistenceRecord::fromJson(json::parse(json::encode(encoded))), record);
}

TEST(CaptureSessionPersistenceRecordTests, MinimalRecordHasOnlyTwoKeys) {
    CaptureSessionPersistenceRecord record{session(), CaptureSessionRestorePolicy::none, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt};
    auto encoded = record.toJson();
    // Absent optionals are left out rather than written as null. The exact count also catches a
    // new key that gets written unconditionally.
    EXPECT_EQ(encoded.size(), 2u);
    EXPECT_TRUE(encoded.contains("session"));
    EXPECT_TRUE(encoded.contains("restorePolicy"));
    EXPECT_EQ(CaptureSessionPersistenceRecord::fromJson(encoded), record);
}

TEST(CaptureSessionPersistenceRecordTests, NullOptionalsReadAsAbsent) {
    // Starts from a full record so that each null replaces a real value; if the decoder ignored
    // the null and the old value survived, the comparison below would fail.
    auto object = fullRecord().toJson();
    for (const char* key : {"stopIntent", "termination", "finalizationJob", "finalizationFirstFailureAtMs"}) {
        object[key] = nullptr;
    }
    // An unknown key must not make decoding fail, so a record that carries extra keys can still be
    // read.
    object["laterKey"] = json::parse(R"({"x":1})");
    auto record = CaptureSessionPersistenceRecord::fromJson(object);
    EXPECT_EQ(record, (CaptureSessionPersistenceRecord{session(), CaptureSessionRestorePolicy::crashRecovery,
                                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(CaptureSessionPersistenceRecordTests, SessionWrittenBeforeNewerKeysStillReads) {
    // The session here has no gaps, repairRecords or microphoneIsMuted. Making one of these
    // required would turn such stored records unreadable.
    auto object = json::parse(R"({
      "restorePolicy": "explicitActiveTestSession",
      "session": {"sessionId": "s", "meetingId": "m", "installationId": "i", "startedAtMs": 1,
                  "writerGeneration": 1, "state": "stopping", "acknowledgements": {}, "sources": []}
    })");
    auto record = CaptureSessionPersistenceRecord::fromJson(object);
    EXPECT_EQ(record.restorePolicy, CaptureSessionRestorePolicy::explicitActiveTestSession);
    EXPECT_EQ(record.session.state, CaptureSessionState::stopping);
    EXPECT_TRUE(record.session.gaps.empty());
}

TEST(CaptureSessionPersistenceRecordTests, RefusesMalformedRecords) {
    // Each row breaks one key of an otherwise valid record, so a throw can be put down to that
    // key. The optional parts are covered as well: null is accepted for them, but a present value
    // of the wrong shape fails the whole record instead of being dropped.
    struct Case {
        const char* name;
        const char* key;
        JsonValue value;  // null = remove the key
    };
    const Case cases[] = {
        {"no restore policy", "restorePolicy", nullptr},
        {"termination reason as policy", "restorePolicy", "crash"},
        {"no session", "session", nullptr},
        {"unknown termination", "termination", "quit"},
        {"malformed stop intent", "stopIntent", json::parse(R"({"sessionId":"s","requestedAtMs":1})")},
        {"stop intent with unknown reason", "stopIntent", json::parse(R"({"sessionId":"s","requestedAtMs":1,"reason":"x"})")},
        {"job without request key", "finalizationJob", json::parse(R"({"finalizationJobVersion":1})")},
        {"job with malformed status", "finalizationJob",
         json::parse(R"({"finalizationJobVersion":1,"requestKey":"k","status":{"jobId":"j"}})")},
        {"failure time as text", "finalizationFirstFailureAtMs", "950"},
        {"session of wrong type", "session", "sess-1"},
    };
    for (const auto& c : cases) {
        // Rebuilt for each row so that damage from an earlier row can't cause the throw.
        auto object = fullRecord().toJson();
        if (c.value.is_null()) {
            object.erase(c.key);
        } else {
            object[c.key] = c.value;
        }
        EXPECT_THROW(CaptureSessionPersistenceRecord::fromJson(object), JsonDecodingError) << c.name;
    }
    auto object = fullRecord().toJson();
    // The table uses null to mean removal, so a required key that is present but null needs its
    // own check here.
    object["restorePolicy"] = nullptr;
    EXPECT_THROW(CaptureSessionPersistenceRecord::fromJson(object), JsonDecodingError);
}

TEST(CaptureFinalizationJobRecoveryTests, StatusIsOptional) {
    // Without a status the job still decodes, and it is encoded without the key. The version and
    // request key are enough on their own.
    auto recovery = CaptureFinalizationJobRecovery::fromJson(json::parse(R"({"finalizationJobVersion":1,"requestKey":"k"})"));
    EXPECT_EQ(recovery, (CaptureFinalizationJobRecovery{1, "k", std::nullopt}));
    EXPECT_FALSE(recovery.toJson().contains("status"));
    CaptureFinalizationJobRecovery withStatus{1, "k", jobStatus()};
    EXPECT_EQ(CaptureFinalizationJobRecovery::fromJson(withStatus.toJson()), withStatus);
}

TEST(InMemoryCaptureSessionPersistenceTests, LoadSaveClear) {
    InMemoryCaptureSessionPersistence store;
    EXPECT_FALSE(store.load().has_value());
    store.clear();  // clearing an empty store succeeds
    EXPECT_FALSE(store.load().has_value());

    auto first = fullRecord();
    auto second = fullRecord();
    // Changes the id so the two records are unequal; otherwise the check after the second save
    // couldn't tell a replacement from a save that did nothing.
    second.session.sessionId = "sess-2";
    store.save(first);
    EXPECT_EQ(store.load(), first);
    // The store holds a single record, so saving again replaces the first one even though the
    // session id differs.
    store.save(second);
    EXPECT_EQ(store.load(), second);
    store.clear();
    EXPECT_FALSE(store.load().has_value());
}

TEST(InMemoryCaptureSessionPersistenceTests, StartsWithGivenRecordAndCopiesValues) {
    auto record = fullRecord();
    InMemoryCaptureSessionPersistence store(record);
    EXPECT_EQ(store.load(), record);

    // Changing what was saved or loaded leaves the stored record alone.
    auto saved = record;
    store.save(saved);
    // Edits both the object handed to save and the one returned by load. If the store shared state
    // with either, the final load would show generation 99 or the id "changed".
    saved.session.writerGeneration = 99;
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    loaded->session.sessionId = "changed";
    EXPECT_EQ(store.load(), record);
}

// Threads 0 and 2 save while threads 1 and 3 load, 500 rounds each. The two records differ in
// session id and in the number of sources, so a mixture of them equals neither and is counted as
// torn.
TEST(InMemoryCaptureSessionPersistenceTests, ConcurrentCallersSeeWholeRecords) {
    InMemoryCaptureSessionPersistence store;
    auto a = fullRecord();
    auto b = fullRecord();
    b.session.sessionId = "sess-b";
    b.session.sources.push_back({"app", CaptureSourceKind::meetingAudio, 3});
    std::vector<std::thread> threads;
    std::atomic<int> torn{0};
    for (int t = 0; t < 4; ++t) {
        // The loop counter t is captured by value because it changes while the threads run; the
        // store, records and counter are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (t % 2 == 0) {
                    store.save(i % 2 == 0 ? a : b);
                } else if (auto loaded = store.load(); loaded && *loaded != a && *loaded != b) {
                    ++torn;
                }
                // Runs in readers and writers alike, at i = 99, 199, 299, 399 and 499. A load may
                // therefore find nothing, which is why an empty result isn't counted as torn.
                if (i % 100 == 99) store.clear();
            }
        });
    }
    // The joins must come before the check and before the function returns, since the threads hold
    // references to its locals and destroying a joinable std::thread terminates the process.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace CaptureClientCore
