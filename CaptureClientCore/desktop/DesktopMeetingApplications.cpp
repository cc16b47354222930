/*
 * Names the meeting applications to watch, assigns a provider to each, and converts the mute-sync
 * availability to and from text. The identifiers appear both in the set and in the provider
 * lookup, so a new application must be added in both places.
 */
#include "CaptureClientCore/desktop/DesktopMeetingApplications.h"

#include <array>
#include <utility>

namespace CaptureClientCore {

const std::set<std::string, std::less<>>& DesktopMeetingApplications::bundleIdentifiers() {
    static const std::set<std::string, std::less<>> identifiers{"com.microsoft.teams", "com.microsoft.teams2",
                                                                "us.zoom.xos"};
    return identifiers;
}

std::optional<MeetingObserverProvider> DesktopMeetingApplications::provider(std::string_view bundleIdentifier) {
    if (bundleIdentifier == "com.microsoft.teams" || bundleIdentifier == "com.microsoft.teams2") {
        return MeetingObserverProvider::teams;
    }
    if (bundleIdentifier == "us.zoom.xos") return MeetingObserverProvider::zoom;
    // The detector's tick returns without a detection for an identifier that has no provider, so
    // one listed only in the set would be polled to no effect.
    return std::nullopt;
}

namespace {
constexpr std::array<std::pair<DesktopMuteSyncAvailability, std::string_view>, 6> kAvailabilityNames{{
    {DesktopMuteSyncAvailability::available, "available"},
    {DesktopMuteSyncAvailability::disabled, "disabled"},
    {DesktopMuteSyncAvailability::unsupportedApplication, "unsupportedApplication"},
    {DesktopMuteSyncAvailability::unverified, "unverified"},
    {DesktopMuteSyncAvailability::permissionMissing, "permissionMissing"},
    {DesktopMuteSyncAvailability::applicationNotRunning, "applicationNotRunning"},
}};
}  // namespace

std::string_view toString(DesktopMuteSyncAvailability availability) {
    for (const auto& [value, name] : kAvailabilityNames) {
        if (value == availability) return name;
    }
    // Reached only for a number outside the enum, since the table has a row for each case.
    return "available";
}

// The unnamed pointer is never read; its type alone selects this overload among the fromString
// functions.
std::optional<DesktopMuteSyncAvailability> fromString(std::string_view text, DesktopMuteSyncAvailability*) {
    for (const auto& [value, name] : kAvailabilityNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

}  // namespace CaptureClientCore
