/*
 * Covers the spool record from JSON to memory and back: which keys it writes, what the decoder
 * refuses, when a record counts as valid, how platform data is removed and how audio buffers are
 * shared. Two builders feed the tests: minimalRecord sets the required fields, and fullRecord adds
 * the optional ones on top. The tests change a copy, or its JSON, and compare the result with the
 * original. Decoding and isValid are tested apart, the first on JSON values and the second on
 * records built in memory.
 */
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// A valid record with the optional fields unset. The validity cases each start from it and change
// it, so it has to stay valid for the refused rows to prove anything.
CaptureSpoolRecord minimalRecord() {
    CaptureSpoolRecord record;
    record.sessionId = "s1";
    record.meetingId = "m1";
    record.sourceId = "mic";
    record.sourceKind = CaptureSourceKind::microphone;
    record.sourceEpoch = 2;
    record.sequence = 17;
    record.eventId = "s1:mic:e2:s17";
    record.sourceTimestampMs = 1600;
    record.audio = std::vector<uint8_t>{0x01, 0xFF, 0x80, 0x00};
    record.createdAtMs = 1700000000000;
    return record;
}

CaptureSpoolRecord fullRecord() {
    CaptureSpoolRecord record = minimalRecord();
    record.sourceKind = CaptureSourceKind::meetingAudio;
    // The bits of 3 and 12 do not overlap, and both lie within 1023, the lowest ten bits.
    // Inconsistent masks would not survive the round trip, as the decoder test shows.
    record.voiceEvidence = CaptureVoiceEvidence{1023, 3, 12};
    // An empty result from make would leave the field unset without any error, which is why the
    // full-record test first asserts that both platform fields are present.
    record.platformEvidence = CapturePlatformEvidence::make(1, PlatformSurface::meetWeb, PlatformCueHealth::ok, {2, 5},
                                                            {CapturePlatformTransition{5, true, 40}});
    record.platformRoster = CapturePlatformRoster::make(
        PlatformSurface::meetWeb, 1, true, 1, {CapturePlatformRosterEntry{2, "ref-2", 0, "Ann", false, false}});
    record.echoVerified = false;
    record.hostTimeMs = 123456;
    return record;
}

// Written even for a minimal record. Reading fails if one of them is missing or null.
const std::set<std::string> kRequiredKeys = {"sessionId", "meetingId", "sourceId",          "sourceKind",
                                             "sourceEpoch", "sequence", "eventId",          "sourceTimestampMs",
                                             "audio",     "createdAtMs"};
// Left out of the JSON when unset. On reading, a null counts the same as a missing key.
const std::set<std::string> kOptionalKeys = {"voiceEvidence", "platformEvidence", "platformRoster", "echoVerified",
                                             "hostTimeMs"};

TEST(CaptureSpoolRecordTests, MinimalRecordLeavesOptionalKeysOutAndRoundTrips) {
    const CaptureSpoolRecord record = minimalRecord();
    const JsonValue encoded = record.toJson();
    EXPECT_EQ(keysOf(encoded), kRequiredKeys);
    // The bytes 01 FF 80 00 split into a full group of three, Af+A, and one byte left over, AA==.
    // The plus sign belongs to the standard base64 alphabet; the URL-safe one would have a minus
    // there.
    EXPECT_EQ(encoded["audio"], "Af+AAA==");
    EXPECT_EQ(encoded["sourceKind"], "microphone");
    EXPECT_EQ(CaptureSpoolRecord::fromJson(json::parse(json::encode(encoded))), record);
}

TEST(CaptureSpoolRecordTests, FullRecordWritesEveryKeyAndRoundTrips) {
    const CaptureSpoolRecord record = fullRecord();
    // Fatal, since with a field unset the key comparison below would fail for a reason that has
    // nothing to do with toJson.
    ASSERT_TRUE(record.platformEvidence && record.platformRoster);
    const JsonValue encoded = record.toJson();
    std::set<std::string> all = kRequiredKeys;
    all.insert(kOptionalKeys.begin(), kOptionalKeys.end());
    EXPECT_EQ(keysOf(encoded), all);
    EXPECT_EQ(encoded["sourceKind"], "meeting_audio");
    // A false flag must still be written. Treating false as unset would turn a known answer into
    // an absent one after a round trip.
    EXPECT_EQ(encoded["echoVerified"], false);
    EXPECT_TRUE(encoded["voiceEvidence"].is_object());
    EXPECT_TRUE(encoded["platformEvidence"].is_object());
    EXPECT_TRUE(encoded["platformRoster"].is_object());
    EXPECT_EQ(CaptureSpoolRecord::fromJson(json::parse(json::encode(encoded))), record);
}

