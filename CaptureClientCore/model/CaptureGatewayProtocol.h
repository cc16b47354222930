#pragma once

// The fixed constants of the capture gateway protocol, the stream
// WebSocket request descriptor and the operating-system gate offered to the
// host application.

#include <cstdint>
#include <string>
#include <string_view>

namespace CaptureClientCore {

// How the stream WebSocket is opened with a session token.
struct CaptureGatewayWebSocketRequest {
    std::string url;
    std::string authorization;  // the full header value, "Bearer <token>"
    std::string subprotocol;

    bool operator==(const CaptureGatewayWebSocketRequest&) const = default;
};

// A closed range of milliseconds, both ends included.
struct CaptureMillisecondRange {
    int64_t lowerBound = 0;
    int64_t upperBound = 0;

    constexpr bool contains(int64_t value) const { return value >= lowerBound && value <= upperBound; }
    bool operator==(const CaptureMillisecondRange&) const = default;
};

struct CaptureGatewayProtocol {
    CaptureGatewayProtocol() = delete;

    static constexpr int64_t version = 1;
    static constexpr int64_t gapReconciliationVersion = 1;
    static constexpr int64_t frameBatchVersion = 1;
    static constexpr int64_t dualWatermarkVersion = 1;
    static constexpr int64_t sourceFreshnessVersion = 1;
    static constexpr int64_t finalizationJobVersion = 1;
    static constexpr int64_t finalizationCallerGenerationVersion = 1;
    static constexpr int64_t meetingMixVersion = 1;
    static constexpr int64_t microphoneOnlyVersion = 1;
    static constexpr int64_t twoLaneVersion = 1;
    static constexpr int64_t replayMarkVersion = 1;
    static constexpr int64_t replayLiveTailDefaultMilliseconds = 2000;
    static constexpr CaptureMillisecondRange replayLiveTailRangeMilliseconds{500, 3000};
    static constexpr int64_t speakerEvidenceVersion = 1;
    static constexpr int64_t platformEvidenceVersion = 1;
    static constexpr std::string_view webSocketSubprotocol = "capture-gateway.v1";
    static constexpr std::string_view handshakePath = "/v1/capture/handshake";
    static constexpr int64_t defaultRequestTimeoutMilliseconds = 30000;
    static constexpr std::string_view streamPath = "/v1/capture/stream";

    // The URL unchanged, "Bearer " + the token (no checks; an empty token
    // gives "Bearer "), and the protocol's subprotocol.
    static CaptureGatewayWebSocketRequest webSocketRequest(std::string url, std::string_view sessionToken);
};

struct CaptureClientOSVersion {
    int64_t major = 0;
    int64_t minor = 0;

    bool operator==(const CaptureClientOSVersion&) const = default;
};

struct CaptureClientPlatformGate {
    CaptureClientPlatformGate() = delete;

    // macOS 14.4 and later.
    static constexpr bool supports(CaptureClientOSVersion version) {
        return version.major > 14 || (version.major == 14 && version.minor > 3);
    }
};

}  // namespace CaptureClientCore
