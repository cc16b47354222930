/*
 * Checks how a frame of audio is built, written to wire text and read back, alone and in a batch,
 * and how acknowledgements map to JSON. Frames come from fromAudio, which turns the bytes into
 * base64 once; the codec then writes the text, and fromJson must rebuild an equal frame from it.
 * Optional members appear in the JSON only when they are set, so a bare frame has exactly the
 * required keys. Encoding a batch does not test whether it may be sent: isSendable is a separate
 * question for the caller.
 */
#include "CaptureClientCore/model/CaptureIngestFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"
#include "CaptureClientCore/model/CaptureIngestAck.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
using Keys = std::set<std::string>;

// The keys a frame always carries. The tests use this set both as the exact keys of a bare frame
// and as the list of members whose absence must stop decoding, so a new required member belongs
// here.
const Keys kRequiredFrameKeys{"protocolVersion", "sessionId",    "writerGeneration",  "sourceId",
                              "sourceKind",      "sourceEpoch",  "sequence",          "eventId",
                              "sourceTimestampMs", "audioBase64", "audioFormat"};

// 3200 bytes whose base64 text holds many "/" and "+" characters.
std::vector<uint8_t> frameAudio() {
    // 3200 bytes are 1600 samples of 16 bits, or 100 ms at 16000 Hz on one channel.
    std::vector<uint8_t> audio(3200);
    // Base64 works on groups of three bytes. Each group here starts with 0xFF, whose top six bits
    // are 63, the code for "/". The first group FF 25 4A becomes "/yVK", so the text has a slash
    // in every fourth place.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i % 3 == 0 ? 0xFF : (i * 37) & 0xFF);
    return audio;
}

// Builds a frame with no optional part except, on request, replay. The event id is passed as
// finished text, so it does not follow when a test changes the sequence later.
CaptureIngestFrame bareFrame(std::span<const uint8_t> audio, bool replay = false) {
    return CaptureIngestFrame::fromAudio("s1", 3, "mic", CaptureSourceKind::microphone, 2, 17, "s1:mic:e2:s17", 1600,
                                         std::nullopt, std::nullopt, replay, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, audio, CaptureAudioFormat::engineFormat());
}

TEST(CaptureIngestFrameTests, AudioOfOneFrameIsBase64Once) {
    auto audio = frameAudio();
    CaptureIngestFrame frame = bareFrame(audio);
    // 3200 bytes make 1066 full groups and 2 bytes over, so 1067 groups of 4 characters give 4268.
    // The 2 leftover bytes need exactly one "=", which the next two checks confirm.
    EXPECT_EQ(frame.audioBase64.size(), 4268u);
    EXPECT_EQ(frame.audioBase64.back(), '=');
    EXPECT_NE(frame.audioBase64[frame.audioBase64.size() - 2], '=');
    EXPECT_EQ(CaptureFoundation::base64::decode(frame.audioBase64), audio);
    // Empty audio is accepted and gives empty text, without padding.
    EXPECT_EQ(bareFrame({}).audioBase64, "");
}

TEST(CaptureIngestFrameTests, BareFrameHasElevenKeysAndEscapedSlashes) {
    auto audio = frameAudio();
    CaptureIngestFrame frame = bareFrame(audio);
    // Without a slash in the audio text, the escape check below could pass while proving nothing
    // about the audio.
    ASSERT_NE(frame.audioBase64.find('/'), std::string::npos);
    std::string text = CaptureGatewayWireCodec::encodeFrame(frame);
    JsonValue value = json::parse(text);
    EXPECT_EQ(keysOf(value), kRequiredFrameKeys);
    EXPECT_JSON_EQ(value["audioFormat"], json::parse(R"({"encoding":"pcm_s16le","sampleRateHz":16000,"channels":1,)"
                                                R"("frameDurationMs":100})"));
    EXPECT_EQ(value["sourceKind"], "microphone");
    // Parsing undoes the escapes, so the value equals the frame's own text again. The escaping
    // exists only in the wire text.
    EXPECT_EQ(value["audioBase64"], frame.audioBase64);
    // Every "/" of the text is escaped.
    for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1)) {
        // Stops the test before at - 1 could wrap around, since size_t has no negative values.
        ASSERT_GT(at, 0u);
        EXPECT_EQ(text[at - 1], '\\') << at;
    }
    EXPECT_EQ(CaptureIngestFrame::fromJson(value), frame);
}

