/*
 * Fixes the wire format between client and gateway in both directions. Incoming text goes through
 * decodeServerMessage, decodeAcknowledgement or decodeHandshakeResponse, and failures there
 * surface as one error, transportProtocolMismatch. Malformed notices that platform evidence has
 * stopped are the exception and decode to an ignored message. Outgoing frames and batches must
 * match, byte for byte, what the general JSON writer makes of the same object, so those tests feed
 * it many awkward texts. The constants near the top are valid messages that several tests extend
 * or damage.
 */
#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/CaptureClientCore/model/GatewayTestSupport.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonEncodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
using Keys = std::set<std::string>;

// The sequence is 12 while the acknowledged one is 10: frames up to 12 are accepted but durable
// just through 10, so mixing up the two marks would show.
const std::string kAck =
    R"({"type":"ack","protocolVersion":1,"sessionId":"s1","sourceId":"mic","sequence":12,"acknowledgedSequence":10,)"
    R"("phase":"accepted","acceptedThrough":12,"durableThrough":10,"eventId":"s1:mic:e1:s12"})";
const std::string kGapAck =
    R"({"type":"gap_ack","protocolVersion":1,"reconciliationVersion":1,"sessionId":"s1","writerGeneration":3,)"
    R"("sourceId":"mic","sourceKind":"microphone","sourceEpoch":2,"startSequence":5,"endSequence":9,)"
    R"("acknowledgedSequence":9,"startedAtMs":500,"endedAtMs":900,"reason":"spoolFull"})";
const std::string kControl =
    R"({"type":"control","protocolVersion":1,"command":"stop","sessionId":"s1","stopRequestedAt":1700,)"
    R"("stopReason":"host_ended","finalization":"awaiting_client_stop"})";
const std::string kError = R"({"type":"error","error":"gateway_draining","retryable":true,"retryAfterMs":2000})";

// protocolVersion and reason are pasted as raw JSON, so callers add quotes themselves and can also
// pass true or a bare number. The session is put between quotes without escaping, which lets a
// caller supply an escape sequence. extra has to begin with a comma.
std::string platformStopped(const std::string& sessionId, const std::string& protocolVersion = "1",
                            const std::string& reason = "\"revoked\"", const std::string& extra = "") {
    return R"({"type":"platform_evidence_stopped","protocolVersion":)" + protocolVersion + R"(,"sessionId":")" +
           sessionId + R"(","reason":)" + reason + extra + "}";
}

std::string repeated(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
}

// Returns true just for the one expected error. A different client error, a foreign exception and
// a normal return all give false, so a decoder that leaks a JSON exception fails the test.
bool failsWithMismatch(const std::function<void()>& run) {
    try {
        run();
    } catch (const CaptureClientError& error) {
        return error == CaptureClientError::transportProtocolMismatch();
    } catch (...) {
        return false;
    }
    return false;
}

