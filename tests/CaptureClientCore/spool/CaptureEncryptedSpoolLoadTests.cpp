// Construction, loading, replay and recovery from damaged files.

#include <gtest/gtest.h>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using Type = CaptureSpoolOperation::OperationType;
using Snapshot = CaptureEncryptedSpool::Snapshot;

// Checks how the bytes of a spool file turn back into state when a spool opens: an intact journal
// replays to the same snapshot, a torn tail is cut, and a damaged frame becomes a gap or fails the
// load. Tests get bytes from a live spool in a harness or by sealing operations with framesOf,
// alter them, and hand them to loadFile, whose result carries the snapshot or error, the count of
// replacements and the bytes left in storage. The index arithmetic relies on frameOffsets ending
// with the end of the file, so frame i spans offsets[i] to offsets[i + 1].
std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t length) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)};
}

// A journal written by a live spool: appends of two sources, an
// acknowledgement, a gap, a stop and a last append.
std::vector<uint8_t> liveJournal() {
    SpoolHarness harness;
    auto spool = harness.open();
    spool->append(record(1));
    spool->append(record(1, "app"));
    spool->append(record(2));
    spool->acknowledge(ackOf(record(1)));
    spool->recordGap(makeGap(7, 9, CaptureGapReason::transportUnavailable));
    spool->markStop(stopOf("s1", 50, CaptureTerminationReason::crash));
    // This append has to stay last. It ends the journal with a checkpoint frame followed by the
    // frame of record 3, and the tests that damage offsets[size - 2] count on hitting exactly that
    // record frame.
    spool->append(record(3));
    return harness.storage->bytes();
}

TEST(CaptureEncryptedSpoolLoadTests, MissingOrEmptyFileIsAnEmptySpoolAndWritesNothing) {
    SpoolHarness harness;
    auto spool = harness.open();
    EXPECT_TRUE(spool->pending("s1", std::nullopt).empty());
    EXPECT_EQ(spool->status().pendingRecordCount, 0);
    // Neither count can be negative, so a zero sum means that opening wrote nothing at all, not
    // even a header. The key is still asked for once, although there is nothing to decrypt yet.
    EXPECT_EQ(harness.storage->appendCount() + harness.storage->replacementCount(), 0);
    EXPECT_EQ(harness.keys.calls, 1);
}

TEST(CaptureEncryptedSpoolLoadTests, SizeLimitAndAudioCapacity) {
    struct Case {
        int64_t maxBytes;
        int64_t audioCapacity;
    };
    // The figures fit a reserve of a quarter of the limit, rounded down and held to at most 16,384
    // bytes. For 100 the reserve is 25 and leaves 75; for 65,535 it is 16,383 and for 65,536 it is
    // 16,384, so both leave 49,152; for 1,000,000 the cap applies and leaves 983,616. A limit of 1
    // has a reserve of 0.
    const Case cases[] = {{1, 1}, {4, 3}, {100, 75}, {40000, 30000}, {65535, 49152}, {65536, 49152},
                          {1000000, 983616}, {CaptureEncryptedSpool::defaultMaxBytes, 2147467264}};
    for (const auto& c : cases) {
        SpoolHarness harness;
        harness.maxBytes = c.maxBytes;
        EXPECT_EQ(harness.open()->audioCapacityBytes(), c.audioCapacity) << c.maxBytes;
        EXPECT_EQ(CaptureEncryptedSpool::audioCapacityFor(c.maxBytes), c.audioCapacity);
    }
    // The limit is checked before the key provider is called, so a bad limit costs no key request.
    // Zero lies on the refused side; the table above shows that 1 is accepted.
    for (int64_t bad : {int64_t{0}, int64_t{-5}}) {
        SpoolHarness harness;
        harness.maxBytes = bad;
        EXPECT_EQ(spoolErrorOf([&] { harness.open(); }), CaptureSpoolError::Case::capacityExceeded);
        EXPECT_EQ(harness.keys.calls, 0) << "the key is not asked for";
    }
}

