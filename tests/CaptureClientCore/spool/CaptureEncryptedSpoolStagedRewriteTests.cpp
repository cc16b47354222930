// Rewrites too large for one operation: sealed a piece per operation into a
// replacement beside the live file, committed with the frames the file
// gained meanwhile. Each operation does a bounded share of the work, a
// relaunch at any moment finds what was kept, and a crash at any storage
// call loses nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;

constexpr size_t kAudio = 1000;
constexpr int64_t kPiece = 8 * 1024;

CaptureSpoolRecord laneRecord(int64_t sequence, const std::string& source) {
    return makeRecord({.source = source,
                       .sequence = sequence,
                       .kind = source == "mic" ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio,
                       .audioBytes = kAudio});
}

int64_t recordFrameBytes() {
    return CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(laneRecord(1, "mic")));
}

// A file holding `perLane` records of two lanes.
std::vector<uint8_t> filledFile(int64_t perLane) {
    SpoolHarness harness;
    auto spool = harness.open();
    for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
        spool->append(laneRecord(sequence, "mic"));
        spool->append(laneRecord(sequence, "app"));
    }
    return harness.storage->bytes();
}

// The keys of the "append" frames of a file, each as often as it occurs.
std::map<CaptureSpoolRecordKey, int> appendFrameCounts(SpoolHarness& harness, const std::vector<uint8_t>& bytes) {
    const CaptureSpoolFrameCodec codec = harness.codec();
    std::map<CaptureSpoolRecordKey, int> counts;
    for (int64_t at = 0; static_cast<size_t>(at) < bytes.size();) {
        auto decoded = codec.decodeVersion2Frame(bytes, at);
        if (decoded.operation.type == CaptureSpoolOperation::OperationType::append) {
            ++counts[CaptureSpoolRecordKey::of(decoded.operation.as<CaptureSpoolRecord>())];
        }
        at = decoded.next;
    }
    return counts;
}

// Every operation of a scenario, each run through `step`, which may throw.
using Scenario = std::function<void(CaptureEncryptedSpool&, const std::function<void(std::function<void()>)>&)>;

struct ScenarioRun {
    std::shared_ptr<CaptureEncryptedSpool> spool;
    CaptureEncryptedSpool::Snapshot memory;
    std::vector<uint8_t> file;
    std::vector<int64_t> marks;  // bytes written after each storage call
    int64_t stagedCommits = 0;
    bool sawStaging = false;
};

// Runs the scenario over a copy of the file, with the process dying after
// `crashAfter` more bytes reach the storage (none: it lives).
ScenarioRun runScenario(const std::vector<uint8_t>& file, const Scenario& scenario, std::optional<size_t> crashAfter) {
    SpoolHarness harness;
    harness.storage->setBytes(file);
    ScenarioRun run;
    run.spool = harness.open();
    run.spool->setRewritePieceBytes(kPiece);
    const int64_t writtenBefore = harness.storage->writtenBytes();
    const size_t marksBefore = harness.storage->writeMarks().size();
    if (crashAfter) harness.storage->crashAfter(*crashAfter);
    scenario(*run.spool, [&](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const CaptureSpoolError&) {
            EXPECT_TRUE(harness.storage->crashed()) << "only the crash makes an operation fail";
        }
        run.sawStaging = run.sawStaging || run.spool->rewriteInProgress();
    });
    run.memory = run.spool->snapshot();
    run.file = harness.storage->bytes();
    const auto marks = harness.storage->writeMarks();
    for (size_t i = marksBefore; i < marks.size(); ++i) run.marks.push_back(marks[i] - writtenBefore);
    run.stagedCommits = harness.storage->stagedCommitCount();
    return run;
}

// Where a crash can cut: at, just before and just after every storage call's
// last byte, and inside it.
std::set<size_t> crashPoints(const std::vector<int64_t>& marks) {
    std::set<size_t> points;
    int64_t previous = 0;
    for (int64_t mark : marks) {
        for (int64_t point : {previous + (mark - previous) / 2, mark - 1, mark, mark + 1}) {
            if (point >= 0) points.insert(static_cast<size_t>(point));
        }
        previous = mark;
    }
    return points;
}

// A crash inside an append whose checkpoint frame reached the file leaves
// a corruption gap for the record whose append failed (memory never had
// it); the rest must be exactly what memory holds.
CaptureEncryptedSpool::Snapshot withoutTornRecordGap(CaptureEncryptedSpool::Snapshot reloaded,
                                                     const CaptureEncryptedSpool::Snapshot& memory) {
    auto list = reloaded.gapRecords.find("s1");
    if (list == reloaded.gapRecords.end() || memory.gapRecords.contains("s1")) return reloaded;
    std::erase_if(list->second, [&](const CaptureSessionGap& gap) {
        return gap.reason == CaptureGapReason::spoolCorrupt && gap.startSequence == gap.endSequence &&
               !memory.records.contains(CaptureSpoolRecordKey{gap.sessionId, gap.sourceId, gap.sourceEpoch,
                                                              gap.startSequence});
    });
    if (list->second.empty()) reloaded.gapRecords.erase(list);
    return reloaded;
}

// A drain acknowledged one record at a time, with new audio arriving.
void drainWithAppends(CaptureEncryptedSpool& spool, const std::function<void(std::function<void()>)>& step,
                      int64_t perLane) {
    for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
        step([&] { spool.acknowledge(ackOf(laneRecord(sequence, "mic"))); });
        step([&] { spool.acknowledge(ackOf(laneRecord(sequence, "app"))); });
        if (sequence % 4 == 0) {
            step([&] { spool.append(laneRecord(perLane + sequence / 4, "mic")); });
            step([&] { spool.append(laneRecord(perLane + sequence / 4, "app")); });
        }
    }
}

