// Append, pending, acknowledgement, journal durability and compaction triggers.

#include <gtest/gtest.h>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using Type = CaptureSpoolOperation::OperationType;
using Case = CaptureSpoolError::Case;

// Keeps the order of the records, so a comparison with an expected list checks their order as well
// as which ones are there.
std::vector<int64_t> sequencesOf(const std::vector<CaptureSpoolRecord>& records) {
    std::vector<int64_t> sequences;
    for (const auto& r : records) sequences.push_back(r.sequence);
    return sequences;
}

// Gives the length without writing anything, so a test can work out a size limit to the byte
// before it opens a spool under it.
int64_t frameBytes(const CaptureSpoolOperation& operation) { return CaptureSpoolFrameCodec::frameLength(operation); }

// The smallest size limit whose audio capacity is at least `bytes`.
int64_t limitForAudioCapacity(int64_t bytes) {
    // Climbs one byte at a time, so the search stops at the first limit that reaches the capacity.
    // Tests that need the capacity to be exact, not just large enough, assert that themselves.
    int64_t limit = bytes;
    while (CaptureEncryptedSpool::audioCapacityFor(limit) < bytes) ++limit;
    // At this point the capacity for limit is at least bytes, and for every smaller value tried it
    // was not.
    return limit;
}

// A frame of real size: 3200 bytes of audio.
CaptureSpoolRecord big(int64_t sequence, const std::string& source = "mic") {
    // The size matters to the capacity tests: the audio outweighs the other bytes of the frame, so
    // dropping checkpoints alone frees far less than dropping a record.
    return makeRecord({.source = source, .sequence = sequence, .audioBytes = 3200});
}

// What one append adds to the journal: the checkpoint made from the record, then the record
// itself. A compacted file holds the record without this checkpoint, so sizes after a compaction
// are counted with frameBytes alone.
int64_t appendBytes(const CaptureSpoolRecord& record) {
    return frameBytes(CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record, false))) +
           frameBytes(CaptureSpoolOperation::append(record));
}

TEST(CaptureEncryptedSpoolAppendTests, AnAppendWritesACheckpointAndTheRecordInOneWrite) {
    // The harness owns the storage and outlives the spools opened from it. That is why later tests
    // can call open() again to see what a new launch would load.
    SpoolHarness harness;
    auto spool = harness.open();
    spool->append(record(1));
    // Two frames, but one call to the storage: the checkpoint and its record are handed over
    // together.
    EXPECT_EQ(harness.storage->appendCount(), 1);
    EXPECT_EQ(typesOf(harness.storage->bytes()), (std::vector<Type>{Type::checkpoint, Type::append}));
    // The size is the sum of the two frame lengths and nothing more, which the limit arithmetic in
    // the tests below relies on.
    EXPECT_EQ(spool->byteCount(), appendBytes(record(1)));
    EXPECT_EQ(spool->pending("s1", std::string("mic")), std::vector<CaptureSpoolRecord>{record(1)});
}

