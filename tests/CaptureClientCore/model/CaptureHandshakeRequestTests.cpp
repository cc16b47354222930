/*
 * Checks the JSON forms of the handshake request, the client capabilities and the gateway
 * capabilities, along with the protocol constants, the platform version gate and the WebSocket
 * request. The JSON checks pass parsed text to fromJson, or feed it the result of toJson, so that
 * decoding and encoding are held against each other. Two rules run through them: an optional value
 * that is not set is left out of the JSON, and a value of the wrong type raises JsonDecodingError
 * instead of being converted. The tests change no shared state, so their order does not matter.
 */
#include "CaptureClientCore/model/CaptureHandshakeRequest.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureGatewayCapabilities.h"
#include "CaptureClientCore/model/CaptureGatewayProtocol.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// The smallest request that decodes: the four required members, with an empty source list.
const char* kRequest = R"({"protocolVersion":1,"sessionId":"s1","meetingId":"m1","sources":[]})";

TEST(CaptureHandshakeRequestTests, DecodingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // The closing brace is left off on purpose, so that a case can append further members before
    // it closes the object.
    const std::string base = R"({"protocolVersion":1,"sessionId":"s1","meetingId":"m1","sources":[])";
    // Null and unknown members are accepted, while a missing required member or a wrong type is
    // refused, also inside a nested source or capabilities object.
    const Case cases[] = {
        {"minimal", base + "}", true},
        {"null optionals", base + R"(,"hasPendingLocalAudio":null,"zeroAudioTerminalReconciliation":null,)"
                                  R"("captureEvidence":null,"capabilities":null})",
         true},
        {"unknown key", base + R"(,"x":[1]})", true},
        {"missing meetingId", R"({"protocolVersion":1,"sessionId":"s1","sources":[]})", false},
        {"sources not array", R"({"protocolVersion":1,"sessionId":"s1","meetingId":"m1","sources":{}})", false},
        {"bad source kind", R"({"protocolVersion":1,"sessionId":"s1","meetingId":"m1","sources":[)"
                            R"({"sourceId":"a","sourceKind":"app","sourceEpoch":1}]})",
         false},
        {"flag as string", base + R"(,"hasPendingLocalAudio":"true"})", false},
        {"capabilities string", base + R"(,"capabilities":{"twoLaneVersion":"1"}})", false},
    };
    for (const auto& c : cases) {
        // Parsing stays outside the assertions, so an exception caught below can only come from
        // fromJson and not from a badly written case text.
        JsonValue value = json::parse(c.text);
        if (c.decodes) {
            EXPECT_NO_THROW(CaptureHandshakeRequest::fromJson(value)) << c.name;
        } else {
            EXPECT_THROW(CaptureHandshakeRequest::fromJson(value), JsonDecodingError) << c.name;
        }
    }
    auto nulls = CaptureHandshakeRequest::fromJson(json::parse(base + R"(,"hasPendingLocalAudio":null})"));
    EXPECT_FALSE(nulls.hasPendingLocalAudio);
}

TEST(CaptureHandshakeRequestTests, ReconciliationFlagsEncodeOnlyWhenPresent) {
    CaptureHandshakeRequest request = CaptureHandshakeRequest::fromJson(json::parse(kRequest));
    // Only one of the two flags is set, to show that each is written independently of the other.
    request.zeroAudioTerminalReconciliation = true;
    JsonValue value = request.toJson();
    EXPECT_EQ(value["zeroAudioTerminalReconciliation"], true);
    EXPECT_FALSE(value.contains("hasPendingLocalAudio"));
    // The flag that was left out must come back as unset, or the decoded request would differ from
    // the one encoded.
    EXPECT_EQ(CaptureHandshakeRequest::fromJson(value), request);
}

