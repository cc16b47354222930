#pragma once

// Who the host is: the native host name under which the browser knows it,
// the one extension allowed to call it and its version for the log, read
// from the information keys of the app bundle that encloses the executable.

#include <filesystem>
#include <optional>
#include <string>

namespace CaptureClientNativeMessagingHost {

struct HelperIdentity {
    std::string nativeHostName;
    std::string extensionID;
    std::string version;

    bool operator==(const HelperIdentity&) const = default;
};

// The identity for the executable at `executablePath`. Outside an app
// bundle (the path's third-last component is not "Contents") it is the
// development identity with version "dev". Inside one, Contents/Info.plist
// must name the development or production native host name under
// "KelbrinMeetingObserverNativeHostName" and an extension id of 32 letters
// a to p under "KelbrinMeetingObserverExtensionID"; the version is
// "<CFBundleShortVersionString>(<CFBundleVersion>)", "?" standing for a
// missing or non-text value. Throws
// MeetingObserverBridgeError(invalidDescriptor) on any failure.
HelperIdentity configuredIdentity(const std::filesystem::path& executablePath);

// The absolute path of the running executable with every symbolic link
// resolved (/proc/self/exe), so that a relative or linked command line
// neither selects the wrong identity nor gives the browser a manifest path
// it refuses. Falls back to the real path of argv[0]; nothing when neither
// can be found.
std::optional<std::filesystem::path> runningExecutablePath(const char* argv0);

}  // namespace CaptureClientNativeMessagingHost
