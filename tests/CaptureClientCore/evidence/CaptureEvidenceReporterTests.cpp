/*
 * Drives the evidence reporter on a test runtime and inspects what reaches a recording uploader.
 * Drains go in through enqueue, which turns them into encoded batches in a bounded queue, and
 * flush uploads those oldest first until the queue is empty or an upload fails. The tests then
 * compare the recorded bodies, tokens and addresses. Records that could not be sent must reappear
 * as a count in droppedRecords, so many tests follow that number from the drain to a later batch.
 * The fixture's uploader and base address have to be set before a reporter is made, since it
 * receives both at creation.
 */
#include "CaptureClientCore/evidence/CaptureEvidenceReporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/CaptureClientCore/evidence/CaptureEvidenceTestSupport.h"

namespace CaptureClientCore {
namespace {

using namespace CaptureEvidenceTestSupport;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::JsonValue;
using CaptureFoundation::Url;
namespace json = CaptureFoundation::json;

class CaptureEvidenceReporterTests : public ::testing::Test {
protected:
    // Declared before the uploader, whose initialiser uses it; members are initialised in
    // declaration order and destroyed in reverse.
    CaptureTestRuntime runtime;
    // Shared with the reporter, so a test can change outcomes and read requests while the reporter
    // is using it.
    std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>(runtime);
    Url base = *Url::parse("https://gateway.example");

    // Uses the base and uploader as they are at the time of the call. A test that replaces either
    // one must do so first, or the reporter keeps the old one.
    std::shared_ptr<CaptureEvidenceReporter> makeReporter(int64_t maximumPendingBatches,
                                                          CaptureEvidenceHandshakeBinding binding = acceptedBinding()) {
        auto reporter = CaptureEvidenceReporter::create(runtime, base, std::move(binding), uploader,
                                                        maximumPendingBatches);
        // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns
        // one.
        EXPECT_TRUE(reporter);
        return reporter;
    }

    // Waits for the coroutine to finish, so the drain has been batched or counted when this
    // returns.
    void enqueue(const std::shared_ptr<CaptureEvidenceReporter>& reporter, CaptureEvidenceDrain drain) {
        runtime.blockOn([reporter, drain]() -> boost::asio::awaitable<void> { co_await reporter->enqueue(drain); });
    }

    // A failed upload does not surface here as an error. Tests see it through the number of
    // recorded requests and through the batch being sent again.
    void flush(const std::shared_ptr<CaptureEvidenceReporter>& reporter) {
        runtime.blockOn([reporter]() -> boost::asio::awaitable<void> { co_await reporter->flush(); });
    }

    // Affects later uploads and later batches. Batches already queued were encoded at enqueue and
    // keep their bytes.
    void rebind(const std::shared_ptr<CaptureEvidenceReporter>& reporter, CaptureEvidenceHandshakeBinding binding) {
        runtime.blockOn(
            [reporter, binding]() -> boost::asio::awaitable<void> { co_await reporter->rebind(binding); });
    }

