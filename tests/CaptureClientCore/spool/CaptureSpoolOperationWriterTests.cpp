/*
 * Holds the direct operation writer to the text that the general JSON encoder gives for the same
 * operation. For each record, the direct and general forms of the writer are run and compared with
 * the reference, where a refused text counts as a result of its own. The inputs are a table of
 * strings, a table of optional fields and extreme numbers, and seeded random records. The last
 * test goes through a real spool: it opens the stored frames, compares their texts in order, and
 * loads the file back.
 */
#include "CaptureClientCore/spool/CaptureSpoolOperationWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using CaptureFoundation::JsonEncodingError;
namespace json = CaptureFoundation::json;

// What the journal wrote through the operation's JSON value: the reference
// the direct writer must give byte for byte (or fail as it fails).
struct Written {
    std::optional<std::string> text;  // nothing: a JsonEncodingError
    // Two refusals compare equal, while a refusal differs from any text, even an empty one. A
    // writer that accepts what the encoder refuses therefore fails the comparison.
    bool operator==(const Written&) const = default;
};

// Runs one writer on a string that already holds seven characters and returns what follows them,
// so a writer that overwrites its output instead of appending gives a different result. Only
// JsonEncodingError counts as a refusal; any other exception passes through and fails the test.
// Whatever was written before a refusal is dropped and not compared.
template <class F>
Written writtenBy(F&& write) {
    try {
        std::string text = "prefix:";  // the writers append
        write(text);
        return {text.substr(7)};
    } catch (const JsonEncodingError&) {
        return {std::nullopt};
    }
}

// Keys are left unsorted and slashes unescaped, so the comparison also fixes the order of the
// members and the plain form of "/".
Written reference(const CaptureSpoolOperation& operation) {
    return writtenBy([&](std::string& out) {
        out += json::encode(operation.toJson(), {.escapeSlash = false, .sortedKeys = false});
    });
}

// Every way the writer can write the operations of one record: the three
// direct forms and the general one, each against the JSON value.
void expectSameAsReference(const CaptureSpoolRecord& record) {
    using Writer = CaptureSpoolOperationWriter;
    const CaptureSpoolOperation append = CaptureSpoolOperation::append(record);
    EXPECT_EQ(writtenBy([&](std::string& out) { Writer::appendAppend(out, record); }), reference(append));
    EXPECT_EQ(writtenBy([&](std::string& out) { Writer::append(out, append); }), reference(append));
    for (const bool mixed : {false, true}) {
        const CaptureSpoolOperation checkpoint = CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record, mixed));
        EXPECT_EQ(writtenBy([&](std::string& out) { Writer::appendCheckpoint(out, record, mixed); }),
                  reference(checkpoint));
        EXPECT_EQ(writtenBy([&](std::string& out) { Writer::append(out, checkpoint); }), reference(checkpoint));
    }
    // The acknowledgement carries no meetingId. When that field holds invalid text, the append is
    // refused while the acknowledgement must still be written, so each form is compared with its
    // own reference.
    const CaptureSpoolAcknowledgement acknowledgement{record.sessionId, record.sourceId, record.sourceEpoch,
                                                      record.sequence, record.eventId};
    const CaptureSpoolOperation acknowledged = CaptureSpoolOperation::acknowledgement(acknowledgement);
    EXPECT_EQ(writtenBy([&](std::string& out) { Writer::appendAcknowledgement(out, acknowledgement); }),
              reference(acknowledged));
    EXPECT_EQ(writtenBy([&](std::string& out) { Writer::append(out, acknowledged); }), reference(acknowledged));
}

CapturePlatformEvidence platformEvidence() {
    CapturePlatformEvidence evidence;
    evidence.lagFrames = 2;
    evidence.surface = PlatformSurface::meetWeb;
    evidence.active = {1, 4};
    evidence.transitions = {{1, true, 20}, {3, false, 70}};
    return evidence;
}

// The name goes into the first entry and is the only text a caller can vary, which lets a test
// place invalid bytes deep inside the roster. The count matches the two entries.
CapturePlatformRoster platformRoster(std::string name) {
    CapturePlatformRoster roster;
    roster.epoch = 3;
    roster.complete = true;
    roster.count = 2;
    roster.entries = {{1, "ref/1", 0, std::move(name), true, false}, {2, "ref-2", 4, "Bo", false, true}};
    return roster;
}

struct TextCase {
    const char* name;
    std::string text;
};

