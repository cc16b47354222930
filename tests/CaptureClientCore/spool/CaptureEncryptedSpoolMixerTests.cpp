// The mixer journal of meeting-mix sessions, mixed frames and their
// recovery, and platform-evidence scrubbing.

#include <gtest/gtest.h>

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "foundation/Json.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using Case = CaptureSpoolError::Case;
using Type = CaptureSpoolOperation::OperationType;
namespace json = CaptureFoundation::json;

// Drives the mixer part of the spool: numbered mixer states kept as a full state and deltas, mixed
// frames committed together with the state that follows them, and platform evidence removed from
// stored records. A state has to be saved before a mixed frame is taken, and nextMixed derives the
// next frame and its state from the stored one. Tests then reopen the fixture's storage, or put
// altered bytes in a second harness, and compare the replayed state with the live one, often as
// JSON. The last test fills a large file to its limit and retries a save until staged eviction
// makes room.
std::string jsonOf(const CaptureMeetingMixState& state) { return json::encode(state.toJson()); }

class CaptureEncryptedSpoolMixerTests : public ::testing::Test {
protected:
    SpoolHarness harness;
    // The harness has to be declared first: members are initialized in order of declaration, and
    // this initializer opens the spool on it. Destruction runs the other way, so the fixture lets
    // go of the spool before the harness goes.
    std::shared_ptr<CaptureEncryptedSpool> spool = harness.open();
};