    std::size_t eventCount(const JsonValue& batch) { return batch.at("events").size(); }
};

TEST_F(CaptureEvidenceReporterTests, SixtyFiveEnvelopesMakeTwoConsecutiveBatches) {
    auto reporter = makeReporter(2);
    // A batch holds at most 64 events, so 65 envelopes split into 64 + 1 and fill the two places
    // of this queue exactly.
    enqueue(reporter, drainOf(fenceEnvelopes(65), 3));
    flush(reporter);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["batchOrdinal"], 0);
    EXPECT_EQ(eventCount(batches[0]), 64u);
    // The drain's drop count goes into its first batch alone. Repeating it in the second would
    // report 6 drops instead of 3.
    EXPECT_EQ(batches[0]["droppedRecords"], 3);
    EXPECT_EQ(batches[1]["batchOrdinal"], 1);
    EXPECT_EQ(eventCount(batches[1]), 1u);
    EXPECT_EQ(batches[1]["droppedRecords"], 0);
    // Oldest first, none lost or repeated.
    EXPECT_EQ(batches[0]["events"][0]["event"]["monotonicTimestampMs"], 1.0);
    EXPECT_EQ(batches[0]["events"][63]["event"]["monotonicTimestampMs"], 64.0);
    EXPECT_EQ(batches[1]["events"][0]["event"]["monotonicTimestampMs"], 65.0);
}

TEST_F(CaptureEvidenceReporterTests, BatchBytesAreCompactSortedAndEscaped) {
    CaptureEvidenceHandshakeBinding binding = acceptedBinding();
    // Replaces the fixture's process list with a single known entry, which keeps the expected text
    // short. The slashes in the domain and region are there to exercise escaping.
    binding.header.processes = {processHeader("gateway", "server/monotonic", 5, 7.5)};
    binding.header.processes[0].provenance.region = "eu/west";
    auto reporter = makeReporter(8, binding);
    enqueue(reporter, drainOf({fenceEnvelope(2.5)}, 0));
    flush(reporter);
    ASSERT_EQ(uploader->requestCount(), 1u);
    const CaptureEvidenceUploadRequest request = uploader->requests()[0];
    // Compared as text because parsing would hide key order, spacing and escapes. Keys are sorted
    // at each level, a slash is written as \/, the whole number 5 has no fraction, and event
    // fields without a value, such as durationMs, leave no key.
    EXPECT_EQ(request.body,
              R"({"batchOrdinal":0,"droppedRecords":0,"events":[{"event":{"component":"native_transport",)"
              R"("errorCode":"fenced","eventName":"native.stop_fence","monotonicTimestampMs":2.5,"state":"fenced"},)"
              R"("processIndex":0,"recordType":"capture_evidence_event","schemaVersion":1,)"
              R"("sessionAlias":"ve1_AbCdEfGhIjKlMnOpQr_-12"}],"header":{"processes":[{"clockSync":)"
              R"({"domain":"server\/monotonic","monotonicMs":7.5,"utcMs":5},"provenance":{"compatibleSchemaVersion":1,)"
              R"("gitRevision":"rev","kind":"gateway","region":"eu\/west"}}],"recordType":"capture_evidence_header",)"
              R"("schemaVersion":1,"sessionAlias":"ve1_AbCdEfGhIjKlMnOpQr_-12"},"processIndex":0})");
    EXPECT_EQ(request.authorization, "Bearer " + kUploadToken);
    EXPECT_EQ(request.url.toString(), "https://gateway.example/v1/capture/evidence");
}

TEST_F(CaptureEvidenceReporterTests, UploadAddressKeepsTheBasePath) {
    // The evidence path is appended to the base path. A trailing slash does not become a double
    // one, a port is kept, and a query such as ?x=1 is left out.
    const std::pair<std::string, std::string> rows[] = {
        {"https://gateway.example", "https://gateway.example/v1/capture/evidence"},
        {"https://gateway.example/", "https://gateway.example/v1/capture/evidence"},
        {"https://gateway.example/edge/eu", "https://gateway.example/edge/eu/v1/capture/evidence"},
        {"https://gateway.example:8443/edge/?x=1", "https://gateway.example:8443/edge/v1/capture/evidence"},
        {"http://127.0.0.1:9000/gw", "http://127.0.0.1:9000/gw/v1/capture/evidence"},
    };
    for (const auto& [baseText, expected] : rows) {
        // The reporter takes its address at creation, so each row sets the base before making a
        // new one.
        base = *Url::parse(baseText);
        EXPECT_EQ(makeReporter(8)->uploadURL().toString(), expected) << baseText;
    }
}

TEST_F(CaptureEvidenceReporterTests, DropOnlyDrainsMakeAnEmptyBatchOrNothing) {
    auto reporter = makeReporter(8);
    // No events and no drops: there is nothing to report, so no batch is queued.
    enqueue(reporter, drainOf({}, 0));
    flush(reporter);
    EXPECT_EQ(uploader->requestCount(), 0u);

    enqueue(reporter, drainOf({}, 5));
    flush(reporter);
    ASSERT_EQ(uploader->requestCount(), 1u);
    EXPECT_NE(uploader->requests()[0].body.find(R"("events":[])"), std::string::npos);
    const JsonValue batch = uploader->batches()[0];
    EXPECT_EQ(batch["droppedRecords"], 5);
    // Still 0, so the empty drain before it did not use up an ordinal.
    EXPECT_EQ(batch["batchOrdinal"], 0);
}

TEST_F(CaptureEvidenceReporterTests, DropCountsStopAtTheCeiling) {
    auto reporter = makeReporter(8);
    // A batch reports at most 1,000,000 drops. Of the 2,000,000 here the excess is discarded: a
    // remainder carried over would show up as a second batch.
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 2'000'000));
    // A negative count neither lowers the total nor makes a batch of its own.
    enqueue(reporter, drainOf({}, -4));
    flush(reporter);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["droppedRecords"], 1'000'000);
}

