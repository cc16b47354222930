/*
 * Checks how spool operations become bytes and are read back. An operation is written as JSON
 * text, sealed with AES-GCM, put as base64 into a JSON envelope beside a version number, and
 * framed by the magic KLS2 and a four-byte length. The tests follow that path in both directions,
 * then damage one layer at a time (header, envelope, box, operation) and check which error or
 * result comes out. Damaged input is made either by altering a good frame or by wrapping
 * hand-written envelope text. gtest builds a new fixture for each test, so crypto, key and codec
 * carry nothing from one test to the next.
 */
#include "CaptureClientCore/spool/CaptureSpoolFrameCodec.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
using Type = CaptureSpoolOperation::OperationType;

// Copies the characters alone, with no terminating zero, so offsets in the text are also offsets
// in the bytes.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Session, source and epoch are fixed and only the committed sequence varies. The version keeps
// its default, which the mixed commit test relies on when it sets another one to get a refusal.
CaptureMeetingMixState mixState(int64_t committedSequence) {
    CaptureMeetingMixState state;
    state.sessionId = "s1";
    state.meetingId = "m-s1";
    state.sourceId = "mix";
    state.sourceEpoch = 1;
    state.committedSequence = committedSequence;
    return state;
}

class CaptureSpoolFrameCodecTests : public ::testing::Test {
protected:
    AESGCMCaptureSpoolCrypto crypto;
    std::vector<uint8_t> key = testKey();
    // Members are initialised in the order they are declared, and the codec is built from crypto
    // and key, so both must stay above it.
    CaptureSpoolFrameCodec codec{crypto, key};

    // A frame around an envelope text of our choosing.
    static std::vector<uint8_t> frameAround(const std::string& envelope) {
        // The length counts the envelope alone, highest byte first, and not the eight header
        // bytes. The envelope "x" gives K L S 2, then 0 0 0 1, then x: nine bytes in all. Nothing
        // checks the envelope here, so broken ones can be framed with a correct header.
        std::vector<uint8_t> out = {'K', 'L', 'S', '2'};
        const uint32_t length = static_cast<uint32_t>(envelope.size());
        out.push_back(uint8_t(length >> 24));
        out.push_back(uint8_t(length >> 16));
        out.push_back(uint8_t(length >> 8));
        out.push_back(uint8_t(length));
        out.insert(out.end(), envelope.begin(), envelope.end());
        return out;
    }
    // Seals any text under the fixture's key, whether or not it is a valid operation. The nonce is
    // random, so two calls with the same text give different boxes; a test that compares boxes
    // must keep the result of one call.
    std::string sealedText(const std::string& operationText) {
        return CaptureFoundation::base64::encode(crypto.seal(bytesOf(operationText), key));
    }
};

TEST_F(CaptureSpoolFrameCodecTests, MagicAtAnOffset) {
    // Twelve bytes with the magic at 2 and at 8, the second one ending exactly at the end of the
    // data.
    const std::vector<uint8_t> data = bytesOf("xxKLS2yyKLS2");
    struct Case {
        int64_t offset;
        bool expected;
    };
    // Offset 9 leaves only three bytes, 12 is the end itself, and -1 and 100 lie outside the data.
    // These must answer false without reading beyond the bytes.
    const Case cases[] = {{-1, false}, {0, false}, {2, true}, {8, true}, {9, false}, {12, false}, {100, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureSpoolFrameCodec::hasFrameMagic(data, c.offset), c.expected) << c.offset;
    }
    // The last four bytes are read at length - 4; nothing fits at length - 3.
    EXPECT_TRUE(CaptureSpoolFrameCodec::hasFrameMagic(data, static_cast<int64_t>(data.size()) - 4));
    // The size is made signed before the subtraction because offsets are signed 64-bit values,
    // which can also be negative.
    EXPECT_FALSE(CaptureSpoolFrameCodec::hasFrameMagic(data, static_cast<int64_t>(data.size()) - 3));
}