TEST(CaptureEncryptedSpoolLoadTests, KeyProblemsFailConstruction) {
    struct Case {
        const char* name;
        std::vector<uint8_t> key;
        std::optional<CaptureSpoolError> failure;
        CaptureSpoolError::Case expected;
    };
    // The lengths sit one byte either side of 32, so a longer key is refused like a shorter one
    // and is not truncated. The last row shows that an error raised by the provider comes through
    // unchanged: diskFull is not turned into keyUnavailable.
    const std::vector<Case> cases = {
        {"31 bytes", std::vector<uint8_t>(31, 1), std::nullopt, CaptureSpoolError::Case::keyUnavailable},
        {"33 bytes", std::vector<uint8_t>(33, 1), std::nullopt, CaptureSpoolError::Case::keyUnavailable},
        {"provider refuses", testKey(), CaptureSpoolError::keyUnavailable(), CaptureSpoolError::Case::keyUnavailable},
        {"provider's own error", testKey(), CaptureSpoolError::diskFull(), CaptureSpoolError::Case::diskFull},
    };
    for (const auto& c : cases) {
        SpoolHarness harness;
        harness.keys.setKey(c.key);
        harness.keys.failure = c.failure;
        EXPECT_EQ(spoolErrorOf([&] { harness.open(); }), c.expected) << c.name;
    }
}

TEST(CaptureEncryptedSpoolLoadTests, ReadFailureOfTheStorageIsPassedOn) {
    SpoolHarness harness;
    // The failure is set before the spool opens, because the storage is read during construction.
    // An unreadable file must not pass for an empty one, or later writes would start from a state
    // that has lost its records.
    harness.storage->failReads(CaptureSpoolError::diskFull());
    EXPECT_EQ(spoolErrorOf([&] { harness.open(); }), CaptureSpoolError::Case::diskFull);
}

TEST(CaptureEncryptedSpoolLoadTests, ALiveJournalReplaysToWhatTheSpoolHeld) {
    SpoolHarness harness;
    auto spool = harness.open();
    spool->append(record(1));
    spool->append(record(1, "app"));
    spool->append(record(2));
    spool->acknowledge(ackOf(record(1)));
    spool->recordGap(makeGap(7, 9, CaptureGapReason::transportUnavailable));
    spool->markStop(stopOf("s1", 50, CaptureTerminationReason::crash));
    // The snapshot is taken before the second open, which reads the same storage, so the
    // comparison sets live state against replayed state. Of three appended records the
    // acknowledgement removes mic 1, which leaves app 1 and mic 2.
    const Snapshot before = spool->snapshot();
    EXPECT_EQ(harness.open()->snapshot(), before);
    EXPECT_EQ(before.records.size(), 2u);
    EXPECT_EQ(before.acknowledgements.at({"s1", "mic"}), 1);
}

// Every byte offset inside the last two frames: every complete frame
// survives, nothing else appears, and the file is cut back.
TEST(CaptureEncryptedSpoolLoadTests, CrashCutAtEveryByteOfTheLastTwoFrames) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    struct Journal {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The three journals differ in what stands before the tear. A cut record frame has a
    // checkpoint ahead of it that turns into a gap, whereas a cut gap, stop or acknowledgement has
    // none and simply drops out of the state.
    std::vector<Journal> journals;
    journals.push_back({"ends with an append", liveJournal()});
    {
        SpoolHarness harness;
        auto spool = harness.open();
        spool->append(record(1));
        spool->append(record(2));
        spool->recordGap(makeGap(3, 4, CaptureGapReason::liveAgeExceeded));
        spool->markStop(stopOf("s1", 5, CaptureTerminationReason::explicitStop));
        journals.push_back({"ends with a gap and a stop", harness.storage->bytes()});
    }
    {
        SpoolHarness harness;
        auto spool = harness.open();
        spool->append(record(1));
        spool->append(record(2));
        spool->acknowledge(ackOf(record(2)));
        journals.push_back({"ends with an acknowledgement", harness.storage->bytes()});
    }
    auto capture = DiagnosticsCapture::install();
    for (const auto& journal : journals) {
        SCOPED_TRACE(journal.name);
        const auto offsets = frameOffsets(journal.bytes);
        // Four offsets mean at least three frames, so a complete frame stands before the last two
        // and no cut empties the file.
        ASSERT_GE(offsets.size(), 4u);
        // The last entry is the end of the file, so the third from the end is where the
        // second-to-last frame starts.
        const size_t firstCut = offsets[offsets.size() - 3];
        for (size_t cut = firstCut; cut < journal.bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            // What the complete frames before the cut hold.
            size_t boundary = 0;
            // Offsets ascend, so the last one that passes the test is the nearest frame start at
            // or below the cut. With offsets 0, 100, 180 and 260 and a cut at 200 the boundary is
            // 180, and 20 torn bytes remain.
            for (size_t offset : offsets) {
                if (offset <= cut) boundary = offset;
            }
            // The expected state comes from the loader too, run on the file that ends exactly at
            // the boundary. A checkpoint left without its record therefore yields its gap on both
            // sides of the comparison, and no case needs a hand-written state.
            const LoadResult expected = loadFile(prefix(journal.bytes, boundary));
            const LoadResult actual = loadFile(prefix(journal.bytes, cut));
            ASSERT_TRUE(actual.snapshot) << "load failed";
            ASSERT_TRUE(expected.snapshot);
            EXPECT_EQ(*actual.snapshot, *expected.snapshot);
            // At a boundary there is no torn tail, and whether the load rewrites depends on the
            // last frame, since a lone checkpoint does cause a rewrite. The count is therefore
            // checked for real tears alone.
            if (cut != boundary) {
                EXPECT_GE(actual.replacements, 1) << "the torn tail must be cut off";
                // Recovery has to settle in one pass: loading the repaired file gives the same
                // state and causes no further rewrite. Otherwise a spool would rewrite its file on
                // each launch.
                EXPECT_EQ(loadFile(actual.fileAfter).snapshot, actual.snapshot);
                EXPECT_EQ(loadFile(actual.fileAfter).replacements, 0);
            }
        }
    }
    EXPECT_FALSE(capture->events("spool_torn_tail").empty());
    DiagnosticsCapture::uninstall();
}

