#pragma once

// The places and identities that the native-messaging host, the browser's
// manifest and the desktop app share, the descriptor the app publishes in
// the rendezvous directory, and how long the host keeps trying to reach it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct MeetingObserverBridgePaths {
    MeetingObserverBridgePaths() = delete;

    static constexpr std::string_view productionNativeHostName = "com.kelbrin.meeting_observer";
    static constexpr std::string_view developmentNativeHostName = "com.kelbrin.meeting_observer.dev";
    static constexpr std::string_view nativeHostName = developmentNativeHostName;
    static constexpr std::string_view developmentExtensionID = "lkaejbpdhcnfoigmlkaejbpdhcnfoigm";
    static constexpr std::string_view productionExtensionID = "gbnfpoaeicldmhkjgbnfpoaeicldmhkj";

    static constexpr std::string_view manifestDescription = "Kelbrin meeting observer bridge";
    static constexpr std::string_view descriptorFileName = "bridge.json";
    static constexpr std::string_view socketFileName = "bridge.sock";

    // True for 32 lower-case letters from a to p (the form of every
    // extension id).
    static bool isValidExtensionID(std::string_view extensionID);

    // The one origin "chrome-extension://" + id + "/".
    static std::vector<std::string> allowedOrigins(std::string_view extensionID);

    // The browser's native-messaging manifest: "name", "description",
    // "path", "type" ("stdio") and "allowed_origins".
    static CaptureFoundation::JsonValue nativeMessagingManifest(const std::string& helperPath,
                                                                std::string_view nativeHostName,
                                                                std::string_view extensionID);

    // home + "Library/Application Support/Kelbrin/MeetingObserver/" +
    // "production" for the production host name exactly, "dev" otherwise.
    static std::filesystem::path directory(std::string_view nativeHostName,
                                           const std::filesystem::path& homeDirectory);
    static std::filesystem::path descriptorURL(std::string_view nativeHostName,
                                               const std::filesystem::path& homeDirectory);
    static std::filesystem::path socketURL(std::string_view nativeHostName,
                                           const std::filesystem::path& homeDirectory);

    // The current user's home directory: $HOME when it is an absolute path,
    // otherwise the password database's entry for the effective user;
    // nothing when neither gives an absolute path.
    static std::optional<std::filesystem::path> currentHomeDirectory();
};

// What the app publishes in "bridge.json": where its socket is and a
// one-time challenge. Reading requires the three keys with the right JSON
// types and ignores others; the rules are checked by the host when it
// connects.
struct MeetingObserverBridgeDescriptor {
    int64_t protocolVersion = 1;
    std::string socketPath;
    std::string challenge;

    bool operator==(const MeetingObserverBridgeDescriptor&) const = default;

    static MeetingObserverBridgeDescriptor fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct MeetingObserverHostRetryPolicy {
    MeetingObserverHostRetryPolicy() = delete;

    static constexpr int64_t initialDelayMs = 250;
    static constexpr int64_t maximumDelayMs = 2000;
    static constexpr int64_t budgetMs = 15000;

    // The waits between attempts: doubling from `initial` up to `maximum`,
    // while their running total (counting the next wait) stays within the
    // budget. 250, 2000, 15000 give 250, 500, 1000 and six times 2000.
    // Empty for a non-positive initial or budget, a maximum below initial or
    // a budget below initial. At most 65536 waits.
    static std::vector<int64_t> delaysMilliseconds(int64_t initial, int64_t maximum, int64_t budget);
};

}  // namespace CaptureClientCore