// Draining a backlog one acknowledgement at a time: the compactions are
// staged, each operation writes at most about one piece beyond its own
// frame, and a relaunch after any operation finds exactly what memory holds.
TEST(CaptureEncryptedSpoolStagedRewriteTests, ADrainStagesItsCompactionsAPieceAtATime) {
    constexpr int64_t perLane = 150;
    SpoolHarness harness;
    harness.storage->setBytes(filledFile(perLane));
    const int64_t backlog = harness.storage->byteCount();
    auto spool = harness.open();
    spool->setRewritePieceBytes(kPiece);
    const int64_t frame = recordFrameBytes();

    int64_t largestWrite = 0;
    bool sawStaging = false;
    int64_t operations = 0;
    int64_t commitsChecked = 0;
    auto measured = [&](const std::function<void()>& operation) {
        const int64_t before = harness.storage->writtenBytes();
        const int64_t commits = harness.storage->stagedCommitCount();
        operation();
        if (harness.storage->stagedCommitCount() != commits) {
            // Right after a commit, every pending record is in the file
            // exactly once: nothing was copied twice from behind the image.
            ++commitsChecked;
            const auto counts = appendFrameCounts(harness, harness.storage->bytes());
            for (const auto& [key, count] : counts) EXPECT_EQ(count, 1) << key.sourceId << "/" << key.sequence;
            for (const auto& [key, record] : spool->snapshot().records) EXPECT_TRUE(counts.contains(key));
        }
        largestWrite = std::max(largestWrite, harness.storage->writtenBytes() - before);
        sawStaging = sawStaging || spool->rewriteInProgress();
        EXPECT_FALSE(spool->rewriteOwed()) << "a compaction changes nothing the file lacks";
        // A relaunch now (the staged replacement dropped) finds what memory holds.
        if (++operations % 5 == 0) {
            const LoadResult reloaded = loadFile(harness.storage->bytes());
            ASSERT_TRUE(reloaded.snapshot) << "after operation " << operations;
            ASSERT_EQ(*reloaded.snapshot, spool->snapshot()) << "after operation " << operations;
        }
    };
    for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
        measured([&] { spool->acknowledge(ackOf(laneRecord(sequence, "mic"))); });
        measured([&] { spool->acknowledge(ackOf(laneRecord(sequence, "app"))); });
    }
    EXPECT_TRUE(sawStaging);
    EXPECT_GE(commitsChecked, 1);
    // One piece (cut at a frame's end), the operation's own frame and the
    // frames of a staging's duration copied at its commit: far below the
    // backlog a whole rewrite would write.
    EXPECT_LE(largestWrite, kPiece + 2 * frame + 16 * 1024) << "backlog " << backlog;
    EXPECT_LT(largestWrite * 8, backlog);
    EXPECT_LT(harness.storage->byteCount(), backlog / 4);
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

// A drain of a large backlog: its staged compactions together rewrite about
// a third of what the file held (waiting for half reclaimed rewrote all of
// it once), and what is left still loads as memory holds it.
TEST(CaptureEncryptedSpoolStagedRewriteTests, ADrainOfALargeFileRewritesAboutAThirdOfItsBacklog) {
    constexpr int64_t perLane = 400;
    SpoolHarness harness;
    harness.storage->setBytes(filledFile(perLane));
    const int64_t backlog = harness.storage->byteCount();
    auto spool = harness.open();
    spool->setRewritePieceBytes(kPiece);
    const int64_t before = harness.storage->writtenBytes();
    int64_t acknowledgementBytes = 0;
    for (int64_t through = 1; through <= perLane; ++through) {
        for (const char* lane : {"mic", "app"}) {
            const auto acknowledgement = ackOf(laneRecord(through, lane));
            acknowledgementBytes += CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::acknowledgement(acknowledgement));
            spool->acknowledge(acknowledgement);
        }
    }
    const int64_t rewritten = harness.storage->writtenBytes() - before - acknowledgementBytes;
    EXPECT_GE(harness.storage->stagedCommitCount(), 1) << rewritten << " of " << backlog;
    EXPECT_GT(rewritten, backlog / 8) << "the drain still compacts on its way";
    EXPECT_LT(rewritten * 2, backlog) << "backlog " << backlog;
    EXPECT_TRUE(spool->pending("s1", std::nullopt).empty());
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

// A crash at every storage call of a drain whose compactions are staged
// (pieces, commits, and the appends and acknowledgements between them):
// the relaunch loads and finds exactly the state of the operations that
// returned.
TEST(CaptureEncryptedSpoolStagedRewriteTests, ACrashAtAnyCallOfAStagedCompactionLosesNothing) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    constexpr int64_t perLane = 40;
    const std::vector<uint8_t> file = filledFile(perLane);
    const Scenario scenario = [](CaptureEncryptedSpool& spool, const auto& step) {
        drainWithAppends(spool, step, perLane);
    };
    const ScenarioRun reference = runScenario(file, scenario, std::nullopt);
    ASSERT_TRUE(reference.sawStaging);
    ASSERT_GE(reference.stagedCommits, 1);
    ASSERT_EQ(*loadFile(reference.file).snapshot, reference.memory);

    for (size_t point : crashPoints(reference.marks)) {
        const ScenarioRun crashed = runScenario(file, scenario, point);
        const LoadResult reloaded = loadFile(crashed.file);
        ASSERT_TRUE(reloaded.snapshot) << "crash after " << point << " bytes: the file does not load";
        ASSERT_EQ(withoutTornRecordGap(*reloaded.snapshot, crashed.memory), crashed.memory)
            << "crash after " << point << " bytes";
    }
}