TEST_F(CaptureSpoolFrameCodecTests, NextMagicSearch) {
    const std::vector<uint8_t> data = bytesOf("xxKLS2yyKLS2");
    struct Case {
        int64_t after;
        std::optional<int64_t> expected;
    };
    // The search includes its starting position: from 2 it finds 2, while from 3 it has passed
    // that magic and finds 8. To move on from a magic already tried, a caller must therefore start
    // one byte later.
    const Case cases[] = {{0, 2}, {2, 2}, {3, 8}, {8, 8}, {9, std::nullopt}, {12, std::nullopt}, {40, std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureSpoolFrameCodec::nextFrameMagic(data, c.after), c.expected) << c.after;
    }
    // With fewer than four bytes there is no position to try, so the search must end at once. A
    // last position computed as size minus 4 would be below zero here.
    EXPECT_EQ(CaptureSpoolFrameCodec::nextFrameMagic(bytesOf("KLS"), 0), std::nullopt);
    EXPECT_EQ(CaptureSpoolFrameCodec::nextFrameMagic({}, 0), std::nullopt);
}

TEST_F(CaptureSpoolFrameCodecTests, FrameLayoutAndEnvelope) {
    const auto gap = makeGap(5, 9, CaptureGapReason::spoolFull);
    const auto frame = codec.encodeFrame(CaptureSpoolOperation::gap(gap));
    // Stops the test before the header bytes are indexed, since a frame of eight bytes or fewer
    // would have no envelope to look at.
    ASSERT_GT(frame.size(), 8u);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "KLS2");
    // Each byte is widened before it is shifted. A plain uint8_t is promoted to a signed int, and
    // a high byte of 128 or more shifted by 24 would not fit in one.
    const uint32_t length = (uint32_t(frame[4]) << 24) | (uint32_t(frame[5]) << 16) | (uint32_t(frame[6]) << 8) | frame[7];
    ASSERT_EQ(length, frame.size() - 8);
    const JsonValue envelope = json::parse(std::string(frame.begin() + 8, frame.end()));
    ASSERT_TRUE(envelope.is_object());
    // Exactly two keys, so a field added to the envelope fails here and not only in the byte
    // comparison of the next test.
    EXPECT_EQ(envelope.size(), 2u);
    EXPECT_EQ(envelope.at("version"), 1);
    const auto box = CaptureFoundation::base64::decode(envelope.at("ciphertext").get<std::string>());
    ASSERT_TRUE(box);
    // Opens the box with the crypto object directly and not through the codec, so a matching
    // mistake in the codec's writer and reader cannot hide.
    const auto plaintext = crypto.open(*box, key);
    const JsonValue operation = json::parse(std::string(plaintext.begin(), plaintext.end()));
    EXPECT_EQ(operation.at("type"), "gap");
    EXPECT_TRUE(json::equivalent(operation.at("payload"), gap.toJson()));

    const auto decoded = codec.decodeVersion2Frame(frame, 0);
    // The next offset is where a following frame would start; for a single frame at 0 that is the
    // size of the data.
    EXPECT_EQ(decoded.next, static_cast<int64_t>(frame.size()));
    EXPECT_EQ(decoded.operation.type, Type::gap);
    EXPECT_EQ(decoded.operation.as<CaptureSessionGap>(), gap);
}

// The envelope is written without the JSON writer: its bytes must be the
// ones the writer gives for the same envelope, for every length of
// ciphertext (each remainder of the base64 padding).
TEST_F(CaptureSpoolFrameCodecTests, TheEnvelopeBytesAreTheJsonWritersBytes) {
    // Sealing adds a fixed number of bytes, so the consecutive sizes 0 to 3 reach every remainder
    // modulo 3 whatever that number is. The two large sizes cover lengths that need more than one
    // byte of the length field.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{4096}, size_t{70000}}) {
        SCOPED_TRACE(size);
        std::string text(size, 'a');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        std::vector<uint8_t> frame;
        // The text is sealed as it stands and need not be an operation, which allows any length,
        // zero included.
        codec.appendFrameOfText(frame, text);
        ASSERT_GE(frame.size(), 8u);
        const std::string envelopeText(frame.begin() + 8, frame.end());
        const CaptureSpoolEnvelope envelope = CaptureSpoolFrameCodec::readEnvelope(
            std::span<const uint8_t>(frame.data() + 8, frame.size() - 8));
        EXPECT_EQ(envelope.version, 1);
        // Both options matter to the bytes. Base64 uses the slash, so escaping it would lengthen
        // the text, and sorting would put ciphertext ahead of version.
        EXPECT_EQ(envelopeText, json::encode(envelope.toJson(), {.escapeSlash = false, .sortedKeys = false}));
        const std::vector<uint8_t> opened = crypto.open(envelope.ciphertext, key);
        EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
        // This overload takes the length of the operation text, not of the frame, and must account
        // for the sealing, the base64 padding, the envelope and the header.
        EXPECT_EQ(static_cast<int64_t>(frame.size()), CaptureSpoolFrameCodec::frameLength(size))
            << "the length the capacity rules reckon with";
    }
}

