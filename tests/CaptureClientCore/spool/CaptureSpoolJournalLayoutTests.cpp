// The journal's bytes as docs/spool-journal.md gives them. A file the spool
// wrote is read here by the document's grammar alone (the magic, the
// big-endian length, the envelope's exact text, the box of nonce, ciphertext
// and tag), not by the codec, and each frame must hold the operation text
// the document spells out. Files on users' disks are read by whatever
// version comes next: a renamed key, a reordered member, an escape, another
// envelope or header changes them, and fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Json.h"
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

// The evidence members' shapes and key order, and which characters are
// escaped: the 32 control characters only, DEL and non-ASCII text raw, the
// slash not; a roster without a count writes it as null.
TEST(CaptureSpoolJournalLayoutTests, EvidenceAndEscapesAreWrittenAsDocumented) {
    SpoolHarness harness;
    CaptureSpoolRecord record = makeRecord({.audioBytes = 3});
    record.voiceEvidence = CaptureVoiceEvidence{1023, 5, 8};
    record.platformEvidence = platformEvidenceWithLag(2);
    record.platformEvidence->surface = PlatformSurface::zoomDesktop;
    record.platformEvidence->health = PlatformCueHealth::share;
    record.platformRoster = rosterOfTwo(false, std::nullopt);
    record.platformRoster->surface = PlatformSurface::teamsWeb;
    record.platformRoster->entries[1].name = std::string("B\x01\x1f\x7f\t\n\b\f\r/\xc3\xa9\xf0\x9f\x8e\xa4\x00", 17);
    harness.open()->append(record);
    const std::string expected =
        R"({"type":"append","payload":{"sessionId":"s1","meetingId":"m-s1","sourceId":"mic","sourceKind":"microphone",)"
        R"("sourceEpoch":1,"sequence":1,"eventId":"s1:mic:e1:s1","sourceTimestampMs":100,"audio":"HyAh","createdAtMs":1100,)"
        R"("voiceEvidence":{"evaluatedMask":1023,"localVoiceMask":5,"doubleTalkMask":8},)"
        R"("platformEvidence":{"v":1,"lagFrames":2,"surface":"zoom-desktop","health":"share","active":[1,4],)"
        R"("transitions":[{"slot":4,"on":true,"atMs":30}]},)"
        R"("platformRoster":{"v":1,"surface":"teams-web","epoch":2,"complete":false,"count":null,"entries":[)"
        R"({"slot":0,"ref":"ref-a","gen":0,"name":"Ann","self":true,"shareOnly":false},)"
        R"({"slot":3,"ref":"ref-b","gen":1,"name":"B\u0001\u001f)" "\x7f" R"(\t\n\b\f\r/)" "\xc3\xa9\xf0\x9f\x8e\xa4"
        R"(\u0000","self":false,"shareOnly":false}]}}})";
    const auto plaintexts = documentedPlaintexts(harness.storage->bytes());
    ASSERT_EQ(plaintexts.size(), 2u);
    EXPECT_EQ(plaintexts[1], expected);
}