// Rewrites that carry their own change (a discard, a gap acknowledgement,
// a scrub) while a staging runs: memory changes at once, the file at the
// commit. A crash at any call brings back at most what they removed: every
// record memory keeps is in the reloaded file, every acknowledgement that
// returned holds, and no record comes back that was not removed by them.
TEST(CaptureEncryptedSpoolStagedRewriteTests, ACrashBeforeTheCommitBringsBackOnlyWhatTheRewritesRemoved) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    constexpr int64_t perLane = 40;
    const std::vector<uint8_t> file = filledFile(perLane);
    const CaptureSessionGap discarded = makeGap(1, 4, CaptureGapReason::liveAgeExceeded);
    const Scenario scenario = [&](CaptureEncryptedSpool& spool, const auto& step) {
        step([&] { spool.discard(discarded); });
        for (int64_t sequence = 1; sequence <= 6; ++sequence) {
            step([&] { spool.acknowledge(ackOf(laneRecord(sequence, "app"))); });
        }
        step([&] { spool.append(laneRecord(perLane + 1, "mic")); });
        step([&] { spool.append(laneRecord(perLane + 1, "app")); });
        step([&] { spool.acknowledgeGap(discarded); });
        for (int64_t sequence = 5; sequence <= 10; ++sequence) {
            step([&] { spool.acknowledge(ackOf(laneRecord(sequence, "mic"))); });
            step([&] { spool.acknowledge(ackOf(laneRecord(sequence + 2, "app"))); });
        }
        step([&] { spool.scrubPlatformEvidence("s1"); });
        for (int64_t sequence = 13; sequence <= 40; ++sequence) {
            step([&] { spool.acknowledge(ackOf(laneRecord(sequence, "app"))); });
        }
        for (int64_t sequence = 11; sequence <= 30; ++sequence) {
            step([&] { spool.acknowledge(ackOf(laneRecord(sequence, "mic"))); });
        }
    };
    const ScenarioRun reference = runScenario(file, scenario, std::nullopt);
    ASSERT_TRUE(reference.sawStaging);
    ASSERT_FALSE(reference.spool->rewriteInProgress()) << "the scenario runs until the last commit";
    ASSERT_FALSE(reference.spool->rewriteOwed());
    ASSERT_EQ(*loadFile(reference.file).snapshot, reference.memory);

    const CaptureSpoolCursor mic{"s1", "mic"};
    const CaptureSpoolCursor app{"s1", "app"};
    for (size_t point : crashPoints(reference.marks)) {
        const ScenarioRun crashed = runScenario(file, scenario, point);
        const LoadResult reloaded = loadFile(crashed.file);
        ASSERT_TRUE(reloaded.snapshot) << "crash after " << point << " bytes: the file does not load";
        const auto& found = *reloaded.snapshot;
        const auto& memory = crashed.memory;
        for (const auto& [key, kept] : memory.records) {
            auto it = found.records.find(key);
            ASSERT_TRUE(it != found.records.end() && it->second == kept)
                << "crash after " << point << ": record " << key.sourceId << "/" << key.sequence << " lost";
        }
        for (const auto& [key, back] : found.records) {
            if (memory.records.contains(key)) continue;
            EXPECT_TRUE(key.sourceId == "mic" && key.sequence >= discarded.startSequence &&
                        key.sequence <= discarded.endSequence)
                << "crash after " << point << ": record " << key.sourceId << "/" << key.sequence << " came back";
        }
        auto acknowledged = [](const CaptureEncryptedSpool::Snapshot& s, const CaptureSpoolCursor& c) {
            auto it = s.acknowledgements.find(c);
            return it == s.acknowledgements.end() ? int64_t{0} : it->second;
        };
        EXPECT_EQ(acknowledged(found, app), acknowledged(memory, app)) << "crash after " << point;
        EXPECT_LE(acknowledged(found, mic), acknowledged(memory, mic)) << "crash after " << point;
        // Only the gap acknowledgement's own advance may be missing.
        if (acknowledged(found, mic) < acknowledged(memory, mic)) {
            EXPECT_LE(acknowledged(memory, mic), discarded.endSequence) << "crash after " << point;
        }
    }
}

// Draining a spool filled to its audio capacity (eviction off): its
// acknowledgements have only the control reserve left, so the compaction
// starts staged right away and its pieces grow to commit before the
// reserve runs out; the file is never rewritten whole nor passes maxBytes.
TEST(CaptureEncryptedSpoolStagedRewriteTests, DrainingAFullSpoolNeverRewritesItWhole) {
    constexpr int64_t perLane = 80;
    SpoolHarness harness;
    harness.storage->setBytes(filledFile(perLane));
    const int64_t full = harness.storage->byteCount();
    harness.maxBytes = full + 100 + CaptureEncryptedSpool::controlReserveBytes;
    auto spool = harness.open();
    ASSERT_EQ(spool->audioCapacityBytes(), full + 100);
    spool->setRewritePieceBytes(kPiece);
    int64_t largestWrite = 0;
    for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
        for (const char* source : {"mic", "app"}) {
            const int64_t before = harness.storage->writtenBytes();
            spool->acknowledge(ackOf(laneRecord(sequence, source)));
            largestWrite = std::max(largestWrite, harness.storage->writtenBytes() - before);
            ASSERT_LE(spool->byteCount(), harness.maxBytes);
        }
    }
    EXPECT_GE(harness.storage->stagedCommitCount(), 1);
    EXPECT_EQ(harness.storage->replacementCount(), harness.storage->stagedCommitCount()) << "no whole rewrite";
    EXPECT_LT(largestWrite * 4, full) << "no operation rewrote most of the file";
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