TEST_F(CaptureSpoolFrameCodecTests, EmptyListEncodesToNothingAndFramesFollowInOrder) {
    EXPECT_TRUE(codec.encodeFrames({}).empty());
    // Three different types, so a swapped or dropped frame shows in the list of types read back.
    const std::vector<CaptureSpoolOperation> operations = {
        CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(1), false)),
        CaptureSpoolOperation::append(record(1)),
        CaptureSpoolOperation::stop(stopOf("s1", 5, CaptureTerminationReason::explicitStop)),
    };
    const auto bytes = codec.encodeFrames(operations);
    EXPECT_EQ(typesOf(bytes), (std::vector<Type>{Type::checkpoint, Type::append, Type::stop}));
}

TEST_F(CaptureSpoolFrameCodecTests, FrameLengthFollowsFromTheOperationTextAlone) {
    // Setting optional fields lengthens the operation text, so the computed length has to follow
    // the fields that are really present.
    auto withEvidence = record(12);
    withEvidence.echoVerified = true;
    withEvidence.hostTimeMs = 77;
    CaptureDeferredAudioRange range{{"s1", "mic", CaptureSourceKind::microphone, 1, 3, 4, 300, 500,
                                     CaptureAudioRepairReason::liveAgeExceeded},
                                    {record(3), record(4)}};
    const std::vector<CaptureSpoolOperation> operations = {
        CaptureSpoolOperation::append(record(1)),
        CaptureSpoolOperation::append(makeRecord({.sequence = 2, .audioBytes = 3200})),
        CaptureSpoolOperation::append(withEvidence),
        CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(9), true)),
        CaptureSpoolOperation::acknowledgement(ackOf(record(7))),
        CaptureSpoolOperation::gap(makeGap(1, 1000000, CaptureGapReason::liveAgeExceeded)),
        CaptureSpoolOperation::repair(range),
        CaptureSpoolOperation::mixerState(mixState(4)),
    };
    for (const auto& operation : operations) {
        for (int repeat = 0; repeat < 5; ++repeat) {  // random nonces never change the length
            // The call is static and gets neither crypto nor key, so it cannot seal the operation
            // and measure the result. It has to arrive at the same number by arithmetic, for every
            // kind of operation listed.
            EXPECT_EQ(CaptureSpoolFrameCodec::frameLength(operation),
                      static_cast<int64_t>(codec.encodeFrame(operation).size()))
                << toString(operation.type);
        }
    }
}