TEST(CaptureEncryptedSpoolLoadTests, TornTailEventNamesWhereAndHowMuch) {
    auto capture = DiagnosticsCapture::install();
    const auto bytes = liveJournal();
    const auto offsets = frameOffsets(bytes);
    // This is the start of the last frame, since the final offset is the end of the file. The
    // event reports this position, where the file is cut back, and not the position where the
    // bytes ran out.
    const size_t lastStart = offsets[offsets.size() - 2];
    // Ten bytes of the last frame are kept, which is where dropped_bytes=10 in the expected detail
    // comes from.
    ASSERT_TRUE(loadFile(prefix(bytes, lastStart + 10)).snapshot);
    const auto events = capture->events("spool_torn_tail");
    ASSERT_EQ(events.size(), 1u);
    // The last frame is the append after its checkpoint: the plain record
    // is accounted for by its checkpoint.
    EXPECT_EQ(events[0].detail, "offset=" + std::to_string(lastStart) + " dropped_bytes=10 checkpoint=plain");
    DiagnosticsCapture::uninstall();
}

TEST(CaptureEncryptedSpoolLoadTests, CutInsideAPlainAppendLeavesACorruptGapForThatRecord) {
    const auto bytes = liveJournal();
    const auto offsets = frameOffsets(bytes);
    const LoadResult result = loadFile(prefix(bytes, offsets[offsets.size() - 2] + 20));
    ASSERT_TRUE(result.snapshot);
    const auto& gaps = result.snapshot->gapRecords.at("s1");
    // The journal also holds the transport gap 7 to 9 for this session, so the new gap is looked
    // up by its reason and not by its position in the list.
    const auto corrupt = std::find_if(gaps.begin(), gaps.end(),
                                      [](const auto& g) { return g.reason == CaptureGapReason::spoolCorrupt; });
    ASSERT_NE(corrupt, gaps.end());
    EXPECT_EQ(corrupt->startSequence, 3);
    EXPECT_EQ(corrupt->endSequence, 3);
    // Nothing of the record itself could be read, so its sequence and times can only come from the
    // checkpoint. The end is the start plus the 100 ms that the record covers.
    EXPECT_EQ(corrupt->startedAtMs, record(3).sourceTimestampMs);
    EXPECT_EQ(corrupt->endedAtMs, record(3).sourceTimestampMs + 100);
    EXPECT_FALSE(result.snapshot->records.contains(CaptureSpoolRecordKey::of(record(3))));
    // The gap does not consume the sequence: the record can be appended again.
    SpoolHarness harness;
    // The repaired bytes go to a fresh harness, so the new spool learns of the gap by replaying
    // it. The append then shows that a spoolCorrupt gap on sequence 3 does not make record 3 count
    // as a duplicate.
    harness.storage->setBytes(result.fileAfter);
    EXPECT_NO_THROW(harness.open()->append(record(3)));
}