// An append of a sequence that is already pending is compared with the stored record: equal in
// full, it succeeds without a write; different in a single field, it is a conflict. Records with
// unusable fields are refused whatever is stored.
TEST(CaptureEncryptedSpoolAppendTests, RepeatsConflictsAndInvalidRecords) {
    SpoolHarness harness;
    auto spool = harness.open();
    spool->append(record(1));
    spool->append(record(1));
    EXPECT_EQ(harness.storage->appendCount(), 1) << "an exact repeat writes nothing";
    // A copy of the stored record with the same event id and sequence, so the audio is the only
    // thing that can cause the conflict.
    auto otherAudio = record(1);
    otherAudio.audio = CaptureSpoolAudio(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(spoolErrorOf([&] { spool->append(otherAudio); }), Case::eventConflict);
    auto otherHostTime = record(1);
    // The audio is the same here and only the host time differs, so the comparison covers the
    // metadata too.
    otherHostTime.hostTimeMs = 0;
    EXPECT_EQ(spoolErrorOf([&] { spool->append(otherHostTime); }), Case::eventConflict);

    struct Invalid {
        const char* name;
        std::function<void(CaptureSpoolRecord&)> change;
    };
    // Each case spoils one field of a record that would otherwise be the next in line, so the
    // refusal can only come from that field. Sequence 0 would also break the sequence order, yet
    // invalidRecord is expected: validity is checked before the sequence.
    const std::vector<Invalid> invalid = {
        {"empty session", [](auto& r) { r.sessionId.clear(); }},
        {"empty meeting", [](auto& r) { r.meetingId.clear(); }},
        {"empty source", [](auto& r) { r.sourceId.clear(); }},
        {"empty event id", [](auto& r) { r.eventId.clear(); }},
        {"epoch 0", [](auto& r) { r.sourceEpoch = 0; }},
        {"sequence 0", [](auto& r) { r.sequence = 0; }},
        {"negative source time", [](auto& r) { r.sourceTimestampMs = -1; }},
        {"negative creation time", [](auto& r) { r.createdAtMs = -1; }},
        {"no audio", [](auto& r) { r.audio = CaptureSpoolAudio(); }},
    };
    for (const auto& c : invalid) {
        // Built afresh on each turn, so the change of one case does not carry over into the next.
        auto r = record(2);
        c.change(r);
        EXPECT_EQ(spoolErrorOf([&] { spool->append(r); }), Case::invalidRecord) << c.name;
    }
    // One byte is the least audio a record may have. The record still fits at sequence 2, since
    // none of the refusals above used that sequence up.
    auto oneByte = record(2);
    oneByte.audio = CaptureSpoolAudio(std::vector<uint8_t>{9});
    EXPECT_NO_THROW(spool->append(oneByte));
    // One write for record 1 and one for this record; the repeat, the conflicts and the invalid
    // records added none.
    EXPECT_EQ(harness.storage->appendCount(), 2);
}

// What an append takes, a reload gives back with its audio. Evidence the
// reader would refuse makes the append fail with invalidRecord naming the
// field, before anything is written: the next launch finds neither the
// frame nor a gap in its place, and the sequence is still free.
TEST(CaptureEncryptedSpoolAppendTests, ARecordIsTakenOnlyWithOptionalEvidenceThatReadsBack) {
    // Keeps the field name along with the case, because the test must know which piece of evidence
    // was refused and not only that something was.
    struct Refusal {
        Case errorCase;
        std::string field;
    };
    // An empty result means the call went through. Only spool errors are turned into a result; an
    // exception of another type passes on and fails the test.
    auto refusalOf = [](const std::function<void()>& f) -> std::optional<Refusal> {
        try {
            f();
        } catch (const CaptureSpoolError& error) {
            return Refusal{error.errorCase(), error.field()};
        }
        return std::nullopt;
    };
    // The list starts with evidence that must be refused and gets the acceptable cases added
    // below. A null field tells the second kind from the first, and the loop branches on it.
    std::vector<UnreadableEvidence> cases = unreadableEvidenceCases();
    const std::vector<UnreadableEvidence> readable = {
        {"voice evidence", nullptr, [](auto& r) { r.voiceEvidence = CaptureVoiceEvidence{1023, 5, 8}; }},
        {"platform evidence at the largest lag", nullptr,
         [](auto& r) { r.platformEvidence = platformEvidenceWithLag(10); }},
        {"a complete roster with its count", nullptr, [](auto& r) { r.platformRoster = rosterOfTwo(true, 2); }},
        {"a partial roster without a count", nullptr,
         [](auto& r) { r.platformRoster = rosterOfTwo(false, std::nullopt); }},
        {"every optional field", nullptr,
         [](auto& r) {
             // Zeros and false are values of their own here: they must come back as set and not as
             // missing, which the comparison of whole records after the reload would show.
             r.voiceEvidence = CaptureVoiceEvidence{0, 0, 0};
             r.platformEvidence = platformEvidenceWithLag(0);
             r.platformRoster = rosterOfTwo(true, 2);
             r.echoVerified = false;
             r.hostTimeMs = 7;
         }},
    };
    cases.insert(cases.end(), readable.begin(), readable.end());
    for (const auto& c : cases) {
        SpoolHarness harness;
        auto spool = harness.open();
        spool->append(record(1));
        auto r = record(2);
        c.change(r);
        // Taken after record 1 is stored, so any difference later can only come from the append
        // under test.
        const auto before = harness.storage->bytes();
        const auto refusal = refusalOf([&] { spool->append(r); });
        // Opens a second spool over the same storage, as a new launch would. This happens before
        // the cases part ways, so the check for gaps holds for accepted and refused records alike.
        const auto reloaded = harness.open()->snapshot();
        EXPECT_TRUE(reloaded.gapRecords.empty()) << c.name;
        if (c.field == nullptr) {
            EXPECT_FALSE(refusal.has_value()) << c.name;
            // Compares whole records, so optional evidence that was lost or altered on its way
            // through the file would fail here.
            EXPECT_EQ(harness.open()->pending("s1", std::nullopt), (std::vector<CaptureSpoolRecord>{record(1), r}))
                << c.name;
            continue;
        }
        ASSERT_TRUE(refusal.has_value()) << c.name;
        EXPECT_EQ(refusal->errorCase, Case::invalidRecord) << c.name;
        EXPECT_EQ(refusal->field, c.field) << c.name;
        EXPECT_EQ(harness.storage->bytes(), before) << c.name << ": nothing is written";
        // The file and the spool in memory must agree after a refusal. If the spool had changed
        // its state before checking the evidence, the reload would differ from it.
        EXPECT_EQ(reloaded, spool->snapshot()) << c.name;
        EXPECT_EQ(spool->pending("s1", std::nullopt), std::vector<CaptureSpoolRecord>{record(1)}) << c.name;
        // The same sequence without the bad evidence. It would be refused as a conflict or a gap
        // if the failed append had left a trace.
        EXPECT_NO_THROW(spool->append(record(2))) << c.name << ": the sequence is still free";
    }
}

// Every enumeration the spool writes (a record's and a checkpoint's kind,
// the surface and cue health of platform evidence, a roster's surface, a
// gap's kind and reason, a repair record's kind and reason, a stop's
// reason) is refused with invalidRecord naming the field when its value is
// none of the listed ones: written, it would read back as the first case's
// text, or as no text and fail the load. Nothing is written, and the same
// operation with a listed value goes through after.
TEST(CaptureEncryptedSpoolAppendTests, AnOutOfRangeEnumerationIsRefusedBeforeAnythingIsWritten) {
    // The helpers take plain integers, so one helper can build both the refused value and the
    // listed one, and the two operations differ in nothing else.
    auto withKind = [&](int kind) {
        auto r = record(2);
        r.sourceKind = static_cast<CaptureSourceKind>(kind);
        return r;
    };
    auto withEvidence = [&](int surface, int health) {
        auto r = record(2);
        // A lag that is accepted on its own, so only the surface or the health given can cause a
        // refusal.
        r.platformEvidence = platformEvidenceWithLag(0);
        r.platformEvidence->surface = static_cast<PlatformSurface>(surface);
        r.platformEvidence->health = static_cast<PlatformCueHealth>(health);
        return r;
    };
    auto withRoster = [&](int surface) {
        auto r = record(2);
        r.platformRoster = rosterOfTwo(true, 2);
        r.platformRoster->surface = static_cast<PlatformSurface>(surface);
        return r;
    };
    // A spoolFull gap over sequence 2 would use it up, were it taken.
    auto gapWith = [&](int kind, int reason) {
        auto gap = makeGap(2, 2, CaptureGapReason::spoolFull);
        gap.sourceKind = static_cast<CaptureSourceKind>(kind);
        gap.reason = static_cast<CaptureGapReason>(reason);
        return gap;
    };
    const int spoolFull = static_cast<int>(CaptureGapReason::spoolFull);
    // Record 1 pending: a discard or a deferral of it, with the values given.
    auto discardWith = [&](int kind, int reason) {
        // Covers exactly the pending record 1, so with listed values the discard has something to
        // act on and goes through.
        auto gap = makeGap(1, 1, CaptureGapReason::liveAgeExceeded);
        gap.sourceKind = static_cast<CaptureSourceKind>(kind);
        gap.reason = static_cast<CaptureGapReason>(reason);
        return gap;
    };
    const int liveAge = static_cast<int>(CaptureGapReason::liveAgeExceeded);
    // The repair copies its identity, range and times from the gap, so the two agree and only the
    // given kind or reason can be at fault.
    auto repairWith = [&](int kind, int reason) {
        const auto gap = makeGap(1, 1, CaptureGapReason::liveAgeExceeded);
        CaptureAudioRepairRecord repair{gap.sessionId, gap.sourceId, static_cast<CaptureSourceKind>(kind),
                                        gap.sourceEpoch, gap.startSequence, gap.endSequence, gap.startedAtMs,
                                        gap.endedAtMs, static_cast<CaptureAudioRepairReason>(reason)};
        return std::pair(repair, gap);
    };
    const int repairLiveAge = static_cast<int>(CaptureAudioRepairReason::liveAgeExceeded);
    // A meeting-mix session whose next mixed frame is sequence 1 of "mix".
    auto mixedWith = [&](CaptureEncryptedSpool& spool, int kind) {
        // Saves a state only if the session has none, so the helper can run again in the taken
        // step. For the mixed case setUp has already saved it: a save inside the refused call
        // would change the file and hide whether the refusal wrote anything.
        if (!spool.mixerState("s1")) spool.saveMixerState(stateWithWindows(), CaptureMixerStateSave::append);
        // The record and the state that goes with it are both derived from the stored state, so
        // the altered kind is the only thing wrong with the call.
        auto [mixed, post] = nextMixed(*spool.mixerState("s1"));
        mixed.sourceKind = static_cast<CaptureSourceKind>(kind);
        spool.appendMixed(mixed, post);
    };
    const int microphone = static_cast<int>(CaptureSourceKind::microphone);
    const int meetingAudio = static_cast<int>(CaptureSourceKind::meetingAudio);

    // One operation in two forms. The refused one must throw naming the field; the taken one then
    // runs on the same spool and must succeed, which shows that the refusal left nothing behind.
    struct Refused {
        const char* name;
        const char* field;
        std::function<void(CaptureEncryptedSpool&)> refused;
        std::function<void(CaptureEncryptedSpool&)> taken;  // the same with listed values
        // Runs after record 1 is appended and before the file and the snapshot are captured, so
        // what it writes is not blamed on the refused call.
        std::function<void(CaptureEncryptedSpool&)> setUp = [](CaptureEncryptedSpool&) {};
    };
    const std::vector<Refused> cases = {
        {"a record of kind 7", "sourceKind", [&](auto& s) { s.append(withKind(7)); },
         [&](auto& s) { s.append(withKind(microphone)); }},
        {"a record of kind -1", "sourceKind", [&](auto& s) { s.append(withKind(-1)); },
         [&](auto& s) { s.append(withKind(microphone)); }},
        {"platform evidence of surface 99", "platformEvidence", [&](auto& s) { s.append(withEvidence(99, 0)); },
         [&](auto& s) { s.append(withEvidence(4, 0)); }},
        {"platform evidence of health -1", "platformEvidence", [&](auto& s) { s.append(withEvidence(0, -1)); },
         [&](auto& s) { s.append(withEvidence(0, 4)); }},
        {"platform evidence of health 5", "platformEvidence", [&](auto& s) { s.append(withEvidence(0, 5)); },
         [&](auto& s) { s.append(withEvidence(0, 1)); }},
        {"a roster of surface 77", "platformRoster", [&](auto& s) { s.append(withRoster(77)); },
         [&](auto& s) { s.append(withRoster(2)); }},
        {"a mixed record of kind 9", "sourceKind", [&](auto& s) { mixedWith(s, 9); },
         [&](auto& s) {
             // The mixed record belongs to another source than record 2, so the two follow their
             // own sequences and both must go through.
             mixedWith(s, meetingAudio);
             s.append(record(2));
         },
         [&](auto& s) { s.saveMixerState(stateWithWindows(), CaptureMixerStateSave::append); }},
        {"a gap of kind 5", "sourceKind", [&](auto& s) { s.recordGap(gapWith(5, spoolFull)); },
         [&](auto& s) { s.append(record(2)); }},
        {"a gap of reason 42", "reason", [&](auto& s) { s.recordGap(gapWith(microphone, 42)); },
         [&](auto& s) {
             // The reason must be one that does not use up its sequences. With spoolFull over 2 to
             // 2 the next sequence would be 3, and the append of record 2 below would be refused.
             s.recordGap(gapWith(microphone, static_cast<int>(CaptureGapReason::sourceInterrupted)));
             s.append(record(2));
         }},
        {"a gap of reason -3", "reason", [&](auto& s) { s.recordGap(gapWith(microphone, -3)); },
         [&](auto& s) { s.append(record(2)); }},
        {"a stop of reason 9", "reason",
         [&](auto& s) { s.markStop(stopOf("s1", 5, static_cast<CaptureTerminationReason>(9))); },
         [&](auto& s) {
             // The stop does not close the session to appends: record 2 is still taken after it.
             s.markStop(stopOf("s1", 5, CaptureTerminationReason::explicitStop));
             s.append(record(2));
         }},
        {"a stop of reason 9 over a final one", "reason",
         [&](auto& s) { s.markStop(stopOf("s1", 5, static_cast<CaptureTerminationReason>(9))); },
         [&](auto& s) { s.append(record(2)); },
         [&](auto& s) { s.markStop(stopOf("s1", 4, CaptureTerminationReason::intentionalQuit)); }},
        {"a discard of kind 3", "sourceKind", [&](auto& s) { s.discard(discardWith(3, liveAge)); },
         [&](auto& s) {
             // Discarding record 1 does not set the sequence back. The next frame is still 2, as
             // the append that follows shows.
             s.discard(discardWith(microphone, liveAge));
             s.append(record(2));
         }},
        {"a discard of reason 77", "reason", [&](auto& s) { s.discard(discardWith(microphone, 77)); },
         [&](auto& s) {
             s.discard(discardWith(microphone, liveAge));
             s.append(record(2));
         }},
        {"a deferral whose repair is of kind 6", "sourceKind",
         [&](auto& s) {
             // Only the repair is altered here; its gap is acceptable, so the refusal must come
             // from checking the repair itself.
             auto [repair, gap] = repairWith(6, repairLiveAge);
             s.deferForRepair(repair, gap);
         },
         [&](auto& s) {
             auto [repair, gap] = repairWith(microphone, repairLiveAge);
             s.deferForRepair(repair, gap);
             s.append(record(2));
         }},
        {"a deferral whose repair is of reason 8", "reason",
         [&](auto& s) {
             auto [repair, gap] = repairWith(microphone, 8);
             s.deferForRepair(repair, gap);
         },
         [&](auto& s) {
             auto [repair, gap] = repairWith(microphone, repairLiveAge);
             s.deferForRepair(repair, gap);
             s.append(record(2));
         }},
        {"a deferral whose gap is of reason 12", "reason",
         [&](auto& s) {
             auto [repair, gap] = repairWith(microphone, repairLiveAge);
             // The other way round: the repair is acceptable and the gap is not, so both halves of
             // the pair have to be checked before either is written.
             gap.reason = static_cast<CaptureGapReason>(12);
             s.deferForRepair(repair, gap);
         },
         [&](auto& s) {
             auto [repair, gap] = repairWith(microphone, repairLiveAge);
             s.deferForRepair(repair, gap);
             s.append(record(2));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpoolHarness harness;
        auto spool = harness.open();
        spool->append(record(1));
        c.setUp(*spool);
        const auto before = harness.storage->bytes();
        // The state in memory is compared as well as the bytes, since a call could leave the file
        // alone and still change the spool.
        const auto live = spool->snapshot();
        std::optional<CaptureSpoolError> refusal;
        try {
            c.refused(*spool);
        } catch (const CaptureSpoolError& error) {
            refusal = error;
        }
        if (!refusal) {
            // When the bad value was accepted, the message tells what it led to: a file that no
            // longer loads, one that loads the same, or one that loads as something else. The
            // remaining checks need the refusal, so the case ends here.
            ADD_FAILURE() << "taken; the load after it: "
                          << (spoolErrorOf([&] { harness.open(); }) ? "fails"
                              : harness.open()->snapshot() == spool->snapshot() ? "the same"
                                                                                 : "changed");
            continue;
        }
        EXPECT_EQ(refusal->errorCase(), Case::invalidRecord);
        EXPECT_EQ(refusal->field(), c.field);
        EXPECT_EQ(harness.storage->bytes(), before) << "nothing is written";
        EXPECT_EQ(spool->snapshot(), live);
        // Runs on the very spool that refused the call, not on a new one; otherwise leftovers of
        // the refusal would go unseen.
        EXPECT_NO_THROW(c.taken(*spool)) << "the same with listed values, the sequence still free";
        EXPECT_EQ(harness.open()->snapshot(), spool->snapshot()) << "what was taken loads back";
    }
}

// The next sequence of a source is one past the highest that was appended, acknowledged or covered
// by a gap that uses up its sequences. It is counted for each source of each session apart, and a
// new epoch does not start it again.
TEST(CaptureEncryptedSpoolAppendTests, ExpectedSequence) {
    // The actions in before bring a fresh spool to the state in question, then the one record is
    // appended. An empty expected value means that the append must succeed.
    struct Step {
        std::function<void(CaptureEncryptedSpool&)> before;
        CaptureSpoolRecord record;
        std::optional<Case> expected;
        const char* name;
    };
    const std::vector<Step> steps = {
        {[](auto&) {}, record(2), Case::sequenceGap, "the first frame must be 1"},
        {[](auto&) {}, record(1), std::nullopt, "1 on an empty spool"},
        {[](auto& s) { s.append(record(1)); }, record(3), Case::sequenceGap, "no skipping"},
        {[](auto& s) {
             // The acknowledgement removes record 1, so there is nothing left to compare a repeat
             // with. The cursor at 1 still counts, the next sequence is 2, and the old record is
             // refused as a gap and not accepted as a repeat.
             s.append(record(1));
             s.acknowledge(ackOf(record(1)));
         },
         record(1), Case::sequenceGap, "not again after its acknowledgement"},
        {[](auto& s) {
             // All five are acknowledged, so nothing is pending and the next sequence, 6, can only
             // come from the cursor.
             for (int i = 1; i <= 5; ++i) s.append(record(i));
             s.acknowledge(ackOf(record(5)));
         },
         record(6, "mic", "s1", 2), std::nullopt, "a new epoch continues the sequence"},
        {[](auto& s) { s.recordGap(makeGap(1, 9, CaptureGapReason::spoolFull)); }, record(10), std::nullopt,
         "a sequence-consuming gap stands for its sequences"},
        {[](auto& s) { s.recordGap(makeGap(1, 9, CaptureGapReason::transportUnavailable)); }, record(10),
         Case::sequenceGap, "other gaps do not"},
        {[](auto& s) { s.recordGap(makeGap(1, 9, CaptureGapReason::spoolFull, "app")); }, record(1), std::nullopt,
         "gaps of other sources do not count"},
        {[](auto& s) { s.append(record(1, "mic", "s2")); }, record(1), std::nullopt, "sessions count apart"},
    };
    for (const auto& step : steps) {
        SpoolHarness harness;
        auto spool = harness.open();
        step.before(*spool);
        EXPECT_EQ(spoolErrorOf([&] { spool->append(step.record); }), step.expected) << step.name;
    }
}

TEST(CaptureEncryptedSpoolAppendTests, PendingIsOrderedBySourceThenSequenceAndStaysInItsSession) {
    SpoolHarness harness;
    auto spool = harness.open();
    // Appended out of order on purpose: sources b and a take turns and another session comes in
    // between, so the order of arrival cannot pass for the sorted order.
    spool->append(record(1, "b"));
    spool->append(record(1, "a"));
    spool->append(record(2, "b"));
    spool->append(record(1, "a", "s2"));
    spool->append(record(2, "a"));
    const auto all = spool->pending("s1", std::nullopt);
    // An assertion and not an expectation, because the elements are read by index below.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], record(1, "a"));
    EXPECT_EQ(all[1], record(2, "a"));
    EXPECT_EQ(all[2], record(1, "b"));
    EXPECT_EQ(all[3], record(2, "b"));
    EXPECT_EQ(sequencesOf(spool->pending("s1", std::string("b"))), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(spool->pending("s2", std::nullopt), std::vector<CaptureSpoolRecord>{record(1, "a", "s2")});
    EXPECT_TRUE(spool->pending("s3", std::nullopt).empty());
    // The records share their audio with the spool.
    EXPECT_TRUE(all[0].audio == record(1, "a").audio);
    // Two separate calls return the same audio buffer, so reading the pending records does not
    // copy their audio.
    EXPECT_TRUE(spool->pending("s1", std::string("a"))[0].audio.sharesBuffer(all[0].audio));
}

// The cursor decides how an acknowledgement is treated. Below it, it is ignored; at it, the event
// id must match the remembered one; above it, a pending record with that sequence and event id
// must exist. Only the last kind writes to the file.
TEST(CaptureEncryptedSpoolAppendTests, AcknowledgementRules) {
    struct Step {
        const char* name;
        CaptureSpoolAcknowledgement acknowledgement;
        std::optional<Case> expected;
        bool writes;
    };
    // Frames 1-7 of epoch 1 and 8-9 of epoch 2; the cursor at 5.
    auto setUp = [](CaptureEncryptedSpool& spool) {
        // The sequence runs on through the change of epoch: 1 to 7, then 8 and 9.
        for (int i = 1; i <= 7; ++i) spool.append(record(i));
        spool.append(record(8, "mic", "s1", 2));
        spool.append(record(9, "mic", "s1", 2));
        // Releases 1 to 5, so from here on sequence 5 is known by its remembered event id and not
        // by a record.
        spool.acknowledge(ackOf(record(5)));
    };
    const auto at5 = ackOf(record(5));
    auto at5Other = at5;
    at5Other.eventId = "other";
    // Sequence 3 lies below the cursor at 5, so the acknowledgement is passed over before its
    // event id is looked at.
    auto at3Other = ackOf(record(3));
    at3Other.eventId = "anything";
    // Sequence 7 is pending, but the event id is that of sequence 6: being known to the spool is
    // not enough, it must belong to the acknowledged sequence.
    auto at7Wrong = ackOf(record(7));
    at7Wrong.eventId = "s1:mic:e1:s6";
    // Past the last appended sequence, 9, so no record can confirm its identity.
    auto beyond = ackOf(record(12));
    const std::vector<Step> steps = {
        {"repeat with the stored identity", at5, std::nullopt, false},
        {"repeat with another identity", at5Other, Case::eventConflict, false},
        {"stale, whatever its identity", at3Other, std::nullopt, false},
        {"new progress", ackOf(record(7)), std::nullopt, true},
        {"new progress with another record's identity", at7Wrong, Case::eventConflict, false},
        {"neither pending nor remembered", beyond, Case::eventConflict, false},
        {"a record of a later epoch", ackOf(record(9, "mic", "s1", 2)), std::nullopt, true},
    };
    for (const auto& step : steps) {
        SpoolHarness harness;
        auto spool = harness.open();
        setUp(*spool);
        const auto before = harness.storage->bytes();
        EXPECT_EQ(spoolErrorOf([&] { spool->acknowledge(step.acknowledgement); }), step.expected) << step.name;
        // Repeats and stale acknowledgements succeed without a write, so success alone does not
        // tell whether the file has grown.
        EXPECT_EQ(harness.storage->bytes() != before, step.writes) << step.name;
    }
}

// Release goes by sequence within one source of one session. The acknowledgement of 7 drops 1 to 3
// of epoch 1 and 4 to 7 of epoch 2, keeps 8 and 9, and leaves the source of the same name in the
// other session alone.
TEST(CaptureEncryptedSpoolAppendTests, AnAcknowledgementReleasesEveryEpochUpToItsSequence) {
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 3; ++i) spool->append(record(i));
    for (int i = 4; i <= 9; ++i) spool->append(record(i, "mic", "s1", 2));
    spool->append(record(1, "mic", "s2"));
    auto ack = ackOf(record(7, "mic", "s1", 2));
    // No record has epoch 9, and still the acknowledgement is accepted: it is matched by its event
    // id and sequence, while the epoch is stored as given.
    ack.sourceEpoch = 9;  // only feeds the remembered epoch
    spool->acknowledge(ack);
    EXPECT_EQ(sequencesOf(spool->pending("s1", std::nullopt)), (std::vector<int64_t>{8, 9}));
    EXPECT_EQ(spool->pending("s2", std::nullopt).size(), 1u);
    const auto snapshot = spool->snapshot();
    EXPECT_EQ(snapshot.acknowledgements.at({"s1", "mic"}), 7);
    EXPECT_EQ(snapshot.acknowledgementEpochs.at({"s1", "mic"}), 9);
    EXPECT_EQ(harness.open()->snapshot(), snapshot);
}

// An append counts as two operations, its checkpoint and its record, so 63 appends make 126 and
// the 64th reaches 128. Until then the newest frames are written but not yet forced to disk.
TEST(CaptureEncryptedSpoolAppendTests, BatchedAppendsAreForcedToDiskEvery128Operations) {
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 63; ++i) spool->append(record(i));
    EXPECT_EQ(harness.storage->synchronizationCount(), 0) << "126 operations pending";
    spool->append(record(64));
    EXPECT_EQ(harness.storage->synchronizationCount(), 1) << "the 128th operation forces the file to disk";
    EXPECT_EQ(harness.storage->unsynchronizedBytes(), 0u);
    spool->append(record(65));
    // Record 65 has left two operations waiting. The gap does not wait for 128: it synchronizes
    // the file, which covers those two as well.
    spool->recordGap(makeGap(100, 100, CaptureGapReason::sourceInterrupted));
    EXPECT_EQ(harness.storage->synchronizationCount(), 2) << "a gap is written at once, with all before it";
    EXPECT_EQ(harness.storage->unsynchronizedBytes(), 0u);
}

TEST(CaptureEncryptedSpoolAppendTests, AnAppendPastTheAudioCapacityRewritesTheFileCompacted) {
    // Five records acknowledged leave dead frames; the sixth does not fit
    // behind them but fits in a compacted file.
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 5; ++i) spool->append(big(i));
    spool->acknowledge(ackOf(big(5)));
    // Size of the journal with its dead frames: five checkpoints, five records and the
    // acknowledgement that made them obsolete.
    const int64_t journal = spool->byteCount();
    // One byte less than the sixth append needs behind the present journal, so it misses by the
    // smallest possible amount.
    harness.maxBytes = limitForAudioCapacity(journal + appendBytes(big(6)) - 1);
    // Opened again so that the spool works under the new limit with the journal already in place.
    spool = harness.open();
    // The capacity must be this exact number. One byte more and the append would fit as it is, and
    // no compaction would take place.
    ASSERT_EQ(spool->audioCapacityBytes(), journal + appendBytes(big(6)) - 1);
    spool->append(big(6));
    EXPECT_EQ(harness.storage->replacementCount(), 1);
    // There is no checkpoint in front of record 6, so it became part of the rewritten file and was
    // not appended after the rewrite. The five released records are gone; their acknowledgement
    // stays to hold the cursor.
    EXPECT_EQ(typesOf(harness.storage->bytes()), (std::vector<Type>{Type::acknowledgement, Type::append}));
    EXPECT_EQ(sequencesOf(spool->pending("s1", std::nullopt)), (std::vector<int64_t>{6}));
    EXPECT_TRUE(spool->snapshot().gapRecords.empty()) << "nothing was evicted";
}

TEST(CaptureEncryptedSpoolAppendTests, WithoutBoundedCapacityAFullSpoolRefusesTheFrame) {
    SpoolHarness harness;
    // Room for one and a half appends. Compacting could only drop the checkpoint of record 1,
    // since the record itself is still pending, and that does not make room for a second frame.
    harness.maxBytes = limitForAudioCapacity(appendBytes(big(1)) * 3 / 2);
    auto spool = harness.open();
    spool->append(big(1));
    const auto before = harness.storage->bytes();
    EXPECT_EQ(spoolErrorOf([&] { spool->append(big(2)); }), Case::capacityExceeded);
    // The refusal comes before any rewrite: the file is the same byte for byte, not just equal in
    // content.
    EXPECT_EQ(harness.storage->bytes(), before);
    EXPECT_EQ(sequencesOf(spool->pending("s1", std::nullopt)), (std::vector<int64_t>{1}));
    EXPECT_EQ(spool->status().capacityState, CaptureSpoolCapacityState::normal) << "one of one and a half frames";
}

TEST(CaptureEncryptedSpoolAppendTests, WithBoundedCapacityTheOldestAudioMakesRoom) {
    SpoolHarness harness;
    // Room for three compacted records and a capacity gap.
    harness.maxBytes = limitForAudioCapacity(3 * frameBytes(CaptureSpoolOperation::append(big(1))) + 600);
    auto spool = harness.open();
    // Eviction has to be switched on; the test before this one shows that a spool refuses without
    // it.
    spool->setBoundedCapacityEnabled(true);
    for (int i = 1; i <= 8; ++i) spool->append(big(i));
    const auto pending = sequencesOf(spool->pending("s1", std::nullopt));
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending.back(), 8) << "the frame being appended is never evicted";
    EXPECT_LT(pending.size(), 8u);
    const auto gaps = spool->pendingGaps("s1", std::nullopt);
    // Frames are evicted over several appends, yet one gap remains: it grows as neighbouring
    // sequences are lost.
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].reason, CaptureGapReason::spoolFull);
    EXPECT_EQ(gaps[0].startSequence, 1);
    // The gap ends right before the first pending record, so every sequence from 1 to 8 is either
    // pending or accounted for as lost. If 6 were the first one left, the gap would cover 1 to 5.
    EXPECT_EQ(gaps[0].endSequence, pending.front() - 1);
    EXPECT_EQ(gaps[0].startedAtMs, big(1).sourceTimestampMs);
    // The end lies 100 ms after the timestamp of the last evicted frame, so the gap takes in that
    // frame and does not stop at its start.
    EXPECT_EQ(gaps[0].endedAtMs, big(pending.front() - 1).sourceTimestampMs + 100);
    EXPECT_LE(spool->byteCount(), spool->audioCapacityBytes());
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
    // The spool goes on after the gap: the next frame follows the last one.
    EXPECT_EQ(spoolErrorOf([&] { spool->append(big(10)); }), Case::sequenceGap);
    // Switched off again, a full spool refuses.
    spool->setBoundedCapacityEnabled(false);
    std::optional<Case> refused;
    // Starts at 9, the next sequence, and stops at the first refusal. Frames may still fit at
    // first, so the test does not fix which one is refused, only that it happens by 20.
    for (int i = 9; i <= 20 && !refused; ++i) refused = spoolErrorOf([&] { spool->append(big(i)); });
    EXPECT_EQ(refused, Case::capacityExceeded);
}