TEST_F(CaptureSpoolFrameCodecTests, DamagedHeadersAreCorrupt) {
    const auto good = codec.encodeFrame(CaptureSpoolOperation::append(record(1)));
    auto zeroLength = good;
    zeroLength[4] = zeroLength[5] = zeroLength[6] = zeroLength[7] = 0;
    auto tooLong = good;
    tooLong[7] = static_cast<uint8_t>(tooLong[7] + 1);
    auto noMagic = good;
    noMagic[0] = 'X';
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t offset;
    };
    // Seven bytes are one short of a header, and the two bad offsets lie outside the data. All six
    // must end in the same corrupt error, so callers of the throwing reader need only handle one
    // case.
    const std::vector<Case> cases = {
        {"length 0", zeroLength, 0},
        {"length past the end", tooLong, 0},
        {"no magic", noMagic, 0},
        {"seven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), 0},
        {"offset past the end", good, static_cast<int64_t>(good.size()) + 1},
        {"negative offset", good, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spoolErrorOf([&] { codec.decodeVersion2Frame(c.bytes, c.offset); }), CaptureSpoolError::Case::corrupt)
            << c.name;
    }
    // The same for a legacy frame: length, then envelope.
    std::vector<uint8_t> legacyZero = {0, 0, 0, 0, '{', '}'};
    EXPECT_EQ(spoolErrorOf([&] { codec.decodeLegacyFrame(legacyZero, 0); }), CaptureSpoolError::Case::corrupt);
    // Dropping the four magic bytes leaves the length and the envelope, which is the legacy
    // layout. The envelope inside is the same in both.
    std::vector<uint8_t> legacy(good.begin() + 4, good.end());
    EXPECT_EQ(codec.decodeLegacyFrame(legacy, 0).operation.type, Type::append);
}

TEST_F(CaptureSpoolFrameCodecTests, HeadersTellACompleteFrameFromATornOne) {
    using Kind = CaptureSpoolFrameCodec::HeaderKind;
    const auto good = codec.encodeFrame(CaptureSpoolOperation::append(record(1)));
    auto zeroLength = good;
    zeroLength[4] = zeroLength[5] = zeroLength[6] = zeroLength[7] = 0;
    auto oneTooLong = good;
    oneTooLong[7] = static_cast<uint8_t>(oneTooLong[7] + 1);
    auto noMagic = good;
    noMagic[1] = 'X';
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t offset;
        Kind expected;
    };
    // The kinds depend on how much can be read. Without eight bytes at the offset the header is
    // truncated, which also covers offsets outside the data. With a whole header, a missing magic,
    // a length of 0 and a length beyond the data each have their own kind. A cut inside the
    // envelope is therefore pastEnd and not truncated.
    const std::vector<Case> cases = {
        {"whole frame", good, 0, Kind::complete},
        {"length 0", zeroLength, 0, Kind::emptyEnvelope},
        {"one byte past the end", oneTooLong, 0, Kind::pastEnd},
        {"cut inside the envelope", std::vector<uint8_t>(good.begin(), good.end() - 1), 0, Kind::pastEnd},
        {"no magic", noMagic, 0, Kind::noMagic},
        {"seven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), 0, Kind::truncated},
        {"at the end", good, static_cast<int64_t>(good.size()), Kind::truncated},
        {"offset past the end", good, static_cast<int64_t>(good.size()) + 1, Kind::truncated},
        {"negative offset", good, -1, Kind::truncated},
    };
    for (const auto& c : cases) {
        const auto header = CaptureSpoolFrameCodec::readHeader(c.bytes, c.offset);
        EXPECT_EQ(header.kind, c.expected) << c.name;
        // The next offset is checked for complete headers alone; for the other kinds this test
        // promises nothing about it.
        if (c.expected == Kind::complete) {
            EXPECT_EQ(header.next, static_cast<int64_t>(good.size())) << c.name;
        }
    }
}

// A length is capped by what the data holds, never by a size limit: a
// frame of any length that is all there reads.
TEST_F(CaptureSpoolFrameCodecTests, ALongFrameReadsWhateverItsLength) {
    const auto big = makeRecord({.sequence = 3, .audioBytes = 300000});
    const auto frame = codec.encodeFrame(CaptureSpoolOperation::append(big));
    // Base64 turns every 3 bytes into 4 characters, so 300000 bytes of audio need 400000
    // characters before header and envelope are added.
    ASSERT_GT(frame.size(), 400000u);
    EXPECT_EQ(codec.decodeVersion2Frame(frame, 0).operation.as<CaptureSpoolRecord>(), big);
}

