#pragma once

// The meeting applications the system watches, the provider of each, and the
// vocabulary in which the app tells the user whether desktop mute mirroring
// is available.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/MeetingObserverProvider.h"

namespace CaptureClientCore {

struct DesktopMeetingApplications {
    DesktopMeetingApplications() = delete;

    // "com.microsoft.teams", "com.microsoft.teams2", "us.zoom.xos".
    static const std::set<std::string, std::less<>>& bundleIdentifiers();
    // Exact, case-sensitive: teams for both Teams identifiers, zoom for Zoom.
    static std::optional<MeetingObserverProvider> provider(std::string_view bundleIdentifier);
};

enum class DesktopMuteSyncAvailability {
    available,               // "available"
    disabled,                // "disabled"
    unsupportedApplication,  // "unsupportedApplication"
    unverified,              // "unverified"
    permissionMissing,       // "permissionMissing"
    applicationNotRunning,   // "applicationNotRunning"
};

std::string_view toString(DesktopMuteSyncAvailability availability);
std::optional<DesktopMuteSyncAvailability> fromString(std::string_view text, DesktopMuteSyncAvailability*);

}  // namespace CaptureClientCore