// A drain context that differs from the reporter's binding in one part of the grant, either the
// alias or the process index.
struct ForeignRow {
    const char* name;
    CaptureEvidenceProcessContext context;
};

TEST_F(CaptureEvidenceReporterTests, DrainOfAnotherGrantIsOnlyCounted) {
    const ForeignRow rows[] = {
        {"other alias", processContext(kOtherSessionAlias)},
        {"other process index", processContext(kSessionAlias, 1)},
    };
    for (const ForeignRow& row : rows) {
        // A new uploader for each row keeps the request counts from adding up across rows.
        uploader = std::make_shared<RecordingUploader>(runtime);
        auto reporter = makeReporter(8);
        // None of these events may be sent under this grant. Their number is kept instead: 4
        // envelopes + 2 drops = 6.
        enqueue(reporter, drainOf(fenceEnvelopes(4), 2, row.context));
        flush(reporter);
        // A kept count does not make a batch by itself when nothing is queued, so this flush has
        // nothing to send.
        EXPECT_EQ(uploader->requestCount(), 0u) << row.name;
        // The next drain of this grant reports the count in its first batch.
        enqueue(reporter, drainOf({fenceEnvelope(9)}, 1));
        flush(reporter);
        auto batches = uploader->batches();
        ASSERT_EQ(batches.size(), 1u) << row.name;
        // 6 kept from the foreign drain + 1 from this one.
        EXPECT_EQ(batches[0]["droppedRecords"], 7) << row.name;
        EXPECT_EQ(eventCount(batches[0]), 1u);
    }
}

TEST_F(CaptureEvidenceReporterTests, FullQueueDefersCountsUntilAnUploadFreesAPlace) {
    auto reporter = makeReporter(1);
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));
    // The only place is taken, so this drain is reduced to a count: 2 envelopes + 1 drop = 3.
    enqueue(reporter, drainOf(fenceEnvelopes(2, 10), 1));
    uploader->script({int64_t{200}, int64_t{200}});
    flush(reporter);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(eventCount(batches[0]), 1u);
    EXPECT_EQ(batches[0]["droppedRecords"], 0);
    EXPECT_EQ(batches[1]["batchOrdinal"], 1);
    // The events themselves are gone. Once the first upload frees the place, the same flush queues
    // and sends a batch that carries just the count.
    EXPECT_EQ(eventCount(batches[1]), 0u);
    EXPECT_EQ(batches[1]["droppedRecords"], 3);
}

TEST_F(CaptureEvidenceReporterTests, DeferredCountsAccumulateWhileUploadsFail) {
    auto reporter = makeReporter(1);
    // Answers the uploads that have no scripted outcome, so it stays in force until it is changed
    // below.
    uploader->defaultOutcome = int64_t{503};
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));
    enqueue(reporter, drainOf(fenceEnvelopes(3, 10), 0));  // queue full: 3 deferred
    flush(reporter);                                        // fails: nothing is freed
    enqueue(reporter, drainOf({fenceEnvelope(20)}, 2));    // still full: 3 + 1 + 2
    uploader->defaultOutcome = int64_t{200};
    flush(reporter);
    auto batches = uploader->batches();
    // Three requests for two batches: the failed attempt, its repeat, and then the batch with the
    // deferred counts.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0], batches[1]);
    EXPECT_EQ(batches[2]["batchOrdinal"], 1);
    EXPECT_EQ(eventCount(batches[2]), 0u);
    EXPECT_EQ(batches[2]["droppedRecords"], 6);
}

TEST_F(CaptureEvidenceReporterTests, NonFiniteEnvelopeIsGivenUpAndCounted) {
    auto reporter = makeReporter(8);
    std::vector<CaptureEvidenceEnvelope> envelopes = fenceEnvelopes(3);
    // JSON has no form for NaN, so this envelope cannot be encoded. Its neighbours, with
    // timestamps 1 and 3, must still travel together in one batch.
    envelopes[1].event.durationMs = std::numeric_limits<double>::quiet_NaN();
    enqueue(reporter, drainOf(envelopes, 0));
    flush(reporter);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(eventCount(batches[0]), 2u);
    EXPECT_EQ(batches[0]["events"][0]["event"]["monotonicTimestampMs"], 1.0);
    EXPECT_EQ(batches[0]["events"][1]["event"]["monotonicTimestampMs"], 3.0);
    // The drain itself reported no drops. The loss found while encoding is kept for a later batch
    // and not added here.
    EXPECT_EQ(batches[0]["droppedRecords"], 0);
    // The given-up envelope is reported once the first upload succeeded.
    EXPECT_EQ(batches[1]["droppedRecords"], 1);
    EXPECT_EQ(eventCount(batches[1]), 0u);
}