// Frames that do not open are told apart without an exception; the
// throwing reader agrees with the quiet one on every case.
TEST_F(CaptureSpoolFrameCodecTests, OpeningAFrameQuietly) {
    const auto good = codec.encodeFrame(CaptureSpoolOperation::stop(stopOf("s1", 3, CaptureTerminationReason::crash)));
    auto flipped = good;
    // The envelope ends in a quote and a brace, and base64 has at most two padding characters, so
    // the 20th byte from the end is a character that carries ciphertext. Changing it gives either
    // invalid base64 or a box that fails authentication, and both must refuse to open.
    flipped[good.size() - 20] ^= 0x01;
    // The same operation in a well-formed frame, sealed under a different key. Header and envelope
    // read normally, so only the authentication can refuse it.
    const auto otherKey = [&] {
        const auto key2 = testKey(99);
        return CaptureSpoolFrameCodec(crypto, key2).encodeFrame(
            CaptureSpoolOperation::stop(stopOf("s1", 3, CaptureTerminationReason::crash)));
    }();
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool opens;
    };
    // The bad frames fail at different layers: the JSON, the size of the box (AAAA decodes to
    // three bytes) and the authentication. The quiet reader must turn each into false.
    const std::vector<Case> cases = {
        {"intact", good, true},
        {"a flipped ciphertext bit", flipped, false},
        {"another key", otherKey, false},
        {"an envelope that is not JSON", frameAround("{\"version\":1,\"ciphertext\":"), false},
        {"a box too short to hold a tag", frameAround("{\"version\":1,\"ciphertext\":\"AAAA\"}"), false},
        {"one byte", frameAround("x"), false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> plaintext;
        EXPECT_EQ(codec.openFrame(c.frame, 0, plaintext), c.opens) << c.name;
        // A failed open must leave the output empty, so no bytes that failed authentication reach
        // the caller.
        EXPECT_EQ(plaintext.empty(), !c.opens) << c.name;
        bool decodes = true;
        // Only CaptureError counts as a refusal. Any other exception leaves the test body and
        // gtest reports it as a failure.
        try {
            codec.decodeVersion2Frame(c.frame, 0);
        } catch (const CaptureFoundation::CaptureError&) {
            decodes = false;
        }
        EXPECT_EQ(decodes, c.opens) << c.name;
    }
}

TEST_F(CaptureSpoolFrameCodecTests, EnvelopeLengthLimitOfTheLengthField) {
    // The length field has four bytes, so 4294967295 (2^32 - 1) is the largest value it holds and
    // one more would wrap to 0. The check takes a number, so no buffer of that size is needed.
    EXPECT_TRUE(CaptureSpoolFrameCodec::envelopeFitsInFrame(4294967295ull));
    EXPECT_FALSE(CaptureSpoolFrameCodec::envelopeFitsInFrame(4294967296ull));
}