// A mixer state as the document gives it: windows in ascending order, each
// start once (a reader sorts them and keeps the last of a start given
// twice), the microphone's lane end first, clocks by id, the optional
// members left out, limiterGain as a number that always shows a point.
TEST(CaptureSpoolJournalLayoutTests, AMixerStateIsWrittenAsDocumented) {
    namespace base64 = CaptureFoundation::base64;
    std::vector<uint8_t> quiet(3200, 0);
    std::vector<uint8_t> tone(3200, 0);
    tone[0] = 1;
    const std::string q = base64::encode(quiet);
    const std::string t = base64::encode(tone);
    const std::string tens = "[0,0,0,0,0,0,0,0,0,0]";
    const std::string lane = R"({"fill":[160,160,160,160,160,160,160,160,160,160],"verifiedFill":)" + tens +
                             R"(,"offsetState":[1,1,1,1,1,1,1,1,1,1],"offset":[5,5,5,5,5,5,5,5,5,5],"refusal":)" + tens +
                             "}";
    const std::string silencedLane = R"({"fill":[160,160,160,160,160,160,160,160,160,160],"verifiedFill":)" + tens +
                                     R"(,"explicitlySilencedFill":[1,0,0,0,0,0,0,0,0,0],"offsetState":)" + tens +
                                     R"(,"offset":)" + tens + R"(,"refusal":)" + tens + "}";
    const std::string evidence = R"({"microphone":)" + silencedLane + R"(,"meetingAudio":)" + lane + "}";
    const std::string window200 = R"({"microphone":")" + t + R"(","meetingAudio":")" + q + R"(","arrivedAtMs":9})";
    const std::string window300 = R"({"microphone":")" + q + R"(","meetingAudio":")" + q +
                                  R"(","arrivedAtMs":10,"evidence":)" + evidence + "}";
    const std::string speaker =
        R"({"ring":[{"quiet":true,"offset":-3,"rawStartMs":-40,"blockCount":4}],"hangoverBlocks":2,)"
        R"("counters":{"blocks":10,"evaluated":8,"local":1,"doubleTalk":2,"laneUnfilled":0,"offsetUnknown":0,)"
        R"("aecUnverified":3,"historyIncomplete":1,"aecUnverifiedByRefusal":[0,0,0,0,0,0,0,0,0,3]}})";
    const std::string clocks = R"({"a":{"sourceEpoch":1,"sourceTimestampMs":0,"capturedAtMs":5,"offsetMs":0},)"
                               R"("b":{"sourceEpoch":2,"sourceTimestampMs":100,"capturedAtMs":7,"offsetMs":3}})";
    // As a reader may be given it: windows out of order, 300 given twice,
    // the lane ends the other way round, the counters' list missing.
    const std::string speakerWithoutList =
        R"({"ring":[{"quiet":true,"offset":-3,"rawStartMs":-40,"blockCount":4}],"hangoverBlocks":2,)"
        R"("counters":{"blocks":10,"evaluated":8,"local":1,"doubleTalk":2,"laneUnfilled":0,"offsetUnknown":0,)"
        R"("aecUnverified":3,"historyIncomplete":1}})";
    const std::string given =
        R"({"version":1,"sessionId":"s1","meetingId":"m-s1","sourceId":"mix","sourceEpoch":1,"committedSequence":2,)"
        R"("microphoneMuted":false,"mixer":{"windows":[300,)" + window200 + ",200," + window200 + ",300," + window300 +
        R"(],"inputEnds":["meeting_audio",350,"microphone",400],"committedEndMs":200,"limiterGain":1,)"
        R"("speakerEvidence":)" + speakerWithoutList + R"(},"clocks":{"b":{"sourceEpoch":2,"sourceTimestampMs":100,)"
        R"("capturedAtMs":7,"offsetMs":3},"a":{"sourceEpoch":1,"sourceTimestampMs":0,"capturedAtMs":5,"offsetMs":0}}})";
    const std::string written =
        R"({"type":"mixerState","payload":{"version":1,"sessionId":"s1","meetingId":"m-s1","sourceId":"mix",)"
        R"("sourceEpoch":1,"committedSequence":2,"microphoneMuted":false,"mixer":{"windows":[200,)" + window200 +
        ",300," + window300 + R"(],"inputEnds":["microphone",400,"meeting_audio",350],"committedEndMs":200,)"
        R"("limiterGain":1.0,"speakerEvidence":)" + speaker + R"(},"clocks":)" + clocks + R"(,"journalRevision":1}})";
    SpoolHarness harness;
    harness.open()->saveMixerState(
        CaptureMeetingMixState::fromJson(CaptureFoundation::json::parse(given)), CaptureMixerStateSave::append);
    const auto plaintexts = documentedPlaintexts(harness.storage->bytes());
    ASSERT_EQ(plaintexts.size(), 1u);
    EXPECT_EQ(plaintexts[0], written);
}