TEST_F(CaptureEncryptedSpoolMixerTests, SavesNumberTheStatesAndJournalDeltasAfterTheFirst) {
    auto state = stateWithWindows();
    spool->saveMixerState(state, CaptureMixerStateSave::append);
    EXPECT_EQ(spool->mixerState("s1")->journalRevision, 1);
    state.microphoneMuted = true;
    // The local state was not updated with revision 1, yet the save is stored as 2. The number
    // comes from what the spool holds for the session and not from the caller's copy.
    spool->saveMixerState(state, CaptureMixerStateSave::append);
    const auto stored = spool->mixerState("s1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->journalRevision, 2);
    EXPECT_TRUE(stored->microphoneMuted);
    EXPECT_EQ(typesOf(harness.storage->bytes()), (std::vector<Type>{Type::mixerState, Type::mixerDelta}));
    // The file holds revision 1 in full plus a delta, so equal JSON after reopening shows that
    // replaying the delta on the first state gives the second one completely.
    EXPECT_EQ(jsonOf(*harness.open()->mixerState("s1")), jsonOf(*stored));
    EXPECT_EQ(spool->mixerState("s2"), std::nullopt);
    EXPECT_TRUE(spool->snapshot().mixerJournalActive);
}

TEST_F(CaptureEncryptedSpoolMixerTests, AnInvalidStateIsRefusedWithCorrupt) {
    auto state = stateWithWindows();
    state.version = 2;
    EXPECT_EQ(spoolErrorOf([&] { spool->saveMixerState(state, CaptureMixerStateSave::append); }), Case::corrupt);
    // The check comes before the write. A refused state that had already reached the file would
    // make the next load fail.
    EXPECT_TRUE(harness.storage->bytes().empty());
}

TEST_F(CaptureEncryptedSpoolMixerTests, ASavedStateWithoutARevisionGetsRevisionOne) {
    auto state = stateWithWindows();
    // The 41 is discarded: nothing is stored for the session yet, so the numbering starts at 1.
    state.journalRevision = 41;
    spool->saveMixerState(state, CaptureMixerStateSave::append);
    EXPECT_EQ(spool->mixerState("s1")->journalRevision, 1);
}

TEST_F(CaptureEncryptedSpoolMixerTests, MixedFramesCommitTheirStateInTheSameWrite) {
    spool->saveMixerState(stateWithWindows(), CaptureMixerStateSave::append);
    auto [first, post1] = nextMixed(*spool->mixerState("s1"));
    spool->appendMixed(first, post1);
    // One append is the saved state and the other carries both the checkpoint and the commit. With
    // the checkpoint first in a single write, a tear inside the commit still leaves the checkpoint
    // to recover from.
    EXPECT_EQ(harness.storage->appendCount(), 2);
    EXPECT_EQ(typesOf(harness.storage->bytes()),
              (std::vector<Type>{Type::mixerState, Type::checkpoint, Type::mixedDeltaCommit}));
    const auto stored = spool->mixerState("s1");
    EXPECT_EQ(stored->committedSequence, 1);
    // The commit counts as a journal revision like a save does, so the number goes from 1 to 2
    // here and to 3 with the second frame.
    EXPECT_EQ(stored->journalRevision, 2);
    EXPECT_EQ(spool->pending("s1", std::nullopt), std::vector<CaptureSpoolRecord>{first});
    // The next frame is derived from the state as the spool stored it, since its sequence has to
    // follow the committed one: 2 after 1.
    auto [second, post2] = nextMixed(*stored);
    spool->appendMixed(second, post2);
    EXPECT_EQ(spool->mixerState("s1")->journalRevision, 3);
    auto reloaded = harness.open();
    EXPECT_EQ(jsonOf(*reloaded->mixerState("s1")), jsonOf(*spool->mixerState("s1")));
    EXPECT_EQ(reloaded->snapshot(), spool->snapshot());
}

TEST_F(CaptureEncryptedSpoolMixerTests, MixedFrameRefusals) {
    auto [frame, post] = nextMixed(stateWithWindows());
    EXPECT_EQ(spoolErrorOf([&] { spool->appendMixed(frame, post); }), Case::invalidRecord) << "no stored state";
    spool->saveMixerState(stateWithWindows(), CaptureMixerStateSave::append);
    struct Step {
        const char* name;
        std::function<void(CaptureSpoolRecord&, CaptureMeetingMixState&)> change;
        Case expected;
    };
    // Each step breaks one rule on a fresh copy of a valid pair, so the expected error belongs to
    // that rule. The codes differ on purpose in the table: a pair that does not belong to the
    // stored state is invalidRecord, while an invalid state or a timestamp off the window is
    // corrupt.
    const std::vector<Step> steps = {
        {"state of another session", [](auto&, auto& p) { p.sessionId = "s9"; }, Case::invalidRecord},
        {"state of another source", [](auto&, auto& p) { p.sourceId = "other"; }, Case::invalidRecord},
        {"sequence does not follow the stored state",
         [](auto& r, auto& p) {
             // Frame and state move to 2 together and still agree with each other. The stored
             // state stands at 0 and so expects 1, which leaves the skipped sequence as the reason
             // for the refusal.
             r.sequence = 2;
             r.eventId = "x";
             p.committedSequence = 2;
         },
         Case::invalidRecord},
        {"committed sequence is not the frame's", [](auto&, auto& p) { p.committedSequence = 5; }, Case::invalidRecord},
        {"an invalid state", [](auto&, auto& p) { p.version = 3; }, Case::corrupt},
        {"a frame timestamp that is not the committed window",
         [](auto& r, auto&) { r.sourceTimestampMs = 100; }, Case::corrupt},
        {"an invalid record", [](auto& r, auto&) { r.eventId.clear(); }, Case::invalidRecord},
        {"voice evidence that would not read back",
         [](auto& r, auto&) { r.voiceEvidence = CaptureVoiceEvidence{1023, 5, 4}; }, Case::invalidRecord},
    };
    for (const auto& step : steps) {
        auto r = frame;
        auto p = post;
        step.change(r, p);
        EXPECT_EQ(spoolErrorOf([&] { spool->appendMixed(r, p); }), step.expected) << step.name;
    }
    // After all refusals the stored state still stands at 0 with no record pending, so no step was
    // applied in part.
    EXPECT_EQ(spool->mixerState("s1")->committedSequence, 0);
    EXPECT_TRUE(spool->pending("s1", std::nullopt).empty());
}

// A mixed frame's audio must be the render of the stored oldest window: a
// load rebuilds a torn mixed frame from that render, so a frame with other
// audio would make a tear in it cost the whole file. Any other length, or
// the right length with other bytes, is refused and writes nothing; the
// render itself is taken.
TEST_F(CaptureEncryptedSpoolMixerTests, AMixedFrameWhoseAudioIsNotTheRenderIsRefused) {
    spool->saveMixerState(stateWithWindows(), CaptureMixerStateSave::append);
    const std::pair<CaptureSpoolRecord, CaptureMeetingMixState> next = nextMixed(*spool->mixerState("s1"));
    const CaptureSpoolRecord& frame = next.first;
    const CaptureMeetingMixState& post = next.second;
    ASSERT_EQ(frame.audio.size(), 3200u);
    auto resized = [&](size_t bytes) {
        std::vector<uint8_t> audio = frame.audio.bytes();
        // The resize cuts the audio when the size is smaller and pads it with 0x11 when larger, so
        // the lengths 3,199 and 3,201 share their bytes with the true render as far as they go.
        audio.resize(bytes, 0x11);
        return audio;
    };
    auto oneSampleChanged = [&] {
        std::vector<uint8_t> audio = frame.audio.bytes();
        // One flipped bit keeps the length at 3,200, so a length check cannot catch it and the
        // bytes themselves have to be compared.
        audio[1000] ^= 0x01;
        return audio;
    };
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> audios = {
        {"1 byte", resized(1)},
        {"the render less its last byte (3,199 bytes)", resized(3199)},
        {"the render and one more byte (3,201 bytes)", resized(3201)},
        {"3,200 bytes of other audio", audioFor(7, 3200)},
        {"the render with one sample changed", oneSampleChanged()},
    };
    const std::vector<uint8_t> before = harness.storage->bytes();
    for (const auto& [name, audio] : audios) {
        CaptureSpoolRecord other = frame;
        other.audio = CaptureSpoolAudio(audio);
        EXPECT_EQ(spoolErrorOf([&] { spool->appendMixed(other, post); }), Case::invalidRecord) << name;
        // The vectors are compared inside EXPECT_TRUE, so a failure prints the name and not the
        // contents of two whole files.
        EXPECT_TRUE(harness.storage->bytes() == before) << name << ": nothing is written";
    }
    EXPECT_EQ(spool->mixerState("s1")->committedSequence, 0);
    EXPECT_TRUE(spool->pending("s1", std::nullopt).empty());
    // The untouched frame and state are still accepted, which shows that the refusals used up
    // neither the sequence nor the oldest window.
    spool->appendMixed(frame, post);
    EXPECT_EQ(spool->pending("s1", std::nullopt), std::vector<CaptureSpoolRecord>{frame});
}

TEST_F(CaptureEncryptedSpoolMixerTests, ACompactingSaveRewritesInsteadOfAppending) {
    spool->saveMixerState(stateWithWindows(), CaptureMixerStateSave::append);
    const int64_t appends = harness.storage->appendCount();
    spool->saveMixerState(stateWithWindows(), CaptureMixerStateSave::compact);
    EXPECT_EQ(harness.storage->appendCount(), appends);
    EXPECT_EQ(harness.storage->replacementCount(), 1);
    // The rewrite leaves one full state in place of a state and a delta, while the numbering goes
    // on: the reopened spool reports revision 2 and does not start again at 1.
    EXPECT_EQ(typesOf(harness.storage->bytes()), (std::vector<Type>{Type::mixerState}));
    EXPECT_EQ(harness.open()->mixerState("s1")->journalRevision, 2);
}

// A mixed frame cut off at the end of the file is rebuilt from the mixer
// state: the render is deterministic and its digest is in the checkpoint.
TEST_F(CaptureEncryptedSpoolMixerTests, ATornMixedFrameAtTheEndIsRebuilt) {
    spool->saveMixerState(stateWithWindows(), CaptureMixerStateSave::append);
    auto [frame, post] = nextMixed(*spool->mixerState("s1"));
    spool->appendMixed(frame, post);
    const auto bytes = harness.storage->bytes();
    const auto offsets = frameOffsets(bytes);
    // The cuts are the start of the commit frame, where the checkpoint is whole and nothing
    // follows it, then one byte into the commit, and then one byte short of its end. All three
    // must give the same result.
    for (size_t cut : {offsets[offsets.size() - 2], offsets[offsets.size() - 2] + 1, bytes.size() - 1}) {
        SpoolHarness relaunch;
        relaunch.storage->setBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
        auto reloaded = relaunch.open();
        EXPECT_EQ(reloaded->pending("s1", std::nullopt), std::vector<CaptureSpoolRecord>{frame}) << cut;
        // Rebuilding the audio is not enough. The state has to move past the committed window as
        // well, or the next mixed frame would repeat sequence 1.
        EXPECT_EQ(jsonOf(*reloaded->mixerState("s1")), jsonOf(*spool->mixerState("s1"))) << cut;
        // The one rewrite puts the rebuilt frame into the file, so it no longer depends on the
        // render being repeated.
        EXPECT_EQ(relaunch.storage->replacementCount(), 1);
    }
}

TEST_F(CaptureEncryptedSpoolMixerTests, AMixedFrameThatCannotBeRebuiltIsCorrupt) {
    spool->saveMixerState(stateWithWindows(), CaptureMixerStateSave::append);
    auto [frame, post] = nextMixed(*spool->mixerState("s1"));
    auto stored = *spool->mixerState("s1");
    auto wrongAudio = frame;
    wrongAudio.audio = CaptureSpoolAudio(std::vector<uint8_t>(3200, 1));
    auto wrongTime = frame;
    wrongTime.sourceTimestampMs = 100;
    auto otherMeeting = frame;
    otherMeeting.meetingId = "m-other";
    struct Step {
        const char* name;
        std::vector<CaptureSpoolOperation> operations;
    };
    // These files end at the checkpoint, which makes the loader try to rebuild the frame, and each
    // has one condition broken. The checkpoints are taken from the altered frames, so the stored
    // mixer state is what contradicts them. Unlike a plain record, a mixed one that cannot be
    // rebuilt fails the load and does not become a gap.
    const std::vector<Step> steps = {
        {"digest does not match the render",
         {CaptureSpoolOperation::mixerState(stored), CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(wrongAudio, true))}},
        {"timestamp is not the next window",
         {CaptureSpoolOperation::mixerState(stored), CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(wrongTime, true))}},
        {"no mixer state", {CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(frame, true))}},
        {"state of another meeting",
         {CaptureSpoolOperation::mixerState(stored), CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(otherMeeting, true))}},
    };
    for (const auto& step : steps) {
        SpoolHarness relaunch;
        relaunch.storage->setBytes(framesOf(step.operations));
        EXPECT_EQ(spoolErrorOf([&] { relaunch.open(); }), Case::corrupt) << step.name;
    }
    {
        // The frame after the checkpoint is damaged and intact frames follow.
        auto bytes = framesOf({CaptureSpoolOperation::mixerState(stored),
                               CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(frame, true))});
        // The magic and the length of 4 match the four bytes of "junk", so the frame is complete
        // in size but its envelope does not open. That tests a damaged frame, where the cuts above
        // test a short one.
        const std::vector<uint8_t> damaged = {'K', 'L', 'S', '2', 0, 0, 0, 4, 'j', 'u', 'n', 'k'};
        bytes.insert(bytes.end(), damaged.begin(), damaged.end());
        const auto later = framesOf({CaptureSpoolOperation::stop(stopOf("s1", 1, CaptureTerminationReason::crash))});
        bytes.insert(bytes.end(), later.begin(), later.end());
        SpoolHarness relaunch;
        relaunch.storage->setBytes(bytes);
        EXPECT_EQ(spoolErrorOf([&] { relaunch.open(); }), Case::corrupt) << "later frames depend on it";
        // Without the later frame it is a torn tail and rebuilds.
        bytes.resize(bytes.size() - later.size());
        relaunch.storage->setBytes(bytes);
        EXPECT_EQ(relaunch.open()->pending("s1", std::nullopt), std::vector<CaptureSpoolRecord>{frame});
    }
    // The same checkpoint with nothing after it rebuilds.
    SpoolHarness relaunch;
    relaunch.storage->setBytes(framesOf({CaptureSpoolOperation::mixerState(stored),
                                         CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(frame, true))}));
    EXPECT_EQ(relaunch.open()->pending("s1", std::nullopt), std::vector<CaptureSpoolRecord>{frame});
}