TEST_F(CaptureEvidenceReporterTests, DrainOfOnlyUnencodableEnvelopesQueuesNothingYet) {
    auto reporter = makeReporter(8);
    std::vector<CaptureEvidenceEnvelope> envelopes = fenceEnvelopes(2);
    // Infinity in either direction is as impossible to encode as NaN, and it matters in any
    // numeric field, not just the timestamp.
    envelopes[0].event.monotonicTimestampMs = std::numeric_limits<double>::infinity();
    envelopes[1].event.ageMs = -std::numeric_limits<double>::infinity();
    enqueue(reporter, drainOf(envelopes, 0));
    flush(reporter);
    EXPECT_EQ(uploader->requestCount(), 0u);
    // An empty drain normally queues nothing. With 2 losses waiting it does make a batch, which
    // carries them.
    enqueue(reporter, drainOf({}, 0));
    flush(reporter);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["droppedRecords"], 2);
}

// A binding whose header is padded so that a batch of one fence envelope
// at timestamp 1 and no drops is exactly `bytes` long.
class CaptureEvidenceReporterSizeTests : public CaptureEvidenceReporterTests {
protected:
    // Each p needs no escaping and adds exactly one byte to the body. The region is set even for
    // padding 0, so the cost of its key is already part of the measured base size.
    CaptureEvidenceHandshakeBinding paddedBinding(std::size_t padding) {
        CaptureEvidenceHandshakeBinding binding = acceptedBinding();
        binding.header.processes[1].provenance.region = std::string(padding, 'p');
        return binding;
    }

    // Measures the body without padding by sending it through a real reporter. The probe uploader
    // is separate, so the fixture's own request count stays at 0. Timestamp, ordinal and drop
    // count must have the same number of digits as in the batch under test: a drop count of 10 in
    // place of 0 would add a byte.
    std::size_t baseSize() {
        auto probe = std::make_shared<RecordingUploader>(runtime);
        auto reporter = CaptureEvidenceReporter::create(runtime, base, paddedBinding(0), probe, 8);
        runtime.blockOn([reporter]() -> boost::asio::awaitable<void> {
            CaptureEvidenceDrain drain = drainOf({fenceEnvelope(1)}, 0);
            co_await reporter->enqueue(drain);
            co_await reporter->flush();
        });
        EXPECT_EQ(probe->requestCount(), 1u);
        return probe->requests().at(0).body.size();
    }
};

TEST_F(CaptureEvidenceReporterSizeTests, BodyOfExactlyTheLimitIsQueued) {
    // If the base size were 1,000 bytes, the padding would be 64,536 and the body exactly 65,536.
    // The limit is inclusive.
    const std::size_t padding = CaptureEvidenceReporter::kMaximumBatchBytes - baseSize();
    auto reporter = makeReporter(8, paddedBinding(padding));
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));
    flush(reporter);
    ASSERT_EQ(uploader->requestCount(), 1u);
    EXPECT_EQ(uploader->requests()[0].body.size(), 65'536u);
    EXPECT_EQ(eventCount(uploader->batches()[0]), 1u);
}

TEST_F(CaptureEvidenceReporterSizeTests, OneByteMoreDropsTheEnvelopeAndCountsIt) {
    // With the envelope the body would be 65,537 bytes, and no later batch could hold it either,
    // since the header takes the same room in each.
    const std::size_t padding = CaptureEvidenceReporter::kMaximumBatchBytes - baseSize() + 1;
    auto reporter = makeReporter(8, paddedBinding(padding));
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));
    flush(reporter);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(eventCount(batches[0]), 0u);
    // An oversized envelope is counted in the very batch it was meant for, unlike a non-finite
    // one, whose count waits for a later batch.
    EXPECT_EQ(batches[0]["droppedRecords"], 1);
    EXPECT_LE(uploader->requests()[0].body.size(), 65'536u);
}