// The one number that is not an integer: the shortest text that reads back
// as the same double, with a point from exponent -4 to 15, else a mantissa
// and an exponent of two digits or more.
TEST(CaptureSpoolJournalLayoutTests, ALimiterGainIsWrittenAsItsShortestDecimal) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"}, {0.5, "0.5"}, {0.0001, "0.0001"}, {0.00012, "0.00012"},
        {1e-05, "1e-05"}, {2.5e-07, "2.5e-07"}, {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& [gain, text] : cases) {
        SCOPED_TRACE(text);
        auto state = CaptureMeetingMixState::fromJson(CaptureFoundation::json::parse(
            R"({"version":1,"sessionId":"s1","meetingId":"m-s1","sourceId":"mix","sourceEpoch":1,"committedSequence":0,)"
            R"("microphoneMuted":false,"mixer":{"windows":[],"inputEnds":[],"committedEndMs":0,"limiterGain":)" + text +
            R"(},"clocks":{}})"));
        EXPECT_EQ(state.mixer.limiterGain(), gain);
        SpoolHarness harness;
        harness.open()->saveMixerState(state, CaptureMixerStateSave::append);
        const auto plaintexts = documentedPlaintexts(harness.storage->bytes());
        ASSERT_EQ(plaintexts.size(), 1u);
        EXPECT_NE(plaintexts[0].find(R"("limiterGain":)" + text + "}"), std::string::npos) << plaintexts[0];
    }
}

// `count` arrays, each inside the one before.
std::string nestedArrays(size_t count) { return std::string(count, '[') + std::string(count, ']'); }