// A change that arrives while a staging is under way stays owed after that
// staging commits, and the next staging brings it to the file.
TEST(CaptureEncryptedSpoolStagedRewriteTests, AChangeDuringAStagingReachesTheFileWithTheNextOne) {
    constexpr int64_t perLane = 40;
    SpoolHarness harness;
    harness.storage->setBytes(filledFile(perLane));
    auto spool = harness.open();
    spool->setRewritePieceBytes(kPiece);
    const CaptureSessionGap discarded = makeGap(1, 4, CaptureGapReason::liveAgeExceeded);
    spool->discard(discarded);
    ASSERT_TRUE(spool->rewriteInProgress());
    spool->acknowledgeGap(discarded);
    const int64_t commits = harness.storage->stagedCommitCount();
    int64_t sequence = 0;
    while (harness.storage->stagedCommitCount() == commits && sequence < perLane) {
        ++sequence;
        spool->acknowledge(ackOf(laneRecord(sequence, "app")));
    }
    ASSERT_GT(harness.storage->stagedCommitCount(), commits);
    EXPECT_TRUE(spool->rewriteOwed()) << "the file still lacks the gap acknowledgement";
    while ((spool->rewriteInProgress() || spool->rewriteOwed()) && sequence < perLane) {
        ++sequence;
        spool->acknowledge(ackOf(laneRecord(sequence, "app")));
    }
    EXPECT_FALSE(spool->rewriteOwed());
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

// A commit that fails leaves the live file as it was and the change owed;
// the operations go on, and a later staging brings the change to the file.
TEST(CaptureEncryptedSpoolStagedRewriteTests, AFailedCommitIsTriedAgainLater) {
    constexpr int64_t perLane = 100;
    SpoolHarness harness;
    harness.storage->setBytes(filledFile(perLane));
    auto spool = harness.open();
    spool->setRewritePieceBytes(4 * kPiece);
    const CaptureSessionGap discarded = makeGap(1, 4, CaptureGapReason::liveAgeExceeded);
    spool->discard(discarded);
    ASSERT_TRUE(spool->rewriteInProgress());
    const auto before = loadFile(harness.storage->bytes());
    harness.storage->failNextReplace(CaptureSpoolError::diskFull());
    int64_t sequence = 0;
    while (spool->rewriteInProgress()) {
        ++sequence;
        spool->acknowledge(ackOf(laneRecord(sequence, "app")));
    }
    EXPECT_EQ(harness.storage->stagedCommitCount(), 0);
    EXPECT_TRUE(spool->rewriteOwed());
    EXPECT_FALSE(harness.storage->replacementStarted()) << "the failed replacement is dropped";
    const auto reloaded = loadFile(harness.storage->bytes());
    ASSERT_TRUE(reloaded.snapshot);
    EXPECT_EQ(reloaded.snapshot->records.size(), before.snapshot->records.size() - sequence)
        << "the discarded records are still in the file, the acknowledgements too";

    while ((spool->rewriteInProgress() || spool->rewriteOwed()) && sequence < perLane) {
        ++sequence;
        spool->acknowledge(ackOf(laneRecord(sequence, "app")));
    }
    EXPECT_GT(sequence, CaptureEncryptedSpool::acknowledgementCheckpointInterval) << "not tried at once";
    EXPECT_FALSE(spool->rewriteOwed());
    EXPECT_EQ(harness.storage->stagedCommitCount(), 1);
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

// A full spool too large to rewrite in one operation evicts a margin ahead
// of its capacity, staged: no append writes more than a piece, the margin
// and its own frames, the file never passes its capacity, every evicted
// record is in a capacity gap, the oldest go first, and once the last
// commit is done a relaunch finds the state.
TEST(CaptureEncryptedSpoolStagedRewriteTests, ALargeFullSpoolEvictsAheadOfCapacityWithoutAWholeRewrite) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    const int64_t frame = recordFrameBytes();
    const int64_t margin = 40 * frame;
    SpoolHarness harness;
    harness.maxBytes = 400 * frame;
    auto spool = harness.open();
    spool->setBoundedCapacityEnabled(true);
    spool->setCapacityEvictionMarginBytes(margin);
    spool->setRewritePieceBytes(10 * frame);
    ASSERT_EQ(spool->capacityEvictionMarginBytes(), margin);
    const int64_t capacity = spool->audioCapacityBytes();

    constexpr int64_t perLane = 1500;
    int64_t largestWrite = 0;
    int64_t appendsAtCapacity = 0;
    int64_t commitsAtStart = -1;
    int64_t sequence = 0;
    auto appendBoth = [&] {
        ++sequence;
        for (const char* source : {"mic", "app"}) {
            const int64_t before = harness.storage->writtenBytes();
            spool->append(laneRecord(sequence, source));
            largestWrite = std::max(largestWrite, harness.storage->writtenBytes() - before);
            ASSERT_LE(spool->byteCount(), capacity);
            if (commitsAtStart < 0 && spool->rewriteInProgress()) commitsAtStart = harness.storage->stagedCommitCount();
            if (commitsAtStart >= 0) ++appendsAtCapacity;
        }
    };
    while (sequence < perLane) appendBoth();
    while (spool->rewriteInProgress() || spool->rewriteOwed()) appendBoth();

    EXPECT_GT(appendsAtCapacity, 2000);
    EXPECT_LE(largestWrite, 10 * frame + margin + 4 * frame);
    const int64_t commits = harness.storage->stagedCommitCount() - commitsAtStart;
    EXPECT_GE(commits, 1);
    EXPECT_LE(commits * 1000 / appendsAtCapacity, 1000 / 40 + 5) << commits << " commits in " << appendsAtCapacity;
    EXPECT_EQ(harness.storage->replacementCount(), harness.storage->stagedCommitCount()) << "no whole rewrite";

    const auto gaps = spool->gaps("s1");
    int64_t newestEvicted = -1;
    int64_t oldestKept = INT64_MAX;
    for (const char* source : {"mic", "app"}) {
        const auto pending = spool->pending("s1", std::string(source));
        ASSERT_FALSE(pending.empty()) << source;
        ASSERT_EQ(pending.back().sequence, sequence) << source;
        ASSERT_EQ(pending.back().sequence - pending.front().sequence + 1, static_cast<int64_t>(pending.size()))
            << source << ": kept records are consecutive";
        oldestKept = std::min(oldestKept, pending.front().createdAtMs);
        for (int64_t evicted = 1; evicted < pending.front().sequence; ++evicted) {
            const bool inGap = std::any_of(gaps.begin(), gaps.end(), [&](const CaptureSessionGap& gap) {
                return gap.sourceId == source && gap.reason == CaptureGapReason::spoolFull &&
                       gap.startSequence <= evicted && evicted <= gap.endSequence;
            });
            ASSERT_TRUE(inGap) << source << " " << evicted << " was evicted without a gap";
            newestEvicted = std::max(newestEvicted, laneRecord(evicted, source).createdAtMs);
        }
    }
    EXPECT_LE(newestEvicted, oldestKept) << "nothing newer is evicted before anything older";
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

// The margin an eviction frees, by the size of the spool: never more than
// an eighth of the audio capacity at once, and large enough that a full
// spool, rewritten once per margin appended (down to two margins below its
// capacity), writes at most 16 bytes per byte appended.
TEST(CaptureEncryptedSpoolStagedRewriteTests, TheEvictionMarginBoundsWhatAFullSpoolWrites) {
    for (int64_t maxBytes : {int64_t{65536}, int64_t{1} << 20, int64_t{64} << 20, int64_t{200} << 20,
                             int64_t{512} << 20, CaptureEncryptedSpool::defaultMaxBytes, int64_t{16} << 30}) {
        SpoolHarness harness;
        harness.maxBytes = maxBytes;
        auto spool = harness.open();
        const int64_t margin = spool->capacityEvictionMarginBytes();
        const int64_t capacity = spool->audioCapacityBytes();
        EXPECT_LE(margin, capacity / 8) << maxBytes;
        EXPECT_GE(margin, std::min(CaptureEncryptedSpool::defaultCapacityEvictionMarginBytes, capacity / 8))
            << maxBytes;
        const int64_t writtenPerAppended = (capacity - 2 * margin + margin - 1) / margin + 1;
        EXPECT_LE(writtenPerAppended, 16) << maxBytes << ": margin " << margin;
    }
}

// A full spool with eviction on and the margin it chooses: each eviction
// gives up at most an eighth of the capacity, oldest first, every evicted
// record in a spoolFull gap, and the file takes at most 16 bytes written per
// byte appended.
TEST(CaptureEncryptedSpoolStagedRewriteTests, AFullSpoolEvictsAtMostAnEighthAtOnceOldestFirst) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    const int64_t frame = recordFrameBytes();
    SpoolHarness harness;
    harness.maxBytes = 400 * frame;
    auto spool = harness.open();
    spool->setBoundedCapacityEnabled(true);
    spool->setRewritePieceBytes(10 * frame);
    const int64_t capacity = spool->audioCapacityBytes();
    const int64_t appended = CaptureSpoolFrameCodec::frameLength(
                                 CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(laneRecord(1, "mic"), false))) +
                             frame;
    int64_t sequence = 0;
    int64_t writtenWhileFull = 0;
    int64_t appendsWhileFull = 0;
    int64_t largestEviction = 0;
    auto pendingCount = [&] { return spool->status().pendingRecordCount; };
    while (sequence < 3000) {
        ++sequence;
        for (const char* source : {"mic", "app"}) {
            const int64_t pendingBefore = static_cast<int64_t>(pendingCount());
            const int64_t writtenBefore = harness.storage->writtenBytes();
            spool->append(laneRecord(sequence, source));
            const int64_t evicted = pendingBefore + 1 - static_cast<int64_t>(pendingCount());
            largestEviction = std::max(largestEviction, evicted);
            if (sequence > 400) {
                writtenWhileFull += harness.storage->writtenBytes() - writtenBefore;
                ++appendsWhileFull;
            }
        }
    }
    EXPECT_LE(largestEviction * frame, capacity / 8 + frame);
    EXPECT_GT(largestEviction, 1) << "evictions free a margin, not a frame at a time";
    EXPECT_LE(writtenWhileFull, 16 * appended * appendsWhileFull);

    // Oldest first: each lane keeps a run up to its newest frame, and every
    // sequence before it is in a spoolFull gap.
    const auto gaps = spool->gaps("s1");
    for (const char* source : {"mic", "app"}) {
        const auto pending = spool->pending("s1", std::string(source));
        ASSERT_FALSE(pending.empty());
        EXPECT_EQ(pending.back().sequence, sequence);
        EXPECT_EQ(pending.back().sequence - pending.front().sequence + 1, static_cast<int64_t>(pending.size()));
        std::vector<CaptureSessionGap> full;
        std::copy_if(gaps.begin(), gaps.end(), std::back_inserter(full), [&](const CaptureSessionGap& gap) {
            return gap.sourceId == source && gap.reason == CaptureGapReason::spoolFull;
        });
        ASSERT_EQ(full.size(), 1u) << source << ": consecutive evictions make one gap";
        EXPECT_EQ(full.front().startSequence, 1);
        EXPECT_EQ(full.front().endSequence, pending.front().sequence - 1);
    }
}

