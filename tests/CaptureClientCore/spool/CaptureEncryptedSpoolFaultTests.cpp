// Storage failures: a full disk in the middle of an append, failing forced
// writes and renames, and a crash at any byte. The spool states the
// failure, changes nothing it did not write, and stays loadable.

#include <gtest/gtest.h>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using Case = CaptureSpoolError::Case;
using Snapshot = CaptureEncryptedSpool::Snapshot;

// Loads a byte copy of the harness's file through a second storage, so a test can see what a
// relaunch would find while the spool under test stays open. Whatever the load does to its file
// happens to the copy, and faults armed on the original storage do not reach it. The size limit is
// carried over so both open under the same one.
Snapshot reload(SpoolHarness& harness) {
    SpoolHarness copy;
    copy.storage->setBytes(harness.storage->bytes());
    copy.maxBytes = harness.maxBytes;
    return copy.open()->snapshot();
}

TEST(CaptureEncryptedSpoolFaultTests, AFullDiskInTheMiddleOfAnAppend) {
    // After a failed append the storage either removes the partial bytes itself or leaves them in
    // the file. The spool cannot choose which, so both must end in the same state.
    for (bool storageTruncates : {false, true}) {
        SCOPED_TRACE(storageTruncates ? "storage cuts torn bytes off" : "torn bytes stay");
        // An append writes two frames, a checkpoint for the record and then the record itself.
        // Their sum is the length of a complete write of record 2, so whole - 1 lacks just the
        // last byte of the append frame.
        const size_t whole = static_cast<size_t>(
            CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(2), false))) +
            CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(record(2))));
        for (size_t written : {size_t{0}, size_t{1}, size_t{9}, size_t{300}, whole / 2, whole - 1}) {
            SCOPED_TRACE(written);
            SpoolHarness harness;
            harness.storage->setTruncatesFailedAppends(storageTruncates);
            auto spool = harness.open();
            spool->append(record(1));
            const Snapshot before = spool->snapshot();
            // Armed after record 1 is stored, so the failure hits record 2 and the earlier
            // snapshot holds exactly record 1.
            harness.storage->failNextAppend(CaptureSpoolError::diskFull(), written);
            EXPECT_EQ(spoolErrorOf([&] { spool->append(record(2)); }), Case::diskFull);
            // The reload below compares records only. A cut between the checkpoint and the append
            // frame may load with an extra spoolCorrupt gap, as the crash test at the end of these
            // tests allows.
            EXPECT_EQ(spool->snapshot(), before) << "memory changes only after a write";
            // A relaunch now loads what was complete.
            EXPECT_EQ(reload(harness).records, before.records);
            // The next append does not land behind torn bytes.
            spool->append(record(2));
            // A second append after the retry shows that the spool's idea of the file's end is
            // right again. Once the torn bytes are gone, the whole snapshot must match and not
            // just the records.
            spool->append(record(3));
            EXPECT_EQ(reload(harness), spool->snapshot());
        }
    }
}

TEST(CaptureEncryptedSpoolFaultTests, AFailingForcedWriteFailsTheOperationAndTheNextWriteRepairsTheFile) {
    SpoolHarness harness;
    auto spool = harness.open();
    // 63 appends count 126 operations, two short of a forced write, so the failure armed next is
    // left for record 64.
    for (int i = 1; i <= 63; ++i) spool->append(record(i));
    harness.storage->failNextSynchronize(CaptureSpoolError::storageUnavailable());
    // The 64th append brings 128 operations and forces the file to disk.
    EXPECT_EQ(spoolErrorOf([&] { spool->append(record(64)); }), Case::storageUnavailable);
    // The bytes of record 64 had reached the file when the forced write failed, yet memory still
    // holds 63 records. An append is taken into memory only once the whole operation has
    // succeeded, which also leaves sequence 64 free for the retry.
    EXPECT_EQ(spool->pending("s1", std::nullopt).size(), 63u);
    spool->append(record(64));
    EXPECT_EQ(reload(harness), spool->snapshot());
    // The count is read after the retry, so failure and retry together cost one cut.
    EXPECT_EQ(harness.storage->truncationCount(), 1) << "the failed write's bytes were cut away";
    EXPECT_EQ(harness.storage->replacementCount(), 0) << "without rewriting the file";
}