TEST(CaptureSpoolRecordTests, NullOptionalsReadAsAbsentAndUnknownKeysAreIgnored) {
    JsonValue value = minimalRecord().toJson();
    // The minimal JSON has none of these keys, so the loop adds them as nulls.
    for (const auto& key : kOptionalKeys) value[key] = nullptr;
    value["futureField"] = "x";
    EXPECT_EQ(CaptureSpoolRecord::fromJson(value), minimalRecord());
}

TEST(CaptureSpoolRecordTests, DecodingRefusesMissingNullAndMistypedValues) {
    // Starting from the full record keeps the optional keys present and valid, so a failure can be
    // traced to the one key that was changed.
    const JsonValue good = fullRecord().toJson();
    for (const auto& key : kRequiredKeys) {
        JsonValue missing = good;
        missing.erase(key);
        EXPECT_THROW(CaptureSpoolRecord::fromJson(missing), JsonDecodingError) << "missing " << key;
        JsonValue null = good;
        null[key] = nullptr;
        EXPECT_THROW(CaptureSpoolRecord::fromJson(null), JsonDecodingError) << "null " << key;
    }
    struct Bad {
        const char* key;
        JsonValue value;
    };
    // Many entries are close to the right type: a number as text, a fraction for an integer, 1 for
    // a boolean. None is converted. The voiceEvidence entry has the right types, but its
    // localVoiceMask of 2 has a bit that is not set in its evaluatedMask of 1, and decoding
    // refuses that as well.
    const std::vector<Bad> bad = {
        {"sessionId", 5},
        {"sourceKind", "meetingAudio"},  // the raw value is "meeting_audio"
        {"sourceEpoch", "2"},
        {"sequence", 1.5},
        {"sourceTimestampMs", true},
        {"audio", "Af+AAA"},    // padding missing
        {"audio", "Af+A AA=="},  // whitespace
        {"audio", 12},
        {"createdAtMs", "now"},
        {"voiceEvidence", JsonValue::object({{"evaluatedMask", 1}, {"localVoiceMask", 2}, {"doubleTalkMask", 0}})},
        {"echoVerified", 1},
        {"hostTimeMs", "5"},
        {"platformEvidence", "x"},
        {"platformRoster", JsonValue::array()},
    };
    // Being optional does not make a key lenient: a present value of the wrong kind throws and is
    // not read as absent.
    for (const auto& entry : bad) {
        JsonValue value = good;
        value[entry.key] = entry.value;
        EXPECT_THROW(CaptureSpoolRecord::fromJson(value), JsonDecodingError) << entry.key << " " << entry.value;
    }
    EXPECT_THROW(CaptureSpoolRecord::fromJson(JsonValue::array()), JsonDecodingError);
}

TEST(CaptureSpoolRecordTests, WithoutPlatformEvidenceClearsOnlyEvidenceAndRoster) {
    const CaptureSpoolRecord record = fullRecord();
    const CaptureSpoolRecord scrubbed = record.withoutPlatformEvidence();
    EXPECT_FALSE(scrubbed.platformEvidence);
    EXPECT_FALSE(scrubbed.platformRoster);
    EXPECT_EQ(scrubbed.voiceEvidence, record.voiceEvidence);
    EXPECT_EQ(scrubbed.echoVerified, record.echoVerified);
    EXPECT_EQ(scrubbed.hostTimeMs, record.hostTimeMs);
    // Comparing whole records also catches a change in fields that are not listed above, such as
    // the audio or the ids.
    CaptureSpoolRecord expected = record;
    expected.platformEvidence.reset();
    expected.platformRoster.reset();
    EXPECT_EQ(scrubbed, expected);
    // Repeating the removal, or applying it to a record with nothing to remove, changes nothing.
    EXPECT_EQ(scrubbed.withoutPlatformEvidence(), scrubbed);
    EXPECT_EQ(minimalRecord().withoutPlatformEvidence(), minimalRecord());
}