// With eviction off, a full large file refuses a frame when even its
// compacted image would not leave room for it: exactly when building that
// image would say so. When the image fits, the refusal starts the rewrite
// that makes room.
TEST(CaptureEncryptedSpoolStagedRewriteTests, ARefusalGivesTheAnswerOfTheCompactedImage) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    const int64_t frame = recordFrameBytes();
    SpoolHarness harness;
    harness.maxBytes = 150 * frame;
    auto spool = harness.open();
    spool->setRewritePieceBytes(10 * frame);
    auto imageFits = [&](const CaptureSpoolRecord& record) {
        const auto state = spool->snapshot();
        CaptureEncryptedSpool::JournalState journal;
        for (const auto& [key, stored] : state.records) journal.records.push_back(&stored);
        journal.gaps = &state.gapRecords;
        journal.deferredRanges = &state.deferredAudioRanges;
        journal.acknowledgements = &state.acknowledgements;
        journal.acknowledgementEpochs = &state.acknowledgementEpochs;
        journal.eventIds = &state.eventIds;
        journal.stopIntents = &state.stopIntents;
        const int64_t needed =
            CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record, false))) +
            CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(record));
        // Every frame's length follows from its text: the image's length
        // without sealing it.
        int64_t image = 0;
        for (const auto& operation : CaptureEncryptedSpool::compactedOperations(journal)) {
            image += CaptureSpoolFrameCodec::frameLength(operation);
        }
        return image <= spool->audioCapacityBytes() - needed;
    };
    std::map<std::string, int64_t> next = {{"mic", 1}, {"app", 1}};
    std::map<std::string, int64_t> acknowledged = {{"mic", 0}, {"app", 0}};
    int64_t refusedWithRoom = 0;
    int64_t refusedWithout = 0;
    for (int step = 0; step < 1500; ++step) {
        for (const char* source : {"mic", "app"}) {
            const CaptureSpoolRecord record = laneRecord(next[source], source);
            // (Only a file without room for the frame can refuse it.)
            const bool settled = !spool->rewriteInProgress() && !spool->rewriteOwed() &&
                                 spool->byteCount() > spool->audioCapacityBytes() - 2 * frame;
            const bool fits = settled && imageFits(record);
            const int64_t commitsBefore = harness.storage->stagedCommitCount();
            try {
                spool->append(record);
                ++next[source];
            } catch (const CaptureSpoolError& error) {
                ASSERT_TRUE(error.is(CaptureSpoolError::Case::capacityExceeded));
                if (!settled) continue;
                const bool madeRoom = spool->rewriteInProgress() || harness.storage->stagedCommitCount() > commitsBefore;
                ASSERT_EQ(madeRoom, fits) << "step " << step << " " << source;
                ++(fits ? refusedWithRoom : refusedWithout);
            }
        }
        // Now and then the gateway catches up a little.
        if (step % 47 == 46) {
            for (const char* source : {"mic", "app"}) {
                acknowledged[source] = std::min(acknowledged[source] + 30, next[source] - 1);
                if (acknowledged[source] > 0) {
                    spool->acknowledge(ackOf(laneRecord(acknowledged[source], source)));
                }
            }
        }
    }
    EXPECT_GT(refusedWithRoom, 0);
    EXPECT_GT(refusedWithout, 100);
}

