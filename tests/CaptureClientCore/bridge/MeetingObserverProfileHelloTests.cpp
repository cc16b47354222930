/*
 * Checks three small messages of the bridge: a profile hello, an authentication message and a list
 * of capabilities. The hello is decoded strictly, values included, so a decoded one is already
 * valid. The authentication message is decoded by shape alone and its values are judged later by
 * answers, so a successful decode says nothing about a match. Capabilities are tested in the
 * encoding direction, from one boolean.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgeAuthentication.h"
#include "CaptureClientCore/bridge/MeetingObserverNativeCapabilities.h"
#include "CaptureClientCore/bridge/MeetingObserverProfileHello.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;

// Sixteen characters, the shortest length accepted, including the underscore and the hyphen so
// that both are shown to be allowed.
const std::string kProfile16 = "Abcdefgh_-012345";

struct DecodeCase {
    const char* name;
    std::string payload;
    // Whether decodeStrict returns a value. The hello table includes wrong values among the
    // refusals, while the authentication table refuses on keys and value types alone.
    bool accepted;
};

// Repeated keys are refused even if both values are valid. A parser that keeps one value per key
// would turn such text into a correct three-key object, so the repetition has to be noticed while
// reading. Key order is free, but a fourth key is refused wherever it stands.
TEST(MeetingObserverProfileHelloTests, StrictDecodingDecidesWhatAHandshakeFrameIs) {
    // The longest accepted profile id; the row after it adds one more "a" to reach 65.
    const std::string p64(64, 'a');
    const std::vector<DecodeCase> cases{
        {"valid", R"({"type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + "\"}", true},
        {"keys in another order", R"({"profileId":")" + kProfile16 + R"(","protocolVersion":1,"type":"profile_hello"})",
         true},
        {"64 characters", R"({"type":"profile_hello","protocolVersion":1,"profileId":")" + p64 + "\"}", true},
        {"65 characters", R"({"type":"profile_hello","protocolVersion":1,"profileId":")" + p64 + "a\"}", false},
        {"15 characters", R"({"type":"profile_hello","protocolVersion":1,"profileId":"Abcdefgh_-01234"})", false},
        {"16 with a point", R"({"type":"profile_hello","protocolVersion":1,"profileId":"Abcdefgh_-01234."})", false},
        {"fourth key", R"({"type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + R"(","x":0})",
         false},
        {"missing key", R"({"type":"profile_hello","profileId":")" + kProfile16 + "\"}", false},
        {"version 2", R"({"type":"profile_hello","protocolVersion":2,"profileId":")" + kProfile16 + "\"}", false},
        {"version 1.0", R"({"type":"profile_hello","protocolVersion":1.0,"profileId":")" + kProfile16 + "\"}", false},
        {"version as text", R"({"type":"profile_hello","protocolVersion":"1","profileId":")" + kProfile16 + "\"}",
         false},
        {"type in other case", R"({"type":"Profile_Hello","protocolVersion":1,"profileId":")" + kProfile16 + "\"}",
         false},
        {"null profile", R"({"type":"profile_hello","protocolVersion":1,"profileId":null})", false},
        {"array", R"([{"type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + "\"}]", false},
        {"scalar", "1", false},
        {"not JSON", "{\"type\":", false},
        {"empty", "", false},
        {"unknown key first", R"({"x":1,"type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + "\"}",
         false},
        {"unknown key last after a valid hello",
         R"({"type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + R"(","provider":"zoom"})", false},
        {"nested value then the same key again",
         R"({"type":{"profileId":[1]},"protocolVersion":1,"profileId":")" + kProfile16 + R"(","type":"profile_hello"})",
         false},
        {"invalid profile then a valid one under the same key",
         R"({"type":"profile_hello","protocolVersion":1,"profileId":"x","profileId":")" + kProfile16 + "\"}", false},
        {"valid profile then an invalid one under the same key",
         R"({"type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + R"(","profileId":"x"})", false},
        {"the same valid hello key twice",
         R"({"type":"profile_hello","type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + "\"}",
         false},
        {"valid keys then broken JSON", R"({"type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + "\"",
         false},
        {"large ordinary frame", R"({"type":"observation","padding":")" + std::string(60000, 'p') + "\"}", false},
        {"trailing garbage", R"({"type":"profile_hello","protocolVersion":1,"profileId":")" + kProfile16 + "\"}x",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hello = MeetingObserverProfileHello::decodeStrict(c.payload);
        EXPECT_EQ(hello.has_value(), c.accepted);
        // Accepted rows must also pass isValid, so a caller that holds a decoded hello has no need
        // to check it again.
        if (hello) {
            EXPECT_TRUE(hello->isValid());
        }
    }
}

TEST(MeetingObserverProfileHelloTests, EncodesItsThreeKeysAndDecodesBack) {
    const MeetingObserverProfileHello hello(kProfile16);
    const auto text = json::encode(hello.toJson());
    // Both sides are parsed first, so spacing in the encoded text plays no part in the comparison.
    EXPECT_EQ(json::parse(text), json::parse(R"({"type":"profile_hello","protocolVersion":1,"profileId":")" +
                                             kProfile16 + "\"}"));
    // Comparing an optional with a plain value is false when the optional is empty, so a failed
    // decode fails here too.
    EXPECT_EQ(MeetingObserverProfileHello::decodeStrict(text), hello);
}

// Type "whatever", version 9 and an empty challenge all decode, since the values are left to
// answers. The key set must still be exact, the version an integer and the challenge a string.
TEST(MeetingObserverBridgeAuthenticationTests, DecodesExactlyThreeKeysWithoutCheckingValues) {
    const std::vector<DecodeCase> cases{
        {"any type and version", R"({"type":"whatever","protocolVersion":9,"challenge":"c"})", true},
        {"empty challenge", R"({"type":"authenticate","protocolVersion":1,"challenge":""})", true},
        {"extra key", R"({"type":"authenticate","protocolVersion":1,"challenge":"c","x":1})", false},
        {"missing challenge", R"({"type":"authenticate","protocolVersion":1})", false},
        {"version as float", R"({"type":"authenticate","protocolVersion":1.5,"challenge":"c"})", false},
        {"challenge as number", R"({"type":"authenticate","protocolVersion":1,"challenge":5})", false},
        {"not an object", R"("authenticate")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MeetingObserverBridgeAuthentication::decodeStrict(c.payload).has_value(), c.accepted);
    }
}

TEST(MeetingObserverBridgeAuthenticationTests, AnswersOnlyTheExpectedChallenge) {
    // The rows below vary this by one character: a different last one, and one fewer.
    const std::string challenge(43, 'Q');
    struct Case {
        MeetingObserverBridgeAuthentication message;
        // The challenge the receiving side is waiting for, passed to answers separately from the
        // message.
        std::string expected;
        bool answers;
    };
    // The 42-character value is a prefix of the challenge and must not match, so length counts as
    // well as content. A correct challenge does not help under another type or version. In the
    // last row both sides are empty and equal, and the answer is still no, so an empty expected
    // challenge cannot be answered.
    const std::vector<Case> cases{
        {MeetingObserverBridgeAuthentication(challenge), challenge, true},
        {MeetingObserverBridgeAuthentication(challenge), std::string(42, 'Q') + "R", false},
        {MeetingObserverBridgeAuthentication(challenge), std::string(42, 'Q'), false},
        {MeetingObserverBridgeAuthentication("other", 1, challenge), challenge, false},
        {MeetingObserverBridgeAuthentication("authenticate", 2, challenge), challenge, false},
        {MeetingObserverBridgeAuthentication(""), "", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].message.answers(cases[i].expected), cases[i].answers);
    }
    const auto encoded = json::encode(MeetingObserverBridgeAuthentication(challenge).toJson());
    // Compared as text, unlike the hello above, so the key order and the absence of spaces are
    // fixed here as well.
    EXPECT_EQ(encoded, R"({"type":"authenticate","protocolVersion":1,"challenge":")" + challenge + "\"}");
}

// JSON arrays compare by position, so these expectations fix the order of the names too. Turning
// speaking on leaves the first three entries where they were and appends one.
TEST(MeetingObserverNativeCapabilitiesTests, SpeakingAddsTheFourthCapabilityLast) {
    const auto off = MeetingObserverNativeCapabilities(false).toJson();
    const auto on = MeetingObserverNativeCapabilities(true).toJson();
    EXPECT_EQ(off, json::parse(R"({"type":"capabilities","protocolVersion":1,"capabilities":[
        "observer_authority_loss_v1","observer_legacy_locator_v1","observer_occlusion_v1"]})"));
    EXPECT_EQ(on, json::parse(R"({"type":"capabilities","protocolVersion":1,"capabilities":[
        "observer_authority_loss_v1","observer_legacy_locator_v1","observer_occlusion_v1",
        "observer_speaking_v1"]})"));
}

}  // namespace
}  // namespace CaptureClientCore