// The reader's strictness, as the document lists it, on the append the
// spool writes for record(1): one frame with no checkpoint before it, so a
// frame that fails fails the load and leaves the file as it was.
TEST(CaptureSpoolJournalLayoutTests, TheLoadRefusesExactlyWhatTheDocumentSaysAReaderRefuses) {
    const CaptureSpoolRecord plain = makeRecord({.audioBytes = 1});  // audio 0x1f: "Hw=="
    const std::string text = CaptureSpoolFrameCodec::operationText(CaptureSpoolOperation::append(plain));
    ASSERT_EQ(text,
              R"({"type":"append","payload":{"sessionId":"s1","meetingId":"m-s1","sourceId":"mic","sourceKind":"microphone",)"
              R"("sourceEpoch":1,"sequence":1,"eventId":"s1:mic:e1:s1","sourceTimestampMs":100,"audio":"Hw==",)"
              R"("createdAtMs":1100}})");
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        const size_t at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) changed.replace(at, from.size(), to);
        return changed;
    };
    auto withRecord = [&](const std::function<void(CaptureSpoolRecord&)>& change) {
        CaptureSpoolRecord r = plain;
        change(r);
        return r;
    };
    struct Variant {
        const char* name;
        std::string plaintext;
        std::optional<CaptureSpoolRecord> loads;  // nothing: the load fails as corrupt
    };
    const std::vector<Variant> variants = {
        // refused
        {"1.0 for an integer", replaced(R"("sequence":1,)", R"("sequence":1.0,)"), std::nullopt},
        {"1e0 for an integer", replaced(R"("sequence":1,)", R"("sequence":1e0,)"), std::nullopt},
        {"an integer beyond 64 bits", replaced(R"("createdAtMs":1100)", R"("createdAtMs":9223372036854775808)"),
         std::nullopt},
        {"an integer as a string", replaced(R"("sequence":1,)", R"("sequence":"1",)"), std::nullopt},
        {"a key given twice", replaced(R"("sequence":1,)", R"("sequence":1,"sequence":1,)"), std::nullopt},
        {"a key given twice in a nested object",
         replaced(R"("createdAtMs":1100)",
                  R"("createdAtMs":1100,"voiceEvidence":{"evaluatedMask":0,"localVoiceMask":0,"doubleTalkMask":0,"doubleTalkMask":0})"),
         std::nullopt},
        {"a lone high surrogate", replaced(R"("m-s1")", R"("m\ud800")"), std::nullopt},
        {"a low surrogate first", replaced(R"("m-s1")", R"("m\udc00\ud800")"), std::nullopt},
        {"an encoded surrogate", replaced(R"("m-s1")", "\"m\xed\xa0\x80\""), std::nullopt},
        {"a raw control character", replaced(R"("m-s1")", "\"m\x01\""), std::nullopt},
        {"an unknown escape", replaced(R"("m-s1")", R"("m\x41")"), std::nullopt},
        {"base64 with its unused bits set", replaced(R"("Hw==")", R"("Hx==")"), std::nullopt},
        {"base64 without its padding", replaced(R"("Hw==")", R"("Hw")"), std::nullopt},
        {"base64 with a line break", replaced(R"("Hw==")", R"("Hw\n==")"), std::nullopt},
        {"a required member null", replaced(R"("sourceEpoch":1,)", R"("sourceEpoch":null,)"), std::nullopt},
        {"a required member missing", replaced(R"("sourceEpoch":1,)", ""), std::nullopt},
        {"an unlisted kind", replaced(R"("microphone")", R"("Microphone")"), std::nullopt},
        {"an optional boolean given as 1", replaced(R"(1100})", R"(1100,"echoVerified":1})"), std::nullopt},
        {"an optional integer given as a string", replaced(R"(1100})", R"(1100,"hostTimeMs":"7"})"), std::nullopt},
        {"optional evidence out of its bounds",
         replaced(R"(1100})", R"(1100,"voiceEvidence":{"evaluatedMask":1,"localVoiceMask":2,"doubleTalkMask":0}})"),
         std::nullopt},
        // read
        {"spaces and a byte order mark", "\xef\xbb\xbf " + replaced(R"("sequence":1,)", "\"sequence\" : 1 ,\n") + " ",
         plain},
        {"any escape", replaced(R"("m-s1")", R"("\u006D-s\u0031")") , plain},
        {"an escaped slash", replaced(R"("s1:mic:e1:s1")", R"("s1:mic:e1:s1\/")"),
         withRecord([](auto& r) { r.eventId += "/"; })},
        {"an unknown member", replaced(R"(1100})", R"(1100,"later":{"a":[1,2.5]}})"), plain},
        {"an optional member null", replaced(R"(1100})", R"(1100,"hostTimeMs":null,"voiceEvidence":null})"), plain},
        {"-0 for 0", replaced(R"("createdAtMs":1100)", R"("createdAtMs":-0)"),
         withRecord([](auto& r) { r.createdAtMs = 0; })},
        // an unknown member: JSON as above, its numbers never typed
        {"-0 in an unknown member", replaced(R"(1100})", R"(1100,"later":-0})"), plain},
        {"integers beyond 64 bits in an unknown member",
         replaced(R"(1100})", R"(1100,"later":[9223372036854775808,-9223372036854775809]})"), plain},
        {"a number that overflows a double in an unknown member", replaced(R"(1100})", R"(1100,"later":1e400})"),
         std::nullopt},
        {"an integer of 309 digits in an unknown member",
         replaced(R"(1100})", "1100,\"later\":2" + std::string(308, '0') + "}"), std::nullopt},
        {"a key given twice in an unknown member", replaced(R"(1100})", R"(1100,"later":{"a":1,"a":1}})"),
         std::nullopt},
        // depth: the operation's object 1, the payload 2, then the arrays
        {"containers 64 deep", replaced(R"(1100})", "1100,\"later\":" + nestedArrays(62) + "}"), plain},
        {"containers 65 deep", replaced(R"(1100})", "1100,\"later\":" + nestedArrays(63) + "}"), std::nullopt},
        // replayed records are not checked by their own rules
        {"sequence 0, no audio and an event id of another form",
         replaced(R"("sequence":1,"eventId":"s1:mic:e1:s1","sourceTimestampMs":100,"audio":"Hw==")",
                  R"("sequence":0,"eventId":"x","sourceTimestampMs":-5,"audio":"")"),
         withRecord([](auto& r) {
             r.sequence = 0;
             r.eventId = "x";
             r.sourceTimestampMs = -5;
             r.audio = CaptureSpoolAudio();
         })},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        const std::vector<uint8_t> file = sealedFrame(v.plaintext);
        const LoadResult result = loadFile(file);
        if (!v.loads) {
            EXPECT_EQ(result.error, CaptureSpoolError::Case::corrupt);
            EXPECT_EQ(result.fileAfter, file);
            continue;
        }
        ASSERT_TRUE(result.snapshot.has_value());
        ASSERT_EQ(result.snapshot->records.size(), 1u);
        EXPECT_EQ(result.snapshot->records.begin()->second, *v.loads);
    }
}