// Texts that exercise every branch of the string writer, and those it refuses.
const std::vector<TextCase>& texts() {
    // The list is built once and returned by reference. Its last eight texts are invalid UTF-8, a
    // number the refusal test relies on, so adding or removing an invalid text means changing the
    // count there.
    static const std::vector<TextCase> cases{
        {"empty", ""},
        {"plain", "6f1d3c2a-8b4e-4f7a-9c1d-2e3f4a5b6c7d"},
        {"quotes", "say \"hi\""},
        {"backslashes", "C:\\spool\\\\x"},
        {"slash kept", "a/b/c"},
        {"named escapes", "\b\f\n\r\t"},
        {"other controls", std::string("\x01\x1f\x7f", 3)},
        {"nul inside", std::string("a\0b", 3)},
        {"long mixed", "0123456789abcdef\"0123456789\\abcdef\n0123456789abcdef"},
        {"two-byte", "caf\xc3\xa9"},
        {"three-byte", "\xe2\x82\xac 10"},
        {"four-byte", "\xf0\x9f\x8e\xa4 mic"},
        {"largest scalar", "\xf4\x8f\xbf\xbf"},
        {"stray continuation", "a\x80z"},
        {"invalid lead", "\xff"},
        {"truncated sequence", "ab\xc3"},
        {"overlong", "\xc0\xaf"},
        {"overlong three", "\xe0\x80\xaf"},
        {"surrogate", "\xed\xa0\x80"},
        {"above the largest", "\xf4\x90\x80\x80"},
        {"invalid after plain run", "abcdefghijklmnop\xfe"},
    };
    return cases;
}

TEST(CaptureSpoolOperationWriterTest, EveryStringFieldIsWrittenAsTheJsonWriterWritesIt) {
    for (const auto& [name, text] : texts()) {
        SCOPED_TRACE(name);
        for (int field = 0; field < 4; ++field) {
            CaptureSpoolRecord value = record(7);
            // The record is made anew on each pass, so exactly one field holds the text under test
            // and a mismatch points to that field.
            std::string* target[] = {&value.sessionId, &value.meetingId, &value.sourceId, &value.eventId};
            *target[field] = text;
            expectSameAsReference(value);
        }
    }
}

TEST(CaptureSpoolOperationWriterTest, TheInvalidTextsAreRefusedByBoth) {
    // The table above is meant to hold texts the JSON writer refuses.
    int refused = 0;
    for (const auto& [name, text] : texts()) {
        CaptureSpoolRecord value = record(1);
        value.eventId = text;
        // Only the reference is asked here. That the direct writer refuses the same texts follows
        // from the comparison in the test before.
        if (!reference(CaptureSpoolOperation::append(value)).text) ++refused;
    }
    EXPECT_EQ(refused, 8);
}