TEST(CaptureHandshakeRequestTests, ClientCapabilities) {
    EXPECT_EQ(CaptureClientCapabilities{}.toJson(), JsonValue::object());
    EXPECT_TRUE(CaptureClientCapabilities{}.isEmpty());
    // Only the ninth argument is given, which shows that the last position is twoLaneVersion and
    // that one set field is enough to make isEmpty false.
    CaptureClientCapabilities lastArgument(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(lastArgument.twoLaneVersion, 1);
    EXPECT_FALSE(lastArgument.isEmpty());
    EXPECT_EQ(lastArgument, CaptureClientCapabilities::fromJson(json::parse(R"({"twoLaneVersion":1})")));
    // Setting every field shows that none is missing from the JSON. Equal values cannot reveal two
    // swapped fields, which is why distinct values follow below.
    CaptureClientCapabilities all(1, 1, 1, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(keysOf(all.toJson()),
              (std::set<std::string>{"dualWatermarkVersion", "sourceFreshnessVersion", "finalizationJobVersion",
                                     "meetingMixVersion", "microphoneOnlyVersion", "twoLaneVersion",
                                     "replayMarkVersion", "speakerEvidenceVersion", "platformEvidenceVersion"}));
    EXPECT_EQ(CaptureClientCapabilities::fromJson(all.toJson()), all);
    // Arguments land in their own fields despite the different order.
    CaptureClientCapabilities distinct(1, 2, 3, 4, 5, 6, 7, 8, 9);
    // The value 9 belongs to twoLaneVersion, although that key stands sixth in this text, and 6 to
    // 8 go to the three keys after it. A swap of two constructor arguments would show up as two
    // wrong numbers.
    EXPECT_JSON_EQ(distinct.toJson(),
              json::parse(R"({"dualWatermarkVersion":1,"sourceFreshnessVersion":2,"finalizationJobVersion":3,)"
                          R"("meetingMixVersion":4,"microphoneOnlyVersion":5,"twoLaneVersion":9,)"
                          R"("replayMarkVersion":6,"speakerEvidenceVersion":7,"platformEvidenceVersion":8})"));
    // A null member decodes like an absent one, so the result equals a default object.
    EXPECT_EQ(CaptureClientCapabilities::fromJson(json::parse(R"({"meetingMixVersion":null})")),
              CaptureClientCapabilities{});
    // A boolean must not slip through as version 1.
    EXPECT_THROW(CaptureClientCapabilities::fromJson(json::parse(R"({"meetingMixVersion":true})")), JsonDecodingError);
}

TEST(CaptureHandshakeRequestTests, ProtocolConstantsAndGate) {
    EXPECT_EQ(CaptureGatewayProtocol::version, 1);
    EXPECT_EQ(CaptureGatewayProtocol::handshakePath, "/v1/capture/handshake");
    EXPECT_EQ(CaptureGatewayProtocol::streamPath, "/v1/capture/stream");
    EXPECT_EQ(CaptureGatewayProtocol::webSocketSubprotocol, "capture-gateway.v1");
    EXPECT_EQ(CaptureGatewayProtocol::defaultRequestTimeoutMilliseconds, 30000);
    EXPECT_EQ(CaptureGatewayProtocol::replayLiveTailDefaultMilliseconds, 2000);
    // Both ends of the range belong to it: 500 and 3000 are inside, 499 and 3001 are the first
    // values outside.
    EXPECT_TRUE(CaptureGatewayProtocol::replayLiveTailRangeMilliseconds.contains(500));
    EXPECT_TRUE(CaptureGatewayProtocol::replayLiveTailRangeMilliseconds.contains(3000));
    EXPECT_FALSE(CaptureGatewayProtocol::replayLiveTailRangeMilliseconds.contains(499));
    EXPECT_FALSE(CaptureGatewayProtocol::replayLiveTailRangeMilliseconds.contains(3001));

    struct Version {
        int64_t major, minor;
        bool supported;
    };
    // The parts are compared as numbers, major first. So 14.10 passes because 10 is above 4, 15.0
    // passes in spite of its minor 0, and 13.99 fails in spite of its large minor.
    const Version versions[] = {{14, 3, false}, {13, 7, false}, {14, 4, true}, {14, 10, true}, {15, 0, true},
                                {13, 99, false}, {0, 0, false}};
    for (const auto& v : versions) {
        EXPECT_EQ(CaptureClientPlatformGate::supports({v.major, v.minor}), v.supported) << v.major << "." << v.minor;
    }
}

TEST(CaptureHandshakeRequestTests, WebSocketRequestAndLiveTail) {
    auto request = CaptureGatewayProtocol::webSocketRequest("wss://gw.example/v1/capture/stream", "abc");
    // The fields are the unchanged URL, the authorization value with its prefix, and the
    // subprotocol.
    EXPECT_EQ(request, (CaptureGatewayWebSocketRequest{"wss://gw.example/v1/capture/stream", "Bearer abc",
                                                       "capture-gateway.v1"}));
    // An empty token is not refused here: the result is the bare prefix, so a caller that needs a
    // token has to check for it first.
    EXPECT_EQ(CaptureGatewayProtocol::webSocketRequest("u", "").authorization, "Bearer ");
    std::string token(40, 't');
    // The prefix "Bearer " has 7 characters, so a token of 40 gives 47, with nothing cut or added.
    EXPECT_EQ(CaptureGatewayProtocol::webSocketRequest("u", token).authorization.size(), token.size() + 7);

    struct Tail {
        std::optional<int64_t> granted;
        int64_t used;
    };
    // A grant outside 500 to 3000 is replaced by the default and not moved to the nearest end:
    // 3001 gives 2000, not 3000. A missing or negative grant gives the default too.
    const Tail tails[] = {{499, 2000}, {3001, 2000}, {500, 500}, {3000, 3000}, {std::nullopt, 2000}, {-1, 2000}};
    for (const auto& t : tails) {
        CaptureGatewayCapabilities capabilities;
        capabilities.replayLiveTailMs = t.granted;
        EXPECT_EQ(capabilities.effectiveReplayLiveTailMs(), t.used);
    }
}

TEST(CaptureHandshakeRequestTests, GatewayCapabilitiesJson) {
    EXPECT_EQ(CaptureGatewayCapabilities{}.toJson(), JsonValue::object());
    // Sets every member that the round trip below covers. The tail of 1500 lies inside the range
    // and differs from the default of 2000, so a default used by mistake would be noticed.
    const char* full = R"({"gapReconciliationVersion":1,"frameBatchVersion":1,"dualWatermarkVersion":1,)"
                       R"("durableIngress":true,"sourceFreshnessVersion":1,"finalizationJobVersion":1,)"
                       R"("meetingMixVersion":1,"microphoneOnlyVersion":1,"replayMarkVersion":1,"replayLiveTailMs":1500,)"
                       R"("speakerEvidenceVersion":1,"finalizationCallerGenerationVersion":1,)"
                       R"("platformEvidenceVersion":1,"twoLaneVersion":1})";
    CaptureGatewayCapabilities capabilities = CaptureGatewayCapabilities::fromJson(json::parse(full));
    EXPECT_EQ(capabilities.replayLiveTailMs, 1500);
    EXPECT_EQ(capabilities.durableIngress, true);
    EXPECT_JSON_EQ(capabilities.toJson(), json::parse(full));
    // The reverse of the boolean given as a version: the number 1 does not count as true.
    EXPECT_THROW(CaptureGatewayCapabilities::fromJson(json::parse(R"({"durableIngress":1})")), JsonDecodingError);
    // A top-level value that is not an object must raise the same error type, so callers need to
    // handle only one.
    EXPECT_THROW(CaptureGatewayCapabilities::fromJson(json::parse(R"("x")")), JsonDecodingError);
}

}  // namespace
}  // namespace CaptureClientCore