// What the identities decide in files the spool never writes: two records
// pending at one sequence (the lowest epoch's decides, whatever the order),
// a repair that lists a record outside its range (the identity the append
// left still takes an acknowledgement), an acknowledgement below the stored
// one (the acknowledged sequence is left without an identity).
TEST(CaptureSpoolJournalLayoutTests, IdentitiesInCraftedFilesAreAsDocumented) {
    using Op = CaptureSpoolOperation;
    auto acknowledgementOf = [](const LoadResult&, const std::vector<uint8_t>& file,
                                const CaptureSpoolAcknowledgement& acknowledgement) {
        SpoolHarness harness;
        harness.storage->setBytes(file);
        auto spool = harness.open();
        return spoolErrorOf([&] { spool->acknowledge(acknowledgement); });
    };
    const auto epoch1 = record(1, "mic", "s1", 1);
    const auto epoch2 = record(1, "mic", "s1", 2);
    for (const auto& order : {std::vector<Op>{Op::append(epoch1), Op::append(epoch2)},
                              std::vector<Op>{Op::append(epoch2), Op::append(epoch1)}}) {
        const auto file = framesOf(order);
        const LoadResult loaded = loadFile(file);
        EXPECT_EQ(acknowledgementOf(loaded, file, ackOf(epoch1)), std::nullopt);
        EXPECT_EQ(acknowledgementOf(loaded, file, ackOf(epoch2)), CaptureSpoolError::Case::eventConflict);
    }

    CaptureDeferredAudioRange range;
    range.repair = {"s1", "mic", CaptureSourceKind::microphone, 1, 1, 1, 100, 200,
                    CaptureAudioRepairReason::liveAgeExceeded};
    range.records = {record(1), record(2)};
    const auto repaired = framesOf({Op::append(record(1)), Op::append(record(2)), Op::repair(range)});
    const LoadResult afterRepair = loadFile(repaired);
    ASSERT_TRUE(afterRepair.snapshot.has_value());
    EXPECT_TRUE(afterRepair.snapshot->records.empty());
    EXPECT_EQ(acknowledgementOf(afterRepair, repaired, ackOf(record(2))), std::nullopt)
        << "the identity record 2's append left takes it";

    const auto lower = framesOf({Op::append(record(1)), Op::append(record(2)), Op::append(record(3)),
                                 Op::acknowledgement(ackOf(record(3))), Op::acknowledgement(ackOf(record(1)))});
    const LoadResult afterLower = loadFile(lower);
    ASSERT_TRUE(afterLower.snapshot.has_value());
    EXPECT_EQ(afterLower.snapshot->acknowledgements.at({"s1", "mic"}), 3);
    EXPECT_EQ(acknowledgementOf(afterLower, lower, ackOf(record(3))), CaptureSpoolError::Case::eventConflict);
    EXPECT_EQ(acknowledgementOf(afterLower, lower, ackOf(record(2))), std::nullopt) << "below: nothing written";
    SpoolHarness harness;
    harness.storage->setBytes(lower);
    harness.open()->scrubPlatformEvidence("s1");  // a rewrite
    EXPECT_EQ(documentedPlaintexts(harness.storage->bytes()),
              (std::vector<std::string>{
                  R"({"type":"acknowledgement","payload":{"sessionId":"s1","sourceId":"mic","sourceEpoch":1,"sequence":3,)"
                  R"("eventId":"ack:s1:mic:3"}})"}));
}