TEST_F(CaptureSpoolFrameCodecTests, EnvelopeReaderAgreesWithTheJsonParserOnEveryShape) {
    // The box is never opened in this test, so the empty payload does not matter. One box serves
    // all cases, which leaves the envelope's shape as the only difference.
    const std::string box = sealedText("{\"type\":\"stop\",\"payload\":{}}");
    struct Case {
        const char* name;
        std::string envelope;
    };
    const std::vector<Case> cases = {
        {"canonical", "{\"version\":1,\"ciphertext\":\"" + box + "\"}"},
        {"version 2", "{\"version\":2,\"ciphertext\":\"" + box + "\"}"},
        {"negative version", "{\"version\":-3,\"ciphertext\":\"" + box + "\"}"},
        {"keys swapped", "{\"ciphertext\":\"" + box + "\",\"version\":1}"},
        {"whitespace", "{ \"version\" : 1 , \"ciphertext\" : \"" + box + "\" }"},
        {"escaped slash", "{\"version\":1,\"ciphertext\":\"" + [&] {
             // JSON reads an escaped slash as a plain slash, so this envelope holds the same box
             // as the canonical one although its bytes differ.
             std::string escaped;
             for (char c : box) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
             return escaped;
         }() + "\"}"},
        {"extra key", "{\"version\":1,\"ciphertext\":\"" + box + "\",\"x\":true}"},
        {"leading zero", "{\"version\":01,\"ciphertext\":\"" + box + "\"}"},
        {"no version", "{\"ciphertext\":\"" + box + "\"}"},
        {"float version", "{\"version\":1.5,\"ciphertext\":\"" + box + "\"}"},
        {"text version", "{\"version\":\"1\",\"ciphertext\":\"" + box + "\"}"},
        {"bad base64", "{\"version\":1,\"ciphertext\":\"" + box.substr(1) + "\"}"},
        {"base64 with a space", "{\"version\":1,\"ciphertext\":\" " + box + "\"}"},
        {"trailing garbage", "{\"version\":1,\"ciphertext\":\"" + box + "\"}}"},
        {"not json", "KLS2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = bytesOf(c.envelope);
        // An empty optional stands for a refusal. Each reader starts empty and is filled only when
        // it does not throw.
        std::optional<CaptureSpoolEnvelope> general;
        try {
            general = CaptureSpoolEnvelope::fromJson(json::parse(c.envelope));
        } catch (const CaptureFoundation::CaptureError&) {
        }
        std::optional<CaptureSpoolEnvelope> fast;
        try {
            fast = CaptureSpoolFrameCodec::readEnvelope(bytes);
        } catch (const CaptureFoundation::CaptureError&) {
        }
        // Compares refusal and content in one step: both readers must refuse, or both must give
        // equal envelopes. The table names no expected result, so the JSON parser decides what is
        // right for each shape. A new case needs only a name and a text.
        EXPECT_EQ(fast, general);
    }
    // An envelope that names a key twice is no envelope, whichever value
    // a reader would take.
    for (const std::string& duplicate : std::vector<std::string>{"{\"version\":1,\"version\":1,\"ciphertext\":\"" + box + "\"}",
                                        "{\"version\":1,\"ciphertext\":\"" + box + "\",\"ciphertext\":\"" + box + "\"}"}) {
        // Duplicates are checked apart from the table because JSON parsers commonly accept them
        // and keep one value, so agreement with the parser is not the rule here.
        EXPECT_FALSE(CaptureSpoolFrameCodec::tryReadEnvelope(bytesOf(duplicate))) << duplicate;
    }
    // The canonical shape reads to the sealed box.
    const auto envelope = CaptureSpoolFrameCodec::readEnvelope(bytesOf("{\"version\":1,\"ciphertext\":\"" + box + "\"}"));
    EXPECT_EQ(envelope.version, 1);
    EXPECT_EQ(CaptureFoundation::base64::encode(envelope.ciphertext), box);
}

TEST_F(CaptureSpoolFrameCodecTests, AFrameAroundANonCanonicalEnvelopeStillDecodes) {
    const std::string box = sealedText(CaptureSpoolFrameCodec::operationText(CaptureSpoolOperation::gap(
        makeGap(2, 3, CaptureGapReason::transportUnavailable))));
    // Order of keys, spaces and a version of 7 must not stop decoding. The version has to be
    // present and readable, but this path does not insist on 1.
    const auto frame = frameAround("{ \"ciphertext\": \"" + box + "\", \"version\": 7 }");
    EXPECT_EQ(codec.decodeVersion2Frame(frame, 0).operation.as<CaptureSessionGap>(),
              makeGap(2, 3, CaptureGapReason::transportUnavailable));
    // A missing version is a JSON decoding error and not the corrupt error that damaged headers
    // give, so callers that sort errors by type see a difference.
    EXPECT_THROW(codec.decodeVersion2Frame(frameAround("{\"ciphertext\":\"" + box + "\"}"), 0), JsonDecodingError);
}

TEST_F(CaptureSpoolFrameCodecTests, OperationDecodingRules) {
    const JsonValue recordJson = record(4).toJson();
    auto withoutAudio = recordJson;
    withoutAudio.erase("audio");
    auto gapJson = makeGap(1, 2, CaptureGapReason::spoolFull).toJson();
    auto snakeGap = gapJson;
    // Only the reason's spelling changes, so a refusal can come from nothing else in the gap.
    snakeGap["reason"] = "spool_full";
    auto payloadWith = [](const char* type, JsonValue payload) {
        JsonValue operation = JsonValue::object();
        operation["type"] = type;
        operation["payload"] = std::move(payload);
        return operation;
    };
    struct Case {
        const char* name;
        JsonValue operation;
        bool decodes;
    };
    // Type names must match whole and in the same case: neither "Append" nor "appends" passes for
    // "append". The payload is then read by the rules of the named type, so a gap's payload under
    // "stop" is refused.
    const std::vector<Case> cases = {
        {"append", payloadWith("append", recordJson), true},
        {"type in other case", payloadWith("Append", recordJson), false},
        {"type with a trailing letter", payloadWith("appends", recordJson), false},
        {"record without audio", payloadWith("append", withoutAudio), false},
        {"gap with case name", payloadWith("gap", gapJson), true},
        {"gap with snake case reason", payloadWith("gap", snakeGap), false},
        {"no payload", JsonValue{{"type", "gap"}}, false},
        {"payload of the wrong type", payloadWith("stop", gapJson), false},
    };
    for (const auto& c : cases) {
        bool decoded = true;
        try {
            CaptureSpoolOperation::fromJson(c.operation);
        } catch (const CaptureFoundation::CaptureError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes) << c.name;
    }
    // A record without any optional field reads them all as absent.
    const auto decoded = CaptureSpoolOperation::fromJson(payloadWith("append", recordJson)).as<CaptureSpoolRecord>();
    EXPECT_FALSE(decoded.voiceEvidence || decoded.platformEvidence || decoded.platformRoster || decoded.echoVerified ||
                 decoded.hostTimeMs);
    // Compares with a newly built record, so the helper has to give equal records for equal
    // arguments.
    EXPECT_EQ(decoded, record(4));
}

TEST_F(CaptureSpoolFrameCodecTests, CheckpointsCarryADigestOnlyForMixedRecords) {
    const auto plain = CaptureSpoolCheckpoint(record(3), false);
    EXPECT_FALSE(plain.mixedAudioSha256);
    // An absent digest leaves its key out of the JSON altogether; it is not written as null.
    EXPECT_FALSE(plain.toJson().contains("mixedAudioSha256"));
    const auto mixed = CaptureSpoolCheckpoint(record(3), true);
    ASSERT_TRUE(mixed.mixedAudioSha256);
    // The digest covers the audio bytes alone. The temporary record lives until the end of the
    // full expression, so the span stays valid while the hash is computed.
    const auto digest = CaptureFoundation::crypto::sha256(record(3).audio.span());
    EXPECT_EQ(*mixed.mixedAudioSha256, std::vector<uint8_t>(digest.begin(), digest.end()));
    EXPECT_EQ(CaptureSpoolCheckpoint::fromJson(mixed.toJson()), mixed);
    EXPECT_EQ(CaptureSpoolCheckpoint::fromJson(plain.toJson()), plain);
    EXPECT_EQ(plain.sequence, 3);
    EXPECT_EQ(plain.eventId, record(3).eventId);
    EXPECT_EQ(plain.createdAtMs, record(3).createdAtMs);
}

TEST_F(CaptureSpoolFrameCodecTests, MixedCommitMustDescribeItsRecord) {
    // The record always has sequence 12 and only the state's committed sequence varies: 12 agrees
    // with it and decodes, 11 does not and is corrupt. Writing the mismatched commit succeeds,
    // since the rule is applied when the JSON is read.
    auto commitJson = [&](int64_t committedSequence) {
        auto r = makeRecord({.source = "mix", .sequence = 12});
        CaptureSpoolMixedCommit commit{r, mixState(committedSequence)};
        return CaptureSpoolOperation::mixedCommit(commit).toJson();
    };
    EXPECT_EQ(CaptureSpoolOperation::fromJson(commitJson(12)).type, Type::mixedCommit);
    EXPECT_EQ(spoolErrorOf([&] { CaptureSpoolOperation::fromJson(commitJson(11)); }), CaptureSpoolError::Case::corrupt);
    auto invalid = mixState(3);
    invalid.version = 2;
    // A mixer state on its own has no record to agree with, so sequence 3 is no obstacle; the
    // changed version is what makes it corrupt.
    EXPECT_EQ(spoolErrorOf([&] { CaptureSpoolOperation::fromJson(CaptureSpoolOperation::mixerState(invalid).toJson()); }),
              CaptureSpoolError::Case::corrupt);
}

}  // namespace