TEST(CaptureSpoolOperationWriterTest, EveryOptionalFieldPresentOrAbsent) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas below captures anything.
        void (*change)(CaptureSpoolRecord&);
    };
    // False and zero are present values, so they must be written differently from a field that was
    // never set. Audio of 0, 1 and 2 bytes covers the short ends of base64's groups of three;
    // there 0xfb gives "+w==" and 0xff 0x00 gives "/wA=", which bring in the two symbols beyond
    // letters and digits.
    const std::vector<Case> cases{
        {"none", [](CaptureSpoolRecord&) {}},
        {"voice evidence", [](CaptureSpoolRecord& r) { r.voiceEvidence = CaptureVoiceEvidence{1023, 5, 8}; }},
        {"platform evidence", [](CaptureSpoolRecord& r) { r.platformEvidence = platformEvidence(); }},
        {"platform roster", [](CaptureSpoolRecord& r) { r.platformRoster = platformRoster("Ana \"A\" \xc3\xa9"); }},
        {"roster with invalid text", [](CaptureSpoolRecord& r) { r.platformRoster = platformRoster("\xff"); }},
        {"echo verified", [](CaptureSpoolRecord& r) { r.echoVerified = true; }},
        {"echo not verified", [](CaptureSpoolRecord& r) { r.echoVerified = false; }},
        {"host time", [](CaptureSpoolRecord& r) { r.hostTimeMs = 5000; }},
        {"host time zero", [](CaptureSpoolRecord& r) { r.hostTimeMs = 0; }},
        {"all",
         [](CaptureSpoolRecord& r) {
             // With all five optional fields present at once, their order and the commas between
             // them are checked too.
             r.voiceEvidence = CaptureVoiceEvidence{7, 1, 2};
             r.platformEvidence = platformEvidence();
             r.platformRoster = platformRoster("Bo");
             r.echoVerified = true;
             r.hostTimeMs = -1;
         }},
        {"meeting audio", [](CaptureSpoolRecord& r) { r.sourceKind = CaptureSourceKind::meetingAudio; }},
        {"no audio", [](CaptureSpoolRecord& r) { r.audio = CaptureSpoolAudio(); }},
        {"one audio byte", [](CaptureSpoolRecord& r) { r.audio = CaptureSpoolAudio(std::vector<uint8_t>{0xfb}); }},
        {"two audio bytes", [](CaptureSpoolRecord& r) { r.audio = CaptureSpoolAudio(std::vector<uint8_t>{0xff, 0}); }},
        {"extreme numbers",
         [](CaptureSpoolRecord& r) {
             r.sourceEpoch = std::numeric_limits<int64_t>::max();
             // The smallest int64_t has no positive counterpart, so digits can't be produced by
             // simply negating it first.
             r.sequence = std::numeric_limits<int64_t>::min();
             r.sourceTimestampMs = -1;
             r.createdAtMs = 0;
             r.hostTimeMs = std::numeric_limits<int64_t>::min();
             r.voiceEvidence = CaptureVoiceEvidence{-3, std::numeric_limits<int64_t>::max(), 0};
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        CaptureSpoolRecord value = makeRecord({.sequence = 3, .audioBytes = 3200});
        change(value);
        expectSameAsReference(value);
    }
}

TEST(CaptureSpoolOperationWriterTest, ACheckpointWithAnyDigestAndOtherKindsMatchTheirJson) {
    CaptureSpoolCheckpoint checkpoint(record(2), false);
    // Five bytes can't be a SHA-256 digest, which has 32. The direct checkpoint form takes a
    // record and a flag and has no way to receive this digest, so the case goes through the
    // general form, which must write what the checkpoint holds.
    checkpoint.mixedAudioSha256 = std::vector<uint8_t>{1, 2, 3, 4, 5};
    const auto operations = {
        CaptureSpoolOperation::checkpoint(checkpoint),
        CaptureSpoolOperation::gap(makeGap(1, 4, CaptureGapReason::sourceInterrupted)),
        CaptureSpoolOperation::stop(stopOf("s/1", 9, CaptureTerminationReason::explicitStop)),
        CaptureSpoolOperation::mixedDeltaCommit({record(5), CaptureMeetingMixDelta{}}),
    };
    for (const auto& operation : operations) {
        EXPECT_EQ(writtenBy([&](std::string& out) { CaptureSpoolOperationWriter::append(out, operation); }),
                  reference(operation));
        // The frame codec must give the same text as the writer. The reference is dereferenced
        // without a check, so an operation added to this list has to be one the encoder accepts.
        EXPECT_EQ(CaptureSpoolFrameCodec::operationText(operation), *reference(operation).text);
    }
}

// Seeded random records: strings drawn mostly from bytes that need care
// (quotes, backslashes, controls, UTF-8 lead and continuation bytes), every
// optional field at random, numbers over the whole range.
TEST(CaptureSpoolOperationWriterTest, SeededRandomRecordsMatchTheJsonValueByteForByte) {
    // The seed is fixed and the standard defines this engine's output, so the traced index of a
    // failing record leads back to the same record on the next run.
    std::mt19937_64 random(20261228);
    const std::string alphabet("aZ09-:/ \"\\\b\f\n\r\t\x01\x1f\x7f", 18);
    auto text = [&](bool allowInvalid) {
        std::string out;
        const size_t length = random() % 40;
        // The length is a lower bound, not an exact size: a four-byte sequence added at 38 bytes
        // ends the string at 42.
        while (out.size() < length) {
            const uint64_t pick = random() % 100;
            // About 60 in 100 picks are plain characters, 25 come from the alphabet above and 12
            // are valid multi-byte sequences. The last 3 are raw high bytes if invalid text is
            // allowed, and valid sequences otherwise.
            if (pick < 60) {
                out.push_back("abcdefghijklmnopqrstuvwxyz0123456789-:"[random() % 38]);
            } else if (pick < 85) {
                out.push_back(alphabet[random() % alphabet.size()]);
            } else if (pick < 97 || !allowInvalid) {
                // The last sequence is U+D7FF, the final code point before the surrogates, which a
                // check on the lead byte 0xED alone would wrongly refuse.
                static const char* const sequences[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xa4", "\xed\x9f\xbf"};
                out += sequences[random() % 4];
            } else {
                out.push_back(static_cast<char>(0x80 + random() % 128));  // often invalid
            }
        }
        return out;
    };
    // A quarter of the numbers span the whole 64-bit range, a quarter lie from -999 to 0, and half
    // lie from 0 to 99999.
    auto number = [&] {
        switch (random() % 4) {
            case 0: return static_cast<int64_t>(random());
            case 1: return -static_cast<int64_t>(random() % 1000);
            default: return static_cast<int64_t>(random() % 100000);
        }
    };
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        SCOPED_TRACE(i);
        CaptureSpoolRecord value;
        // At most one string field per record may get raw high bytes, chosen by the last digit of
        // i. For digits 4 to 9 none may, so those records stay valid.
        value.sessionId = text(i % 10 == 0);
        value.meetingId = text(i % 10 == 1);
        value.sourceId = text(i % 10 == 2);
        value.eventId = text(i % 10 == 3);
        value.sourceKind = random() % 2 ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio;
        value.sourceEpoch = number();
        value.sequence = number();
        value.sourceTimestampMs = number();
        value.createdAtMs = number();
        std::vector<uint8_t> audio(random() % 70);
        for (auto& byte : audio) byte = static_cast<uint8_t>(random());
        value.audio = CaptureSpoolAudio(std::move(audio));
        // Braces evaluate their elements from left to right, so the three draws fall in a fixed
        // order and the sequence stays repeatable.
        if (random() % 2) value.voiceEvidence = CaptureVoiceEvidence{number(), number(), number()};
        if (random() % 8 == 0) value.platformEvidence = platformEvidence();
        if (random() % 8 == 0) value.platformRoster = platformRoster(text(false) + "x");
        if (random() % 2) value.echoVerified = random() % 2 == 0;
        if (random() % 2) value.hostTimeMs = number();
        if (!reference(CaptureSpoolOperation::append(value)).text) ++refused;
        expectSameAsReference(value);
    }
    // Both sides of the comparison were exercised.
    EXPECT_GT(refused, 10);
    // Only 4 in 10 records, 1200 of the 3000, can hold raw bytes at all, and many of those draw
    // none.
    EXPECT_LT(refused, 1000);
}

// The spool's own frames of appends and acknowledgements hold exactly the
// texts the JSON values give, frame for frame, at the lengths those texts
// give, and load back to the same state.
TEST(CaptureSpoolOperationWriterTest, TheSpoolsFramesHoldTheReferenceTextsAndLoadBack) {
    SpoolHarness harness;
    std::vector<std::string> expected;
    const auto referenceText = [](const CaptureSpoolOperation& operation) { return *reference(operation).text; };
    {
        auto spool = harness.open();
        for (int64_t sequence = 1; sequence <= 40; ++sequence) {
            // Odd turns go to one source and even turns to the other, and (sequence + 1) / 2
            // numbers each from 1 to 20: turns 1 and 2 both give 1, turns 3 and 4 both give 2.
            CaptureSpoolRecord value = makeRecord({.session = "6f1d3c2a-8b4e-4f7a-9c1d-2e3f4a5b6c7d",
                                                   .source = sequence % 2 ? "mic \"1\"" : "caf\xc3\xa9/src",
                                                   .sequence = (sequence + 1) / 2,
                                                   .audioBytes = 3200});
            if (sequence % 3 == 0) value.voiceEvidence = CaptureVoiceEvidence{1023, 1, 2};
            if (sequence % 4 == 0) value.echoVerified = true;
            if (sequence % 5 == 0) value.hostTimeMs = 123 + sequence;
            spool->append(value);
            // One append to the spool leaves two frames, the checkpoint first and the record after
            // it, so the expected texts are pushed in that order.
            expected.push_back(referenceText(CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(value, false))));
            expected.push_back(referenceText(CaptureSpoolOperation::append(value)));
            // Turns 7, 14, 21, 28 and 35 acknowledge. The last ones are number 18 of the first
            // source (turn 35) and number 14 of the second (turn 28), which decides what is left
            // at the end.
            if (sequence % 7 == 0) {
                spool->acknowledge(ackOf(value));
                expected.push_back(referenceText(CaptureSpoolOperation::acknowledgement(ackOf(value))));
            }
        }
    }
    const std::vector<uint8_t> file = harness.storage->bytes();
    const std::vector<size_t> offsets = frameOffsets(file);
    // The list of offsets has one more entry than there are frames, the end of the last frame, so
    // offsets[i + 1] below exists for every i. Here that is 80 frames from appends and 5 from
    // acknowledgements, giving 86 offsets.
    ASSERT_EQ(offsets.size(), expected.size() + 1);
    CaptureSpoolFrameCodec codec = harness.codec();
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> plaintext;
        ASSERT_TRUE(codec.openFrame(file, static_cast<int64_t>(offsets[i]), plaintext));
        EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), expected[i]);
        // The distance to the next frame must equal the length computed from the text's size
        // alone.
        EXPECT_EQ(static_cast<int64_t>(offsets[i + 1] - offsets[i]), CaptureSpoolFrameCodec::frameLength(expected[i].size()));
    }
    // What the spool held is what a relaunch reads back.
    const LoadResult loaded = loadFile(file);
    ASSERT_TRUE(loaded.snapshot);
    // The same bytes are loaded in two ways, directly from the copied file and by reopening the
    // spool on its storage, and both must give the same state.
    EXPECT_EQ(*loaded.snapshot, harness.open()->snapshot());
    EXPECT_EQ(loaded.snapshot->records.size(), 8u);  // 19-20 of one source, 15-20 of the other
}

}  // namespace