// Loads the document describes event by event: a file that ends exactly
// after a checkpoint (a gap for its record, no event), an older file that
// ends in one (no gap, no event), and a first header of length 0 under any
// key (the wrong-key event, counting no complete frame).
TEST(CaptureSpoolJournalLayoutTests, LoadsThatEndAtACheckpointOrFindNoFrameAreAsDocumented) {
    auto capture = DiagnosticsCapture::install();
    const auto checkpoint = CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(2), false));
    const auto version2 = framesOf({CaptureSpoolOperation::append(record(1)), checkpoint});
    const LoadResult ended = loadFile(version2);
    ASSERT_TRUE(ended.snapshot.has_value());
    EXPECT_EQ(ended.snapshot->gapRecords.at("s1"),
              (std::vector<CaptureSessionGap>{makeGap(2, 2, CaptureGapReason::spoolCorrupt)}));
    EXPECT_TRUE(capture->events("spool_torn_tail").empty());
    EXPECT_TRUE(capture->events("spool_damaged_frame").empty());

    // The older layout: the same envelopes without the magic.
    std::vector<uint8_t> legacy;
    const auto offsets = frameOffsets(version2);
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        legacy.insert(legacy.end(), version2.begin() + static_cast<std::ptrdiff_t>(offsets[i]) + 4,
                      version2.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
    }
    const LoadResult older = loadFile(legacy);
    ASSERT_TRUE(older.snapshot.has_value());
    EXPECT_TRUE(older.snapshot->gapRecords.empty());
    EXPECT_EQ(older.snapshot->records.size(), 1u);
    EXPECT_TRUE(capture->events("spool_torn_tail").empty());
    EXPECT_TRUE(capture->events("spool_damaged_frame").empty());

    for (const std::vector<uint8_t>& file : {std::vector<uint8_t>{'K', 'L', 'S', '2', 0, 0, 0, 0},
                                             std::vector<uint8_t>{'K', 'L', 'S', '2', 0, 0, 0, 0, 'x', 'y'},
                                             std::vector<uint8_t>{'K', 'L', 'S', '2', 0, 0, 0, 0, 0, 0}}) {
        const LoadResult result = loadFile(file);
        EXPECT_EQ(result.error, CaptureSpoolError::Case::corrupt);
        EXPECT_EQ(result.fileAfter, file);
    }
    const auto events = capture->events("spool_no_authenticated_frame");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].detail, "complete_frames=0 bytes=8");
    EXPECT_EQ(events[1].detail, "complete_frames=0 bytes=10");
    EXPECT_EQ(events[2].detail, "complete_frames=0 bytes=10");
    DiagnosticsCapture::uninstall();
}