// The last frame is a record after its checkpoint: whatever a flip does to
// it (a damaged header, a length past the end, a box that does not open),
// its checkpoint accounts for the record with a gap and the file is
// compacted. (A last frame without a checkpoint before it: see
// CaptureEncryptedSpoolTailTests.)
TEST(CaptureEncryptedSpoolLoadTests, SingleBitFlipsInALastRecordLeaveTheGapOfItsCheckpoint) {
    const auto bytes = liveJournal();
    const auto offsets = frameOffsets(bytes);
    const size_t lastStart = offsets[offsets.size() - 2];
    const Snapshot full = *loadFile(bytes).snapshot;
    // Ends with the record's checkpoint: the state with its gap.
    const Snapshot withGap = *loadFile(prefix(bytes, lastStart)).snapshot;
    // The two gaps are the recorded 7 to 9 and the one for record 3. Checking the count here keeps
    // the loop from comparing against a state that lacks the record's gap.
    ASSERT_EQ(withGap.gapRecords.at("s1").size(), 2u);
    auto capture = DiagnosticsCapture::install();
    for (size_t at = lastStart; at < bytes.size(); ++at) {
        // Bits 0, 3 and 6 of each byte are tried, so low, middle and high bits are covered at
        // three loads a byte instead of eight.
        for (int bit = 0; bit < 8; bit += 3) {
            auto damaged = bytes;
            damaged[at] ^= static_cast<uint8_t>(1 << bit);
            const LoadResult result = loadFile(damaged);
            ASSERT_TRUE(result.snapshot) << "byte " << at << " bit " << bit;
            // A flip that still yields the full state did no harm and is skipped. Anything else
            // must match the gap state exactly; a result that lost the older records as well would
            // fail the comparison below.
            if (*result.snapshot == full) continue;  // a flip in the envelope's version number
            EXPECT_EQ(*result.snapshot, withGap) << "byte " << at << " bit " << bit;
            EXPECT_EQ(result.replacements, 1) << "byte " << at << " bit " << bit;
        }
    }
    DiagnosticsCapture::uninstall();
}

TEST(CaptureEncryptedSpoolLoadTests, SingleBitFlipsInsideTheFileFollowTheRecoveryRules) {
    // checkpoint, append(1), gap, checkpoint, append(2), stop
    const auto r1 = record(1);
    const auto r2 = record(2);
    const auto gap = makeGap(8, 9, CaptureGapReason::transportUnavailable);
    const auto bytes = framesOf({
        CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(r1, false)),
        CaptureSpoolOperation::append(r1),
        CaptureSpoolOperation::gap(gap),
        CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(r2, false)),
        CaptureSpoolOperation::append(r2),
        CaptureSpoolOperation::stop(stopOf("s1", 9, CaptureTerminationReason::crash)),
    });
    const auto offsets = frameOffsets(bytes);
    const Snapshot full = *loadFile(bytes).snapshot;
    // The state expected after losing record 2 is built by hand from the intact one: the record
    // goes and a gap for sequence 2, from 200 to 300 ms, comes in. It passes through mergeGap so
    // that its place beside the gap 8 to 9 follows the spool's own ordering.
    Snapshot withoutRecord2 = full;
    withoutRecord2.records.erase(CaptureSpoolRecordKey::of(r2));
    withoutRecord2.gapRecords["s1"] =
        CaptureEncryptedSpool::mergeGap({"s1", "mic", CaptureSourceKind::microphone, 1, 2, 2, 200, 300,
                                         CaptureGapReason::spoolCorrupt},
                                        withoutRecord2.gapRecords["s1"]);
    struct Case {
        const char* name;
        size_t frame;
        bool recoverable;  // a damaged record after its checkpoint
    };
    // Damage is recoverable where the frame directly before it is the checkpoint of the lost
    // record. Frame 0 has nothing before it and the gap in frame 2 follows a record, so nothing
    // could say what was lost there and the load must fail.
    const Case cases[] = {{"checkpoint of record 1", 0, false},
                          {"record 1 after its checkpoint", 1, true},
                          {"gap", 2, false},
                          {"record 2 after its checkpoint", 4, true}};
    for (const auto& c : cases) {
        // Each seventh byte is sampled from the frame's start up to the start of the next frame.
        // The stop after frame 4 is therefore untouched, and the damage is met as damage inside
        // the file and not as a torn tail.
        for (size_t at = offsets[c.frame]; at < offsets[c.frame + 1]; at += 7) {
            auto damaged = bytes;
            damaged[at] ^= 0x04;
            const LoadResult result = loadFile(damaged);
            if (result.snapshot && *result.snapshot == full) continue;  // the flip changed nothing that matters
            if (!c.recoverable) {
                EXPECT_EQ(result.error, CaptureSpoolError::Case::corrupt) << c.name << " byte " << at;
                continue;
            }
            ASSERT_TRUE(result.snapshot) << c.name << " byte " << at;
            if (c.frame == 4) {
                EXPECT_EQ(*result.snapshot, withoutRecord2) << "byte " << at;
            } else {
                // With record 1 lost, record 2 and the stop stand behind the damage. Finding them
                // shows that the loader picked up again at the next intact frame and did not cut
                // the file there.
                EXPECT_FALSE(result.snapshot->records.contains(CaptureSpoolRecordKey::of(r1)));
                EXPECT_TRUE(result.snapshot->records.contains(CaptureSpoolRecordKey::of(r2)));
                EXPECT_EQ(result.snapshot->stopIntents, full.stopIntents);
            }
            EXPECT_GE(result.replacements, 1) << "a resynchronized load is compacted";
        }
    }
}

