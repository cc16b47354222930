// The journal's bytes as docs/spool-journal.md gives them. A file the spool
// wrote is read here by the document's grammar alone (the magic, the
// big-endian length, the envelope's exact text, the box of nonce, ciphertext
// and tag), not by the codec, and each frame must hold the operation text
// the document spells out. Files on users' disks are read by whatever
// version comes next: a renamed key, a reordered member, an escape, another
// envelope or header changes them, and fails here.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;

constexpr std::string_view kEnvelopeHead = "{\"version\":1,\"ciphertext\":\"";
constexpr std::string_view kEnvelopeTail = "\"}";

// The plaintexts of a version-2 file, read frame by frame as the document
// says; every rule it states about a frame is checked on the way.
std::vector<std::string> documentedPlaintexts(const std::vector<uint8_t>& file) {
    const AESGCMCaptureSpoolCrypto crypto;
    const std::vector<uint8_t> key = testKey();
    std::vector<std::string> plaintexts;
    std::set<std::vector<uint8_t>> nonces;
    size_t at = 0;
    while (at < file.size()) {
        SCOPED_TRACE("frame at " + std::to_string(at));
        EXPECT_GE(file.size() - at, 8u) << "a header is eight bytes";
        if (file.size() - at < 8) break;
        EXPECT_EQ(std::string(file.begin() + at, file.begin() + at + 4), "KLS2");
        const size_t length = (size_t(file[at + 4]) << 24) | (size_t(file[at + 5]) << 16) |
                              (size_t(file[at + 6]) << 8) | size_t(file[at + 7]);
        EXPECT_GE(length, 1u);
        EXPECT_LE(length, file.size() - at - 8) << "the big-endian length counts the envelope";
        if (length == 0 || length > file.size() - at - 8) break;
        const std::string envelope(file.begin() + at + 8, file.begin() + at + 8 + length);
        EXPECT_TRUE(envelope.starts_with(kEnvelopeHead) && envelope.ends_with(kEnvelopeTail)) << envelope.substr(0, 40);
        const std::string body = envelope.substr(
            kEnvelopeHead.size(), envelope.size() - std::min(envelope.size(), kEnvelopeHead.size() + kEnvelopeTail.size()));
        const auto box = CaptureFoundation::base64::decode(body);
        EXPECT_TRUE(box.has_value()) << "standard padded base64";
        if (!box || box->size() < 28) break;
        nonces.insert(std::vector<uint8_t>(box->begin(), box->begin() + 12));
        const std::vector<uint8_t> plaintext = crypto.open(*box, key);
        EXPECT_EQ(box->size(), plaintext.size() + 28) << "nonce (12) | ciphertext | tag (16)";
        EXPECT_EQ(8 + length, 8 + 29 + 4 * ((plaintext.size() + 28 + 2) / 3)) << "the frame-length formula";
        plaintexts.emplace_back(plaintext.begin(), plaintext.end());
        at += 8 + length;
    }
    EXPECT_EQ(nonces.size(), plaintexts.size()) << "a fresh nonce for every frame";
    return plaintexts;
}

// A record of the shared builder whose text needs escapes ("/" is not
// escaped, a quote is), with `extras` the optional members a plain frame
// can carry.
CaptureSpoolRecord documentedRecord(int64_t sequence, bool extras) {
    CaptureSpoolRecord record = makeRecord({.session = "s/1",
                                            .source = "mic \"a\"",
                                            .sequence = sequence,
                                            .epoch = 2,
                                            .kind = CaptureSourceKind::meetingAudio,
                                            .createdAtMs = 1700,
                                            .audioBytes = 3});
    if (extras) {
        record.voiceEvidence = CaptureVoiceEvidence{7, 1, 2};
        record.echoVerified = true;
        record.hostTimeMs = 42;
    }
    return record;
}

const std::string kCheckpoint =
    R"({"type":"checkpoint","payload":{"sessionId":"s/1","meetingId":"m-s/1","sourceId":"mic \"a\"",)"
    R"("sourceKind":"meeting_audio","sourceEpoch":2,"sequence":1,"eventId":"s/1:mic \"a\":e2:s1",)"
    R"("sourceTimestampMs":100,"createdAtMs":1700}})";