TEST(CaptureEncryptedSpoolAppendTests, JournalAppendFitsExactlyAtTheLimitAndCompactsToMakeRoom) {
    // An acknowledgement may use the file up to maxBytes.
    const int64_t ackFrame = frameBytes(CaptureSpoolOperation::acknowledgement(ackOf(big(1))));
    // Two pending records without their checkpoints: the smallest file that still holds both.
    const int64_t compacted = 2 * frameBytes(CaptureSpoolOperation::append(big(1)));
    struct Step {
        const char* name;
        int64_t slack;  // against the journal as it is
        bool compactsFirst;
        std::optional<Case> expected;
    };
    for (const Step step : {Step{"exactly at the limit", 0, false, std::nullopt},
                            Step{"one byte over: compacted first", -1, true, std::nullopt}}) {
        SpoolHarness harness;
        auto spool = harness.open();
        spool->append(big(1));
        spool->append(big(2));
        // With slack 0 the acknowledgement fills the file to the last byte and is taken as it is.
        // With slack -1 it would end one byte over, so the checkpoints have to go first.
        harness.maxBytes = spool->byteCount() + ackFrame + step.slack;
        spool = harness.open();
        const int64_t appendsBefore = harness.storage->appendCount();
        EXPECT_EQ(spoolErrorOf([&] { spool->acknowledge(ackOf(big(1))); }), step.expected) << step.name;
        // The acknowledgement is one append in both cases: after a compaction it is added behind
        // the new file and not folded into it.
        EXPECT_EQ(harness.storage->appendCount(), appendsBefore + 1) << step.name;
        if (step.compactsFirst) {
            // Only a lower bound, because the acknowledgement may itself take the file past three
            // quarters of the limit and cause another compaction. For the same reason the other
            // case makes no claim about the number of rewrites.
            EXPECT_GE(harness.storage->replacementCount(), 1) << step.name;
        }
        EXPECT_LE(spool->byteCount(), harness.maxBytes);
        EXPECT_EQ(sequencesOf(spool->pending("s1", std::nullopt)), (std::vector<int64_t>{2}));
    }
    // Even compacted there is no room: refused, nothing changes.
    SpoolHarness harness;
    auto spool = harness.open();
    spool->append(big(1));
    spool->append(big(2));
    // One byte too few even for the compacted file with the acknowledgement behind it, so
    // compacting cannot help.
    harness.maxBytes = compacted + ackFrame - 1;
    spool = harness.open();
    EXPECT_EQ(spoolErrorOf([&] { spool->acknowledge(ackOf(big(1))); }), Case::capacityExceeded);
    // Record 1 is still pending, so the cursor was not moved ahead of the failed write.
    EXPECT_EQ(sequencesOf(spool->pending("s1", std::nullopt)), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

TEST(CaptureEncryptedSpoolAppendTests, The64thAcknowledgementCompactsAndTheCountStartsAgain) {
    SpoolHarness harness;
    auto spool = harness.open();
    // More records than the 128 acknowledged below, so the spool still has pending frames at both
    // compactions.
    for (int i = 1; i <= 130; ++i) spool->append(record(i));
    for (int i = 1; i <= 63; ++i) spool->acknowledge(ackOf(record(i)));
    EXPECT_EQ(harness.storage->replacementCount(), 0);
    spool->acknowledge(ackOf(record(64)));
    EXPECT_EQ(harness.storage->replacementCount(), 1);
    // There are no stops or gaps here, so the acknowledgement that holds the cursor comes first in
    // the rewritten file.
    EXPECT_EQ(typesOf(harness.storage->bytes()).front(), Type::acknowledgement);
    // Another 63 acknowledgements without a rewrite, which shows that the count went back to zero
    // at the 64th and did not stay at its threshold.
    for (int i = 65; i <= 127; ++i) spool->acknowledge(ackOf(record(i)));
    EXPECT_EQ(harness.storage->replacementCount(), 1);
    spool->acknowledge(ackOf(record(128)));
    EXPECT_EQ(harness.storage->replacementCount(), 2);
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

TEST(CaptureEncryptedSpoolAppendTests, AnAcknowledgementPastThreeQuartersOfTheLimitCompacts) {
    // This spool only measures: it gives the size of the four appends, from which the limits for
    // the real runs are worked out.
    SpoolHarness sizing;
    auto probe = sizing.open();
    for (int i = 1; i <= 4; ++i) probe->append(record(i));
    const int64_t appended = probe->byteCount();
    const int64_t ackFrame = frameBytes(CaptureSpoolOperation::acknowledgement(ackOf(record(1))));
    const int64_t after = appended + ackFrame;
    struct Step {
        int64_t maxBytes;
        bool compacts;
    };
    // trunc(maxBytes * 0.75) against the file's size after the write.
    const Step steps[] = {{after * 4 / 3 + 4, false}, {(after * 4 - 4) / 3, true}};
    for (const auto& step : steps) {
        SpoolHarness harness;
        auto spool = harness.open();
        // The same four records as in the measuring run, so the file reaches the size the limits
        // were worked out for.
        for (int i = 1; i <= 4; ++i) spool->append(record(i));
        harness.maxBytes = step.maxBytes;
        spool = harness.open();
        spool->acknowledge(ackOf(record(1)));
        EXPECT_EQ(harness.storage->replacementCount() == 1, step.compacts) << step.maxBytes;
    }
}

// A gap uses a lower threshold than an acknowledgement: half of the limit. The file must be larger
// than that half; reaching it exactly is not enough.
TEST(CaptureEncryptedSpoolAppendTests, AGapWritePastHalfTheLimitCompacts) {
    SpoolHarness sizing;
    auto probe = sizing.open();
    for (int i = 1; i <= 3; ++i) probe->append(record(i));
    // Leaves dead frames behind, so that a compaction has something to remove. Without them it
    // would be skipped, whatever the limit.
    probe->acknowledge(ackOf(record(3)));
    const auto gap = makeGap(4, 4, CaptureGapReason::sourceInterrupted);
    const int64_t after = probe->byteCount() + frameBytes(CaptureSpoolOperation::gap(gap));
    // With 500 bytes after the write the limits are 1000 and 998. Half of the first is 500, which
    // is not exceeded; half of the second is 499, which is exceeded by one.
    for (auto [maxBytes, compacts] : {std::pair{after * 2, false}, std::pair{after * 2 - 2, true}}) {
        SpoolHarness harness;
        auto spool = harness.open();
        for (int i = 1; i <= 3; ++i) spool->append(record(i));
        spool->acknowledge(ackOf(record(3)));
        harness.maxBytes = maxBytes;
        spool = harness.open();
        spool->recordGap(gap);
        EXPECT_EQ(harness.storage->replacementCount() == 1, compacts) << maxBytes;
        // The gap is there in both runs, so a rewrite caused by its own write does not lose it.
        EXPECT_EQ(spool->gaps("s1"), std::vector<CaptureSessionGap>{gap});
    }
}

TEST(CaptureEncryptedSpoolAppendTests, ACompactionThatCannotShrinkTheFileIsSkipped) {
    // Gaps that do not merge compact to the same bytes: past half of the
    // limit, every gap write would otherwise rewrite the whole file.
    SpoolHarness harness;
    harness.maxBytes = 4000;
    auto spool = harness.open();
    for (int i = 0; i < 6; ++i) {
        // The ranges are 1 to 2, 11 to 12 and so on up to 51 to 52. None touches another, so there
        // is nothing to merge.
        spool->recordGap(makeGap(10 * i + 1, 10 * i + 2, CaptureGapReason::sourceInterrupted));
    }
    // Makes sure the threshold was really passed; otherwise the absence of a rewrite below would
    // prove nothing.
    ASSERT_GT(spool->byteCount(), harness.maxBytes / 2);
    EXPECT_EQ(harness.storage->replacementCount(), 0);
    EXPECT_EQ(spool->gaps("s1").size(), 6u);
}

TEST(CaptureEncryptedSpoolAppendTests, CompactedFileOrder) {
    SpoolHarness harness;
    auto spool = harness.open();
    // Written first and for the session that sorts last, so the order in the compacted file cannot
    // simply be the order of arrival.
    spool->markStop(stopOf("s2", 5, CaptureTerminationReason::crash));
    spool->append(record(1, "b", "s2"));
    spool->append(record(1, "a", "s1"));
    spool->append(record(2, "b", "s2"));
    spool->append(record(2, "a", "s1"));
    spool->append(record(3, "a", "s1"));
    spool->recordGap(makeGap(9, 9, CaptureGapReason::sourceInterrupted, "b", "s2"));
    // Acknowledge one record at a time until the 64th write compacts.
    for (int i = 1; harness.storage->replacementCount() == 0; ++i) {
        // Records 1 to 3 exist already; from 4 on each is appended just before it is acknowledged,
        // so source a has nothing pending once the loop ends.
        if (i > 3) spool->append(record(i, "a", "s1"));
        spool->acknowledge(ackOf(record(i, "a", "s1")));
        // Ends the loop with a failure if the 64th acknowledgement did not compact, where it would
        // otherwise go on.
        ASSERT_LE(i, 64);
    }
    const auto types = typesOf(harness.storage->bytes());
    // Stops come first, then gaps, acknowledgements and records. The two records are those of
    // source b in session s2, since all of source a has been acknowledged.
    EXPECT_EQ(types, (std::vector<Type>{Type::stop, Type::gap, Type::acknowledgement, Type::append, Type::append}));
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
}

// Calls the compaction directly with a state no running spool needs to reach. With cursors but no
// remembered epochs or event ids, it has to derive both for the acknowledgement frames.
TEST(CaptureEncryptedSpoolAppendTests, StaticCompactionOrderAndDerivedAcknowledgementFields) {
    const auto a3 = record(3, "a", "s9");
    const auto b2 = record(2, "b", "s1");
    const auto b1 = record(1, "b", "s2");
    CaptureEncryptedSpool::CursorValues acknowledgements{{{"s1", "b"}, 1}, {{"s1", "z"}, 12}};
    CaptureEncryptedSpool::CursorValues epochs;  // none remembered
    CaptureEncryptedSpool::EventIdMap eventIds;
    CaptureEncryptedSpool::JournalState state;
    // The state only points to the records and maps, so they must live until the compaction has
    // run. The records are given in an order that differs from the expected one.
    state.records = {&a3, &b2, &b1};
    state.acknowledgements = &acknowledgements;
    state.acknowledgementEpochs = &epochs;
    state.eventIds = &eventIds;
    const auto operations = CaptureEncryptedSpool::compactedOperations(state);
    // Two acknowledgements, one for each cursor, then the three records.
    ASSERT_EQ(operations.size(), 5u);
    const auto& first = operations[0].as<CaptureSpoolAcknowledgement>();
    EXPECT_EQ(first.sourceEpoch, 1) << "from the source's first record";
    // Without a remembered event id one is made from the session, the source and the sequence of
    // the cursor, here s1, b and 1.
    EXPECT_EQ(first.eventId, "ack:s1:b:1");
    const auto& second = operations[1].as<CaptureSpoolAcknowledgement>();
    EXPECT_EQ(second.sourceEpoch, 1) << "no record: 1";
    EXPECT_EQ(second.eventId, "ack:s1:z:12");
    // Records by source id, sequence, epoch, whatever their session.
    EXPECT_EQ(operations[2].as<CaptureSpoolRecord>(), a3);
    // Sequence 1 of session s2 comes before sequence 2 of session s1: with the same source the
    // sequence decides, and the session plays no part.
    EXPECT_EQ(operations[3].as<CaptureSpoolRecord>(), b1);
    EXPECT_EQ(operations[4].as<CaptureSpoolRecord>(), b2);
    // An empty state compacts to no bytes.
    const AESGCMCaptureSpoolCrypto crypto;
    const auto key = testKey();
    CaptureSpoolFrameCodec codec(crypto, key);
    EXPECT_TRUE(CaptureEncryptedSpool::compactedJournal(codec, CaptureEncryptedSpool::JournalState{}).empty());
}

// Once the only session has expired, its stop goes along with its record. No frame is kept to
// remember it, and the next launch starts from an empty state.
TEST(CaptureEncryptedSpoolAppendTests, CompactingAnEmptiedSpoolLeavesAnEmptyFile) {
    SpoolHarness harness;
    auto spool = harness.open();
    spool->markStop(stopOf("s1", 0, CaptureTerminationReason::explicitStop));
    spool->append(record(1));
    // The stop is at time 0, so at this time it is exactly as old as the retention period allows:
    // reaching the limit already counts as expired.
    EXPECT_EQ(spool->pruneExpired(CaptureEncryptedSpool::retentionAfterStopMs).size(), 1u);
    EXPECT_TRUE(harness.storage->bytes().empty());
    EXPECT_EQ(harness.open()->snapshot(), CaptureEncryptedSpool::Snapshot{});
}

}  // namespace
