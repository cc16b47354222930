// The ledger spool over the app's encrypted file spool: the controller
// finds every feature of the spool underneath on it, and each record kept,
// gap recorded and release asked for is in the ledger, in the right order
// around the call.

#include <gtest/gtest.h>

#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"
#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "foundation/Crypto.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/engine/LedgerCaptureAudioSpool.h"
#include "tools/meeting_sim/MeetingAppStorage.h"

namespace {

using namespace CaptureTools;
using namespace CaptureClientCore;
using Kind = CaptureChaosLedgerEntry::Kind;

// The tests call the decorator as a controller would, then compare two views of the outcome: the
// encrypted spool underneath, reached through the storage, and the ledger file read back from
// disk. Small builders make matching records, gaps and audio for session s1, so a test states only
// the source, the sequences and the sound. The fixture puts spool and ledger in one temporary
// directory and hands the storage's own spool to the decorator, so both views describe the same
// calls. Order matters in the checks, because ledger lines are compared by position.
CaptureSpoolRecord recordOf(const std::string& sourceId, int64_t sequence, std::vector<uint8_t> audio) {
    CaptureSpoolRecord record;
    record.sessionId = "s1";
    record.meetingId = "m-s1";
    record.sourceId = sourceId;
    record.sourceKind = sourceId == "microphone" ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio;
    record.sourceEpoch = 1;
    record.sequence = sequence;
    // The id is derived from the same session, source, epoch and sequence as the fields above. A
    // test that changes one of those afterwards keeps the old id, as the refused record with
    // sequence 0 does.
    record.eventId = CaptureEventIdentity::make("s1", sourceId, 1, sequence);
    // Records lie 100 ms apart, so sequence 2 is at 200 ms. gapOf uses the same scale, which keeps
    // records and gaps on one timeline.
    record.sourceTimestampMs = sequence * 100;
    record.audio = CaptureSpoolAudio(std::move(audio));
    record.createdAtMs = 1000 + sequence;
    return record;
}

// Both ends of the range are inclusive, so a gap of one sequence has first equal to last.
CaptureSessionGap gapOf(const std::string& sourceId, int64_t first, int64_t last, CaptureGapReason reason) {
    CaptureSessionGap gap;
    gap.sessionId = "s1";
    gap.sourceId = sourceId;
    gap.sourceKind = sourceId == "microphone" ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio;
    gap.sourceEpoch = 1;
    gap.startSequence = first;
    gap.endSequence = last;
    gap.startedAtMs = first * 100;
    // The end is where the last missing sequence stops, not where it starts: a gap from 4 to 9
    // runs from 400 to 1000 ms, six steps of 100.
    gap.endedAtMs = (last + 1) * 100;
    gap.reason = reason;
    return gap;
}

// Gives 1600 samples of 16 bits, low byte first, as a ramp of 50 steps that repeats: pcm(10) goes
// from 10 to 59 and starts again. Different values give different bytes and so different digests.
// The value plus 49 must still fit in 16 signed bits.
std::vector<uint8_t> pcm(int16_t value) {
    std::vector<uint8_t> bytes(3200);
    for (size_t i = 0; i < 1600; ++i) {
        // The cast to unsigned comes before the split into bytes, so a negative sample shifts
        // without its sign: -300 becomes 0xFED4 and is stored as D4, then FE.
        const auto sample = static_cast<uint16_t>(static_cast<int16_t>(value + static_cast<int16_t>(i % 50)));
        bytes[2 * i] = static_cast<uint8_t>(sample & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
    }
    return bytes;
}

// A spool with none of the feature interfaces.
class BareSpool final : public CaptureAudioSpool {
public:
    // Empty bodies are enough, because the one test that uses this class expects the decorator's
    // construction to fail.
    void append(const CaptureSpoolRecord&) override {}
    std::vector<CaptureSpoolRecord> pending(const std::string&, const std::optional<std::string>&) override { return {}; }
    void acknowledge(const CaptureSpoolAcknowledgement&) override {}
    void recordGap(const CaptureSessionGap&) override {}
    std::vector<CaptureSessionGap> gaps(const std::string&) override { return {}; }
    void markStop(const CaptureStopIntent&) override {}
    std::optional<CaptureStopIntent> stopIntent(const std::string&) override { return std::nullopt; }
    using CaptureAudioSpool::pruneExpired;
    // Overriding this overload alone would hide any other pruneExpired of the base class, hence
    // the using declaration above it.
    std::vector<CaptureSpoolRecord> pruneExpired(const std::string&, int64_t) override { return {}; }
    int64_t byteCount() override { return 0; }
};

// The members depend on their declaration order: the paths need the directory, and the decorator
// needs both storage and ledger. Destruction runs the other way, so the directory outlives
// everything that has files in it.
class LedgerCaptureAudioSpoolTest : public ::testing::Test {
protected:
    // Reads the file anew on each call while the writer still exists, so the tests rely on a line
    // being readable once the spool call has returned.
    std::vector<CaptureChaosLedgerEntry> ledgerEntries() { return readCaptureChaosLedger(directory.path() / "ledger.txt"); }
    // Keeps the ledger's order within the kind, which lets the tests check entries by index.
    std::vector<CaptureChaosLedgerEntry> ledgerEntriesOf(Kind kind) {
        std::vector<CaptureChaosLedgerEntry> found;
        for (auto& entry : ledgerEntries()) {
            if (entry.kind == kind) found.push_back(std::move(entry));
        }
        return found;
    }

    CaptureTestSupport::TemporaryDirectory directory{"chaos-ledger-spool"};
    std::unique_ptr<MeetingAppStorage> storage = std::make_unique<MeetingAppStorage>(
        directory.path() / "keychain", directory.path() / "capture.spool", [] { return int64_t{5000}; });
    std::shared_ptr<CaptureChaosLedgerWriter> ledger =
        std::make_shared<CaptureChaosLedgerWriter>(directory.path() / "ledger.txt");
    std::shared_ptr<LedgerCaptureAudioSpool> spool = std::make_shared<LedgerCaptureAudioSpool>(storage->spool(), ledger);
};

TEST_F(LedgerCaptureAudioSpoolTest, TheControllerFindsEveryFeatureOfTheEncryptedSpoolAndReachesTheSpoolUnderneath) {
    // The casts start from the base pointer, so each one asks the object at run time, as a caller
    // that holds only a CaptureAudioSpool must.
    CaptureAudioSpool* asSpool = spool.get();
    const std::vector<std::pair<const char*, bool>> features = {
        {"meeting mix", dynamic_cast<CaptureMeetingMixSpool*>(asSpool) != nullptr},
        {"gap tracking", dynamic_cast<CaptureAudioGapTracking*>(asSpool) != nullptr},
        {"disposition", dynamic_cast<CaptureAudioDispositionSpool*>(asSpool) != nullptr},
        {"repair disposition", dynamic_cast<CaptureAudioRepairDispositionSpool*>(asSpool) != nullptr},
        {"capacity control", dynamic_cast<CaptureSpoolCapacityControl*>(asSpool) != nullptr},
        {"platform evidence scrubbing", dynamic_cast<CapturePlatformEvidenceScrubbing*>(asSpool) != nullptr},
        {"pending views", dynamic_cast<CaptureSpoolPendingViewing*>(asSpool) != nullptr},
    };
    for (const auto& [name, found] : features) EXPECT_TRUE(found) << name;

    // What goes in through the decorator is in the spool underneath, and
    // what the spool underneath holds reads back through the decorator.
    const std::shared_ptr<CaptureAudioSpool> inner = storage->spool();
    spool->append(recordOf("microphone", 1, pcm(10)));
    spool->append(recordOf("microphone", 2, pcm(20)));
    EXPECT_EQ(inner->pending("s1", std::nullopt).size(), 2u);
    EXPECT_EQ(spool->pendingView("s1", std::string("microphone")).size(), 2u);
    EXPECT_EQ(spool->byteCount(), inner->byteCount());
    spool->recordGap(gapOf("meeting-audio", 1, 3, CaptureGapReason::spoolFull));
    // A cast to a reference throws if the interface is absent, so the spool underneath must offer
    // gap tracking itself.
    EXPECT_EQ(dynamic_cast<CaptureAudioGapTracking&>(*inner).pendingGaps("s1", std::nullopt).size(), 1u);
    EXPECT_EQ(spool->pendingGaps("s1", std::nullopt), dynamic_cast<CaptureAudioGapTracking&>(*inner).pendingGaps("s1", std::nullopt));
    CaptureStopIntent intent;
    intent.sessionId = "s1";
    intent.requestedAtMs = 4000;
    spool->markStop(intent);
    EXPECT_EQ(inner->stopIntent("s1"), intent);
    EXPECT_EQ(spool->stopIntent("s1"), intent);
}

TEST_F(LedgerCaptureAudioSpoolTest, ASpoolWithoutEveryFeatureOrNoLedgerIsRefused) {
    // Each of the three cases spoils one argument and keeps the other valid, so a throw can be put
    // down to that argument.
    EXPECT_THROW(LedgerCaptureAudioSpool(std::make_shared<BareSpool>(), ledger), std::invalid_argument);
    EXPECT_THROW(LedgerCaptureAudioSpool(storage->spool(), nullptr), std::invalid_argument);
    EXPECT_THROW(LedgerCaptureAudioSpool(nullptr, ledger), std::invalid_argument);
}

TEST_F(LedgerCaptureAudioSpoolTest, EachAppendedRecordIsInTheLedgerWithTheDigestOfItsAudio) {
    const auto first = recordOf("microphone", 1, std::vector<uint8_t>{'a', 'b', 'c'});
    const auto second = recordOf("meeting-audio", 1, pcm(-300));
    spool->append(first);
    spool->append(second);
    // A refused record (sequence 0) is not in the spool, nor in the ledger.
    auto refused = recordOf("microphone", 2, pcm(5));
    refused.sequence = 0;
    EXPECT_THROW(spool->append(refused), CaptureSpoolError);

    const auto spooled = ledgerEntriesOf(Kind::spooled);
    ASSERT_EQ(spooled.size(), 2u);
    // This is the well-known SHA-256 of the bytes "abc". The fixed value would expose a wrong
    // digest that the next check, which calls the project's own hash, could share.
    EXPECT_EQ(spooled[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(spooled[1].sha256, CaptureFoundation::crypto::sha256Hex(second.audio.span()));
    for (size_t i = 0; i < 2; ++i) {
        const auto& record = i == 0 ? first : second;
        EXPECT_EQ(spooled[i].sessionId, record.sessionId);
        EXPECT_EQ(spooled[i].sourceId, record.sourceId);
        EXPECT_EQ(spooled[i].epoch, record.sourceEpoch);
        EXPECT_EQ(spooled[i].sequence, record.sequence);
        EXPECT_EQ(spooled[i].eventId, record.eventId);
        EXPECT_EQ(spooled[i].sourceTimestampMs, record.sourceTimestampMs);
    }
}

TEST_F(LedgerCaptureAudioSpoolTest, AReleaseIsInTheLedgerBeforeTheSpoolIsAskedEvenWhenTheSpoolRefusesIt) {
    spool->append(recordOf("microphone", 1, pcm(1)));
    spool->append(recordOf("microphone", 2, pcm(2)));
    // The spool refuses an acknowledgement under another identity; the
    // ledger already says it was asked for.
    const CaptureSpoolAcknowledgement wrong{"s1", "microphone", 1, 2, "s1:microphone:e1:s9"};
    EXPECT_THROW(spool->acknowledge(wrong), CaptureSpoolError);
    auto released = ledgerEntriesOf(Kind::released);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].eventId, wrong.eventId);

    const CaptureSpoolAcknowledgement right{"s1", "microphone", 1, 2, CaptureEventIdentity::make("s1", "microphone", 1, 2)};
    // One acknowledgement of sequence 2 also releases sequence 1, which is why nothing is pending
    // afterwards.
    spool->acknowledge(right);
    EXPECT_TRUE(storage->spool()->pending("s1", std::nullopt).empty());
    released = ledgerEntriesOf(Kind::released);
    // The refused request and the accepted one each have their line, in the order they were made.
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1].sessionId, "s1");
    EXPECT_EQ(released[1].sourceId, "microphone");
    EXPECT_EQ(released[1].epoch, 1);
    EXPECT_EQ(released[1].sequence, 2);
    EXPECT_EQ(released[1].eventId, right.eventId);
}

