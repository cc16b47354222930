/*
 * Works out the names, paths and waiting times with which the native-messaging host and the app
 * find each other. The path functions only join strings: they create nothing and do not check that
 * anything exists. Descriptor and socket share the directory chosen by the host name, so both
 * sides must pass the same host name and home directory.
 */
#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

bool MeetingObserverBridgePaths::isValidExtensionID(std::string_view extensionID) {
    if (extensionID.size() != 32) return false;
    for (char c : extensionID) {
        // Chrome writes an id as 32 hexadecimal digits shifted to letters, a for 0 up to p for 15,
        // so digits, capitals and letters after p cannot occur.
        if (c < 'a' || c > 'p') return false;
    }
    return true;
}

std::vector<std::string> MeetingObserverBridgePaths::allowedOrigins(std::string_view extensionID) {
    // Chrome expects the trailing slash as part of the origin. The id goes in as given; checking
    // it with isValidExtensionID is a separate step for the caller.
    return {"chrome-extension://" + std::string(extensionID) + "/"};
}

JsonValue MeetingObserverBridgePaths::nativeMessagingManifest(const std::string& helperPath,
                                                              std::string_view nativeHostName,
                                                              std::string_view extensionID) {
    JsonValue manifest = JsonValue::object();
    json::put(manifest, "name", std::string(nativeHostName));
    json::put(manifest, "description", std::string(manifestDescription));
    json::put(manifest, "path", helperPath);
    json::put(manifest, "type", std::string("stdio"));
    json::put(manifest, "allowed_origins", allowedOrigins(extensionID));
    return manifest;
}

std::filesystem::path MeetingObserverBridgePaths::directory(std::string_view nativeHostName,
                                                            const std::filesystem::path& homeDirectory) {
    const char* flavour = nativeHostName == productionNativeHostName ? "production" : "dev";
    return homeDirectory / "Library" / "Application Support" / "Kelbrin" / "MeetingObserver" / flavour;
}

std::filesystem::path MeetingObserverBridgePaths::descriptorURL(std::string_view nativeHostName,
                                                                const std::filesystem::path& homeDirectory) {
    return directory(nativeHostName, homeDirectory) / descriptorFileName;
}

std::filesystem::path MeetingObserverBridgePaths::socketURL(std::string_view nativeHostName,
                                                            const std::filesystem::path& homeDirectory) {
    return directory(nativeHostName, homeDirectory) / socketFileName;
}

std::optional<std::filesystem::path> MeetingObserverBridgePaths::currentHomeDirectory() {
    // An unset, empty or relative HOME falls through to the password database, since a relative
    // one would make the result depend on the working directory.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home);
    }
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system names no limit, so a fixed size stands in.
    if (bufferSize <= 0) bufferSize = 16384;
    std::string buffer(static_cast<size_t>(bufferSize), '\0');
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
    // tested. pw_dir points into buffer; the path takes its own copy before buffer is destroyed.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

MeetingObserverBridgeDescriptor MeetingObserverBridgeDescriptor::fromJson(const JsonValue& object) {
    MeetingObserverBridgeDescriptor descriptor;
    descriptor.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    descriptor.socketPath = json::required<std::string>(object, "socketPath");
    descriptor.challenge = json::required<std::string>(object, "challenge");
    return descriptor;
}

JsonValue MeetingObserverBridgeDescriptor::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "socketPath", socketPath);
    json::put(object, "challenge", challenge);
    return object;
}

namespace {
// Bounds the list for budgets far beyond any real schedule (a budget near
// the 64-bit limit with waits of 1 ms would otherwise never end).
constexpr size_t kMaximumDelayCount = 65536;
}  // namespace

std::vector<int64_t> MeetingObserverHostRetryPolicy::delaysMilliseconds(int64_t initial, int64_t maximum,
                                                                        int64_t budget) {
    std::vector<int64_t> delays;
    // The loop pushes its first wait without comparing it to the budget, so an initial wait that
    // does not fit has to be turned away here.
    if (initial <= 0 || maximum < initial || budget <= 0 || budget < initial) return delays;
    int64_t delay = initial;
    int64_t total = initial;
    while (true) {
        delays.push_back(delay);
        // The multiplication saturates, so a large delay cannot overflow to a negative one before
        // it is capped at maximum.
        delay = std::min(CaptureFoundation::saturatingMul(delay, 2), maximum);
        const auto next = CaptureFoundation::checkedAdd(total, delay);
        // total already counts the wait that the next pass will push. With 250, 2000 and 15000 it
        // reaches 13750 after nine waits; a tenth would make 15750, so the loop ends. A sum that
        // overflows counts as over budget too.
        if (!next || *next > budget || delays.size() >= kMaximumDelayCount) break;
        total = *next;
    }
    return delays;
}

}  // namespace CaptureClientCore