TEST(CaptureEncryptedSpoolLoadTests, ACheckpointAloneAtTheEndLeavesTheGapOfItsRecord) {
    const auto r = record(1);
    // This is the file that a tear exactly between a checkpoint and its record leaves. No partial
    // frame is present, so the checkpoint with nothing after it is the sole sign of a loss.
    const auto result = loadFile(framesOf({CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(r, false))}));
    ASSERT_TRUE(result.snapshot);
    EXPECT_TRUE(result.snapshot->records.empty());
    ASSERT_EQ(result.snapshot->gapRecords.at("s1").size(), 1u);
    EXPECT_EQ(result.snapshot->gapRecords.at("s1")[0].reason, CaptureGapReason::spoolCorrupt);
    // The file is rewritten although its one frame was readable, because the state now holds a gap
    // that the file did not.
    EXPECT_EQ(result.replacements, 1);
}

// A file that already holds a record whose evidence does not read (appends
// take no such record any more) loads as before: its checkpoint accounts
// for it with a gap, the records around it stay, and the file is compacted.
TEST(CaptureEncryptedSpoolLoadTests, AStoredRecordWhoseEvidenceDoesNotReadLeavesTheGapOfItsCheckpoint) {
    const auto r1 = record(1);
    const auto r3 = record(3);
    for (const auto& c : unreadableEvidenceCases()) {
        auto unreadable = record(2);
        // The change is made before both operations are built, so the checkpoint and the append
        // describe the same record and the evidence alone stands in the way.
        c.change(unreadable);
        const LoadResult result = loadFile(framesOf({
            CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(r1, false)),
            CaptureSpoolOperation::append(r1),
            CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(unreadable, false)),
            CaptureSpoolOperation::append(unreadable),
            CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(r3, false)),
            CaptureSpoolOperation::append(r3),
        }));
        ASSERT_TRUE(result.snapshot) << c.name;
        EXPECT_EQ(result.snapshot->records, (CaptureEncryptedSpool::RecordMap{{CaptureSpoolRecordKey::of(r1), r1},
                                                                  {CaptureSpoolRecordKey::of(r3), r3}}))
            << c.name;
        // Sequence 2 and the times 200 to 300 ms come from the checkpoint. Comparing whole maps
        // also proves that records 1 and 3 gained no gaps of their own.
        const std::vector<CaptureSessionGap> gap = {
            {"s1", "mic", CaptureSourceKind::microphone, 1, 2, 2, 200, 300, CaptureGapReason::spoolCorrupt}};
        EXPECT_EQ(result.snapshot->gapRecords, (CaptureEncryptedSpool::GapMap{{"s1", gap}})) << c.name;
        EXPECT_EQ(result.replacements, 1) << c.name;
    }
}

TEST(CaptureEncryptedSpoolLoadTests, DamageWithoutACheckpointBeforeItIsCorrupt) {
    const auto gapFrame = framesOf({CaptureSpoolOperation::gap(makeGap(1, 2, CaptureGapReason::spoolFull))});
    const auto stopFrame = framesOf({CaptureSpoolOperation::stop(stopOf("s1", 1, CaptureTerminationReason::crash))});
    auto damagedGap = gapFrame;
    // The flipped byte lies in the gap frame and the stop frame behind it stays intact. That
    // intact frame makes this damage inside the file, which must not be cut off like a tail.
    damagedGap[40] ^= 0x10;
    std::vector<uint8_t> file = damagedGap;
    file.insert(file.end(), stopFrame.begin(), stopFrame.end());
    const auto result = loadFile(file);
    EXPECT_EQ(result.error, CaptureSpoolError::Case::corrupt);
    EXPECT_EQ(result.fileAfter, file) << "a failed load leaves the file as it was";

    // Garbage between frames without a checkpoint: corrupt too.
    std::vector<uint8_t> garbage = gapFrame;
    // These nine bytes hold no frame magic, so there is no frame to read at the place where the
    // gap frame ends. With a gap and not a checkpoint before them, the loss cannot be accounted
    // for.
    garbage.insert(garbage.end(), {'x', 'y', 'z', 'w', 1, 2, 3, 4, 5});
    garbage.insert(garbage.end(), stopFrame.begin(), stopFrame.end());
    EXPECT_EQ(loadFile(garbage).error, CaptureSpoolError::Case::corrupt);
}