// The render of a mixed record as the document gives it, written out here
// from the document alone: a damaged mixed record is rebuilt with exactly
// this audio, and the state after it holds the last gain.
TEST(CaptureSpoolJournalLayoutTests, AMixedRecordIsRebuiltByTheDocumentedRender) {
    // Loud lanes, so that the limiter works, from a gain below 1.
    CaptureMeetingMixState state;
    state.sessionId = "s1";
    state.meetingId = "m-s1";
    state.sourceId = "mix";
    state.sourceEpoch = 1;
    for (int64_t start : {0, 100}) {
        state.mixer.append(laneChunk(start, 20000), CaptureSourceKind::microphone, start, MixLaneProvenance{});
        state.mixer.append(laneChunk(start, 16000 - static_cast<int16_t>(start)), CaptureSourceKind::meetingAudio,
                           start, MixLaneProvenance{});
    }
    auto text = CaptureFoundation::json::encode(state.toJson());
    text.replace(text.find(R"("limiterGain":1.0)"), 17, R"("limiterGain":0.75)");
    state = CaptureMeetingMixState::fromJson(CaptureFoundation::json::parse(text));

    // The document's render of the oldest window.
    auto laneSamples = [](const CaptureAudioChunk& chunk) {
        std::vector<int64_t> samples(1600);
        for (size_t i = 0; i < 1600; ++i) {
            samples[i] = static_cast<int16_t>(static_cast<uint16_t>(chunk.data[2 * i] | (chunk.data[2 * i + 1] << 8)));
        }
        return samples;
    };
    const auto microphone = laneSamples(laneChunk(0, 20000));
    const auto meetingAudio = laneSamples(laneChunk(0, 16000));
    double g = 0.75;
    const double k = 0.0006248047281837144;
    std::vector<uint8_t> audio;
    for (size_t i = 0; i < 1600; ++i) {
        const int64_t sum = meetingAudio[i] + microphone[i];
        const int64_t magnitude = sum < 0 ? -sum : sum;
        g = g + (1.0 - g) * k;
        g = std::min(g, magnitude <= 32760 ? 1.0 : 32760.0 / static_cast<double>(magnitude));
        double v = static_cast<double>(sum) * g;
        v = std::max(-32760.0, std::min(32760.0, v));
        const auto sample = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v)));
        audio.push_back(static_cast<uint8_t>(sample & 0xff));
        audio.push_back(static_cast<uint8_t>(sample >> 8));
    }

    SpoolHarness harness;
    {
        auto spool = harness.open();
        spool->saveMixerState(state, CaptureMixerStateSave::append);
        auto [mixed, post] = nextMixed(*spool->mixerState("s1"));
        spool->appendMixed(mixed, post);
    }
    // Cut the mixed record's own frame off: its checkpoint is the last frame.
    auto bytes = harness.storage->bytes();
    const auto offsets = frameOffsets(bytes);
    bytes.resize(offsets[offsets.size() - 2]);
    harness.storage->setBytes(bytes);
    auto spool = harness.open();
    const auto pending = spool->pending("s1", std::string("mix"));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].sourceTimestampMs, 0);
    EXPECT_EQ(pending[0].audio.bytes(), audio);
    EXPECT_FALSE(pending[0].voiceEvidence.has_value());
    const auto after = spool->mixerState("s1");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->mixer.limiterGain(), g);
    EXPECT_EQ(after->mixer.committedEndMs(), 100);
    EXPECT_EQ(after->mixer.windowStarts(), std::vector<int64_t>{100});
    EXPECT_EQ(after->committedSequence, 1);
    EXPECT_EQ(after->journalRevision, 2);
}

