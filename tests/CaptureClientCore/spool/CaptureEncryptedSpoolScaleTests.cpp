// The spool at the sizes it exists for: draining a long backlog and
// appending to a full spool must cost a bounded number of rewrites, not one
// per operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;

constexpr size_t kFrameAudio = 3200;

CaptureSpoolRecord laneRecord(int64_t sequence, const std::string& source) {
    return makeRecord({.source = source,
                       .sequence = sequence,
                       .kind = source == "mic" ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio,
                       .audioBytes = kFrameAudio});
}

// Acknowledged one record at a time, a backlog is rewritten a few times in
// all, not once per few acknowledgements: the bytes written while draining
// stay a small multiple of the backlog, and the file ends small.
TEST(CaptureEncryptedSpoolScaleTests, DrainingABacklogOneRecordAtATimeWritesASmallMultipleOfIt) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    constexpr int64_t perLane = 1000;
    auto fill = [&](SpoolHarness& harness) {
        auto spool = harness.open();
        for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
            spool->append(laneRecord(sequence, "mic"));
            spool->append(laneRecord(sequence, "app"));
        }
        return spool;
    };
    int64_t backlog = 0;
    {
        SpoolHarness probe;
        fill(probe);
        backlog = probe.storage->byteCount();
    }
    struct Row {
        const char* name;
        int64_t maxBytes;
    };
    // Far from the limit, and close enough to it that every acknowledgement
    // finds the file above three quarters of it.
    const std::vector<Row> rows = {
        {"default limit", CaptureEncryptedSpool::defaultMaxBytes},
        {"file above three quarters of the limit", backlog + backlog / 5},
    };
    for (const auto& row : rows) {
        SpoolHarness harness;
        harness.maxBytes = row.maxBytes;
        auto spool = fill(harness);
        ASSERT_EQ(harness.storage->byteCount(), backlog) << row.name;
        const int64_t writtenBefore = harness.storage->writtenBytes();
        const int64_t replacementsBefore = harness.storage->replacementCount();

        for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
            spool->acknowledge(ackOf(laneRecord(sequence, "mic")));
            spool->acknowledge(ackOf(laneRecord(sequence, "app")));
        }
        const int64_t written = harness.storage->writtenBytes() - writtenBefore;
        EXPECT_LT(written, 4 * backlog) << row.name << ": " << written << " bytes for a backlog of " << backlog;
        EXPECT_LE(harness.storage->replacementCount() - replacementsBefore, 40) << row.name;
        EXPECT_TRUE(spool->snapshot().records.empty()) << row.name;
        EXPECT_LT(harness.storage->byteCount(), backlog / 8) << row.name;
        // What is left loads to the same state.
        EXPECT_EQ(harness.open()->snapshot(), spool->snapshot()) << row.name;
    }
}