TEST(CaptureEncryptedSpoolLoadTests, AMagicInsideDamagedBytesIsConfirmedByDecodingBeforeResuming) {
    const auto r1 = record(1);
    const auto r2 = record(2);
    auto file = framesOf({CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(r1, false))});
    // Junk with a false magic and a plausible length, where record 1 should be.
    const std::vector<uint8_t> junk = {'K', 'L', 'S', '2', 0, 0, 0, 3, 'a', 'b', 'c', 'K', 'L', 'S'};
    file.insert(file.end(), junk.begin(), junk.end());
    const auto rest = framesOf({CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(r2, false)),
                                CaptureSpoolOperation::append(r2)});
    file.insert(file.end(), rest.begin(), rest.end());
    const auto result = loadFile(file);
    ASSERT_TRUE(result.snapshot);
    EXPECT_TRUE(result.snapshot->records.contains(CaptureSpoolRecordKey::of(r2)));
    EXPECT_FALSE(result.snapshot->records.contains(CaptureSpoolRecordKey::of(r1)));
    EXPECT_EQ(result.snapshot->gapRecords.at("s1").front().reason, CaptureGapReason::spoolCorrupt);
    // The rewritten file holds the gap first and then record 2 without a checkpoint: compaction
    // stores the resulting state and does not copy the old frames.
    EXPECT_EQ(typesOf(result.fileAfter), (std::vector<Type>{Type::gap, Type::append}));
}

TEST(CaptureEncryptedSpoolLoadTests, LegacyFilesAreReadAndRewrittenAsVersion2) {
    const auto r = record(1);
    const auto version2 = framesOf({CaptureSpoolOperation::append(r),
                                    CaptureSpoolOperation::gap(makeGap(4, 4, CaptureGapReason::sourceInterrupted))});
    // Legacy frames: the same envelopes without the magic.
    std::vector<uint8_t> legacy;
    const auto offsets = frameOffsets(version2);
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        // Skipping four bytes drops the magic and keeps the length and envelope of the frame. The
        // loop stops one short of the last offset, because that entry is the end of the file and
        // starts no frame.
        legacy.insert(legacy.end(), version2.begin() + static_cast<std::ptrdiff_t>(offsets[i]) + 4,
                      version2.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
    }
    const auto result = loadFile(legacy);
    ASSERT_TRUE(result.snapshot);
    EXPECT_TRUE(result.snapshot->records.contains(CaptureSpoolRecordKey::of(r)));
    EXPECT_EQ(result.replacements, 1);
    EXPECT_TRUE(CaptureSpoolFrameCodec::hasFrameMagic(result.fileAfter, 0));
    EXPECT_EQ(loadFile(result.fileAfter).snapshot, result.snapshot);

    auto altered = legacy;
    // The flip falls inside the last envelope. Neither a marker nor a checkpoint is there to
    // recover by, so one changed bit fails the whole legacy file.
    altered[legacy.size() - 10] ^= 0x01;
    EXPECT_EQ(loadFile(altered).error, CaptureSpoolError::Case::corrupt);
    auto zeroLength = legacy;
    // Without the magic the first four bytes are the length. A zero there has to be an error,
    // since a frame of no bytes holds no envelope to open.
    zeroLength[0] = zeroLength[1] = zeroLength[2] = zeroLength[3] = 0;
    EXPECT_EQ(loadFile(zeroLength).error, CaptureSpoolError::Case::corrupt);
    // Three bytes that are not a start of the magic: a legacy file, and
    // corrupt (a start of the magic is a torn first write; see the tail tests).
    EXPECT_EQ(loadFile({'K', 'L', 'X'}).error, CaptureSpoolError::Case::corrupt);
}