TEST(CaptureSpoolRecordTests, ValidityRule) {
    struct Case {
        const char* name;
        std::function<void(CaptureSpoolRecord&)> change;
        bool valid;
    };
    // The limits differ by field: the two timestamps may be 0, epoch and sequence start at 1, and
    // the four ids and the audio must not be empty. Each refused row breaks a single rule, so a
    // rule that gets dropped shows up under its own name.
    const std::vector<Case> cases = {
        {"as built", [](CaptureSpoolRecord&) {}, true},
        {"source timestamp 0", [](CaptureSpoolRecord& r) { r.sourceTimestampMs = 0; }, true},
        {"created at 0", [](CaptureSpoolRecord& r) { r.createdAtMs = 0; }, true},
        {"epoch and sequence 1", [](CaptureSpoolRecord& r) { r.sourceEpoch = r.sequence = 1; }, true},
        {"one audio byte", [](CaptureSpoolRecord& r) { r.audio = std::vector<uint8_t>{0}; }, true},
        {"optional fields ignored",
         [](CaptureSpoolRecord& r) {
             // Negative here is accepted, unlike in createdAtMs and sourceTimestampMs, because the
             // optional fields take no part in the rule.
             r.hostTimeMs = -5;
             r.voiceEvidence = CaptureVoiceEvidence{0, 0, 0};
         },
         true},
        {"sequence 0", [](CaptureSpoolRecord& r) { r.sequence = 0; }, false},
        {"negative sequence", [](CaptureSpoolRecord& r) { r.sequence = -1; }, false},
        {"epoch 0", [](CaptureSpoolRecord& r) { r.sourceEpoch = 0; }, false},
        {"empty event id", [](CaptureSpoolRecord& r) { r.eventId.clear(); }, false},
        {"empty session id", [](CaptureSpoolRecord& r) { r.sessionId.clear(); }, false},
        {"empty meeting id", [](CaptureSpoolRecord& r) { r.meetingId.clear(); }, false},
        {"empty source id", [](CaptureSpoolRecord& r) { r.sourceId.clear(); }, false},
        {"negative created at", [](CaptureSpoolRecord& r) { r.createdAtMs = -1; }, false},
        {"negative source timestamp", [](CaptureSpoolRecord& r) { r.sourceTimestampMs = -1; }, false},
        {"no audio", [](CaptureSpoolRecord& r) { r.audio = CaptureSpoolAudio(); }, false},
    };
    for (const auto& c : cases) {
        CaptureSpoolRecord record = minimalRecord();
        c.change(record);
        EXPECT_EQ(record.isValid(), c.valid) << c.name;
    }
}

TEST(CaptureSpoolRecordTests, AudioIsSharedOnCopyAndComparedByBytes) {
    std::vector<uint8_t> frame(3200);
    // The cast keeps the value modulo 256, so i = 37 gives 259 - 256 = 3. As 7 is odd, the pattern
    // passes through all 256 byte values before it repeats.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    CaptureSpoolRecord record = minimalRecord();
    record.audio = frame;
    const CaptureSpoolRecord copy = record;
    // Copying a record shares its audio buffer, so a copy does not duplicate the 3200 bytes.
    EXPECT_TRUE(copy.audio.sharesBuffer(record.audio));
    EXPECT_EQ(copy.audio.bytes(), frame);
    EXPECT_EQ(record.audio.size(), 3200u);

    // A separately built buffer with the same bytes is equal; one byte off is not.
    CaptureSpoolRecord rebuilt = minimalRecord();
    // Assigning from the vector builds a second buffer, so equality cannot rest on the buffers
    // being the same one.
    rebuilt.audio = frame;
    EXPECT_FALSE(rebuilt.audio.sharesBuffer(record.audio));
    EXPECT_EQ(rebuilt, record);
    // Flips the lowest bit of the last byte, which a comparison that stops early would miss. The
    // audio already stored in record must not follow this change to frame, or the two records
    // would still be equal.
    frame[3199] ^= 1;
    rebuilt.audio = frame;
    EXPECT_NE(rebuilt, record);

    // Empty audio: default and built from no bytes are the same value.
    EXPECT_EQ(CaptureSpoolAudio(), CaptureSpoolAudio(std::vector<uint8_t>{}));
    EXPECT_TRUE(CaptureSpoolAudio().empty());
    // Equal empty values still report no shared buffer, so sharesBuffer cannot stand in for an
    // equality test.
    EXPECT_FALSE(CaptureSpoolAudio().sharesBuffer(CaptureSpoolAudio()));
    EXPECT_EQ(CaptureSpoolAudio().toJson(), "");
    EXPECT_TRUE(CaptureSpoolAudio::fromJson("").empty());

    // A 3200-byte frame is 4268 base64 characters and reads back equal.
    const JsonValue encoded = record.audio.toJson();
    // 3200 bytes are 1066 groups of three with two bytes left over, which makes 1067 groups of
    // four characters: 1067 * 4 = 4268, the last of them padding.
    EXPECT_EQ(encoded.get_ref<const std::string&>().size(), 4268u);
    EXPECT_EQ(CaptureSpoolAudio::fromJson(encoded), record.audio);
}

}  // namespace
}  // namespace CaptureClientCore