TEST(CaptureGatewayWireCodecTests, ServerMessageDispatch) {
    using Case = CaptureGatewayMessage::Case;
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<Case> expected;  // none: transportProtocolMismatch
    };
    // Two policies meet in this table. A faulty platform_evidence_stopped message is ignored,
    // whereas a fault in any other listed kind is a mismatch. The session limit is 256 UTF-16
    // units: 128 astral scalars take two units each and just fit, although they are 512 bytes in
    // UTF-8, and 129 make 258 and are ignored. Numbers differ as well: version 1.0 is accepted
    // there, but an ack sequence of 1.0 is refused. 9223372036854775808 is one more than int64 can
    // hold.
    const std::vector<Row> rows = {
        {"ack", kAck, Case::acknowledgement},
        {"gap ack", kGapAck, Case::gapAcknowledgement},
        {"control", kControl, Case::control},
        {"error", kError, Case::error},
        {"platform evidence stopped", platformStopped("s1"), Case::platformEvidenceStopped},
        {"platform evidence stopped with 1.0", platformStopped("s1", "1.0"), Case::platformEvidenceStopped},
        {"platform evidence stopped, 256 units", platformStopped(std::string(256, 'a')), Case::platformEvidenceStopped},
        {"platform evidence stopped, 128 astral scalars", platformStopped(repeated("\xF0\x9F\x98\x80", 128)),
         Case::platformEvidenceStopped},
        {"platform evidence stopped, 129 astral scalars", platformStopped(repeated("\xF0\x9F\x98\x80", 129)),
         Case::ignored},
        {"platform evidence stopped, 257 units", platformStopped(std::string(257, 'a')), Case::ignored},
        {"platform evidence stopped, empty session", platformStopped(""), Case::ignored},
        {"platform evidence stopped, extra key", platformStopped("s1", "1", "\"revoked\"", ",\"x\":1"), Case::ignored},
        {"platform evidence stopped, version 2", platformStopped("s1", "2"), Case::ignored},
        {"platform evidence stopped, version true", platformStopped("s1", "true"), Case::ignored},
        {"platform evidence stopped, version string", platformStopped("s1", "\"1\""), Case::ignored},
        {"platform evidence stopped, reason case", platformStopped("s1", "1", "\"Revoked\""), Case::ignored},
        {"platform evidence stopped, reason number", platformStopped("s1", "1", "3"), Case::ignored},
        {"platform evidence stopped, missing reason",
         R"({"type":"platform_evidence_stopped","protocolVersion":1,"sessionId":"s1"})", Case::ignored},
        {"only type ack", R"({"type":"ack"})", std::nullopt},
        {"unknown type", R"({"type":"hello","sessionId":"s1"})", std::nullopt},
        {"type in upper case", R"({"type":"ACK"})", std::nullopt},
        {"numeric type", R"({"type":5})", std::nullopt},
        {"null type", R"({"type":null,"error":"x"})", std::nullopt},
        {"missing type", R"({"error":"x"})", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"array", R"([{"type":"ack"}])", std::nullopt},
        {"number", "5", std::nullopt},
        {"bare string", R"("ack")", std::nullopt},
        {"null", "null", std::nullopt},
        {"empty input", "", std::nullopt},
        {"truncated", R"({"type":"ack","sessionId":"s1")", std::nullopt},
        {"trailing garbage", kError + "x", std::nullopt},
        {"invalid UTF-8", "{\"type\":\"error\",\"error\":\"x\xFF\"}", std::nullopt},
        {"deep nesting", R"({"type":"error","error":"x","message":)" + std::string(200, '[') + std::string(200, ']') + "}",
         std::nullopt},
        {"ack with unknown phase", R"({"type":"ack","protocolVersion":1,"sessionId":"s","sourceId":"m","sequence":1,)"
                                   R"("acknowledgedSequence":1,"phase":"stored","eventId":"e"})",
         std::nullopt},
        {"ack without event id", R"({"type":"ack","protocolVersion":1,"sessionId":"s","sourceId":"m","sequence":1,)"
                                 R"("acknowledgedSequence":1})",
         std::nullopt},
        {"ack sequence beyond int64", R"({"type":"ack","protocolVersion":1,"sessionId":"s","sourceId":"m",)"
                                      R"("sequence":9223372036854775808,"acknowledgedSequence":1,"eventId":"e"})",
         std::nullopt},
        {"ack fractional sequence", R"({"type":"ack","protocolVersion":1,"sessionId":"s","sourceId":"m",)"
                                    R"("sequence":1.0,"acknowledgedSequence":1,"eventId":"e"})",
         std::nullopt},
        {"ack string sequence", R"({"type":"ack","protocolVersion":1,"sessionId":"s","sourceId":"m",)"
                                R"("sequence":"1","acknowledgedSequence":1,"eventId":"e"})",
         std::nullopt},
        {"gap ack with snake reason", R"({"type":"gap_ack","protocolVersion":1,"reconciliationVersion":1,)"
                                      R"("sessionId":"s1","writerGeneration":3,"sourceId":"mic","sourceKind":)"
                                      R"("microphone","sourceEpoch":2,"startSequence":5,"endSequence":9,)"
                                      R"("acknowledgedSequence":9,"startedAtMs":500,"endedAtMs":900,"reason":"spool_full"})",
         std::nullopt},
        {"control with unknown finalization", R"({"type":"control","protocolVersion":1,"command":"stop",)"
                                              R"("sessionId":"s1","finalization":"done"})",
         std::nullopt},
        {"error without code", R"({"type":"error","retryable":true})", std::nullopt},
    };
    for (const auto& row : rows) {
        // Adds the row name to any failure reported inside this pass of the loop.
        SCOPED_TRACE(row.name);
        if (row.expected) {
            CaptureGatewayMessage message = CaptureGatewayWireCodec::decodeServerMessage(row.bytes);
            EXPECT_EQ(message.messageCase(), *row.expected);
        } else {
            // The decoded value is dropped on purpose of the check: what counts is the kind of
            // error, not just that one occurred.
            EXPECT_TRUE(failsWithMismatch([&] { CaptureGatewayWireCodec::decodeServerMessage(row.bytes); }));
        }
    }
}