// The tail repair after a failed write cuts the file back to its last good
// length instead of rewriting it, for every kind of write that can fail.
// Every storage call of the repair can be cut by a crash: before the cut
// (the torn bytes stay, and the load drops them) or after it; the cut can
// fail (the operation fails, memory stays, the next write tries again).
// Nothing the spool kept is lost in any of them.
TEST(CaptureEncryptedSpoolFaultTests, TheTailRepairCutsTheFileBackAtEveryCrashPoint) {
    // The first enum picks the write that leaves torn bytes, the second what happens to the write
    // that follows it. Each of the 16 pairs runs on a fresh harness, so the counters below start
    // from zero.
    enum class Failing { append, acknowledgement, gap, stop };
    enum class Then { repairs, crashesBeforeTheCut, crashesAfterTheCut, cutFails };
    for (Failing failing : {Failing::append, Failing::acknowledgement, Failing::gap, Failing::stop}) {
        for (Then then : {Then::repairs, Then::crashesBeforeTheCut, Then::crashesAfterTheCut, Then::cutFails}) {
            SCOPED_TRACE(testing::Message() << "failing " << static_cast<int>(failing) << " then "
                                            << static_cast<int>(then));
            SpoolHarness harness;
            auto spool = harness.open();
            // Leaves record 1 acknowledged and records 2 to 6 pending. That makes sequence 7 the
            // next append and record 2 the next acknowledgement, so the calls below get past the
            // spool's own checks and fail in the storage.
            for (int i = 1; i <= 6; ++i) spool->append(record(i));
            spool->acknowledge(ackOf(record(1)));
            const Snapshot kept = spool->snapshot();
            // Length of the file while it ends on a complete frame. It is the length the repair
            // has to cut back to, and the later length checks count from it.
            const int64_t goodLength = harness.storage->byteCount();

            harness.storage->failNextAppend(CaptureSpoolError::diskFull(), 17);
            const auto failed = spoolErrorOf([&] {
                switch (failing) {
                    case Failing::append: spool->append(record(7)); break;
                    case Failing::acknowledgement: spool->acknowledge(ackOf(record(2))); break;
                    case Failing::gap: spool->recordGap(makeGap(7, 8, CaptureGapReason::spoolFull)); break;
                    case Failing::stop: spool->markStop(stopOf("s1", 50, CaptureTerminationReason::crash)); break;
                }
            });
            // These two checks are fatal because the branches below make sense only with a tail of
            // exactly 17 torn bytes.
            ASSERT_EQ(failed, Case::diskFull);
            ASSERT_EQ(harness.storage->byteCount(), goodLength + 17) << "torn bytes stay in the file";
            EXPECT_EQ(spool->snapshot(), kept);

            // The cut comes before the new frames, so when it fails nothing of record 7 is
            // written. The caller sees the error of the cut, storageUnavailable, and not the
            // earlier diskFull.
            if (then == Then::cutFails) {
                harness.storage->failNextTruncate(CaptureSpoolError::storageUnavailable());
                EXPECT_EQ(spoolErrorOf([&] { spool->append(record(7)); }), Case::storageUnavailable);
                EXPECT_EQ(spool->snapshot(), kept) << "nothing changes when the cut fails";
                EXPECT_EQ(reload(harness), kept);
                // The next write cuts and goes on.
                spool->append(record(7));
                EXPECT_EQ(reload(harness), spool->snapshot());
                EXPECT_EQ(harness.storage->replacementCount(), 0);
                continue;
            }
            if (then == Then::crashesBeforeTheCut) {
                // With a budget of 0 the storage is dead at once. Even the cut, which writes no
                // bytes, does not happen, so the file keeps its 17 torn bytes.
                harness.storage->crashAfter(0);
                EXPECT_EQ(spoolErrorOf([&] { spool->append(record(7)); }), Case::storageUnavailable);
                EXPECT_EQ(harness.storage->byteCount(), goodLength + 17) << "the process died before the cut";
                EXPECT_EQ(reload(harness), kept) << "the load drops the torn bytes, keeps everything else";
                continue;
            }
            if (then == Then::crashesAfterTheCut) {
                // The cut takes no bytes; the crash hits the write after it.
                harness.storage->crashAfter(1);
                EXPECT_EQ(spoolErrorOf([&] { spool->append(record(7)); }), Case::storageUnavailable);
                EXPECT_EQ(harness.storage->truncationCount(), 1);
                // The tail went from 17 bytes to none by the cut, then one byte of the new
                // checkpoint frame landed before the crash. A length of goodLength + 18 would mean
                // the write went behind the torn bytes.
                EXPECT_EQ(harness.storage->byteCount(), goodLength + 1);
                EXPECT_EQ(reload(harness), kept);
                continue;
            }
            spool->append(record(7));
            EXPECT_EQ(harness.storage->truncationCount(), 1);
            EXPECT_EQ(harness.storage->replacementCount(), 0) << "the repair rewrites nothing";
            // The written total is the good file plus the two frames of record 7. The 17 torn
            // bytes are not in this count, and a rewrite would have added the kept content a
            // second time.
            EXPECT_EQ(harness.storage->writtenBytes(), goodLength + CaptureSpoolFrameCodec::frameLength(
                                                                        CaptureSpoolOperation::checkpoint(
                                                                            CaptureSpoolCheckpoint(record(7), false))) +
                                                           CaptureSpoolFrameCodec::frameLength(
                                                               CaptureSpoolOperation::append(record(7))));
            EXPECT_EQ(reload(harness), spool->snapshot());
        }
    }
}