// Mixer states as the document reads them: the 160 windows counted after a
// repeated start is folded, and the counters' list of refusals read
// leniently but held to its bounds once read.
TEST(CaptureSpoolJournalLayoutTests, MixerStateWindowsAndRefusalCountersReadAsDocumented) {
    const std::string quiet = CaptureFoundation::base64::encode(std::vector<uint8_t>(3200, 0));
    const std::string window = R"({"microphone":")" + quiet + R"(","meetingAudio":")" + quiet + R"(","arrivedAtMs":0})";
    auto windows = [&](const std::vector<int64_t>& starts) {
        std::string list = "[";
        for (int64_t start : starts) list += (list.size() > 1 ? "," : "") + std::to_string(start) + "," + window;
        return list + "]";
    };
    auto text = [&](const std::string& windowList, const std::string& refusals) {
        return R"({"type":"mixerState","payload":{"version":1,"sessionId":"s1","meetingId":"m-s1","sourceId":"mix",)"
               R"("sourceEpoch":1,"committedSequence":0,"microphoneMuted":false,"mixer":{"windows":)" +
               windowList + R"(,"inputEnds":[],"committedEndMs":0,"limiterGain":1,"speakerEvidence":{"ring":[],)"
               R"("hangoverBlocks":0,"counters":{"blocks":0,"evaluated":0,"local":0,"doubleTalk":0,"laneUnfilled":0,)"
               R"("offsetUnknown":0,"aecUnverified":4,"historyIncomplete":0)" +
               refusals + R"(}}},"clocks":{}}})";
    };
    std::vector<int64_t> starts;
    for (int64_t i = 0; i < 160; ++i) starts.push_back(i * 100);
    std::vector<int64_t> repeated = starts;
    repeated.push_back(500);
    std::vector<int64_t> tooMany = starts;
    tooMany.push_back(16000);
    const std::string tens = R"(,"aecUnverifiedByRefusal":[0,0,0,0,0,0,0,0,0,0])";
    struct Variant {
        const char* name;
        std::string plaintext;
        std::optional<size_t> windows;  // nothing: the load fails as corrupt
        std::string refusals;           // the list the state holds after the load
    };
    const std::vector<Variant> variants = {
        {"160 windows", text(windows(starts), tens), 160, "[0,0,0,0,0,0,0,0,0,0]"},
        {"161 pairs, one start given twice", text(windows(repeated), tens), 160, "[0,0,0,0,0,0,0,0,0,0]"},
        {"161 windows", text(windows(tooMany), tens), std::nullopt, ""},
        {"a negative refusal count", text(windows({0}), R"(,"aecUnverifiedByRefusal":[0,0,0,-1,0,0,0,0,0,0])"),
         std::nullopt, ""},
        {"nine refusal counts", text(windows({0}), R"(,"aecUnverifiedByRefusal":[1,1,1,1,1,1,1,1,1])"), 1,
         "[0,0,0,0,0,0,0,0,0,4]"},
        {"a refusal count beyond 64 bits",
         text(windows({0}), R"(,"aecUnverifiedByRefusal":[0,0,0,0,0,0,0,0,0,9223372036854775808])"), 1,
         "[0,0,0,0,0,0,0,0,0,4]"},
        {"no refusal list", text(windows({0}), ""), 1, "[0,0,0,0,0,0,0,0,0,4]"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        const std::vector<uint8_t> file = sealedFrame(v.plaintext);
        const LoadResult result = loadFile(file);
        if (!v.windows) {
            EXPECT_EQ(result.error, CaptureSpoolError::Case::corrupt);
            EXPECT_EQ(result.fileAfter, file);
            continue;
        }
        ASSERT_TRUE(result.snapshot.has_value());
        const CaptureFoundation::JsonValue& state = result.snapshot->mixerStates.at("s1");
        const CaptureFoundation::JsonValue& mixer = state.at("mixer");
        EXPECT_EQ(mixer.at("windows").size(), *v.windows * 2);
        EXPECT_EQ(CaptureFoundation::json::encode(mixer.at("speakerEvidence").at("counters").at("aecUnverifiedByRefusal")),
                  v.refusals);
    }
}

// Gaps whose end is below their start merge by the rule of ordinary ones,
// their ends as they stand, live and in replay alike.
TEST(CaptureSpoolJournalLayoutTests, InvertedGapsMergeAsDocumented) {
    using R = CaptureGapReason;
    auto gap = [](int64_t start, int64_t end) {
        CaptureSessionGap g = makeGap(1, 1, R::transportUnavailable);
        g.startSequence = start;
        g.endSequence = end;
        return g;
    };
    auto ends = [](const std::vector<CaptureSessionGap>& list) {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& g : list) out.emplace_back(g.startSequence, g.endSequence);
        return out;
    };
    using Ends = std::vector<std::pair<int64_t, int64_t>>;
    struct Row {
        const char* name;
        std::vector<CaptureSessionGap> recorded;
        Ends held;
    };
    const std::vector<Row> rows = {
        {"inside a gap before it", {gap(1, 10), gap(5, 3)}, {{1, 10}}},
        {"right after a gap's end", {gap(4, 4), gap(5, 3)}, {{4, 4}}},
        {"a gap after it at the same start", {gap(5, 7), gap(5, 3)}, {{5, 3}, {5, 7}}},
        {"meeting no gap", {gap(1, 2), gap(9, 6)}, {{1, 2}, {9, 6}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SpoolHarness harness;
        auto spool = harness.open();
        std::vector<CaptureSpoolOperation> operations;
        for (const auto& g : row.recorded) {
            spool->recordGap(g);
            operations.push_back(CaptureSpoolOperation::gap(g));
        }
        EXPECT_EQ(ends(spool->gaps("s1")), row.held);
        const LoadResult replayed = loadFile(framesOf(operations));
        ASSERT_TRUE(replayed.snapshot.has_value());
        EXPECT_EQ(ends(replayed.snapshot->gapRecords.at("s1")), row.held);
    }
}

}  // namespace