TEST(CaptureGatewayWireCodecTests, DecodedPayloads) {
    auto ack = CaptureGatewayWireCodec::decodeServerMessage(kAck);
    EXPECT_EQ(ack, CaptureGatewayMessage::acknowledgement(CaptureIngestAck(
                       "ack", 1, "s1", "mic", 12, 10, "s1:mic:e1:s12", CaptureIngestAcknowledgementPhase::accepted,
                       12, 10)));

    auto gap = CaptureGatewayWireCodec::decodeServerMessage(kGapAck);
    // The accessor returns null when the message is of another kind, so the test has to stop here
    // before the pointer is used.
    ASSERT_NE(gap.asGapAcknowledgement(), nullptr);
    EXPECT_EQ(gap.asGapAcknowledgement()->reason, CaptureGapReason::spoolFull);
    EXPECT_EQ(gap.asGapAcknowledgement()->acknowledgedSequence, 9);

    auto control = CaptureGatewayWireCodec::decodeServerMessage(kControl);
    ASSERT_NE(control.asControl(), nullptr);
    EXPECT_EQ(control.asControl()->finalization, CaptureStopFinalization::awaitingClientStop);
    EXPECT_EQ(control.asControl()->stopRequestedAt, 1700);

    // Decoding and classification meet here: the code, the retry flag and the delay of 2000 from
    // the text all reach the client error.
    auto error = CaptureGatewayWireCodec::decodeServerMessage(kError);
    ASSERT_NE(error.asError(), nullptr);
    EXPECT_EQ(error.asError()->clientError(),
              CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode::gatewayDraining(), 2000));

    // The C++ literal holds a backslash and a slash, which JSON reads as a single slash, so the
    // session comes out as s/1.
    auto stopped = CaptureGatewayWireCodec::decodeServerMessage(platformStopped("s\\/1", "1", "\"refused\""));
    EXPECT_EQ(stopped, CaptureGatewayMessage::platformEvidenceStopped(CapturePlatformEvidenceStoppedMessage{
                           "s/1", CapturePlatformEvidenceStoppedMessage::Reason::refused}));
    EXPECT_EQ(CaptureGatewayWireCodec::decodeServerMessage(platformStopped("")), CaptureGatewayMessage::ignored());

    // An escaped slash in any form reads back as "/".
    auto escaped = CaptureGatewayWireCodec::decodeServerMessage(
        R"({"type":"ack","protocolVersion":1,"sessionId":"a\u002Fb","sourceId":"m\/n","sequence":1,)"
        R"("acknowledgedSequence":1,"phase":null,"eventId":"e","unknown":{"x":1}})");
    // The same text also carries a null phase and a key the decoder does not know. The first reads
    // as absent and the second is skipped, so a gateway may add fields without breaking this
    // client.
    ASSERT_NE(escaped.asAcknowledgement(), nullptr);
    EXPECT_EQ(escaped.asAcknowledgement()->sessionId, "a/b");
    EXPECT_EQ(escaped.asAcknowledgement()->sourceId, "m/n");
    EXPECT_FALSE(escaped.asAcknowledgement()->phase);
}

TEST(CaptureGatewayWireCodecTests, DecodeAcknowledgementAcceptsOnlyAcks) {
    EXPECT_EQ(CaptureGatewayWireCodec::decodeAcknowledgement(kAck).eventId, "s1:mic:e1:s12");
    // These are well-formed server messages apart from the last, which decodes to ignored. A
    // caller waiting for an acknowledgement gets a mismatch for all of them, including the
    // gateway's own error message, whose code is not passed on.
    for (const std::string& other : {kError, kGapAck, kControl, platformStopped("s1"), platformStopped("")}) {
        EXPECT_TRUE(failsWithMismatch([&] { CaptureGatewayWireCodec::decodeAcknowledgement(other); })) << other;
    }
    EXPECT_TRUE(failsWithMismatch([] { CaptureGatewayWireCodec::decodeAcknowledgement("not json"); }));
}

// Holds the six required members and nothing else. It must end with its closing brace, since
// responseWith() cuts off the last character.
const std::string kResponse =
    R"({"protocolVersion":1,"sessionId":"s1","writerGeneration":4,"sessionToken":"tok","acknowledgements":)"
    R"({"mic":7,"app":0},"state":"active"})";