// A failed append during a staging: the staging is dropped (nothing torn
// is ever copied into a replacement), the next write cuts the torn bytes
// off without rewriting the file, and a relaunch finds the state.
TEST(CaptureEncryptedSpoolStagedRewriteTests, ATornAppendDuringAStagingIsCutBackAndTheStagingDropped) {
    constexpr int64_t perLane = 40;
    SpoolHarness harness;
    harness.storage->setBytes(filledFile(perLane));
    auto spool = harness.open();
    spool->setRewritePieceBytes(kPiece);
    int64_t sequence = 0;
    while (!spool->rewriteInProgress() && sequence < perLane) {
        ++sequence;
        spool->acknowledge(ackOf(laneRecord(sequence, "mic")));
        spool->acknowledge(ackOf(laneRecord(sequence, "app")));
    }
    ASSERT_TRUE(spool->rewriteInProgress());
    harness.storage->failNextAppend(CaptureSpoolError::diskFull(), 40);
    EXPECT_EQ(spoolErrorOf([&] { spool->append(laneRecord(perLane + 1, "app")); }), CaptureSpoolError::Case::diskFull);
    EXPECT_FALSE(spool->rewriteInProgress()) << "a staging never copies torn bytes";
    const int64_t replacements = harness.storage->replacementCount();
    spool->append(laneRecord(perLane + 1, "app"));
    EXPECT_EQ(harness.storage->truncationCount(), 1) << "the tail repair";
    EXPECT_EQ(harness.storage->replacementCount(), replacements) << "no whole rewrite";
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
    // A later staging starts over from the repaired file and commits.
    for (int64_t next = sequence + 1; next <= perLane && spool->byteCount() > 0; ++next) {
        spool->acknowledge(ackOf(laneRecord(next, "mic")));
    }
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

}  // namespace

namespace {

// A large file already at its audio capacity with no staging under way,
// in each way it can get there.
enum class FullFile { boundedSwitchedOn, zeroMargin, evictionOffWithRoomToCompact };

const char* nameOf(FullFile kind) {
    switch (kind) {
        case FullFile::boundedSwitchedOn: return "bounded capacity switched on over a full file";
        case FullFile::zeroMargin: return "a zero eviction margin";
        case FullFile::evictionOffWithRoomToCompact: return "eviction off, a compaction makes room";
    }
    return "";
}

struct FullFileRun {
    CaptureEncryptedSpool::Snapshot memory;
    std::vector<uint8_t> file;
    std::vector<int64_t> marks;
    int64_t largestWrite = 0;
    int64_t refusals = 0;
    int64_t acceptedAfterRefusal = 0;
    bool overCapacity = false;
    int64_t wholeRewrites = 0;
    int64_t stagedCommits = 0;
    bool otherFailure = false;
};

constexpr int64_t kFullPerLane = 64;

// filledFile() compacted: no checkpoint frames left to reclaim.
std::vector<uint8_t> compactedFilledFile(int64_t perLane) {
    SpoolHarness harness;
    harness.storage->setBytes(filledFile(perLane));
    harness.open()->scrubPlatformEvidence("s1");  // rewrites the file compacted
    return harness.storage->bytes();
}

// Appends two lanes of audio to the full file; a refused record is
// recorded as a capacity gap, as the caller does. A crash stops it.
FullFileRun runFullFile(FullFile kind, const std::vector<uint8_t>& file, std::optional<size_t> crashAfter) {
    SpoolHarness harness;
    harness.storage->setBytes(file);
    // Eviction off, the file reaches its capacity a few records after the
    // acknowledgements (less than a margin, so no compaction starts early).
    const int64_t room = kind == FullFile::evictionOffWithRoomToCompact ? 8192 : 100;
    harness.maxBytes = static_cast<int64_t>(file.size()) + room + CaptureEncryptedSpool::controlReserveBytes;
    auto spool = harness.open();
    spool->setRewritePieceBytes(kPiece);
    if (kind == FullFile::zeroMargin) spool->setCapacityEvictionMarginBytes(0);
    if (kind != FullFile::evictionOffWithRoomToCompact) spool->setBoundedCapacityEnabled(true);
    if (kind == FullFile::evictionOffWithRoomToCompact) {
        for (int64_t sequence = 1; sequence <= 3; ++sequence) {
            spool->acknowledge(ackOf(laneRecord(sequence, "mic")));
            spool->acknowledge(ackOf(laneRecord(sequence, "app")));
        }
    }
    EXPECT_FALSE(spool->rewriteInProgress());
    FullFileRun run;
    const int64_t writtenBefore = harness.storage->writtenBytes();
    const size_t marksBefore = harness.storage->writeMarks().size();
    const int64_t replacementsBefore = harness.storage->replacementCount();
    if (crashAfter) harness.storage->crashAfter(*crashAfter);
    bool refusedBefore = false;
    for (int64_t sequence = kFullPerLane + 1; sequence <= kFullPerLane + 30 && !harness.storage->crashed(); ++sequence) {
        for (const char* source : {"mic", "app"}) {
            int64_t before = harness.storage->writtenBytes();
            const CaptureSpoolRecord next = laneRecord(sequence, source);
            const auto error = spoolErrorOf([&] { spool->append(next); });
            run.largestWrite = std::max(run.largestWrite, harness.storage->writtenBytes() - before);
            if (error == CaptureSpoolError::Case::capacityExceeded && !harness.storage->crashed()) {
                ++run.refusals;
                refusedBefore = true;
                before = harness.storage->writtenBytes();
                const auto gapError = spoolErrorOf([&] {
                    spool->recordGap(makeGap(sequence, sequence, CaptureGapReason::spoolFull, source, "s1", 1,
                                             next.sourceKind));
                });
                run.otherFailure |= gapError.has_value() && !harness.storage->crashed();
            } else if (error) {
                run.otherFailure |= !harness.storage->crashed();
            } else if (refusedBefore) {
                ++run.acceptedAfterRefusal;
            }
            run.largestWrite = std::max(run.largestWrite, harness.storage->writtenBytes() - before);
            run.overCapacity |= spool->byteCount() > harness.maxBytes;
        }
    }
    run.memory = spool->snapshot();
    run.file = harness.storage->bytes();
    const auto marks = harness.storage->writeMarks();
    for (size_t i = marksBefore; i < marks.size(); ++i) run.marks.push_back(marks[i] - writtenBefore);
    run.stagedCommits = harness.storage->stagedCommitCount();
    run.wholeRewrites = harness.storage->replacementCount() - replacementsBefore - run.stagedCommits;
    return run;
}

bool coveredByCapacityGap(const CaptureEncryptedSpool::Snapshot& memory, const CaptureSpoolRecordKey& key) {
    auto list = memory.gapRecords.find(key.sessionId);
    if (list == memory.gapRecords.end()) return false;
    return std::any_of(list->second.begin(), list->second.end(), [&](const CaptureSessionGap& gap) {
        return gap.sourceId == key.sourceId && gap.reason == CaptureGapReason::spoolFull &&
               gap.startSequence <= key.sequence && key.sequence <= gap.endSequence;
    });
}

}  // namespace