TEST(CaptureEncryptedSpoolLoadTests, ReplayedStopsKeepAFinalReason) {
    using R = CaptureTerminationReason;
    struct Case {
        R first;
        R second;
        R expected;
    };
    // The rows show two groups. An explicitStop, intentionalQuit or authorityLoss stays whatever
    // follows it, while crash and remoteStop give way to the later reason. So crash then
    // remoteStop ends as remoteStop, but explicitStop then crash stays explicitStop.
    const Case cases[] = {
        {R::explicitStop, R::remoteStop, R::explicitStop}, {R::explicitStop, R::crash, R::explicitStop},
        {R::crash, R::explicitStop, R::explicitStop},      {R::remoteStop, R::crash, R::crash},
        {R::crash, R::remoteStop, R::remoteStop},          {R::intentionalQuit, R::crash, R::intentionalQuit},
        {R::authorityLoss, R::explicitStop, R::authorityLoss},
    };
    for (const auto& c : cases) {
        const auto result = loadFile(framesOf({CaptureSpoolOperation::stop(stopOf("s1", 1, c.first)),
                                               CaptureSpoolOperation::stop(stopOf("s1", 2, c.second))}));
        ASSERT_TRUE(result.snapshot);
        EXPECT_EQ(result.snapshot->stopIntents.at("s1").reason, c.expected)
            << toString(c.first) << " then " << toString(c.second);
    }
}

TEST(CaptureEncryptedSpoolLoadTests, ReplayOfEachOperationType) {
    const auto r1 = record(1);
    const auto r2 = record(2);
    const auto r5 = record(5);
    // The range covers sequence 5 alone and carries that record, so replaying the repair moves it
    // from the pending records to the deferred ones.
    CaptureDeferredAudioRange range{{"s1", "mic", CaptureSourceKind::microphone, 1, 5, 5, 500, 600,
                                     CaptureAudioRepairReason::liveAgeExceeded},
                                    {r5}};
    const auto held = makeGap(10, 20, CaptureGapReason::liveAgeExceeded);
    const auto result = loadFile(framesOf({
        CaptureSpoolOperation::append(r1),
        CaptureSpoolOperation::append(r2),
        CaptureSpoolOperation::append(r5),
        CaptureSpoolOperation::acknowledgement(ackOf(r1)),
        CaptureSpoolOperation::repair(range),
        CaptureSpoolOperation::gap(held),
        CaptureSpoolOperation::gapAcknowledgement(makeGap(10, 12, CaptureGapReason::liveAgeExceeded)),
    }));
    ASSERT_TRUE(result.snapshot);
    const Snapshot& s = *result.snapshot;
    EXPECT_EQ(s.records.size(), 1u) << "1 acknowledged, 5 deferred";
    EXPECT_TRUE(s.records.contains(CaptureSpoolRecordKey::of(r2)));
    EXPECT_EQ(s.deferredAudioRanges.size(), 1u);
    // The acknowledged position moves from 1 to 12 because acknowledging gap 10 to 12 advances it
    // like a record would, and the event id kept is the one for 12. It does not mean that
    // everything below is settled: record 2 is still pending.
    EXPECT_EQ(s.acknowledgements.at({"s1", "mic"}), 12);
    EXPECT_EQ(s.eventIds.at({"s1", "mic"}), (std::map<int64_t, std::string>{{12, "gap:s1:mic:e1:s10-12:liveAgeExceeded"}}));
    ASSERT_EQ(s.gapRecords.at("s1").size(), 1u);
    // The held gap covered 10 to 20 and the acknowledgement took 10 to 12, so the rest starts at
    // 13.
    EXPECT_EQ(s.gapRecords.at("s1")[0].startSequence, 13);
    EXPECT_EQ(result.replacements, 1) << "a gap acknowledgement frame is compacted away";
    const auto types = typesOf(result.fileAfter);
    EXPECT_EQ(std::count(types.begin(), types.end(), Type::gapAcknowledgement), 0);
}

TEST(CaptureEncryptedSpoolLoadTests, AMixerDeltaWithoutAStoredStateIsCorrupt) {
    CaptureMeetingMixState state;
    state.sessionId = "s1";
    state.meetingId = "m-s1";
    state.sourceId = "mix";
    state.sourceEpoch = 1;
    CaptureMeetingMixState next = state;
    next.journalRevision = 1;
    // The delta is the sole frame in the file, so there is no full state for it to build on.
    // Guessing one could bring back a wrong mixer state, so the load fails.
    EXPECT_EQ(loadFile(framesOf({CaptureSpoolOperation::mixerDelta(CaptureMeetingMixDelta(state, next))})).error,
              CaptureSpoolError::Case::corrupt);
}