const std::string kBinding =
    R"({"header":{"recordType":"capture_evidence_header","schemaVersion":1,"sessionAlias":"alias","processes":[]},)"
    R"("desktopProcessIndex":0,"uploadToken":"tttttttttttttttttttttttttttttttttt","uploadPath":"\/v1\/capture\/evidence"})";

// Replaces the final brace with a comma, the extra members and a new brace, so extra is one or
// more members without braces of their own. For example, "stopRequested":null ends up right after
// "state":"active".
std::string responseWith(const std::string& extra) {
    return kResponse.substr(0, kResponse.size() - 1) + "," + extra + "}";
}

TEST(CaptureGatewayWireCodecTests, HandshakeResponseDecoding) {
    CaptureHandshakeResponse minimal = CaptureGatewayWireCodec::decodeHandshakeResponse(kResponse);
    EXPECT_EQ(minimal.writerGeneration, 4);
    // The map is ordered by key, so the order of mic and app in the text does not matter. An
    // acknowledged value of 0 is kept as an entry and is not the same as no entry.
    EXPECT_EQ(minimal.acknowledgements, (std::map<std::string, int64_t>{{"app", 0}, {"mic", 7}}));
    EXPECT_FALSE(minimal.stopRequested);
    EXPECT_FALSE(minimal.control);
    EXPECT_FALSE(minimal.capabilities);
    EXPECT_FALSE(minimal.captureEvidence);

    // For this flag, null means the same as leaving it out.
    EXPECT_FALSE(CaptureGatewayWireCodec::decodeHandshakeResponse(responseWith(R"("stopRequested":null)")).stopRequested);
    auto stopped = CaptureGatewayWireCodec::decodeHandshakeResponse(responseWith(
        R"("stopRequested":true,"stopRequestedAt":99,"stopReason":"r","control":)" + kControl));
    EXPECT_TRUE(stopped.stopRequested);
    ASSERT_TRUE(stopped.control);
    EXPECT_EQ(stopped.control->sessionId, "s1");

    auto withBinding = CaptureGatewayWireCodec::decodeHandshakeResponse(responseWith(R"("captureEvidence":)" + kBinding));
    ASSERT_TRUE(withBinding.captureEvidence);
    EXPECT_EQ(withBinding.captureEvidence->uploadPath, "/v1/capture/evidence");

    // The evidence binding is optional, and a broken one is dropped without failing the handshake:
    // the session token is still delivered. The same holds when the value is not an object at all.
    JsonValue noToken = json::parse(kBinding);
    noToken.erase("uploadToken");
    auto lenient =
        CaptureGatewayWireCodec::decodeHandshakeResponse(responseWith(R"("captureEvidence":)" + json::encode(noToken)));
    EXPECT_FALSE(lenient.captureEvidence);
    EXPECT_EQ(lenient.sessionToken, "tok");
    EXPECT_FALSE(CaptureGatewayWireCodec::decodeHandshakeResponse(responseWith(R"("captureEvidence":"x")")).captureEvidence);

    // Emptiness is not an error at this level: an empty token and an empty acknowledgement map
    // both decode.
    auto emptyAcks = CaptureGatewayWireCodec::decodeHandshakeResponse(
        R"({"protocolVersion":1,"sessionId":"s1","writerGeneration":1,"sessionToken":"","acknowledgements":{},"state":"ended"})");
    EXPECT_TRUE(emptyAcks.acknowledgements.empty());
    EXPECT_EQ(emptyAcks.state, CaptureSessionState::ended);

    auto granted = CaptureGatewayWireCodec::decodeHandshakeResponse(
        responseWith(R"("capabilities":{"frameBatchVersion":1,"durableIngress":true,"replayLiveTailMs":null})"));
    // Inside a granted capabilities object each ability is optional too; the null one reads as
    // absent while its neighbours keep their values.
    ASSERT_TRUE(granted.capabilities);
    EXPECT_EQ(granted.capabilities->frameBatchVersion, 1);
    EXPECT_EQ(granted.capabilities->durableIngress, true);
    EXPECT_FALSE(granted.capabilities->replayLiveTailMs);
}