const std::string kAppend =
    R"({"type":"append","payload":{"sessionId":"s/1","meetingId":"m-s/1","sourceId":"mic \"a\"",)"
    R"("sourceKind":"meeting_audio","sourceEpoch":2,"sequence":1,"eventId":"s/1:mic \"a\":e2:s1",)"
    R"("sourceTimestampMs":100,"audio":"HyAh","createdAtMs":1700,)"
    R"("voiceEvidence":{"evaluatedMask":7,"localVoiceMask":1,"doubleTalkMask":2},"echoVerified":true,"hostTimeMs":42}})";
const std::string kAcknowledgement =
    R"({"type":"acknowledgement","payload":{"sessionId":"s/1","sourceId":"mic \"a\"","sourceEpoch":2,"sequence":1,)"
    R"("eventId":"s/1:mic \"a\":e2:s1"}})";
const std::string kGap =
    R"({"type":"gap","payload":{"sessionId":"s/1","sourceId":"mic \"a\"","sourceKind":"meeting_audio","sourceEpoch":2,)"
    R"("startSequence":5,"endSequence":9,"startedAtMs":500,"endedAtMs":1000,"reason":"sourceInterrupted"}})";
const std::string kStop = R"({"type":"stop","payload":{"sessionId":"s/1","requestedAtMs":1234,"reason":"explicitStop"}})";

TEST(CaptureSpoolJournalLayoutTests, ALiveJournalHoldsTheDocumentedFramesAndTexts) {
    SpoolHarness harness;
    const CaptureSpoolRecord record = documentedRecord(1, true);
    {
        auto spool = harness.open();
        spool->append(record);
        spool->acknowledge(ackOf(record));
        spool->recordGap({"s/1", "mic \"a\"", CaptureSourceKind::meetingAudio, 2, 5, 9, 500, 1000,
                          CaptureGapReason::sourceInterrupted});
        spool->markStop({"s/1", 1234, CaptureTerminationReason::explicitStop});
    }
    EXPECT_EQ(documentedPlaintexts(harness.storage->bytes()),
              (std::vector<std::string>{kCheckpoint, kAppend, kAcknowledgement, kGap, kStop}));
}

// A load that drops a torn tail rewrites the file as the compacted journal:
// stops, gaps, repair ranges, acknowledgements, records, mixer states, and
// no checkpoint.
TEST(CaptureSpoolJournalLayoutTests, ALoadThatDropsATornTailWritesTheDocumentedCompactedJournal) {
    SpoolHarness harness;
    const CaptureSpoolRecord record = documentedRecord(1, true);
    const CaptureSpoolRecord pending = documentedRecord(2, false);
    {
        auto spool = harness.open();
        spool->append(record);
        spool->append(pending);
        spool->acknowledge(ackOf(record));
        spool->recordGap({"s/1", "mic \"a\"", CaptureSourceKind::meetingAudio, 2, 5, 9, 500, 1000,
                          CaptureGapReason::sourceInterrupted});
        spool->markStop({"s/1", 1234, CaptureTerminationReason::explicitStop});
    }
    std::vector<uint8_t> torn = harness.storage->bytes();
    torn.insert(torn.end(), {'K', 'L', 'S', '2', 0});  // a header cut short
    harness.storage->setBytes(torn);
    harness.open();
    const std::string pendingAppend =
        R"({"type":"append","payload":{"sessionId":"s/1","meetingId":"m-s/1","sourceId":"mic \"a\"",)"
        R"("sourceKind":"meeting_audio","sourceEpoch":2,"sequence":2,"eventId":"s/1:mic \"a\":e2:s2",)"
        R"("sourceTimestampMs":200,"audio":"Pj9A","createdAtMs":1700}})";
    EXPECT_EQ(documentedPlaintexts(harness.storage->bytes()),
              (std::vector<std::string>{kStop, kGap, kAcknowledgement, pendingAppend}));
}

}  // namespace