TEST_F(LedgerCaptureAudioSpoolTest, RecordedGapsAndDiscardsAreGapLines) {
    spool->append(recordOf("meeting-audio", 1, pcm(1)));
    spool->append(recordOf("meeting-audio", 2, pcm(2)));
    spool->recordGap(gapOf("microphone", 4, 9, CaptureGapReason::sourceInterrupted));
    // The range covers both appended records. The discard is logged with the same kind as a
    // recorded gap, so only the reason and range tell the two lines apart.
    spool->discard(gapOf("meeting-audio", 1, 2, CaptureGapReason::providerConsumptionAmbiguous));
    EXPECT_TRUE(storage->spool()->pending("s1", std::nullopt).empty()) << "the discard dropped the records";

    const auto gaps = ledgerEntriesOf(Kind::gap);
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].sourceId, "microphone");
    EXPECT_EQ(gaps[0].first, 4);
    EXPECT_EQ(gaps[0].last, 9);
    EXPECT_EQ(gaps[0].reason, CaptureGapReason::sourceInterrupted);
    EXPECT_EQ(gaps[1].sourceId, "meeting-audio");
    EXPECT_EQ(gaps[1].first, 1);
    EXPECT_EQ(gaps[1].last, 2);
    EXPECT_EQ(gaps[1].reason, CaptureGapReason::providerConsumptionAmbiguous);
}