// Large enough (over 4 MiB) for the loader to decode frames on several
// threads ahead of the replay, and for the rewrite to seal them on several
// threads.
TEST(CaptureEncryptedSpoolLoadTests, ALargeJournalLoadsTheSameWhicheverFramesAreDamaged) {
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 700; ++i) {
        // Odd steps go to app and even ones to mic, and (i + 1) / 2 gives both the same numbers:
        // steps 1 and 2 are sequence 1, steps 699 and 700 are sequence 350.
        spool->append(makeRecord({.source = i % 2 == 0 ? "mic" : "app", .sequence = (i + 1) / 2, .audioBytes = 6000}));
        if (i == 350) spool->recordGap(makeGap(900, 901, CaptureGapReason::sourceInterrupted));
    }
    spool->acknowledge(ackOf(record(50, "mic")));
    const Snapshot full = spool->snapshot();
    const auto bytes = harness.storage->bytes();
    // The audio is 700 times 6,000, or 4,200,000 bytes, just above the 4,194,304 of 4 MiB. Fewer
    // or smaller records could fall below the mark and leave the threaded path untested, which
    // this assertion would report.
    ASSERT_GT(bytes.size(), size_t{4} << 20);
    EXPECT_EQ(loadFile(bytes).snapshot, full);

    const auto offsets = frameOffsets(bytes);
    const auto types = typesOf(bytes);
    // A damaged record frame in the middle: its checkpoint accounts for it.
    size_t recordFrame = 0;
    // The search starts well inside the file and takes the next record frame, whose checkpoint is
    // directly before it. That is about the 200th record, with a sequence near 100 and so beyond
    // the acknowledged 50, which is why its loss shows as exactly one record fewer.
    for (size_t i = 400; i < types.size(); ++i) {
        if (types[i] == Type::append) {
            recordFrame = i;
            break;
        }
    }
    auto damaged = bytes;
    damaged[offsets[recordFrame] + 50] ^= 0x20;
    const LoadResult recovered = loadFile(damaged);
    ASSERT_TRUE(recovered.snapshot);
    EXPECT_EQ(recovered.snapshot->records.size(), full.records.size() - 1);
    EXPECT_EQ(recovered.replacements, 1);
    EXPECT_EQ(loadFile(recovered.fileAfter).snapshot, recovered.snapshot);

    // The gap frame has no checkpoint before it: the load fails.
    const auto gapFrame = static_cast<size_t>(std::find(types.begin(), types.end(), Type::gap) - types.begin());
    auto corrupt = bytes;
    corrupt[offsets[gapFrame] + 40] ^= 0x20;
    EXPECT_EQ(loadFile(corrupt).error, CaptureSpoolError::Case::corrupt);

    // Compacting it all (once acknowledgements free three quarters of a file
    // this large) seals every record left again.
    for (int i = 51; i <= 280; ++i) spool->acknowledge(ackOf(record(i, "mic")));
    for (int i = 1; i <= 280; ++i) spool->acknowledge(ackOf(record(i, "app")));
    EXPECT_GE(harness.storage->replacementCount(), 1);
    EXPECT_EQ(loadFile(harness.storage->bytes()).snapshot, spool->snapshot());
}

TEST(CaptureEncryptedSpoolLoadTests, ACompactionThatDoesNotFitFailsTheLoadAndKeepsTheFile) {
    // A legacy file is always rewritten; its version-2 form is four bytes
    // longer per frame.
    const auto version2 = framesOf({CaptureSpoolOperation::append(record(1)), CaptureSpoolOperation::append(record(2))});
    std::vector<uint8_t> legacy;
    const auto offsets = frameOffsets(version2);
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        legacy.insert(legacy.end(), version2.begin() + static_cast<std::ptrdiff_t>(offsets[i]) + 4,
                      version2.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
    }
    // The legacy file is two frames times four bytes, or 8 bytes, shorter than its new form. This
    // limit is one byte below the new form, so the file on disk fits and the rewrite alone does
    // not.
    const auto tooSmall = loadFile(legacy, static_cast<int64_t>(version2.size()) - 1);
    EXPECT_EQ(tooSmall.error, CaptureSpoolError::Case::capacityExceeded);
    // The old bytes have to survive the refusal, because they are still the one copy of both
    // records.
    EXPECT_EQ(tooSmall.fileAfter, legacy);
    // The limit is inclusive: a rewrite that fills it to the last byte is accepted.
    const auto exact = loadFile(legacy, static_cast<int64_t>(version2.size()));
    EXPECT_TRUE(exact.snapshot);
    EXPECT_EQ(exact.fileAfter.size(), version2.size());
}

}  // namespace