TEST(CaptureGatewayWireCodecTests, HandshakeResponseFailures) {
    JsonValue base = json::parse(kResponse);
    std::vector<std::pair<std::string, std::string>> failures;
    for (const char* key : {"protocolVersion", "sessionId", "writerGeneration", "sessionToken", "acknowledgements",
                            "state"}) {
        JsonValue missing = base;
        missing.erase(key);
        failures.emplace_back(std::string("missing ") + key, json::encode(missing));
        // A new copy of the base keeps this case independent of the erased key above.
        JsonValue null = base;
        null[key] = nullptr;
        failures.emplace_back(std::string("null ") + key, json::encode(null));
    }
    failures.emplace_back("unknown state", R"({"protocolVersion":1,"sessionId":"s1","writerGeneration":4,)"
                                           R"("sessionToken":"tok","acknowledgements":{},"state":"paused"})");
    failures.emplace_back("capabilities string", responseWith(R"("capabilities":{"frameBatchVersion":"1"})"));
    failures.emplace_back("stopRequested string", responseWith(R"("stopRequested":"true")"));
    // Unlike a damaged evidence binding, a damaged control makes the whole response fail, because
    // ignoring it could hide a stop request.
    failures.emplace_back("bad control", responseWith(R"("control":{"type":"control"})"));
    failures.emplace_back("acknowledgement string", R"({"protocolVersion":1,"sessionId":"s1","writerGeneration":4,)"
                                                    R"("sessionToken":"tok","acknowledgements":{"mic":"7"},"state":"active"})");
    failures.emplace_back("not json", "<html>");
    failures.emplace_back("array", "[]");
    // All of these, from a wrong member type to text that is no JSON at all, must look alike to
    // the caller.
    for (const auto& [name, text] : failures) {
        EXPECT_TRUE(failsWithMismatch([&] { CaptureGatewayWireCodec::decodeHandshakeResponse(text); })) << name;
    }
}

TEST(CaptureGatewayWireCodecTests, HandshakeRequestGolden) {
    CaptureHandshakeRequest minimal;
    minimal.protocolVersion = 1;
    minimal.sessionId = "s/1";
    minimal.meetingId = "m1";
    minimal.sources = {{"mic", CaptureSourceKind::microphone, 3}, {"app", CaptureSourceKind::meetingAudio, 1}};
    std::string text = CaptureGatewayWireCodec::encodeHandshake(minimal);
    // The writer puts a backslash before each slash, so s/1 is checked in the raw text; after
    // parsing, the difference would be gone.
    EXPECT_NE(text.find(R"("s\/1")"), std::string::npos) << text;
    // This shows compact output, and holds because none of the values used here contains a space.
    EXPECT_EQ(text.find(' '), std::string::npos);
    JsonValue value = json::parse(text);
    // Optional members that are not set leave no key behind, not even one with null.
    EXPECT_EQ(keysOf(value), (Keys{"protocolVersion", "sessionId", "meetingId", "sources"}));
    EXPECT_JSON_EQ(value, json::parse(R"({"protocolVersion":1,"sessionId":"s/1","meetingId":"m1","sources":[)"
                                 R"({"sourceId":"mic","sourceKind":"microphone","sourceEpoch":3},)"
                                 R"({"sourceId":"app","sourceKind":"meeting_audio","sourceEpoch":1}]})"));

    CaptureHandshakeRequest empty = minimal;
    empty.sources.clear();
    // The sources are required, so an empty list is written as an empty array and not left out.
    EXPECT_EQ(json::parse(CaptureGatewayWireCodec::encodeHandshake(empty))["sources"], JsonValue::array());

    CaptureHandshakeRequest full = minimal;
    full.hasPendingLocalAudio = true;
    full.captureEvidence = CaptureEvidenceHandshakeRequest{
        {"1.2.0", "120", "abc123", CaptureEvidenceClockSync{"macos_continuous", 1700000000000, 1234.5}}};
    // The arguments are positional. Four of the nine are set, and exactly four keys come out
    // below, so a shifted argument would show up under another key.
    full.capabilities = CaptureClientCapabilities(1, 1, std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt,
                                                  std::nullopt, 1);
    JsonValue fullValue = json::parse(CaptureGatewayWireCodec::encodeHandshake(full));
    EXPECT_EQ(keysOf(fullValue),
              (Keys{"protocolVersion", "sessionId", "meetingId", "sources", "hasPendingLocalAudio", "captureEvidence",
                    "capabilities"}));
    EXPECT_JSON_EQ(fullValue["capabilities"], json::parse(R"({"dualWatermarkVersion":1,"sourceFreshnessVersion":1,)"
                                                     R"("twoLaneVersion":1,"replayMarkVersion":1})"));
    EXPECT_EQ(fullValue["captureEvidence"],
              json::parse(R"({"desktop":{"appVersion":"1.2.0","buildNumber":"120","gitRevision":"abc123",)"
                          R"("clockSync":{"domain":"macos_continuous","utcMs":1700000000000,"monotonicMs":1234.5}}})"));
    // Reading the encoded request back gives an equal object, which covers the nested desktop and
    // clock data as well.
    EXPECT_EQ(CaptureHandshakeRequest::fromJson(fullValue), full);

    // JSON has no way to write infinity or NaN. The encoder throws its own encoding error here,
    // not the mismatch error used for incoming data.
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        CaptureHandshakeRequest nonFinite = full;
        nonFinite.captureEvidence->desktop.clockSync.monotonicMs = bad;
        EXPECT_THROW(CaptureGatewayWireCodec::encodeHandshake(nonFinite), JsonEncodingError);
    }
}