TEST_F(CaptureEvidenceReporterSizeTests, BatchStopsBeforeTheEnvelopeThatOverflows) {
    // Room for exactly one envelope: the second goes into the next batch.
    const std::size_t padding = CaptureEvidenceReporter::kMaximumBatchBytes - baseSize();
    auto reporter = makeReporter(8, paddedBinding(padding));
    // Both envelopes use timestamp 1 and so have the same size. Ordinal 1 is as long as ordinal 0,
    // which lets the second batch fit exactly as well.
    std::vector<CaptureEvidenceEnvelope> envelopes{fenceEnvelope(1), fenceEnvelope(1)};
    enqueue(reporter, drainOf(envelopes, 0));
    flush(reporter);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(eventCount(batches[0]), 1u);
    EXPECT_EQ(eventCount(batches[1]), 1u);
    EXPECT_EQ(batches[1]["batchOrdinal"], 1);
}

// An outcome is either a status number or a thrown-style failure with no status, and both must
// keep the batch.
struct FailureRow {
    const char* name;
    UploadOutcome outcome;
};

TEST_F(CaptureEvidenceReporterTests, RejectedBatchIsResentByteForByte) {
    // 199 and 300 are the nearest values outside the successful range 200 to 299.
    const FailureRow rows[] = {
        {"500", int64_t{500}},     {"not HTTP", int64_t{0}}, {"199", int64_t{199}},
        {"300", int64_t{300}},     {"404", int64_t{404}},    {"no network", UploadFails{}},
    };
    for (const FailureRow& row : rows) {
        uploader = std::make_shared<RecordingUploader>(runtime);
        auto reporter = makeReporter(8);
        enqueue(reporter, drainOf(fenceEnvelopes(2), 1));
        // A second batch is queued to show that a failure holds back those behind it, which keeps
        // ordinals arriving in order.
        enqueue(reporter, drainOf({fenceEnvelope(50)}, 0));
        // Only the first upload has a scripted outcome. Later ones get the default, which
        // succeeds.
        uploader->script({row.outcome});
        flush(reporter);
        ASSERT_EQ(uploader->requestCount(), 1u) << row.name;  // the loop ends at the failure
        flush(reporter);
        auto requests = uploader->requests();
        ASSERT_EQ(requests.size(), 3u) << row.name;
        // The stored bytes are sent again, not encoded anew, so a receiver sees the same ordinal
        // with the same content.
        EXPECT_EQ(requests[1].body, requests[0].body) << row.name;
        EXPECT_EQ(json::parse(requests[1].body)["batchOrdinal"], 0);
        EXPECT_EQ(json::parse(requests[2].body)["batchOrdinal"], 1);
        // Both batches left the queue when they succeeded, so a third flush sends nothing.
        flush(reporter);
        EXPECT_EQ(uploader->requestCount(), 3u) << row.name;
    }
}

TEST_F(CaptureEvidenceReporterTests, SuccessfulStatusesAreTheTwoHundreds) {
    for (int64_t status : {200, 201, 202, 204, 299}) {
        uploader = std::make_shared<RecordingUploader>(runtime);
        auto reporter = makeReporter(8);
        enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));
        enqueue(reporter, drainOf({fenceEnvelope(2)}, 0));
        uploader->defaultOutcome = status;
        flush(reporter);
        flush(reporter);
        EXPECT_EQ(uploader->requestCount(), 2u) << status;
    }
}

TEST_F(CaptureEvidenceReporterTests, SecondFlushDuringAnUploadReturnsAtOnce) {
    auto reporter = makeReporter(8);
    // Time here moves only through advance, so the upload stays open for as long as the test
    // needs.
    uploader->holdMilliseconds = 100;
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));
    auto first = runtime.spawn([reporter]() -> boost::asio::awaitable<void> { co_await reporter->flush(); });
    runtime.runUntilIdle();
    ASSERT_EQ(uploader->outstanding(), 1);

    auto second = runtime.spawn([reporter]() -> boost::asio::awaitable<void> { co_await reporter->flush(); });
    runtime.runUntilIdle();
    // The running flush already has the oldest batch in flight. A second one that did not return
    // would send that batch twice.
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(uploader->requestCount(), 1u);

    // Queued meanwhile: the running flush takes it too, after the first.
    enqueue(reporter, drainOf({fenceEnvelope(2)}, 0));
    // The second upload starts when the first ends, at 100 ms, and needs another 100 ms, hence two
    // separate advances.
    runtime.advance(100);
    runtime.advance(100);
    EXPECT_TRUE(first.isFinished());
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["batchOrdinal"], 0);
    EXPECT_EQ(batches[1]["batchOrdinal"], 1);
}