TEST(CaptureIngestFrameTests, ReplayIsTrueOrAbsent) {
    auto audio = frameAudio();
    // A false argument leaves no replay key behind, so the JSON never says "replay":false here.
    // Readers must treat a missing key as not replayed.
    EXPECT_FALSE(bareFrame(audio, false).replay);
    EXPECT_FALSE(bareFrame(audio, false).toJson().contains("replay"));
    EXPECT_EQ(bareFrame(audio, true).replay, true);
    EXPECT_EQ(bareFrame(audio, true).toJson()["replay"], true);
}

TEST(CaptureIngestFrameTests, EveryOptionalPartRoundTrips) {
    auto evidence = CapturePlatformEvidence::make(1, PlatformSurface::meetWeb, PlatformCueHealth::ok, {2, 5},
                                                  {CapturePlatformTransition{5, true, 40}});
    ASSERT_TRUE(evidence);
    // The roster is complete, so its count of 1 has to match the single entry, or make would
    // return nothing.
    auto roster = CapturePlatformRoster::make(PlatformSurface::meetWeb, 1, true, 1,
                                              {CapturePlatformRosterEntry{2, "ref-2", 0, "Ann", false, false}});
    ASSERT_TRUE(roster);
    std::vector<uint8_t> audio{1, 2, 3, 4};
    // The optional arguments are positional and several share types that convert to each other, so
    // a new one must be added with care for the order. Each is set here, to show that none is lost
    // on the way.
    CaptureIngestFrame frame = CaptureIngestFrame::fromAudio(
        "s1", 3, "app", CaptureSourceKind::meetingAudio, 2, 17, "s1:app:e2:s17", 1600, 1700000000000,
        CaptureSourceFreshnessWire(1, "app", CaptureSourceKind::meetingAudio, 2, CaptureSourceFreshnessWireCode::live,
                                   0, 16, 15),
        true, CaptureVoiceEvidence{1023, 3, 12}, evidence, roster, true, 123456, audio,
        CaptureAudioFormat::engineFormat());
    JsonValue value = json::parse(CaptureGatewayWireCodec::encodeFrame(frame));
    Keys all = kRequiredFrameKeys;
    all.insert({"capturedAtMs", "freshness", "replay", "voiceEvidence", "platformEvidence", "platformRoster",
                "echoVerified", "hostTimeMs"});
    EXPECT_EQ(keysOf(value), all);
    EXPECT_JSON_EQ(value["voiceEvidence"], json::parse(R"({"evaluatedMask":1023,"localVoiceMask":3,"doubleTalkMask":12})"));
    // Four bytes are one full group and one byte over, hence two padding characters.
    EXPECT_EQ(value["audioBase64"], "AQIDBA==");
    EXPECT_EQ(CaptureIngestFrame::fromJson(value), frame);
}

TEST(CaptureIngestFrameTests, DecodingRules) {
    // Two bytes of audio are enough here: decoding does not insist on the length of a full frame.
    JsonValue valid = bareFrame(std::vector<uint8_t>{9, 9}).toJson();
    for (const auto& key : kRequiredFrameKeys) {
        // Each round works on a fresh copy, so exactly one key is missing at a time.
        JsonValue missing = valid;
        missing.erase(key);
        EXPECT_THROW(CaptureIngestFrame::fromJson(missing), JsonDecodingError) << key;
    }
    struct Case {
        const char* key;
        JsonValue value;
        bool decodes;
    };
    // The kind is spelled meeting_audio on the wire, not like the enumerator. That row also
    // decodes with source id "mic", so id and kind are not checked against each other. In the
    // voice evidence row, localVoiceMask 2 sets a bit that evaluatedMask 1 lacks.
    const Case cases[] = {
        {"sourceKind", "meetingAudio", false},
        {"sourceKind", "meeting_audio", true},
        {"sequence", "17", false},
        {"replay", nullptr, true},
        {"replay", "true", false},
        {"capturedAtMs", nullptr, true},
        {"voiceEvidence", json::parse(R"({"evaluatedMask":1,"localVoiceMask":2,"doubleTalkMask":0})"), false},
        {"freshness", json::parse(R"({"version":1,"sourceId":"mic","sourceKind":"microphone","sourceEpoch":1,)"
                                  R"("code":"degraded","ageMs":0,"acceptedThrough":0,"durableThrough":0})"),
         false},
        {"audioFormat", "pcm", false},
        {"extra", 1, true},
    };
    for (const auto& c : cases) {
        JsonValue value = valid;
        // Replaces the member, or adds it when the bare frame has none, as with replay and extra.
        value[c.key] = c.value;
        if (c.decodes) {
            EXPECT_NO_THROW(CaptureIngestFrame::fromJson(value)) << c.key;
        } else {
            EXPECT_THROW(CaptureIngestFrame::fromJson(value), JsonDecodingError) << c.key;
        }
    }
}

