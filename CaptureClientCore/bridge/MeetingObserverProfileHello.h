#pragma once

// The extension's profile hello: the handshake frame of a bridge session,
// which the native-messaging host keeps and replays first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct MeetingObserverProfileHello {
    static constexpr std::string_view messageType = "profile_hello";

    std::string type{messageType};
    int64_t protocolVersion = 1;
    std::string profileId;

    MeetingObserverProfileHello() = default;
    explicit MeetingObserverProfileHello(std::string profileId) : profileId(std::move(profileId)) {}
    MeetingObserverProfileHello(std::string type, int64_t protocolVersion, std::string profileId)
        : type(std::move(type)), protocolVersion(protocolVersion), profileId(std::move(profileId)) {}

    bool operator==(const MeetingObserverProfileHello&) const = default;

    // Type exactly "profile_hello", version 1, profile id ^[A-Za-z0-9_-]{16,64}$.
    bool isValid() const;

    // A JSON object with exactly "type", "protocolVersion" and "profileId"
    // (strings and a JSON integer) that is valid; nothing otherwise, never
    // an error.
    static std::optional<MeetingObserverProfileHello> decodeStrict(std::string_view payload);

    static MeetingObserverProfileHello fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