TEST_F(LedgerCaptureAudioSpoolTest, AMixedFrameIsInTheLedgerAsTheMixedRecord) {
    CaptureMeetingMixState state;
    state.sessionId = "s1";
    state.meetingId = "m-s1";
    state.sourceId = "meeting-audio";
    state.sourceEpoch = 1;
    // Both lanes get a chunk at 0 and at 100 ms, so the mixer has sound from each source to
    // render.
    for (int64_t start : {0, 100}) {
        CaptureAudioChunk microphone;
        microphone.data = pcm(100);
        microphone.sourceTimestampMs = start;
        CaptureAudioChunk meeting;
        meeting.data = pcm(-300);
        meeting.sourceTimestampMs = start;
        state.mixer.append(microphone, CaptureSourceKind::microphone, start, MixLaneProvenance{});
        state.mixer.append(meeting, CaptureSourceKind::meetingAudio, start, MixLaneProvenance{});
    }
    spool->saveMixerState(state, CaptureMixerStateSave::append);
    CaptureMeetingMixState post = *spool->mixerState("s1");
    auto render = post.mixer.renderNext(1000, true);
    ASSERT_TRUE(render);
    // The frame is committed in the copy before that copy is stored with the record, so the saved
    // state is already past the audio the record holds.
    post.mixer.commit(*render->chunk.sourceTimestampMs);
    // Matches the sequence of the mixed record built below.
    post.committedSequence = 1;
    post.journalRevision.reset();
    CaptureSpoolRecord mixed = recordOf("meeting-audio", 1, render->chunk.data);
    // Replaces the 100 ms that recordOf derives from sequence 1 with the time the mixer gave the
    // frame.
    mixed.sourceTimestampMs = *render->chunk.sourceTimestampMs;
    spool->appendMixed(mixed, post);
    EXPECT_EQ(storage->spool()->pending("s1", std::nullopt), std::vector<CaptureSpoolRecord>{mixed});

    const auto spooled = ledgerEntriesOf(Kind::spooled);
    // Saving the mixer state with its unmixed chunks adds no spooled line; only the mixed record
    // does.
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].eventId, mixed.eventId);
    EXPECT_EQ(spooled[0].sha256, CaptureFoundation::crypto::sha256Hex(mixed.audio.span()));
}

}  // namespace