TEST_F(CaptureEncryptedSpoolMixerTests, ScrubbingRemovesPlatformEvidenceOfOneSession) {
    auto evidence = *CapturePlatformEvidence::make(0, PlatformSurface::meetWeb, PlatformCueHealth::ok, {1, 2}, {});
    auto roster = *CapturePlatformRoster::make(PlatformSurface::meetWeb, 1, false, std::nullopt,
                                               {{0, "ref", 0, "Ann", false, false}});
    auto withEvidence = [&](int64_t sequence, const std::string& session, bool ev, bool ro) {
        auto r = makeRecord({.session = session, .sequence = sequence});
        if (ev) r.platformEvidence = evidence;
        if (ro) r.platformRoster = roster;
        r.voiceEvidence = CaptureVoiceEvidence::make(1023, 2, 1);
        EXPECT_TRUE(r.voiceEvidence.has_value());
        r.echoVerified = true;
        r.hostTimeMs = 42;
        return r;
    };
    // Records 1 to 3 carry evidence, 6 alone carries a roster, and 4, 5, 7, 8 and 9 carry neither.
    // The record of s2 has both, so touching the wrong session would show.
    for (int i = 1; i <= 3; ++i) spool->append(withEvidence(i, "s1", true, false));
    for (int i = 4; i <= 8; ++i) spool->append(withEvidence(i, "s1", false, i == 6));
    spool->append(withEvidence(9, "s1", false, false));
    spool->append(withEvidence(1, "s2", true, true));
    // Frames 4-8 are deferred, one of them with a roster.
    const auto gap = makeGap(4, 8, CaptureGapReason::liveAgeExceeded);
    // The deferral moves records 4 to 8 out of the pending list into a repair range, so the scrub
    // has to reach two places in the state.
    spool->deferForRepair({"s1", "mic", CaptureSourceKind::microphone, 1, 4, 8, gap.startedAtMs, gap.endedAtMs,
                           CaptureAudioRepairReason::liveAgeExceeded},
                          gap);
    // The count fits the three pending records with evidence plus the whole deferred range of
    // five, although one record in it had a roster. Record 9 had nothing to remove and is not
    // counted.
    EXPECT_EQ(spool->scrubPlatformEvidence("s1"), 8);
    for (const auto& r : spool->pending("s1", std::nullopt)) {
        EXPECT_FALSE(r.platformEvidence || r.platformRoster) << r.sequence;
        // The scrub is narrow: voice evidence, the echo mark and the host time have to survive it.
        EXPECT_TRUE(r.voiceEvidence && r.echoVerified && r.hostTimeMs) << r.sequence;
    }
    for (const auto& range : spool->pendingRepairRanges("s1", std::nullopt)) {
        for (const auto& r : range.records) EXPECT_FALSE(r.platformEvidence || r.platformRoster);
    }
    EXPECT_TRUE(spool->pending("s2", std::nullopt)[0].platformEvidence.has_value());
    EXPECT_EQ(harness.open()->snapshot(), spool->snapshot());
    const int64_t replacements = harness.storage->replacementCount();
    EXPECT_EQ(spool->scrubPlatformEvidence("s1"), 0);
    EXPECT_EQ(harness.storage->replacementCount(), replacements + 1) << "the rewrite runs even with nothing to scrub";
}

}  // namespace