// A full spool with eviction on: appends past capacity evict the oldest
// audio a margin at a time, so the file is rewritten once per margin of new
// audio; every evicted record is in a capacity gap and nothing newer goes
// before anything older.
TEST(CaptureEncryptedSpoolScaleTests, AFullSpoolEvictsTheOldestAudioInMargins) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    const int64_t recordFrame = CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(laneRecord(1, "mic")));
    const int64_t margin = 20 * recordFrame;
    SpoolHarness harness;
    harness.maxBytes = 200 * recordFrame;
    auto spool = harness.open();
    spool->setBoundedCapacityEnabled(true);
    spool->setCapacityEvictionMarginBytes(margin);
    ASSERT_EQ(spool->capacityEvictionMarginBytes(), margin);
    const int64_t capacity = spool->audioCapacityBytes();

    constexpr int64_t perLane = 1500;
    int64_t replacementsAtCapacity = -1;
    int64_t appendsAtCapacity = 0;
    for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
        for (const char* source : {"mic", "app"}) {
            const int64_t replacementsBefore = harness.storage->replacementCount();
            spool->append(laneRecord(sequence, source));
            ASSERT_LE(spool->byteCount(), capacity);
            if (harness.storage->replacementCount() == replacementsBefore) continue;
            // A rewrite that evicted leaves the margin free.
            EXPECT_LE(spool->byteCount(), capacity - margin) << source << " " << sequence;
            if (replacementsAtCapacity < 0) replacementsAtCapacity = replacementsBefore;
        }
        if (replacementsAtCapacity >= 0) appendsAtCapacity += 2;
    }
    ASSERT_GT(appendsAtCapacity, 2000);
    // About one rewrite per margin (twenty frames) of new audio, not one per frame.
    const int64_t rewrites = harness.storage->replacementCount() - replacementsAtCapacity;
    EXPECT_LE(rewrites * 1000 / appendsAtCapacity, 1000 / 20 + 5) << rewrites << " rewrites in " << appendsAtCapacity;

    // What is left is the newest audio of each lane, and every evicted
    // record lies in a capacity gap of its lane.
    const auto gaps = spool->gaps("s1");
    int64_t newestEvicted = -1;
    int64_t oldestKept = INT64_MAX;
    for (const char* source : {"mic", "app"}) {
        const auto pending = spool->pending("s1", std::string(source));
        ASSERT_FALSE(pending.empty()) << source;
        ASSERT_EQ(pending.back().sequence, perLane) << source;
        ASSERT_EQ(pending.back().sequence - pending.front().sequence + 1, static_cast<int64_t>(pending.size()))
            << source << ": kept records are consecutive";
        oldestKept = std::min(oldestKept, pending.front().createdAtMs);
        for (int64_t sequence = 1; sequence < pending.front().sequence; ++sequence) {
            const bool inGap = std::any_of(gaps.begin(), gaps.end(), [&](const CaptureSessionGap& gap) {
                return gap.sourceId == source && gap.reason == CaptureGapReason::spoolFull &&
                       gap.startSequence <= sequence && sequence <= gap.endSequence;
            });
            ASSERT_TRUE(inGap) << source << " " << sequence << " was evicted without a gap";
            newestEvicted = std::max(newestEvicted, laneRecord(sequence, source).createdAtMs);
        }
    }
    EXPECT_LE(newestEvicted, oldestKept) << "nothing newer is evicted before anything older";
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

// Without eviction, a spool that cannot take the frame even compacted
// refuses it from the known frame lengths: nothing of the file is sealed
// again, and the file is left as it was.
TEST(CaptureEncryptedSpoolScaleTests, ARefusedAppendSealsNothingOfTheFile) {
    struct CountingCrypto final : CaptureSpoolCrypto {
        AESGCMCaptureSpoolCrypto real;
        mutable std::atomic<int64_t> seals{0};
        std::vector<uint8_t> seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> key) const override {
            ++seals;
            return real.seal(plaintext, key);
        }
        std::vector<uint8_t> open(std::span<const uint8_t> sealed, std::span<const uint8_t> key) const override {
            return real.open(sealed, key);
        }
    };
    auto crypto = std::make_shared<CountingCrypto>();
    const int64_t recordFrame = CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(laneRecord(1, "mic")));
    SpoolHarness harness;
    auto spool = std::make_shared<CaptureEncryptedSpool>(harness.storage, harness.keys, crypto, 300 * recordFrame,
                                                         [] { return int64_t{10'000}; });
    int64_t sequence = 0;
    std::optional<CaptureSpoolError::Case> refused;
    while (!refused) {
        ++sequence;
        const int64_t seals = crypto->seals;
        const auto before = harness.storage->bytes();
        refused = spoolErrorOf([&] { spool->append(laneRecord(sequence, "mic")); });
        if (!refused) continue;
        EXPECT_EQ(*refused, CaptureSpoolError::Case::capacityExceeded);
        EXPECT_LE(crypto->seals - seals, 2) << "the new record's own frames only";
        EXPECT_EQ(harness.storage->bytes(), before);
    }
    EXPECT_GT(sequence, 250);
    EXPECT_EQ(static_cast<int64_t>(spool->pending("s1", std::nullopt).size()), sequence - 1);
}

}  // namespace