// A file too large to rewrite in one operation that is already at its audio
// capacity with no staging under way makes room through a staged eviction
// or compaction: no operation writes more than a catch-up (16 pieces) and
// its own frames, nothing is rewritten whole, maxBytes is never passed, the
// records that arrive before the commit are refused with capacityExceeded
// (and recorded as gaps), those after it go in, and every record the
// oldest-first eviction removed is in a capacity gap. A crash at any
// storage call loads, loses no record memory kept and no acknowledgement,
// and brings back only records memory had evicted.
TEST(CaptureEncryptedSpoolStagedRewriteTests, AFullLargeFileMakesRoomInPiecesAtEveryCrashPoint) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    const std::vector<uint8_t> file = compactedFilledFile(kFullPerLane);
    ASSERT_GT(static_cast<int64_t>(file.size()), 2 * CaptureEncryptedSpool::catchUpPieces * kPiece);
    for (FullFile kind : {FullFile::boundedSwitchedOn, FullFile::zeroMargin, FullFile::evictionOffWithRoomToCompact}) {
        SCOPED_TRACE(nameOf(kind));
        const FullFileRun reference = runFullFile(kind, file, std::nullopt);
        EXPECT_FALSE(reference.otherFailure);
        EXPECT_FALSE(reference.overCapacity);
        EXPECT_EQ(reference.wholeRewrites, 0) << "no whole rewrite";
        EXPECT_GE(reference.stagedCommits, 1);
        EXPECT_GE(reference.refusals, 1) << "nothing fits before the commit";
        // Eviction off, the compaction frees the three acknowledged records of each lane only.
        EXPECT_GE(reference.acceptedAfterRefusal, kind == FullFile::evictionOffWithRoomToCompact ? 1 : 10)
            << "records go in again after it";
        EXPECT_LE(reference.largestWrite, CaptureEncryptedSpool::catchUpPieces * kPiece + 4 * recordFrameBytes() +
                                              CaptureEncryptedSpool::controlReserveBytes);
        EXPECT_LT(reference.largestWrite * 2, static_cast<int64_t>(file.size())) << "no operation rewrote the file";
        const LoadResult reloaded = loadFile(reference.file);
        ASSERT_TRUE(reloaded.snapshot);
        // Nothing newer was evicted before anything older, and every evicted record is in a gap.
        for (const char* source : {"mic", "app"}) {
            int64_t first = INT64_MAX;
            for (const auto& [key, kept] : reference.memory.records) {
                if (key.sourceId == source) first = std::min(first, key.sequence);
            }
            for (int64_t evicted = 1; evicted < std::min<int64_t>(first, kFullPerLane + 1); ++evicted) {
                const CaptureSpoolRecordKey key{"s1", source, 1, evicted};
                const bool acknowledged = kind == FullFile::evictionOffWithRoomToCompact && evicted <= 3;
                EXPECT_TRUE(acknowledged || coveredByCapacityGap(reference.memory, key)) << source << evicted;
            }
        }

        for (size_t point : crashPoints(reference.marks)) {
            const FullFileRun crashed = runFullFile(kind, file, point);
            const LoadResult found = loadFile(crashed.file);
            ASSERT_TRUE(found.snapshot) << "crash after " << point << " bytes: the file does not load";
            for (const auto& [key, kept] : crashed.memory.records) {
                auto it = found.snapshot->records.find(key);
                ASSERT_TRUE(it != found.snapshot->records.end() && it->second == kept)
                    << "crash after " << point << ": record " << key.sourceId << "/" << key.sequence << " lost";
            }
            for (const auto& [key, back] : found.snapshot->records) {
                if (crashed.memory.records.contains(key)) continue;
                ASSERT_TRUE(coveredByCapacityGap(crashed.memory, key))
                    << "crash after " << point << ": record " << key.sourceId << "/" << key.sequence << " came back";
            }
            ASSERT_EQ(found.snapshot->acknowledgements, crashed.memory.acknowledgements) << "crash after " << point;
        }
    }
}

namespace {

// Every operation that holds a staged rewrite's step, refused for each
// reason it refuses, while a staging is under way: the refused operation
// writes nothing at all (no frame, no piece of the staging, no commit), and
// leaves memory as it was. Each refusal is tried more often than the
// staging has pieces, so a step that ran on a refusal would also commit it.
TEST(CaptureEncryptedSpoolStagedRewriteTests, ARefusedOperationWritesNothingDuringAStaging) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    constexpr int64_t perLane = 40;
    // Two lanes of audio and a meeting-mix state whose oldest window is at 0.
    const std::vector<uint8_t> file = [] {
        SpoolHarness harness;
        harness.storage->setBytes(filledFile(perLane));
        harness.open()->saveMixerState(stateWithWindows(), CaptureMixerStateSave::append);
        return harness.storage->bytes();
    }();
    const CaptureSessionGap discarded = makeGap(1, 4, CaptureGapReason::liveAgeExceeded);
    const std::pair<CaptureSpoolRecord, CaptureMeetingMixState> mixedNext = nextMixed(stateWithWindows());

