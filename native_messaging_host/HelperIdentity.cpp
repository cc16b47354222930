/*
 * Works out which native host the process acts as and where its executable lies. The caller finds
 * the executable first and passes that path on, because the enclosing bundle is looked up from it.
 * Without a bundle the development values apply; with one, its information keys are checked and
 * any doubt about name or extension id ends in an exception.
 */
#include "native_messaging_host/HelperIdentity.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"
#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "platform/bundle/Bundle.h"

namespace CaptureClientNativeMessagingHost {

using CaptureClientCore::MeetingObserverBridgeError;
using CaptureClientCore::MeetingObserverBridgePaths;

namespace {

[[noreturn]] void invalid() { throw MeetingObserverBridgeError(MeetingObserverBridgeError::Case::invalidDescriptor); }

std::string textOrQuestionMark(const CapturePlatform::PropertyListValue& info, std::string_view key) {
    const auto* value = info.find(key);
    if (value == nullptr || value->string() == nullptr) return "?";
    return *value->string();
}

}  // namespace

HelperIdentity configuredIdentity(const std::filesystem::path& executablePath) {
    const auto bundle = CapturePlatform::Bundle::enclosing(executablePath);
    if (!bundle) {
        return HelperIdentity{std::string(MeetingObserverBridgePaths::developmentNativeHostName),
                              std::string(MeetingObserverBridgePaths::developmentExtensionID), "dev"};
    }
    CapturePlatform::PropertyListValue info;
    try {
        // Whatever goes wrong while reading the dictionary reaches the caller as the same
        // invalidDescriptor error.
        info = bundle->infoDictionary();
    } catch (...) {
        invalid();
    }
    const auto* hostName = info.find("KelbrinMeetingObserverNativeHostName");
    if (hostName == nullptr || hostName->string() == nullptr) invalid();
    // Just these two names pass, since the name later selects the rendezvous directory and the
    // manifest's host.
    if (*hostName->string() != MeetingObserverBridgePaths::developmentNativeHostName &&
        *hostName->string() != MeetingObserverBridgePaths::productionNativeHostName) {
        invalid();
    }
    const auto* extensionID = info.find("KelbrinMeetingObserverExtensionID");
    if (extensionID == nullptr || extensionID->string() == nullptr ||
        !MeetingObserverBridgePaths::isValidExtensionID(*extensionID->string())) {
        invalid();
    }
    // The version is only for display, so gaps are tolerated: "1.4" and "27" give "1.4(27)", and
    // without a build number "1.4(?)".
    std::string version = textOrQuestionMark(info, "CFBundleShortVersionString") + "(" +
                          textOrQuestionMark(info, "CFBundleVersion") + ")";
    return HelperIdentity{*hostName->string(), *extensionID->string(), std::move(version)};
}

std::optional<std::filesystem::path> runningExecutablePath(const char* argv0) {
    char buffer[PATH_MAX + 1];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length > 0) return std::filesystem::path(std::string(buffer, static_cast<size_t>(length)));
    if (argv0 != nullptr) {
        // With a null buffer realpath allocates the result, which must be freed once the path has
        // copied it.
        if (char* resolved = realpath(argv0, nullptr)) {
            std::filesystem::path path(resolved);
            std::free(resolved);
            return path;
        }
    }
    return std::nullopt;
}

}  // namespace CaptureClientNativeMessagingHost