// An operation whose frames were written whole but whose forced write
// failed has failed: a relaunch straight after it (the process ending before
// any later write could cut the frames off) must not find it done.
TEST(CaptureEncryptedSpoolFaultTests, AnOperationWhoseForcedWriteFailedIsNotFoundDoneByARelaunch) {
    // Pairs an operation with the history that makes it force the file to disk, since a failing
    // forced write has no effect on an operation that does not force one.
    struct Operation {
        const char* name;
        // Appends count two operations, acknowledgements one: 128 force the file.
        int appendsBefore;
        int acknowledgedBefore;
        std::function<void(CaptureEncryptedSpool&)> call;
    };
    // Gaps and stops force the file by themselves, so two appends before them are enough. The
    // other two must land on the 128th operation: 63 appends count 126 and the next append adds
    // two, while 63 appends and one acknowledgement count 127 and the next acknowledgement adds
    // one.
    const std::vector<Operation> operations{
        {"gap", 2, 0, [](CaptureEncryptedSpool& s) { s.recordGap(makeGap(3, 4, CaptureGapReason::spoolFull)); }},
        {"stop", 2, 0, [](CaptureEncryptedSpool& s) { s.markStop(stopOf("s1", 50, CaptureTerminationReason::crash)); }},
        {"append at a forced checkpoint", 63, 0, [](CaptureEncryptedSpool& s) { s.append(record(64)); }},
        {"acknowledgement at a forced checkpoint", 63, 1,
         [](CaptureEncryptedSpool& s) { s.acknowledge(ackOf(record(2))); }},
    };
    for (const auto& operation : operations) {
        // Two different errors show that the caller gets the storage's own error case and not a
        // fixed one.
        for (auto error : {CaptureSpoolError::storageUnavailable(), CaptureSpoolError::diskFull()}) {
            SCOPED_TRACE(testing::Message() << operation.name << " " << error.what());
            SpoolHarness harness;
            auto spool = harness.open();
            for (int i = 1; i <= operation.appendsBefore; ++i) spool->append(record(i));
            for (int i = 1; i <= operation.acknowledgedBefore; ++i) spool->acknowledge(ackOf(record(i)));
            const Snapshot before = spool->snapshot();
            harness.storage->failNextSynchronize(error);
            EXPECT_EQ(spoolErrorOf([&] { operation.call(*spool); }), error.errorCase());
            EXPECT_EQ(spool->snapshot(), before);
            // No write happens between the failure and this reload. The frames are complete and
            // would load as valid, so the spool has to deal with them before it reports the
            // failure; leaving them to the next write would be too late.
            EXPECT_EQ(reload(harness), before) << "the failed operation came back";
            // The spool goes on writing where it stood.
            operation.call(*spool);
            EXPECT_EQ(reload(harness), spool->snapshot());
        }
    }
}

TEST(CaptureEncryptedSpoolFaultTests, AGapWhoseForcedWriteFailsIsNotRecorded) {
    SpoolHarness harness;
    auto spool = harness.open();
    harness.storage->failNextSynchronize(CaptureSpoolError::diskFull());
    // The gap is the first write of this spool and forces the file by itself, so it meets the
    // armed failure directly. The stop written afterwards must not bring the refused gap back on a
    // reload.
    EXPECT_EQ(spoolErrorOf([&] { spool->recordGap(makeGap(1, 2, CaptureGapReason::spoolFull)); }), Case::diskFull);
    EXPECT_TRUE(spool->gaps("s1").empty());
    spool->markStop(stopOf("s1", 1, CaptureTerminationReason::crash));
    EXPECT_EQ(reload(harness), spool->snapshot());
}