// A frame with every member set, its text fields holding what the writer
// must escape.
CaptureIngestFrame fullFrame(int64_t sequence, std::string audioBase64) {
    CaptureIngestFrame frame;
    // Quote, backslash, newline and a control byte need escaping. 0x7f lies just past the
    // printable ASCII range, so it tests the upper edge of that check.
    frame.sessionId = "s\"1\\a\n\x01\x7f";
    frame.writerGeneration = std::numeric_limits<int64_t>::max();
    // A slash followed by UTF-8 sequences of two, three and four bytes.
    frame.sourceId = "mic/\xc3\xa9\xe6\x97\xa5\xf0\x9f\x8e\x99";
    frame.sourceKind = CaptureSourceKind::meetingAudio;
    frame.sourceEpoch = -2;
    frame.sequence = sequence;
    frame.eventId = "s1/mic/e2/s" + std::to_string(sequence);
    // Together with the largest value used for the writer generation, this covers both ends of the
    // int64 range, where a number buffer that is too short or a negation would go wrong.
    frame.sourceTimestampMs = std::numeric_limits<int64_t>::min();
    frame.capturedAtMs = 1700000000000;
    // The durable mark is placed one behind the accepted one, so a swap of the two changes the
    // text.
    frame.freshness = CaptureSourceFreshnessWire(1, "mic/1", CaptureSourceKind::meetingAudio, 2,
                                                 CaptureSourceFreshnessWireCode::degradedLive, 250, sequence,
                                                 sequence - 1);
    frame.replay = true;
    frame.voiceEvidence = CaptureVoiceEvidence{1023, 5, 1};
    CapturePlatformEvidence evidence;
    evidence.lagFrames = 1;
    evidence.surface = PlatformSurface::zoomDesktop;
    evidence.health = PlatformCueHealth::stale;
    evidence.active = {2, 3};
    evidence.transitions = {CapturePlatformTransition{2, true, 40}};
    frame.platformEvidence = evidence;
    CapturePlatformRoster roster;
    roster.surface = PlatformSurface::meetWeb;
    roster.epoch = 4;
    roster.complete = false;
    roster.count = 2;
    // The names and references mix quotes, a backslash, a tab, markup and non-ASCII text, so
    // escaping is exercised inside nested arrays as well as at the top level.
    roster.entries = {CapturePlatformRosterEntry{2, "ref/2", 1, "Zo\xc3\xab \"Z\" \\ </b>", false, false},
                      CapturePlatformRosterEntry{3, "ref\t3", 0, "\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e", true, true}};
    frame.platformRoster = roster;
    frame.echoVerified = false;
    frame.hostTimeMs = 0;
    frame.audioBase64 = std::move(audioBase64);
    frame.audioFormat = CaptureAudioFormat::engineFormat();
    return frame;
}

// Base64-like texts with "/" at the edges of every 16-byte block and in
// the last bytes, of every length around those edges.
std::vector<std::string> slashTexts() {
    // Eight fixed texts come first, among them the empty one and a long one of 4404 characters.
    std::vector<std::string> texts = {"", "/", "//", std::string(64, '/'), "AAAA", "+/+/", "ab/cd==",
                                      repeated("Q/9+", 1100) + "Zg=="};
    // Lengths run 1, 4, 7 and so on to 70, which is 24 lengths. With six slash positions each, the
    // loops add 144 texts to the eight above.
    for (size_t length = 1; length <= 70; length += 3) {
        for (size_t slashAt : {size_t{0}, size_t{15}, size_t{16}, size_t{31}, size_t{32}, length - 1}) {
            std::string text;
            // The alphabet has 63 characters and leaves out the slash, so slashes appear just
            // where they are placed below. Steps of 7 wrap around after nine characters: A, H, O
            // and so on up to 4, then A again.
            for (size_t i = 0; i < length; ++i) text.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"[(i * 7) % 63]);
            // A position past the end is skipped, which leaves a text without that slash. At
            // length 4, for example, positions 15, 16, 31 and 32 all give the same plain text.
            if (slashAt < length) text[slashAt] = '/';
            // Longer texts get a second slash in the middle, so one text can need escaping in two
            // places: length 22 has one at index 11.
            if (length > 20) text[length / 2] = '/';
            texts.push_back(text);
        }
    }
    return texts;
}