TEST(CaptureIngestFrameTests, BatchGoldenAndSendability) {
    auto audio = frameAudio();
    CaptureIngestFrameBatch batch;
    for (int i = 0; i < 3; ++i) {
        CaptureIngestFrame frame = bareFrame(audio);
        // Gives the sequences 17, 18 and 19, while all three frames keep the event id ending in
        // s17. isSendable does not object to that.
        frame.sequence = 17 + i;
        batch.frames.push_back(frame);
    }
    EXPECT_TRUE(batch.isSendable());
    JsonValue value = json::parse(CaptureGatewayWireCodec::encodeFrameBatch(batch));
    EXPECT_EQ(keysOf(value), (Keys{"type", "protocolVersion", "frameBatchVersion", "frames"}));
    EXPECT_EQ(value["type"], "frame_batch");
    ASSERT_EQ(value["frames"].size(), 3u);
    EXPECT_EQ(value["frames"][2]["sequence"], 19);
    EXPECT_EQ(CaptureIngestFrameBatch::fromJson(value), batch);

    // An empty batch still encodes, with type and versions from its defaults, yet it is not
    // sendable. Callers must ask isSendable before they encode.
    CaptureIngestFrameBatch empty;
    EXPECT_JSON_EQ(json::parse(CaptureGatewayWireCodec::encodeFrameBatch(empty)),
              json::parse(R"({"type":"frame_batch","protocolVersion":1,"frameBatchVersion":1,"frames":[]})"));
    EXPECT_FALSE(empty.isSendable());
    // Each copy differs from the sendable batch in one field, so that field alone is the cause of
    // the refusal.
    CaptureIngestFrameBatch wrongType = batch;
    wrongType.type = "batch";
    EXPECT_FALSE(wrongType.isSendable());
    CaptureIngestFrameBatch wrongVersion = batch;
    wrongVersion.frameBatchVersion = 2;
    EXPECT_FALSE(wrongVersion.isSendable());
}

TEST(CaptureIngestFrameTests, AcknowledgementJson) {
    // The event id comes before the phase in the constructor. The numbers differ on purpose: 12 is
    // accepted and 10 is durable, so a mix-up of the two would show in the JSON.
    CaptureIngestAck ack("ack", 1, "s1", "mic", 12, 10, "s1:mic:e1:s12", CaptureIngestAcknowledgementPhase::durable, 12,
                         10);
    EXPECT_EQ(ack.eventId, "s1:mic:e1:s12");
    EXPECT_EQ(ack.phase, CaptureIngestAcknowledgementPhase::durable);
    EXPECT_JSON_EQ(ack.toJson(), json::parse(R"({"type":"ack","protocolVersion":1,"sessionId":"s1","sourceId":"mic",)"
                                        R"("sequence":12,"acknowledgedSequence":10,"phase":"durable",)"
                                        R"("acceptedThrough":12,"durableThrough":10,"eventId":"s1:mic:e1:s12"})"));
    // Leaves off the last three arguments, and their keys must then be missing from the JSON
    // instead of being null.
    CaptureIngestAck legacy("ack", 1, "s1", "mic", 3, 3, "e");
    EXPECT_EQ(keysOf(legacy.toJson()),
              (Keys{"type", "protocolVersion", "sessionId", "sourceId", "sequence", "acknowledgedSequence", "eventId"}));
    EXPECT_EQ(CaptureIngestAck::fromJson(legacy.toJson()), legacy);
    EXPECT_EQ(CaptureIngestAck::fromJson(ack.toJson()), ack);
    // Null and absent mean the same when reading, so an acknowledgement with null members equals
    // the short form.
    JsonValue nullPhase = legacy.toJson();
    nullPhase["phase"] = nullptr;
    nullPhase["acceptedThrough"] = nullptr;
    EXPECT_EQ(CaptureIngestAck::fromJson(nullPhase), legacy);
    // The null pointer carries no data; its type only selects which enum's fromString is called.
    EXPECT_EQ(fromString("accepted", static_cast<CaptureIngestAcknowledgementPhase*>(nullptr)),
              CaptureIngestAcknowledgementPhase::accepted);
    // Matching is case-sensitive, and unknown text gives an empty result instead of an exception.
    EXPECT_FALSE(fromString("Durable", static_cast<CaptureIngestAcknowledgementPhase*>(nullptr)));
}

}  // namespace
}  // namespace CaptureClientCore