TEST(CaptureEncryptedSpoolFaultTests, AFailedRenameKeepsTheOldFile) {
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 5; ++i) spool->append(record(i));
    const Snapshot before = spool->snapshot();
    const auto bytes = harness.storage->bytes();
    harness.storage->failNextReplace(CaptureSpoolError::diskFull());
    // A discard replaces the file as a whole, so a failure there must leave the old file byte for
    // byte and the frames pending. That is why the identical discard can succeed on the second
    // try.
    EXPECT_EQ(spoolErrorOf([&] { spool->discard(makeGap(1, 2, CaptureGapReason::liveAgeExceeded)); }), Case::diskFull);
    EXPECT_EQ(spool->snapshot(), before);
    EXPECT_EQ(harness.storage->bytes(), bytes);
    EXPECT_NO_THROW(spool->discard(makeGap(1, 2, CaptureGapReason::liveAgeExceeded)));
    EXPECT_EQ(reload(harness), spool->snapshot());
}

TEST(CaptureEncryptedSpoolFaultTests, AnAcknowledgementWhoseCompactionFailsStillSucceeds) {
    SpoolHarness harness;
    auto spool = harness.open();
    // 70 records leave some pending after the 64th acknowledgement, which is the one that sets off
    // a compaction here. Record 65 is then still there to set off the retry.
    for (int i = 1; i <= 70; ++i) spool->append(record(i));
    for (int i = 1; i <= 63; ++i) spool->acknowledge(ackOf(record(i)));
    auto capture = DiagnosticsCapture::install();
    harness.storage->failNextReplace(CaptureSpoolError::diskFull());
    // The acknowledgement is already in the file when the compaction starts, as the reload shows.
    // Throwing would report a stored acknowledgement as failed, so the compaction's failure goes
    // to the diagnostics instead.
    EXPECT_NO_THROW(spool->acknowledge(ackOf(record(64))));
    EXPECT_EQ(spool->snapshot().acknowledgements.at({"s1", "mic"}), 64);
    EXPECT_EQ(reload(harness), spool->snapshot());
    EXPECT_EQ(capture->events("spool_acknowledgement_compaction").size(), 1u);
    DiagnosticsCapture::uninstall();
    // Retried at the next trigger.
    spool->acknowledge(ackOf(record(65)));
    // Only replacements that succeeded are counted: the failed one at 64 is missing, and there was
    // none before it.
    EXPECT_EQ(harness.storage->replacementCount(), 1);
    EXPECT_EQ(reload(harness), spool->snapshot());
}

