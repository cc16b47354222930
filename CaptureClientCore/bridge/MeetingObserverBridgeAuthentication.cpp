/*
 * Turns the authentication message into JSON and back, and checks a received one against an
 * expected challenge. Decoding settles only the shape: a payload with another type name, version
 * or challenge still decodes, so a receiver has to call answers() before it relies on the result.
 */
#include "CaptureClientCore/bridge/MeetingObserverBridgeAuthentication.h"

#include "foundation/Crypto.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

std::optional<MeetingObserverBridgeAuthentication> MeetingObserverBridgeAuthentication::decodeStrict(
    std::string_view payload) {
    return json::decodeStrict<MeetingObserverBridgeAuthentication>(
        payload, {"type", "protocolVersion", "challenge"},
        [](const JsonValue& object) -> std::optional<MeetingObserverBridgeAuthentication> {
            // fromJson looks up its three keys and would not notice a fourth, so the key set has
            // to be tested before it runs.
            if (!json::hasExactKeys(object, {"type", "protocolVersion", "challenge"})) return std::nullopt;
            return fromJson(object);
        });
}

bool MeetingObserverBridgeAuthentication::answers(std::string_view expectedChallenge) const {
    // Evaluate every part so that the time taken does not tell which failed.
    const bool typeMatches = type == messageType;
    const bool versionMatches = protocolVersion == 1;
    // A default-constructed message has an empty challenge, which would equal an empty expected
    // one; the first test refuses that case. It looks only at the expected value, so skipping the
    // comparison tells nothing about the received one.
    const bool challengeMatches =
        !expectedChallenge.empty() && CaptureFoundation::crypto::constantTimeEquals(challenge, expectedChallenge);
    return typeMatches & versionMatches & challengeMatches;
}

MeetingObserverBridgeAuthentication MeetingObserverBridgeAuthentication::fromJson(const JsonValue& object) {
    return MeetingObserverBridgeAuthentication(json::required<std::string>(object, "type"),
                                               json::required<int64_t>(object, "protocolVersion"),
                                               json::required<std::string>(object, "challenge"));
}

JsonValue MeetingObserverBridgeAuthentication::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "challenge", challenge);
    return object;
}

}  // namespace CaptureClientCore