TEST_F(CaptureEvidenceReporterTests, CancelledFlushKeepsTheBatch) {
    auto reporter = makeReporter(8);
    uploader->holdMilliseconds = 100;
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));
    auto task = runtime.spawn([reporter]() -> boost::asio::awaitable<void> { co_await reporter->flush(); });
    runtime.runUntilIdle();
    // Cancelled while the upload is in flight, when the reporter cannot know whether the batch
    // arrived. It has to keep the batch.
    task.cancel();
    runtime.runUntilIdle();
    runtime.advance(100);
    EXPECT_TRUE(task.isFinished());
    // Cancellation ends the flush quietly and is not passed on as an exception.
    EXPECT_EQ(task.error(), nullptr);
    // Without this the blocking flush would wait for time that nobody advances.
    uploader->holdMilliseconds = 0;
    flush(reporter);
    auto requests = uploader->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(CaptureEvidenceReporterTests, RebindAdoptsOnlyTheSameGrant) {
    auto reporter = makeReporter(8);
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));  // built with the first header

    CaptureEvidenceHandshakeBinding foreign = acceptedBinding(kOtherSessionAlias);
    // Each binding that must be ignored brings its own token, so adopting it by mistake would show
    // in the authorization header.
    foreign.uploadToken = std::string(40, 'f');
    rebind(reporter, foreign);
    CaptureEvidenceHandshakeBinding otherIndex = acceptedBinding();
    // The alias matches here and only the index differs: both must agree before a binding is
    // adopted.
    otherIndex.desktopProcessIndex = 1;
    otherIndex.uploadToken = std::string(40, 'i');
    rebind(reporter, otherIndex);
    flush(reporter);
    ASSERT_EQ(uploader->requestCount(), 1u);
    EXPECT_EQ(uploader->requests()[0].authorization, "Bearer " + kUploadToken);

    // Makes the next batch go out twice after the rebind, which shows that the new token is used
    // on the first try and on the repeat.
    uploader->defaultOutcome = int64_t{500};
    enqueue(reporter, drainOf({fenceEnvelope(2)}, 0));
    CaptureEvidenceHandshakeBinding renewed = acceptedBinding();
    renewed.uploadToken = std::string(48, 'n');
    renewed.header.processes[1].provenance.gitRevision = "new-gateway";
    rebind(reporter, renewed);
    enqueue(reporter, drainOf({fenceEnvelope(3)}, 0));
    flush(reporter);
    uploader->defaultOutcome = int64_t{200};
    flush(reporter);
    auto requests = uploader->requests();
    ASSERT_EQ(requests.size(), 4u);
    // The queued batch keeps its header but is sent with the new token.
    EXPECT_EQ(requests[1].authorization, "Bearer " + std::string(48, 'n'));
    EXPECT_EQ(requests[2].body, requests[1].body);
    EXPECT_EQ(json::parse(requests[2].body)["header"]["processes"][1]["provenance"]["gitRevision"], "rev");
    // This batch was queued after the rebind, so it is the first to carry the renewed header.
    EXPECT_EQ(json::parse(requests[3].body)["header"]["processes"][1]["provenance"]["gitRevision"], "new-gateway");
    EXPECT_EQ(requests[3].authorization, "Bearer " + std::string(48, 'n'));
    EXPECT_EQ(requests[3].url, reporter->uploadURL());
}

TEST_F(CaptureEvidenceReporterTests, QueueBoundIsClamped) {
    // Requests are clamped to 1 to 32: 0 and -3 become 1, 100 becomes 32, and values within the
    // range stay as they are.
    const std::pair<int64_t, int64_t> rows[] = {{0, 1}, {-3, 1}, {1, 1}, {8, 8}, {32, 32}, {100, 32}};
    for (const auto& [requested, expected] : rows) {
        EXPECT_EQ(makeReporter(requested)->maximumPendingBatches(), expected) << requested;
    }
    // 0 behaves as 1: a second drain finds the queue full.
    auto reporter = makeReporter(0);
    enqueue(reporter, drainOf({fenceEnvelope(1)}, 0));
    enqueue(reporter, drainOf({fenceEnvelope(2)}, 0));
    // A failed upload frees no place. The three requests are the failure, its repeat, and a batch
    // without events that reports the 1 envelope turned away.
    uploader->defaultOutcome = int64_t{500};
    flush(reporter);
    uploader->defaultOutcome = int64_t{200};
    flush(reporter);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2]["droppedRecords"], 1);
    EXPECT_EQ(eventCount(batches[2]), 0u);
}

}  // namespace
}  // namespace CaptureClientCore