    auto withRecord = [](int64_t sequence, const std::function<void(CaptureSpoolRecord&)>& change) {
        CaptureSpoolRecord r = laneRecord(sequence, "mic");
        change(r);
        return r;
    };
    auto repairOf = [](const CaptureSessionGap& gap) {
        return CaptureAudioRepairRecord{gap.sessionId,     gap.sourceId,    gap.sourceKind,
                                        gap.sourceEpoch,   gap.startSequence, gap.endSequence,
                                        gap.startedAtMs,   gap.endedAtMs,   CaptureAudioRepairReason::liveAgeExceeded};
    };
    auto mixed = [&](CaptureEncryptedSpool& s, const std::function<void(CaptureSpoolRecord&, CaptureMeetingMixState&)>& change) {
        CaptureSpoolRecord r = mixedNext.first;
        CaptureMeetingMixState p = mixedNext.second;
        change(r, p);
        s.appendMixed(r, p);
    };
    using Case = CaptureSpoolError::Case;
    struct Refusal {
        const char* name;
        std::function<void(CaptureEncryptedSpool&)> operation;
        Case expected;
    };
    const std::vector<Refusal> refusals = {
        {"append, an empty session id",
         [&](auto& s) { s.append(withRecord(perLane + 1, [](auto& r) { r.sessionId.clear(); })); }, Case::invalidRecord},
        {"append, no audio",
         [&](auto& s) { s.append(withRecord(perLane + 1, [](auto& r) { r.audio = CaptureSpoolAudio(); })); },
         Case::invalidRecord},
        {"append, another record under a pending key",
         [&](auto& s) { s.append(withRecord(10, [](auto& r) { r.audio = CaptureSpoolAudio(audioFor(99, kAudio)); })); },
         Case::eventConflict},
        {"append, a sequence ahead", [&](auto& s) { s.append(laneRecord(perLane + 2, "mic")); }, Case::sequenceGap},
        {"append, a discarded sequence again", [&](auto& s) { s.append(laneRecord(2, "mic")); }, Case::sequenceGap},
        {"acknowledge, another event id",
         [&](auto& s) {
             auto ack = ackOf(laneRecord(10, "mic"));
             ack.eventId = "other";
             s.acknowledge(ack);
         },
         Case::eventConflict},
        {"acknowledge, a sequence neither pending nor remembered",
         [&](auto& s) { s.acknowledge(ackOf(laneRecord(perLane + 5, "mic"))); }, Case::eventConflict},
        {"record a gap, a reason out of range",
         [&](auto& s) {
             auto gap = makeGap(perLane + 1, perLane + 1, CaptureGapReason::spoolFull);
             gap.reason = static_cast<CaptureGapReason>(99);
             s.recordGap(gap);
         },
         Case::invalidRecord},
        {"acknowledge a gap, one not held",
         [&](auto& s) { s.acknowledgeGap(makeGap(perLane + 1, perLane + 2, CaptureGapReason::spoolFull)); },
         Case::eventConflict},
        {"acknowledge a gap, one that ends before it starts",
         [&](auto& s) { s.acknowledgeGap(makeGap(1, 0, CaptureGapReason::liveAgeExceeded)); }, Case::eventConflict},
        {"discard, a reason that is not a discard's",
         [&](auto& s) { s.discard(makeGap(5, 6, CaptureGapReason::transportUnavailable)); }, Case::invalidRecord},
        {"discard, a run that does not start at a pending record",
         [&](auto& s) { s.discard(makeGap(2, 6, CaptureGapReason::liveAgeExceeded)); }, Case::sequenceGap},
        {"discard, a run past the pending records",
         [&](auto& s) { s.discard(makeGap(perLane - 1, perLane + 3, CaptureGapReason::liveAgeExceeded)); },
         Case::invalidRecord},
        {"discard, a run of another epoch",
         [&](auto& s) { s.discard(makeGap(5, 6, CaptureGapReason::liveAgeExceeded, "mic", "s1", 2)); },
         Case::invalidRecord},
        {"defer for repair, a repair that disagrees with its gap",
         [&](auto& s) {
             const auto gap = makeGap(5, 6, CaptureGapReason::liveAgeExceeded);
             auto repair = repairOf(gap);
             repair.endSequence = 7;
             s.deferForRepair(repair, gap);
         },
         Case::invalidRecord},
        {"defer for repair, a run that does not start at a pending record",
         [&](auto& s) {
             const auto gap = makeGap(2, 6, CaptureGapReason::liveAgeExceeded);
             s.deferForRepair(repairOf(gap), gap);
         },
         Case::sequenceGap},
        {"mark a stop, a reason out of range",
         [&](auto& s) { s.markStop(stopOf("s1", 5, static_cast<CaptureTerminationReason>(99))); }, Case::invalidRecord},
        {"save a mixer state, one that is not valid",
         [&](auto& s) {
             auto state = stateWithWindows();
             state.version = 2;
             s.saveMixerState(state, CaptureMixerStateSave::append);
         },
         Case::corrupt},
        {"append a mixed record, a sequence that does not follow the stored state",
         [&](auto& s) {
             mixed(s, [](auto& r, auto& p) {
                 r.sequence = 2;
                 r.eventId = CaptureEventIdentity::make("s1", "mix", 1, 2);
                 p.committedSequence = 2;
             });
         },
         Case::invalidRecord},
        {"append a mixed record, a state that is not valid",
         [&](auto& s) { mixed(s, [](auto&, auto& p) { p.version = 3; }); }, Case::corrupt},
        {"append a mixed record, a timestamp that is not the oldest window",
         [&](auto& s) { mixed(s, [](auto& r, auto&) { r.sourceTimestampMs = 100; }); }, Case::corrupt},
        {"append a mixed record, an invalid record",
         [&](auto& s) { mixed(s, [](auto& r, auto&) { r.eventId.clear(); }); }, Case::invalidRecord},
        {"append a mixed record, audio that is not the render",
         [&](auto& s) { mixed(s, [](auto& r, auto&) { r.audio = CaptureSpoolAudio(audioFor(3, 3200)); }); },
         Case::invalidRecord},
    };

    for (const auto& refusal : refusals) {
        SpoolHarness harness;
        harness.storage->setBytes(file);
        auto spool = harness.open();
        spool->setRewritePieceBytes(kPiece);
        spool->discard(discarded);
        ASSERT_TRUE(spool->rewriteInProgress()) << refusal.name;
        const std::vector<uint8_t> before = harness.storage->bytes();
        const int64_t written = harness.storage->writtenBytes();
        const int64_t staged = harness.storage->replacementByteCount();
        const int64_t commits = harness.storage->stagedCommitCount();
        const auto memory = spool->snapshot();
        for (int attempt = 0; attempt < 32; ++attempt) {
            const auto error = spoolErrorOf([&] { refusal.operation(*spool); });
            EXPECT_EQ(error, refusal.expected) << refusal.name << ", attempt " << attempt;
            if (error != refusal.expected) break;
        }
        EXPECT_EQ(harness.storage->writtenBytes() - written, 0) << refusal.name << ": bytes written";
        EXPECT_EQ(harness.storage->stagedCommitCount() - commits, 0) << refusal.name << ": staged commits";
        EXPECT_EQ(harness.storage->byteCount(), static_cast<int64_t>(before.size())) << refusal.name;
        EXPECT_TRUE(harness.storage->bytes() == before) << refusal.name << ": the file changed";
        EXPECT_EQ(harness.storage->replacementByteCount(), staged) << refusal.name;
        EXPECT_TRUE(spool->rewriteInProgress()) << refusal.name;
        EXPECT_EQ(spool->snapshot(), memory) << refusal.name;
        // The staging goes on with the next operation that is not refused.
        spool->append(laneRecord(perLane + 1, "mic"));
        EXPECT_GT(harness.storage->replacementByteCount(), staged) << refusal.name;
    }
}

}  // namespace
