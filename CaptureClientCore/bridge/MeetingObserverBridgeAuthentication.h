#pragma once

// The host's first frame on the app's socket: the one-time challenge from
// "bridge.json", proving that the host read the user's private descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct MeetingObserverBridgeAuthentication {
    static constexpr std::string_view messageType = "authenticate";

    std::string type{messageType};
    int64_t protocolVersion = 1;
    std::string challenge;

    MeetingObserverBridgeAuthentication() = default;
    explicit MeetingObserverBridgeAuthentication(std::string challenge) : challenge(std::move(challenge)) {}
    MeetingObserverBridgeAuthentication(std::string type, int64_t protocolVersion, std::string challenge)
        : type(std::move(type)), protocolVersion(protocolVersion), challenge(std::move(challenge)) {}

    bool operator==(const MeetingObserverBridgeAuthentication&) const = default;

    // A JSON object with exactly "type", "protocolVersion" and "challenge"
    // of the right JSON types; no value is validated. Nothing otherwise.
    static std::optional<MeetingObserverBridgeAuthentication> decodeStrict(std::string_view payload);

    // For the side that checks a received authentication: true when this
    // is an "authenticate" message of version 1 whose challenge equals the
    // expected one, compared in time that does not depend on where the two
    // differ.
    bool answers(std::string_view expectedChallenge) const;

    static MeetingObserverBridgeAuthentication fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
