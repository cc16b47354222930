/*
 * Checks the small value types that describe a capture source: its kind, the plan that lists
 * kinds, the descriptor and the audio format. Kinds and plans parse by exact text, and the two use
 * different spelling styles. fromString answers an unknown text with no value, while JSON decoding
 * throws JsonDecodingError. The descriptor and the format are also compared with literal JSON,
 * which pins key names and number types.
 */
#include "CaptureClientCore/model/CaptureSourceKind.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureAudioFormat.h"
#include "CaptureClientCore/model/CaptureSourceDescriptor.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
namespace json = CaptureFoundation::json;

// There is no trimming and no case folding: a trailing space or a capital letter gives no value.
// "meetingAudio" is the enumerator's name, not the text it is written as.
TEST(CaptureSourceKindTests, ParsesExactlyTheTwoStringValues) {
    struct Case {
        const char* text;
        std::optional<CaptureSourceKind> expected;
    };
    const Case cases[] = {
        {"microphone", CaptureSourceKind::microphone},
        {"meeting_audio", CaptureSourceKind::meetingAudio},
        {"meetingAudio", std::nullopt},
        {"Microphone", std::nullopt},
        {"", std::nullopt},
        {"meeting_audio ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromString(c.text, static_cast<CaptureSourceKind*>(nullptr)), c.expected) << c.text;
    }
    // Goes through the list of kinds rather than the table, so a kind added to that list must also
    // gain a text that parses back.
    for (auto kind : allCaptureSourceKinds) {
        EXPECT_EQ(fromString(toString(kind), static_cast<CaptureSourceKind*>(nullptr)), kind);
    }
    // The order is part of the contract, as code may index this list or rely on the microphone
    // coming first.
    EXPECT_EQ(allCaptureSourceKinds[0], CaptureSourceKind::microphone);
    EXPECT_EQ(allCaptureSourceKinds[1], CaptureSourceKind::meetingAudio);
}

// Comparing vectors checks order as well as content: the microphone comes before the meeting
// audio.
TEST(CaptureSourceKindTests, PlanKindsAreFixedAndOrdered) {
    EXPECT_EQ(sourceKinds(CaptureSourcePlan::microphoneOnly), std::vector<CaptureSourceKind>{CaptureSourceKind::microphone});
    EXPECT_EQ(sourceKinds(CaptureSourcePlan::microphoneAndApplication),
              (std::vector<CaptureSourceKind>{CaptureSourceKind::microphone, CaptureSourceKind::meetingAudio}));
    EXPECT_EQ(fromString("microphoneOnly", static_cast<CaptureSourcePlan*>(nullptr)), CaptureSourcePlan::microphoneOnly);
    EXPECT_EQ(fromString("microphoneAndApplication", static_cast<CaptureSourcePlan*>(nullptr)),
              CaptureSourcePlan::microphoneAndApplication);
    // Plans are written in camel case, unlike the kind "meeting_audio", so the underscore form is
    // refused here.
    EXPECT_EQ(fromString("microphone_only", static_cast<CaptureSourcePlan*>(nullptr)), std::nullopt);
    EXPECT_THROW(json::decode<CaptureSourcePlan>(json::parse(R"("MicrophoneOnly")")), JsonDecodingError);
}

TEST(CaptureSourceDescriptorTests, RoundTripsWithExactlyThreeKeys) {
    CaptureSourceDescriptor descriptor{"mic-1", CaptureSourceKind::meetingAudio, 7};
    auto encoded = descriptor.toJson();
    // Comparing with the whole object fails on an extra key as well as on a missing one.
    EXPECT_EQ(encoded, json::parse(R"({"sourceId":"mic-1","sourceKind":"meeting_audio","sourceEpoch":7})"));
    EXPECT_EQ(CaptureSourceDescriptor::fromJson(encoded), descriptor);
}

TEST(CaptureSourceDescriptorTests, IgnoresUnknownKeysAndRefusesBadShapes) {
    // The extra key is dropped, so the result equals a descriptor built from the three known
    // values.
    auto withExtra = json::parse(R"({"sourceId":"a","sourceKind":"microphone","sourceEpoch":1,"extra":true})");
    EXPECT_EQ(CaptureSourceDescriptor::fromJson(withExtra),
              (CaptureSourceDescriptor{"a", CaptureSourceKind::microphone, 1}));

    // Each text has a single fault, and decoding throws instead of filling in a default or
    // converting, so "1" and 1.5 are both refused as an epoch.
    const char* refused[] = {
        R"({"sourceId":"a","sourceKind":"microphone"})",                         // no epoch
        R"({"sourceId":"a","sourceKind":"meetingAudio","sourceEpoch":1})",        // case name, not wire text
        R"({"sourceId":"a","sourceKind":"microphone","sourceEpoch":"1"})",        // wrong type
        R"({"sourceId":"a","sourceKind":"microphone","sourceEpoch":1.5})",        // not an integer
        R"({"sourceId":null,"sourceKind":"microphone","sourceEpoch":1})",         // null
        R"({"sourceId":"a","sourceKind":3,"sourceEpoch":1})",                     // kind not a string
        R"(["a","microphone",1])",                                                // not an object
    };
    for (const char* text : refused) {
        EXPECT_THROW(CaptureSourceDescriptor::fromJson(json::parse(text)), JsonDecodingError) << text;
    }
}

TEST(CaptureAudioFormatTests, EngineFormatIsTheFrameContract) {
    auto format = CaptureAudioFormat::engineFormat();
    // Mono at 16000 Hz in 100 ms frames gives 1600 samples per frame, or 3200 bytes at 16 bits
    // each. Changing one of these numbers changes the size of a frame.
    EXPECT_EQ(format, (CaptureAudioFormat{"pcm_s16le", 16000, 1, 100}));
    EXPECT_EQ(format.toJson(),
              json::parse(R"({"encoding":"pcm_s16le","sampleRateHz":16000,"channels":1,"frameDurationMs":100})"));
    EXPECT_EQ(CaptureAudioFormat::fromJson(format.toJson()), format);
    // Leaving out frameDurationMs throws; the engine's value of 100 isn't assumed.
    EXPECT_THROW(CaptureAudioFormat::fromJson(json::parse(R"({"encoding":"pcm_s16le","sampleRateHz":16000,"channels":1})")),
                 JsonDecodingError);
}

}  // namespace
}  // namespace CaptureClientCore
