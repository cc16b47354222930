// Stop intents, retention pruning, status and the capacity switch.

#include <gtest/gtest.h>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using T = CaptureTerminationReason;
using Case = CaptureSpoolError::Case;
// Taken from the spool's own constant, so the boundary checks at stop time plus kDay, and one
// millisecond before it, move along if the retention changes.
constexpr int64_t kDay = CaptureEncryptedSpool::retentionAfterStopMs;

TEST(CaptureEncryptedSpoolStopTests, MarkingAStopTwiceWritesOnceAndALaterTimeWritesAgain) {
    SpoolHarness harness;
    auto spool = harness.open();
    spool->markStop(stopOf("s1", 100, T::crash));
    // The journal only grows by a write here, so an unchanged byte count shows that the repeated
    // stop was dropped before it reached storage.
    const int64_t afterFirst = spool->byteCount();
    spool->markStop(stopOf("s1", 100, T::crash));
    EXPECT_EQ(spool->byteCount(), afterFirst);
    spool->markStop(stopOf("s1", 200, T::crash));
    EXPECT_GT(spool->byteCount(), afterFirst);
    EXPECT_EQ(spool->stopIntent("s1"), stopOf("s1", 200, T::crash));
    EXPECT_EQ(harness.storage->synchronizationCount(), 2) << "a stop is on disk when the call returns";
    EXPECT_EQ(spool->stopIntent("s2"), std::nullopt);
    // The retention clock starts from the later time.
    EXPECT_TRUE(spool->pruneExpired("s1", 100 + kDay).empty());
    // The empty result above proves little, because s1 has no records and a real prune would
    // return none either. The surviving intent shows that nothing expired at 100 + kDay, which is
    // 100 ms too early for the stop at 200.
    EXPECT_FALSE(spool->stopIntent("s1") == std::nullopt);
    spool->pruneExpired("s1", 200 + kDay);
    EXPECT_EQ(spool->stopIntent("s1"), std::nullopt);
}

// Live writes follow the rule a replay follows, so a relaunch restores the
// same reason whether or not the journal was compacted in between.
TEST(CaptureEncryptedSpoolStopTests, StopPrecedenceIsTheSameLiveAndAfterARelaunch) {
    struct Case2 {
        T first;
        T second;
        T expected;
    };
    // Rows one, two, six and seven keep the first reason although the second stop is later; the
    // other three replace it. So the reason is chosen by rank and not by time: crash gives way to
    // remoteStop, and remoteStop gives way to explicitStop and authorityLoss.
    const Case2 cases[] = {
        {T::explicitStop, T::remoteStop, T::explicitStop}, {T::explicitStop, T::crash, T::explicitStop},
        {T::crash, T::explicitStop, T::explicitStop},      {T::remoteStop, T::authorityLoss, T::authorityLoss},
        {T::crash, T::remoteStop, T::remoteStop},          {T::intentionalQuit, T::explicitStop, T::intentionalQuit},
        {T::authorityLoss, T::crash, T::authorityLoss},
    };
    auto capture = DiagnosticsCapture::install();
    for (const auto& c : cases) {
        for (bool compacted : {false, true}) {
            SpoolHarness harness;
            auto spool = harness.open();
            spool->append(record(1));
            spool->markStop(stopOf("s1", 10, c.first));
            spool->markStop(stopOf("s1", 20, c.second));
            if (compacted) {
                // 64 acknowledgement writes compact the journal.
                for (int i = 2; i <= 65; ++i) spool->append(record(i));
                for (int i = 1; i <= 64; ++i) spool->acknowledge(ackOf(record(i)));
                // Without this check the compacted half could silently repeat the uncompacted one,
                // should the number of acknowledgements that triggers a compaction ever change.
                ASSERT_GE(harness.storage->replacementCount(), 1);
            }
            EXPECT_EQ(spool->stopIntent("s1")->reason, c.expected) << toString(c.first) << " " << toString(c.second);
            // A second spool over the same storage plays the relaunch. The whole intent is
            // compared, so the restored time must agree as well as the reason.
            EXPECT_EQ(harness.open()->stopIntent("s1"), spool->stopIntent("s1"))
                << toString(c.first) << " " << toString(c.second) << (compacted ? " compacted" : "");
        }
    }
    EXPECT_FALSE(capture->events("spool_stop_intent_kept").empty());
    DiagnosticsCapture::uninstall();
}