TEST(CaptureEncryptedSpoolFaultTests, AFailedWriteWhileTheMixerJournalIsActiveClosesTheSpoolForWriting) {
    SpoolHarness harness;
    auto spool = harness.open();
    CaptureMeetingMixState state;
    state.sessionId = "s1";
    state.meetingId = "m-s1";
    state.sourceId = "mix";
    state.sourceEpoch = 1;
    // Saving a mixer state makes the journal active, which changes the rule for failures.
    // Elsewhere in these tests the next write repairs the file and goes on; here one failed write
    // closes this spool object for writing.
    spool->saveMixerState(state, CaptureMixerStateSave::append);
    // No byte of the failed write lands, so the spool closes even when there is no torn tail to
    // repair.
    harness.storage->failNextAppend(CaptureSpoolError::diskFull(), 0);
    EXPECT_EQ(spoolErrorOf([&] { spool->append(record(1)); }), Case::diskFull);
    struct Write {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Write> writes = {
        {"append", [&] { spool->append(record(1)); }},
        {"acknowledge", [&] { spool->acknowledge(ackOf(record(1))); }},
        {"recordGap", [&] { spool->recordGap(makeGap(1, 1, CaptureGapReason::sourceInterrupted)); }},
        {"markStop", [&] { spool->markStop(stopOf("s1", 1, CaptureTerminationReason::crash)); }},
        {"saveMixerState", [&] { spool->saveMixerState(state, CaptureMixerStateSave::compact); }},
    };
    for (const auto& write : writes) {
        const auto result = spoolErrorOf(write.call);
        // Record 1 was never stored, so its acknowledgement may be refused as a conflict before
        // the closed state is looked at. The other writes must report storageUnavailable.
        EXPECT_TRUE(result == Case::storageUnavailable || (write.name == std::string("acknowledge") &&
                                                           result == Case::eventConflict))
            << write.name;
    }
    EXPECT_TRUE(spool->snapshot().mixerJournalWriteFailed);
    // A new spool object loads the file and writes again.
    auto fresh = harness.open();
    EXPECT_NO_THROW(fresh->append(record(1)));
    // The mixer state saved before the failure is in the file, so the journal is active again
    // after the load, while the closed state stayed with the old object.
    EXPECT_TRUE(fresh->snapshot().mixerJournalActive);
}

// A crash at any byte of a run of operations: a relaunch finds the state
// before the interrupted operation or after it, never anything else.
TEST(CaptureEncryptedSpoolFaultTests, ACrashAtAnyByteLoadsAStateTheSpoolHeld) {
    // A fixed run that mixes appended frames with the file replacement of step 5. The order
    // matters: step 2 acknowledges record 1, so record 2 is the oldest pending one when step 5
    // discards it.
    auto script = [](CaptureEncryptedSpool& spool, int step) {
        switch (step) {
            case 0: spool.append(record(1)); break;
            case 1: spool.append(record(2)); break;
            case 2: spool.acknowledge(ackOf(record(1))); break;
            case 3: spool.recordGap(makeGap(9, 9, CaptureGapReason::sourceInterrupted)); break;
            case 4: spool.append(record(3)); break;
            case 5: spool.discard(makeGap(2, 2, CaptureGapReason::liveAgeExceeded)); break;
            case 6: spool.markStop(stopOf("s1", 4, CaptureTerminationReason::crash)); break;
            case 7: spool.append(record(4)); break;
        }
    };
    // Must equal the number of cases in the script, because a step without a case does nothing and
    // a case beyond the count is not run.
    constexpr int kSteps = 8;
    // The states after each step, and how many bytes the whole run writes.
    std::vector<Snapshot> states;
    size_t total = 0;
    {
        SpoolHarness harness;
        auto spool = harness.open();
        states.push_back(spool->snapshot());
        for (int step = 0; step < kSteps; ++step) {
            const size_t before = harness.storage->bytes().size();
            script(*spool, step);
            // Counts the growth of the file in this step, or 0 when it shrank; taking the maximum
            // first keeps the unsigned subtraction from wrapping. Going from 900 to 600 bytes
            // gives 900 - 900 = 0. Step 5 replaces the file, so its size difference does not show
            // what it wrote, and 4000 is added as an allowance.
            total += std::max(harness.storage->bytes().size(), before) - before + (step == 5 ? 4000 : 0);
            states.push_back(spool->snapshot());
        }
    }
    // Tries budgets 0, 37, 74 and so on, and runs past the estimated total so that the end of the
    // run is covered too.
    for (size_t budget = 0; budget < total + 100; budget += 37) {
        SCOPED_TRACE(budget);
        SpoolHarness harness;
        auto spool = harness.open();
        // Armed after the open, so the budget is spent on the steps alone, just as the total above
        // leaves out what opening wrote.
        harness.storage->crashAfter(budget);
        // kSteps stands for a run in which no step failed. The first failure ends the run, as the
        // end of the process would.
        int failedStep = kSteps;
        for (int step = 0; step < kSteps; ++step) {
            try {
                script(*spool, step);
            } catch (const CaptureSpoolError&) {
                failedStep = step;
                break;
            }
        }
        SpoolHarness relaunch;
        relaunch.storage->setBytes(harness.storage->bytes());
        const Snapshot loaded = relaunch.open()->snapshot();
        if (failedStep == kSteps) {
            EXPECT_EQ(loaded, states[kSteps]);
            continue;
        }
        // states[n] is the state before step n and states[n + 1] the one after it. For a crash in
        // step 2, records 1 and 2 are held before, and record 1 is acknowledged after. Both are
        // accepted, because a call that threw may still have left its whole effect in the file.
        const Snapshot& before = states[static_cast<size_t>(failedStep)];
        const Snapshot& after = states[static_cast<size_t>(failedStep) + 1];
        bool matches = loaded == before || loaded == after;
        if (!matches) {
            // An append cut after its checkpoint leaves the gap of its record.
            Snapshot withGap = before;
            // Takes over only the spoolCorrupt gaps of the loaded state and merges them into the
            // state before the step. A difference in records, acknowledgements or gaps with
            // another reason still fails the comparison.
            for (const auto& gaps : loaded.gapRecords) {
                for (const auto& gap : gaps.second) {
                    if (gap.reason == CaptureGapReason::spoolCorrupt) {
                        withGap.gapRecords[gaps.first] = CaptureEncryptedSpool::mergeGap(gap, withGap.gapRecords[gaps.first]);
                    }
                }
            }
            matches = loaded == withGap;
        }
        EXPECT_TRUE(matches) << "crashed in step " << failedStep << "\n" << describe(loaded);
    }
}

}  // namespace