TEST(CaptureGatewayWireCodecTests, FrameAndBatchBytesAreTheGeneralWritersBytes) {
    std::vector<CaptureIngestFrame> frames;
    for (const std::string& text : slashTexts()) {
        // Every text is tried in a sparse frame and in a full one, because the members around the
        // audio differ between them.
        CaptureIngestFrame plain;
        plain.sessionId = "s1";
        plain.sourceId = "mic";
        plain.eventId = "s1:mic:e1:s1";
        plain.audioBase64 = text;
        frames.push_back(plain);
        frames.push_back(fullFrame(static_cast<int64_t>(frames.size()), text));
    }
    // Audio text that is not base64 (as read back from a damaged record)
    // takes the general path: quotes, backslashes, control and non-ASCII
    // bytes, at the start, in the middle of a long run and at the end.
    const std::string run = repeated("AB/C", 12);
    // The run is 48 characters long, so the odd byte can come after a good stretch of ordinary
    // text. A writer that has already copied part of the audio by then must still give the right
    // result.
    for (const std::string& odd : {std::string("\"") + run, run + "\\" + run, run + "\n", run + "\xc3\xa9" + run,
                                   run + "\x1f", std::string("\x7f") + run}) {
        frames.push_back(fullFrame(1, odd));
    }
    // This is the rule the encoder has to keep: its output equals the general writer's text
    // exactly, including key order and escapes. A member added to toJson() alone would break it
    // here.
    for (const CaptureIngestFrame& frame : frames) {
        EXPECT_EQ(CaptureGatewayWireCodec::encodeFrame(frame), json::encode(frame.toJson()))
            << "audio \"" << frame.audioBase64 << "\"";
    }

    // The first batch stays empty, the second has one frame and the third has all of them, so the
    // separators between frames are checked for none, one and many.
    std::vector<CaptureIngestFrameBatch> batches(4);
    batches[1].frames.assign(frames.begin(), frames.begin() + 1);
    batches[2].frames = frames;
    // The batch's own type needs escaping here, and its version is not the default, so the head of
    // the batch cannot be a fixed piece of text.
    batches[3].type = "frame/batch\"";
    batches[3].protocolVersion = 0;
    // Takes the last three frames, which are among those with odd audio text.
    batches[3].frames.assign(frames.end() - 3, frames.end());
    for (const CaptureIngestFrameBatch& batch : batches) {
        EXPECT_EQ(CaptureGatewayWireCodec::encodeFrameBatch(batch), json::encode(batch.toJson()))
            << batch.frames.size() << " frames";
    }
}