TEST(CaptureEncryptedSpoolStopTests, RetentionRemovesEveryTraceOfAnExpiredSessionOnly) {
    SpoolHarness harness;
    auto spool = harness.open();
    const int64_t stoppedAt = 5'000;
    // s1: frames, an acknowledgement, a gap, a deferral, a stop. s2: frames and a gap.
    for (int i = 1; i <= 6; ++i) spool->append(makeRecord({.sequence = i, .createdAtMs = 9000 - i * 10}));
    spool->acknowledge(ackOf(makeRecord({.sequence = 1, .createdAtMs = 8990})));
    // Sequences 2 and 3 leave the pending frames here but still belong to s1, so the prune has to
    // find them among the deferred ranges too.
    const auto deferredGap = makeGap(2, 3, CaptureGapReason::liveAgeExceeded);
    spool->deferForRepair({"s1", "mic", CaptureSourceKind::microphone, 1, 2, 3, deferredGap.startedAtMs,
                           deferredGap.endedAtMs, CaptureAudioRepairReason::liveAgeExceeded},
                          deferredGap);
    spool->append(record(1, "mic", "s2"));
    spool->recordGap(makeGap(7, 7, CaptureGapReason::sourceInterrupted, "mic", "s2"));
    spool->markStop(stopOf("s1", stoppedAt, T::explicitStop));
    const auto s2Before = spool->pending("s2", std::nullopt);

    EXPECT_TRUE(spool->pruneExpired(stoppedAt + kDay - 1).empty()) << "kept one millisecond before";
    EXPECT_TRUE(spool->pruneExpired(stoppedAt - 10).empty()) << "a time before the stop keeps the session";
    // A session has to go in a single replacement of the file, so that no crash can leave it half
    // removed.
    const int64_t replacementsBefore = harness.storage->replacementCount();
    const auto removed = spool->pruneExpired(stoppedAt + kDay);
    EXPECT_EQ(harness.storage->replacementCount(), replacementsBefore + 1) << "one rewrite";
    // Pending 4, 5, 6 and deferred 2, 3, ordered by creation time.
    std::vector<int64_t> order;
    for (const auto& r : removed) order.push_back(r.sequence);
    // Creation times are 9000 - 10 * sequence, so 6 was made at 8940 and 2 at 8980, and oldest
    // first is the reverse of sequence order. Sequence 1 is absent because it was acknowledged.
    EXPECT_EQ(order, (std::vector<int64_t>{6, 5, 4, 3, 2}));
    const auto after = spool->snapshot();
    // An empty map would pass this loop too; the comparison with s2Before below is what guards the
    // frame of s2, which has no stop and so does not expire.
    for (const auto& [key, r] : after.records) EXPECT_EQ(key.sessionId, "s2");
    EXPECT_FALSE(after.acknowledgements.contains({"s1", "mic"}));
    EXPECT_FALSE(after.acknowledgementEpochs.contains({"s1", "mic"}));
    EXPECT_FALSE(after.gapRecords.contains("s1"));
    EXPECT_TRUE(after.deferredAudioRanges.empty());
    EXPECT_FALSE(after.stopIntents.contains("s1"));
    EXPECT_EQ(spool->pending("s2", std::nullopt), s2Before);
    EXPECT_EQ(spool->gaps("s2").size(), 1u);
    // What a fresh load reads must equal the state in memory, or traces of s1 would come back at
    // the next launch.
    EXPECT_EQ(harness.open()->snapshot(), after);
}

TEST(CaptureEncryptedSpoolStopTests, PruningWithoutStopsTouchesNothing) {
    SpoolHarness harness;
    auto spool = harness.open();
    // Created at 0 and pruned at the largest time, this frame is as old as the test can make it.
    // Age alone does not expire a frame; its session needs a stop.
    spool->append(makeRecord({.sequence = 1, .createdAtMs = 0}));
    const auto bytes = harness.storage->bytes();
    EXPECT_TRUE(spool->pruneExpired(std::numeric_limits<int64_t>::max()).empty());
    EXPECT_TRUE(spool->pruneExpired("s1", std::numeric_limits<int64_t>::max()).empty());
    EXPECT_EQ(harness.storage->bytes(), bytes);
    // The append does not synchronize by itself, so a zero also shows that neither prune did.
    EXPECT_EQ(harness.storage->synchronizationCount(), 0);
}

