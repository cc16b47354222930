#pragma once

// Groups the processes of any supported application: a meeting application
// ("com.microsoft.teams", "com.microsoft.teams2", "us.zoom.xos") by its
// bundle identifier family, a browser by the browser rules.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "capture_capability/AudioProcess.h"

namespace CaptureCapability {

class CapturableApplicationProcessGrouper {
public:
    CapturableApplicationProcessGrouper() = delete;

    // The three meeting applications and every supported browser.
    static const std::set<std::string>& supportedBundleIdentifiers();
    static bool isSupportedApplication(const std::string& bundleIdentifier);

    // The root is a supported meeting application (not a browser) and the
    // candidate is the root or starts with the root followed by ".".
    static bool matchesMeetingApplicationFamily(const std::string& root, const std::string& candidate);

    // The processes that belong to the selected application, ascending by
    // object id, each object id once (the first in input order wins).
    // Throws unsupportedApplication or noCapturableProcessGroup.
    static ProcessGroup group(const std::string& selectedBundleIdentifier, const std::vector<AudioProcess>& processes,
                              const std::vector<int32_t>& selectedApplicationProcessIDs);
};

}  // namespace CaptureCapability