TEST(CaptureGatewayWireCodecTests, FrameGoldenAndEncodingFailures) {
    CaptureIngestFrame frame;
    frame.sessionId = "s/1";
    frame.writerGeneration = 3;
    frame.sourceId = "mic";
    frame.sourceEpoch = 2;
    frame.sequence = 7;
    frame.eventId = "e\"7";
    frame.sourceTimestampMs = 700;
    frame.replay = true;
    frame.audioBase64 = "AB/+/w==";
    frame.audioFormat = CaptureAudioFormat::engineFormat();
    // The audio format is rendered by the general writer, so this golden text does not depend on
    // its values.
    const std::string format = json::encode(CaptureAudioFormat::engineFormat().toJson());
    // Compared as raw text, which fixes the order of the keys as well. The protocol version and
    // source kind were not set above and appear with their defaults; unset optional members do not
    // appear.
    EXPECT_EQ(CaptureGatewayWireCodec::encodeFrame(frame),
              R"({"protocolVersion":1,"sessionId":"s\/1","writerGeneration":3,"sourceId":"mic",)"
              R"("sourceKind":"microphone","sourceEpoch":2,"sequence":7,"eventId":"e\"7","sourceTimestampMs":700,)"
              R"("replay":true,"audioBase64":"AB\/+\/w==","audioFormat":)" + format + "}");
    CaptureIngestFrameBatch batch;
    batch.frames = {frame};
    // Inside a batch, a frame has the very same text as it has alone.
    EXPECT_EQ(CaptureGatewayWireCodec::encodeFrameBatch(batch),
              R"({"type":"frame_batch","protocolVersion":1,"frameBatchVersion":1,"frames":[)" +
                  CaptureGatewayWireCodec::encodeFrame(frame) + "]}");

    // Text that is not UTF-8 fails as the general writer fails, wherever it is.
    CaptureIngestFrame badText = frame;
    // The byte 0xff cannot occur anywhere in UTF-8.
    badText.eventId = "e\xff";
    CaptureIngestFrame badAudio = frame;
    // A lead byte with nothing after it, placed behind 32 ordinary characters, so the fault is
    // found at the very end of the audio.
    badAudio.audioBase64 = repeated("AAAA", 8) + "\xc3";
    CaptureIngestFrame badRoster = fullFrame(1, "AAAA");
    // These three bytes would encode a surrogate, which UTF-8 forbids even though their pattern
    // looks like a normal three-byte sequence.
    badRoster.platformRoster->entries[0].name = "\xed\xa0\x80";
    for (const CaptureIngestFrame& bad : {badText, badAudio, badRoster}) {
        EXPECT_THROW(CaptureGatewayWireCodec::encodeFrame(bad), JsonEncodingError);
        CaptureIngestFrameBatch inBatch;
        // The bad frame comes second, after one that encodes well; the batch must throw all the
        // same and not return a partial text.
        inBatch.frames = {frame, bad};
        EXPECT_THROW(CaptureGatewayWireCodec::encodeFrameBatch(inBatch), JsonEncodingError);
    }
}

TEST(CaptureGatewayWireCodecTests, GapAndFreshnessGolden) {
    CaptureGapRequest gap;
    gap.sessionId = "s1";
    gap.writerGeneration = 3;
    gap.sourceId = "mic";
    gap.sourceKind = CaptureSourceKind::meetingAudio;
    gap.sourceEpoch = 2;
    gap.startSequence = 5;
    // Start and end are equal, the smallest possible gap. The source kind is written in snake_case
    // but the reason in camelCase, and both spellings are part of the format.
    gap.endSequence = 5;
    gap.startedAtMs = 500;
    gap.endedAtMs = 600;
    gap.reason = CaptureGapReason::spoolFull;
    EXPECT_JSON_EQ(json::parse(CaptureGatewayWireCodec::encodeGap(gap)),
              json::parse(R"({"type":"gap","protocolVersion":1,"reconciliationVersion":1,"sessionId":"s1",)"
                          R"("writerGeneration":3,"sourceId":"mic","sourceKind":"meeting_audio","sourceEpoch":2,)"
                          R"("startSequence":5,"endSequence":5,"startedAtMs":500,"endedAtMs":600,"reason":"spoolFull"})"));

    CaptureSourceFreshnessUpdate update;
    update.sessionId = "s1";
    update.writerGeneration = 3;
    // The last three numbers are the age, the accepted mark and the durable mark; they differ, so
    // none can stand in for another.
    update.sources = {CaptureSourceFreshnessWire(1, "mic", CaptureSourceKind::microphone, 2,
                                                 CaptureSourceFreshnessWireCode::degradedLive, 250, 40, 38)};
    EXPECT_JSON_EQ(json::parse(CaptureGatewayWireCodec::encodeFreshness(update)),
              json::parse(R"({"type":"source_freshness","protocolVersion":1,"sourceFreshnessVersion":1,)"
                          R"("sessionId":"s1","writerGeneration":3,"sources":[{"version":1,"sourceId":"mic",)"
                          R"("sourceKind":"microphone","sourceEpoch":2,"code":"degraded_live","ageMs":250,)"
                          R"("acceptedThrough":40,"durableThrough":38}]})"));
    // Encoding does not refuse an update without sources; it writes an empty array. Whether the
    // update is worth sending is a separate question that the caller has to put to isSendable().
    CaptureSourceFreshnessUpdate none = update;
    none.sources.clear();
    EXPECT_EQ(json::parse(CaptureGatewayWireCodec::encodeFreshness(none))["sources"], JsonValue::array());
    EXPECT_FALSE(none.isSendable());
    EXPECT_TRUE(update.isSendable());
}

}  // namespace
}  // namespace CaptureClientCore