TEST(CaptureEncryptedSpoolStopTests, PruneRetentionAtExtremeTimesDoesNotOverflow) {
    SpoolHarness harness;
    auto spool = harness.open();
    // Neither max - min nor max + kDay fits in int64_t, so a plain age or a plain deadline would
    // overflow. The stop at min must count as expired, while the one at max has an age of zero and
    // stays.
    spool->markStop(stopOf("s1", std::numeric_limits<int64_t>::min(), T::crash));
    spool->markStop(stopOf("s2", std::numeric_limits<int64_t>::max(), T::crash));
    spool->pruneExpired(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(spool->stopIntent("s1"), std::nullopt);
    EXPECT_TRUE(spool->stopIntent("s2").has_value());
}

TEST(CaptureEncryptedSpoolStopTests, CapacityStateAgainstTheAudioCapacity) {
    // maxBytes 1333 gives an audio capacity of 1000.
    SpoolHarness harness;
    harness.maxBytes = 1333;
    auto spool = harness.open();
    ASSERT_EQ(spool->audioCapacityBytes(), 1000);
    struct Step {
        int64_t bytes;
        CaptureSpoolCapacityState expected;
    };
    // Warning begins at 800, which is 80 percent of the audio capacity, and full begins at 1000.
    // The 1300 row is full although it is still below maxBytes, so the state is measured against
    // the audio capacity.
    const Step steps[] = {{0, CaptureSpoolCapacityState::normal},
                          {799, CaptureSpoolCapacityState::normal},
                          {800, CaptureSpoolCapacityState::warning},
                          {999, CaptureSpoolCapacityState::warning},
                          {1000, CaptureSpoolCapacityState::full},
                          {1300, CaptureSpoolCapacityState::full}};
    for (const auto& step : steps) {
        // The bytes are swapped underneath an open spool and are not loaded as frames, so zeros
        // will do. Status must take the size from storage at each call.
        harness.storage->setBytes(std::vector<uint8_t>(static_cast<size_t>(step.bytes), 0));
        const auto status = spool->status();
        EXPECT_EQ(status.capacityState, step.expected) << step.bytes;
        EXPECT_EQ(status.byteCount, step.bytes);
        EXPECT_EQ(status.maxBytes, 1333);
    }
}

TEST(CaptureEncryptedSpoolStopTests, StatusCountsEverySessionAndAgesTheOldestFrame) {
    SpoolHarness harness;
    auto spool = harness.open();
    EXPECT_EQ(spool->status().oldestPendingAgeMs, 0);
    spool->append(makeRecord({.sequence = 1, .createdAtMs = 7000}));
    spool->append(makeRecord({.session = "s2", .sequence = 1, .createdAtMs = 4000}));
    spool->recordGap(makeGap(5, 6, CaptureGapReason::sourceInterrupted));
    // The same range in another session counts as a second gap, and s3 counts although it has no
    // frame.
    spool->recordGap(makeGap(5, 6, CaptureGapReason::spoolFull, "x", "s3"));
    harness.now->store(10'000);
    auto status = spool->status();
    EXPECT_EQ(status.pendingRecordCount, 2);
    EXPECT_EQ(status.gapCount, 2);
    // The oldest frame is the one of s2, so the age is 10000 - 4000; looking at s1 alone would
    // give 3000.
    EXPECT_EQ(status.oldestPendingAgeMs, 6000);
    harness.now->store(1000);
    // A clock set back to 1000 would give 1000 - 4000 = -3000, so the age stops at zero.
    EXPECT_EQ(spool->status().oldestPendingAgeMs, 0) << "frames created after the clock's now";
    spool->acknowledge(ackOf(makeRecord({.session = "s2", .sequence = 1, .createdAtMs = 4000})));
    harness.now->store(std::numeric_limits<int64_t>::max());
    // With the s2 frame acknowledged, the frame made at 7000 is the oldest one left.
    EXPECT_EQ(spool->status().oldestPendingAgeMs, std::numeric_limits<int64_t>::max() - 7000);
}

TEST(CaptureEncryptedSpoolStopTests, AStopIsKeptWhenOnlyItsCompactionFails) {
    // Past half of the limit a stop write compacts; the compaction fails,
    // the stop stands, and the failure is recorded.
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 4; ++i) spool->append(record(i));
    spool->acknowledge(ackOf(record(4)));
    // Building the limit from the present size puts the file past half of it and still leaves 400
    // bytes of room for the stop itself.
    harness.maxBytes = spool->byteCount() + 400;
    // The limit is handed over at construction, so the spool has to be opened again for the new
    // one to apply.
    spool = harness.open();
    auto capture = DiagnosticsCapture::install();
    harness.storage->failNextReplace(CaptureSpoolError::diskFull());
    EXPECT_NO_THROW(spool->markStop(stopOf("s1", 1, T::explicitStop)));
    EXPECT_EQ(spool->stopIntent("s1"), stopOf("s1", 1, T::explicitStop));
    // Loading from storage shows that the stop had been written to the journal before the
    // compaction was tried, and not merely kept in memory.
    EXPECT_EQ(harness.open()->stopIntent("s1"), stopOf("s1", 1, T::explicitStop));
    EXPECT_EQ(capture->events("spool_stop_compaction").size(), 1u);
    DiagnosticsCapture::uninstall();
    // The next trigger tries again and succeeds.
    spool->markStop(stopOf("s2", 1, T::crash));
    // The failed replacement is not counted, so the one counted here belongs to the stop of s2.
    EXPECT_EQ(harness.storage->replacementCount(), 1);
}

}  // namespace