namespace {

// A mixer state saved into a file too large to rewrite in one operation
// and already at its audio capacity: the save starts a staged eviction and
// is refused with capacityExceeded until its commit, never rewriting the
// file whole; then it goes in, and a relaunch finds it.
TEST_F(CaptureEncryptedSpoolMixerTests, AMixerStateForAFullLargeFileWaitsForAStagedEviction) {
    constexpr int64_t piece = 8 * 1024;
    SpoolHarness filling;
    {
        auto filled = filling.open();
        for (int64_t sequence = 1; sequence <= 60; ++sequence) {
            filled->append(makeRecord({.sequence = sequence, .audioBytes = 3200}));
        }
        // This scrub finds no evidence to remove and is called for its rewrite, which leaves a
        // file without dead frames. Bytes that a compaction could free would spoil the full file
        // needed below.
        filled->scrubPlatformEvidence("s1");  // compacted
    }
    SpoolHarness full;
    full.storage->setBytes(filling.storage->bytes());
    // The limit is the file's size, 100 bytes and the control reserve. Outside the reserve there
    // are about 100 bytes free, too few for the mixer state, so the save has to wait for records
    // to be evicted.
    full.maxBytes = full.storage->byteCount() + 100 + CaptureEncryptedSpool::controlReserveBytes;
    auto fullSpool = full.open();
    fullSpool->setRewritePieceBytes(piece);
    fullSpool->setBoundedCapacityEnabled(true);
    const int64_t fileBytes = full.storage->byteCount();
    // Guards the setup: a file under twice the catch-up pieces, at 8,192 bytes a piece, might be
    // small enough to rewrite in one operation, and the loop would then not test the staged path.
    ASSERT_GT(fileBytes, 2 * CaptureEncryptedSpool::catchUpPieces * piece);

    const CaptureMeetingMixState state = stateWithWindows();
    int64_t refusals = 0;
    int64_t largestWrite = 0;
    // The same save is retried as a caller would do it. A refusal is expected while the eviction
    // is under way, so repeated calls must bring it to its commit; the bound of 20 turns a stalled
    // eviction into a failure instead of an endless loop.
    while (true) {
        const int64_t before = full.storage->writtenBytes();
        const auto error = spoolErrorOf([&] { fullSpool->saveMixerState(state, CaptureMixerStateSave::append); });
        // Bytes are measured per call, refused calls included, since those are the ones that carry
        // the staged work. The largest must stay below half the file, which a whole rewrite in one
        // call would exceed.
        largestWrite = std::max(largestWrite, full.storage->writtenBytes() - before);
        ASSERT_LE(fullSpool->byteCount(), full.maxBytes);
        if (!error) break;
        ASSERT_EQ(error, Case::capacityExceeded);
        ASSERT_LT(++refusals, 20);
    }
    EXPECT_GE(refusals, 1);
    // Equal counts mean that each replacement of the file was the commit of a staged rewrite.
    EXPECT_EQ(full.storage->replacementCount(), full.storage->stagedCommitCount()) << "no whole rewrite";
    EXPECT_LT(largestWrite * 2, fileBytes);
    ASSERT_TRUE(fullSpool->mixerState("s1"));
    EXPECT_FALSE(fullSpool->pending("s1", std::nullopt).empty()) << "only the oldest records went";
    EXPECT_FALSE(fullSpool->gaps("s1").empty()) << "the evicted records are capacity gaps";
    // Eviction, gaps and the saved state have to be in the file too and not just in memory, so the
    // reopened spool must match the live one.
    EXPECT_EQ(full.open()->snapshot(), fullSpool->snapshot());
}

}  // namespace
