/*
 * Pins down the recording format: which bundle settings are accepted, the exact JSON text of
 * headers, events and manifest, and how records are sealed and their key is wrapped. JSON is
 * compared as text and then decoded again, so both the spelling and the round trip are covered.
 * Each record is encrypted with one record key and bound to its file and position, and that key is
 * wrapped for the recipient's public key inside the manifest. The sealing tests alter bytes,
 * order, file or key and check which kind of error results. A change that breaks these
 * expectations may leave existing recordings unreadable.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/pilot/LaneRecorderConfiguration.h"
#include "CaptureClientCore/pilot/LaneRecordingFormat.h"
#include "PilotTestSupport.h"
#include "foundation/Json.h"

namespace {

using namespace CaptureClientCore;
using namespace PilotTesting;
using CapturePlatform::PropertyListValue;
using LaneRecordingFormat::File;
namespace json = CaptureFoundation::json;

const P256PrivateKey& recipientKey() {
    static const P256PrivateKey key = P256PrivateKey::generate();
    return key;
}

// A fixed 32-byte key, the size AES-256 needs, so tests in this group can seal and open without a
// manifest.
std::vector<uint8_t> recordKeyBytes() { return std::vector<uint8_t>(32, 0x5a); }

// ---- Configuration -----------------------------------------------------------

TEST(LaneRecorderConfigurationTests, SwitchAndKeyRules) {
    const std::string key = publicKeyBase64(recipientKey());
    // The uncompressed form has 65 bytes: the prefix 0x04, then 32 bytes each for X and Y.
    auto raw = recipientKey().publicKey().x963();
    std::vector<uint8_t> compressed(raw.begin(), raw.begin() + 33);
    // X with the prefix 0x02 is a proper compressed point, so it is refused for its form and not
    // for being invalid.
    compressed[0] = 0x02;
    std::vector<uint8_t> offCurve(raw.begin(), raw.end());
    // Flips one bit in the last byte of Y. Length and prefix stay right, so only a check against
    // the curve equation can refuse it.
    offCurve[64] ^= 0x01;
    std::vector<uint8_t> longer(raw.begin(), raw.end());
    longer.push_back(0);
    const auto b64 = [](const std::vector<uint8_t>& b) { return CaptureFoundation::base64::encode(std::span<const uint8_t>(b)); };
    struct Case {
        const char* name;
        std::optional<PropertyListValue> enabled;
        std::optional<PropertyListValue> publicKey;
        bool expected;
    };
    // Only a boolean true turns the switch on; a number or a text that looks like true does not.
    // The key must be unbroken base64 of exactly 65 bytes, so neighbours of 64 and 66 bytes are
    // tried as well.
    const std::vector<Case> cases = {
        {"true and valid key", PropertyListValue::makeBoolean(true), PropertyListValue::makeString(key), true},
        {"number 1", PropertyListValue::makeInteger(1), PropertyListValue::makeString(key), false},
        {"string true", PropertyListValue::makeString("true"), PropertyListValue::makeString(key), false},
        {"false", PropertyListValue::makeBoolean(false), PropertyListValue::makeString(key), false},
        {"missing switch", std::nullopt, PropertyListValue::makeString(key), false},
        {"missing key", PropertyListValue::makeBoolean(true), std::nullopt, false},
        {"key not a string", PropertyListValue::makeBoolean(true), PropertyListValue::makeData(bytesOf("x")), false},
        {"line break in base64", PropertyListValue::makeBoolean(true),
         PropertyListValue::makeString(key.substr(0, 40) + "\n" + key.substr(40)), false},
        {"64 bytes", PropertyListValue::makeBoolean(true),
         PropertyListValue::makeString(b64(std::vector<uint8_t>(raw.begin(), raw.end() - 1))), false},
        {"66 bytes", PropertyListValue::makeBoolean(true), PropertyListValue::makeString(b64(longer)), false},
        {"compressed 33 bytes", PropertyListValue::makeBoolean(true), PropertyListValue::makeString(b64(compressed)), false},
        {"not on the curve", PropertyListValue::makeBoolean(true), PropertyListValue::makeString(b64(offCurve)), false},
    };
    for (const auto& c : cases) {
        std::vector<CapturePlatform::PropertyListDictionaryEntry> entries;
        // An unset field adds no entry at all, which makes it a missing key and not one with an
        // empty value.
        if (c.enabled) entries.push_back({LaneRecorderConfiguration::enabledKey, *c.enabled});
        if (c.publicKey) entries.push_back({LaneRecorderConfiguration::publicKeyKey, *c.publicKey});
        auto configuration = LaneRecorderConfiguration::resolve(bundle(entries));
        EXPECT_EQ(configuration.has_value(), c.expected) << c.name;
        if (configuration) {
            // The accepted key must be the same point that went in, byte for byte.
            EXPECT_EQ(configuration->recipient.x963(), raw) << c.name;
        }
    }
    EXPECT_FALSE(LaneRecorderConfiguration::resolve(bundle({})));
    // A value that is not a dictionary, and a null pointer below, count as switched off and raise
    // no error.
    EXPECT_FALSE(LaneRecorderConfiguration::resolve(PropertyListValue::makeString("not a dictionary")));
    EXPECT_FALSE(PilotMeasurementFlag::isTrue(nullptr));
}

TEST(LaneRecorderConfigurationTests, VersionsAreTextOrEmpty) {
    const std::string key = publicKeyBase64(recipientKey());
    auto withNumbers = LaneRecorderConfiguration::resolve(bundle({
        {LaneRecorderConfiguration::enabledKey, PropertyListValue::makeBoolean(true)},
        {LaneRecorderConfiguration::publicKeyKey, PropertyListValue::makeString(key)},
        {"CFBundleShortVersionString", PropertyListValue::makeReal(1.5)},
        {"CFBundleVersion", PropertyListValue::makeInteger(42)},
    }));
    ASSERT_TRUE(withNumbers);
    // Version numbers of the wrong type do not stop recording. They are not converted either: the
    // real 1.5 gives an empty text, not "1.5".
    EXPECT_EQ(withNumbers->appVersion, "");
    EXPECT_EQ(withNumbers->build, "");
    auto withText = LaneRecorderConfiguration::resolve(bundle({
        {LaneRecorderConfiguration::enabledKey, PropertyListValue::makeBoolean(true)},
        {LaneRecorderConfiguration::publicKeyKey, PropertyListValue::makeString(key)},
        {"CFBundleShortVersionString", PropertyListValue::makeString("2.1")},
        {"CFBundleVersion", PropertyListValue::makeString("210")},
    }));
    ASSERT_TRUE(withText);
    EXPECT_EQ(withText->appVersion, "2.1");
    EXPECT_EQ(withText->build, "210");
}

// ---- JSON forms --------------------------------------------------------------

TEST(LaneRecordingFormatTests, HeadersAndEventsEncodeSortedWithoutNullsOrEscapedSlashes) {
    // Compared as text, since parsing would hide key order, nulls and escaping.
    EXPECT_EQ(LaneRecordingFormat::encodeJson(LaneRecorderEvent::begin(5).toJson()), R"({"kind":"begin","wallMs":5})");
    EXPECT_EQ(LaneRecordingFormat::encodeJson(LaneRecorderEvent::mute(9, false, std::nullopt).toJson()),
              R"({"kind":"mute","muted":false,"wallMs":9})");
    // The pair becomes two separate keys. In the event above, where it is absent, both are left
    // out instead of being written as null.
    EXPECT_EQ(LaneRecordingFormat::encodeJson(LaneRecorderEvent::mute(9, true, std::pair<int64_t, int64_t>{100, 400}).toJson()),
              R"({"kind":"mute","muted":true,"wallMs":9,"zeroedFromMs":100,"zeroedToMs":400})");
    // The counts are passed in another order, to show that nested keys are sorted too.
    EXPECT_EQ(LaneRecordingFormat::encodeJson(
                  LaneRecorderEvent::end(7, {{"mic.rec", 1}, {"meeting.rec", 0}, {"mixed.rec", 0}, {"events.rec", 2}}).toJson()),
              R"({"counts":{"events.rec":2,"meeting.rec":0,"mic.rec":1,"mixed.rec":0},"kind":"end","wallMs":7})");
    // Sorting applies to object keys only: the excluded ids stay 9, 7 as given.
    EXPECT_EQ(LaneRecordingFormat::encodeJson(LaneRecorderEvent::aecExclusion(3, {9, 7}, {7}, true).toJson()),
              R"({"currentProcessObjectIds":[7],"excludedProcessObjectIds":[9,7],"kind":"aecExclusion","playerIncluded":true,"wallMs":3})");

    LaneFrameHeader mic;
    mic.t = 100;
    mic.rawT = 90;
    mic.wallMs = 1700000000000;
    mic.sourceId = "mic/built-in";
    mic.epoch = 2;
    // False and zero are written out, while hostNs and echoRefusal are left out because they are
    // not set yet.
    EXPECT_EQ(LaneRecordingFormat::encodeJson(mic.toJson()),
              R"({"echoVerified":false,"epoch":2,"rawFallback":false,"rawT":90,"reanchoredByMs":0,"sourceId":"mic/built-in","t":100,"wallMs":1700000000000})");
    // The largest unsigned 64-bit value. Passing through a signed integer or a double would change
    // it, so the round trip proves it is kept whole.
    mic.hostNs = 18446744073709551615ull;
    mic.echoRefusal = "delay_changed";
    auto decoded = LaneFrameHeader::fromJson(json::parse(LaneRecordingFormat::encodeJson(mic.toJson())));
    EXPECT_EQ(decoded, mic);

    MixedFrameHeader mixed;
    mixed.sequence = 4;
    mixed.t = 400;
    mixed.wallMs = 11;
    // The arguments are the evaluated, local voice and double talk masks, in that order, as the
    // text below shows.
    mixed.voiceEvidence = CaptureVoiceEvidence::make(3, 1, 2);
    EXPECT_EQ(LaneRecordingFormat::encodeJson(mixed.toJson()),
              R"({"sequence":4,"t":400,"voiceEvidence":{"doubleTalkMask":2,"evaluatedMask":3,"localVoiceMask":1},"wallMs":11})");
    EXPECT_EQ(MixedFrameHeader::fromJson(json::parse(LaneRecordingFormat::encodeJson(mixed.toJson()))), mixed);
}

TEST(LaneRecordingFormatTests, DecodingToleratesUnknownKeysAndRefusesMissingOrWrongFields) {
    // Left without its closing brace so that a further key can be appended. An unknown key must be
    // ignored, which lets a reader open headers that carry additional fields.
    const std::string frame = R"({"echoVerified":true,"epoch":1,"rawFallback":true,"rawT":5,"reanchoredByMs":0,"sourceId":"s","t":5,"wallMs":1)";
    EXPECT_NO_THROW(LaneFrameHeader::fromJson(json::parse(frame + R"(,"future":1})")));
    // The same frame without "t": a required field that is missing is an error and does not fall
    // back to a default.
    EXPECT_THROW(LaneFrameHeader::fromJson(json::parse(R"({"echoVerified":true,"epoch":1,"rawFallback":true,"rawT":5,"reanchoredByMs":0,"sourceId":"s","wallMs":1})")),
                 CaptureFoundation::JsonDecodingError);
    EXPECT_THROW(LaneRecorderEvent::fromJson(json::parse(R"({"kind":"drop","wallMs":1,"lane":"microphone"})")),
                 CaptureFoundation::JsonDecodingError);
    // The keys are not in sorted order here, which decoding must accept although encoding never
    // produces it.
    auto drop = LaneRecorderEvent::fromJson(json::parse(R"({"wallMs":1,"lane":"meeting","kind":"drop","reason":"duplicate","rawT":3})"));
    EXPECT_EQ(drop, LaneRecorderEvent::drop(1, LaneRecorderEvent::Lane::meeting, "duplicate", 3));
}

TEST(LaneRecordingFormatTests, FilesFailuresAndAssociatedData) {
    EXPECT_EQ(LaneRecordingFormat::fileFromRawValue("mic.rec"), File::mic);
    EXPECT_EQ(LaneRecordingFormat::fileFromRawValue("events.rec"), File::events);
    // The raw value is the complete file name, so a name without its extension is not recognised.
    EXPECT_FALSE(LaneRecordingFormat::fileFromRawValue("mic"));
    // The text that binds a record to its place: file name, colon and zero-based position in
    // decimal. Changing this form would make records sealed earlier impossible to open.
    EXPECT_EQ(textOf(LaneRecordingFormat::associatedData(File::events, 12)), "events.rec:12");
    EXPECT_EQ(textOf(LaneRecordingFormat::associatedData(File::mic, 0)), "mic.rec:0");
    EXPECT_EQ(LaneRecorderFailure::rawValue(LaneRecorderFailure::Case::keyWrap), "key_wrap");
    EXPECT_EQ(LaneRecorderFailure::fromRawValue("session_id"), LaneRecorderFailure::Case::sessionId);
    EXPECT_FALSE(LaneRecorderFailure::fromRawValue("Seal"));
}

TEST(LaneRecordingFormatTests, ManifestRoundTripsWithSortedKeys) {
    LaneRecordingManifest manifest;
    manifest.sessionId = "s1";
    manifest.meetingId = "m/1";
    manifest.createdAtWallMs = 77;
    manifest.client.appVersion = "1.0";
    manifest.client.build = "9";
    // Wrapping is random, so the manifest's full text differs from run to run. The checks below
    // therefore compare the fixed parts before and after the random values.
    manifest.key = LaneRecordingFormat::wrap(recordKeyBytes(), recipientKey().publicKey());
    const std::string text = LaneRecordingFormat::encodeJson(manifest.toJson());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(R"({"client":{"appVersion":"1.0","build":"9","platform":"macos"},"createdAtWallMs":77,"format":"kelbrin-lane-recording","frameDurationMs":100,"key":{"alg":"ECDH-P256+HKDF-SHA256+A256GCM","ephemeralPublicKey":")", 0), 0u) << text;
    EXPECT_NE(text.find(R"("meetingId":"m/1","sampleRateHz":16000,"sessionId":"s1","version":1})"), std::string::npos) << text;
    EXPECT_EQ(LaneRecordingManifest::fromJson(json::parse(text)), manifest);
}

// ---- Sealing and key wrap -------------------------------------------------

TEST(LaneRecordingSealingTests, RecordsOpenOnlyInTheirFileAndPosition) {
    const auto key = recordKeyBytes();
    std::vector<uint8_t> file;
    for (uint64_t i = 0; i < 3; ++i) {
        // Each record is sealed with its own position, so the header and the fill value show
        // afterwards which one was opened.
        auto record = LaneRecordingFormat::sealRecord(File::mic, i, bytesOf("{\"i\":" + std::to_string(i) + "}"),
                                                      std::vector<uint8_t>(3200, static_cast<uint8_t>(i)), key);
        file.insert(file.end(), record.begin(), record.end());
    }
    auto opened = LaneRecordingFormat::openRecords(file, File::mic, key);
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(textOf(opened[2].header), "{\"i\":2}");
    EXPECT_EQ(opened[2].payload, std::vector<uint8_t>(3200, 2));

    // The bytes and the key are right, but the first record was sealed as "mic.rec:0" and is now
    // opened as "meeting.rec:0".
    EXPECT_THROW(LaneRecordingFormat::openRecords(file, File::meeting, key), CaptureFoundation::CryptoError);
    // The three records are equally long, because their headers have the same length: 36 + 7 +
    // 3200 = 3243 bytes each. Dividing by 3 thus gives exact record borders.
    const size_t recordBytes = file.size() / 3;
    // Removing the first record moves the second to position 0, although it was sealed for
    // position 1.
    std::vector<uint8_t> withoutFirst(file.begin() + static_cast<std::ptrdiff_t>(recordBytes), file.end());
    EXPECT_THROW(LaneRecordingFormat::openRecords(withoutFirst, File::mic, key), CaptureFoundation::CryptoError);
    // Holds the second record followed by the first, so both are intact but out of place.
    std::vector<uint8_t> swapped(file.begin() + static_cast<std::ptrdiff_t>(recordBytes),
                                 file.begin() + static_cast<std::ptrdiff_t>(2 * recordBytes));
    swapped.insert(swapped.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(recordBytes));
    EXPECT_THROW(LaneRecordingFormat::openRecords(swapped, File::mic, key), CaptureFoundation::CryptoError);
    auto otherKey = key;
    // One changed bit in the key is enough for authentication to fail.
    otherKey[0] ^= 1;
    EXPECT_THROW(LaneRecordingFormat::openRecords(file, File::mic, otherKey), CaptureFoundation::CryptoError);

    // An event record sealed as the sixth of "events.rec" opens only there.
    auto sixth = LaneRecordingFormat::sealRecord(File::events, 5, bytesOf("{}"), {}, key);
    // Skips the 4-byte length in front: open() takes the sealed box itself, from nonce to tag.
    auto box = std::span<const uint8_t>(sixth).subspan(4);
    EXPECT_NO_THROW(LaneRecordingFormat::open(box, key, LaneRecordingFormat::associatedData(File::events, 5)));
    EXPECT_THROW(LaneRecordingFormat::open(box, key, LaneRecordingFormat::associatedData(File::events, 0)),
                 CaptureFoundation::CryptoError);
}

TEST(LaneRecordingSealingTests, FramingSizes) {
    const auto key = recordKeyBytes();
    const std::string header = R"({"kind":"begin","wallMs":1})";
    // The plaintext starts with 4 bytes for the header's length, which lets a reader tell where
    // the header stops and the payload begins.
    EXPECT_EQ(LaneRecordingFormat::framePlaintext(bytesOf(header), {}).size(), 4 + header.size());
    auto record = LaneRecordingFormat::sealRecord(File::events, 0, bytesOf(header), {}, key);
    // The 36 bytes are the record length (4), the nonce (12), the header length (4) and the tag
    // (16). This header has 27 characters, so the record has 63 bytes.
    EXPECT_EQ(record.size(), 36 + header.size());
    // The length is little-endian and does not count its own 4 bytes: 63 - 4 = 59, or 32 + 27. The
    // last byte is cast before shifting because it could otherwise reach the sign bit of an int.
    const uint32_t length = record[0] | record[1] << 8 | record[2] << 16 | static_cast<uint32_t>(record[3]) << 24;
    EXPECT_EQ(length, 32 + header.size());
    auto opened = LaneRecordingFormat::openRecords(record, File::events, key);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(textOf(opened[0].header), header);
    EXPECT_TRUE(opened[0].payload.empty());
    // An empty file is a valid recording without records, not an error.
    EXPECT_TRUE(LaneRecordingFormat::openRecords({}, File::events, key).empty());
}

// A record cut short by an interrupted append, or a stray partial length,
// costs only itself: every complete record before it is kept.
TEST(LaneRecordingSealingTests, TornTailKeepsEveryCompleteRecord) {
    const auto key = recordKeyBytes();
    std::vector<uint8_t> whole;
    for (uint64_t i = 0; i < 2; ++i) {
        auto r = LaneRecordingFormat::sealRecord(File::events, i, bytesOf("{}"), {}, key);
        whole.insert(whole.end(), r.begin(), r.end());
    }
    auto third = LaneRecordingFormat::sealRecord(File::events, 2, bytesOf("{}"), {}, key);
    // Cuts inside the length (1 and 3 bytes), right after it (4), and one byte before the end. A
    // full record here has 36 + 2 = 38 bytes, so the last case keeps 37.
    for (size_t keep : {size_t{1}, size_t{3}, size_t{4}, third.size() - 1}) {
        auto torn = whole;
        torn.insert(torn.end(), third.begin(), third.begin() + static_cast<std::ptrdiff_t>(keep));
        size_t tornBytes = 0;
        auto opened = LaneRecordingFormat::openRecords(torn, File::events, key, &tornBytes);
        EXPECT_EQ(opened.size(), 2u) << keep;
        // The reported tail is what was left over, counted from the end of the last complete
        // record and including any part of the length.
        EXPECT_EQ(tornBytes, keep) << keep;
    }
    // A length below nonce and tag is damage, not a torn tail.
    auto damaged = whole;
    // Nonce and tag alone need 12 + 16 = 28 bytes, so 27 is the largest length that can never be
    // valid. The 27 bytes added next make the record complete by its own count, so it cannot pass
    // for one that was cut short.
    damaged.insert(damaged.end(), {27, 0, 0, 0});
    damaged.resize(damaged.size() + 27);
    try {
        LaneRecordingFormat::openRecords(damaged, File::events, key);
        FAIL() << "no error";
    } catch (const LaneRecorderFailure& failure) {
        // The failure must be the recorder's own type, raised over the length. A CryptoError would
        // not be caught here and would fail the test.
        EXPECT_EQ(failure.failureCase(), LaneRecorderFailure::Case::seal);
    }
}

TEST(LaneRecordingSealingTests, WrapUnwrapAndFingerprint) {
    const auto key = recordKeyBytes();
    const auto& recipient = recipientKey();
    // The same key is wrapped twice for one recipient. Ephemeral key, salt and wrapped bytes must
    // differ each time, while the fingerprint depends on the recipient alone.
    auto a = LaneRecordingFormat::wrap(key, recipient.publicKey());
    auto b = LaneRecordingFormat::wrap(key, recipient.publicKey());
    EXPECT_EQ(a.alg, "ECDH-P256+HKDF-SHA256+A256GCM");
    // Base64 turns 3 bytes into 4 characters, with padding: the 65-byte public key gives 88, and
    // nonce, key and tag, 12 + 32 + 16 = 60 bytes, give 80.
    EXPECT_EQ(a.ephemeralPublicKey.size(), 88u);
    EXPECT_EQ(a.salt.size(), 44u);
    EXPECT_EQ(a.wrapped.size(), 80u);
    EXPECT_NE(a.ephemeralPublicKey, b.ephemeralPublicKey);
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.wrapped, b.wrapped);
    EXPECT_EQ(a.recipientFingerprint, b.recipientFingerprint);
    EXPECT_EQ(a.recipientFingerprint.size(), 64u);
    EXPECT_EQ(a.recipientFingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto raw = recipient.publicKey().x963();
    // The fingerprint is the SHA-256 of the 65 raw key bytes, not of their base64 text, written as
    // 64 lower-case hex digits.
    EXPECT_EQ(a.recipientFingerprint, CaptureFoundation::crypto::sha256Hex(std::span<const uint8_t>(raw)));

    auto unwrapped = LaneRecordingFormat::unwrap(a, recipient);
    EXPECT_EQ(std::vector<uint8_t>(unwrapped.span().begin(), unwrapped.span().end()), key);
    EXPECT_TRUE(LaneRecordingFormat::unwrap(b, recipient) == CaptureFoundation::SecureBytes(key));

    auto wrongFingerprint = a;
    // unwrap() does not consult the fingerprint, so a different one still lets the right private
    // key open the wrap.
    wrongFingerprint.recipientFingerprint = std::string(64, '0');
    EXPECT_NO_THROW(LaneRecordingFormat::unwrap(wrongFingerprint, recipient));

    // Takes a copy, so each altered wrap stays separate, and requires the keyWrap failure for
    // fields that cannot be used as they stand.
    auto expectKeyWrap = [&](LaneRecordingFormat::WrappedKey w, const char* name) {
        try {
            LaneRecordingFormat::unwrap(w, recipient);
            ADD_FAILURE() << name;
        } catch (const LaneRecorderFailure& failure) {
            EXPECT_EQ(failure.failureCase(), LaneRecorderFailure::Case::keyWrap) << name;
        }
    };
    auto lower = a;
    // The algorithm name is compared exactly, including upper and lower case.
    lower.alg = "ecdh-p256+hkdf-sha256+a256gcm";
    expectKeyWrap(lower, "alg case");
    auto badSalt = a;
    // A trailing space makes the base64 invalid, as decoding does not skip white space.
    badSalt.salt += " ";
    expectKeyWrap(badSalt, "salt base64");
    // Here the fields are all well formed and the private key is the wrong one, so the error comes
    // from decryption and has a different type.
    EXPECT_THROW(LaneRecordingFormat::unwrap(a, P256PrivateKey::generate()), CaptureFoundation::CryptoError);
}

TEST(LaneRecordingSealingTests, PrivateKeyScalarRoundTrip) {
    auto key = P256PrivateKey::generate();
    auto again = P256PrivateKey::fromRawScalar(key.rawScalar());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), key.publicKey());
    // A P-256 scalar must lie between 1 and the group order minus 1. Zero is below that range and
    // 32 bytes of 0xff are above it, so neither gives a key.
    EXPECT_FALSE(P256PrivateKey::fromRawScalar(std::vector<uint8_t>(32, 0)));
    EXPECT_FALSE(P256PrivateKey::fromRawScalar(std::vector<uint8_t>(32, 0xff)));
    // Decodes the same base64 text that the bundle setting holds, and must arrive at the same
    // public key.
    EXPECT_EQ(LaneRecordingFormat::recipientKey(publicKeyBase64(key)), key.publicKey());
}

}  // namespace
