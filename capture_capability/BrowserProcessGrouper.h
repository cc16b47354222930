#pragma once

// Groups the processes of a supported browser, and holds the browser family
// rules the owned-browser catalog reuses. Bundle identifiers compare exactly
// and case-sensitively; families are matched by plain prefixes. Pure
// functions, callable from any thread.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "capture_capability/AudioProcess.h"

namespace CaptureCapability {

class BrowserProcessGrouper {
public:
    BrowserProcessGrouper() = delete;

    // "com.google.Chrome", "com.brave.Browser", "com.brave.Browser.nightly",
    // "com.brave.Browser.beta", "company.thebrowser.Browser",
    // "org.mozilla.firefox", "com.microsoft.edgemac", "com.apple.Safari".
    static const std::set<std::string>& supportedBundleIdentifiers();
    static bool isSupportedBrowser(const std::string& bundleIdentifier);

    // The candidate's identifier belongs to the browser `root`: the root
    // itself; for Safari its WebKit content and networking processes and
    // "com.apple.Safari." helpers; for Firefox "org.mozilla.firefox."
    // helpers; for the others root + ".helper" and root + ".helper." helpers.
    static bool matchesBrowserFamily(const std::string& root, const std::string& candidate);

    // The family decides, except for Safari's helpers and WebKit processes,
    // which belong to Safari only when their ownership proves it.
    static bool matchesBrowserProcess(const std::string& root, const AudioProcess& candidate,
                                      const std::set<int32_t>& selectedApplicationProcessIDs);

    // Throws unsupportedApplication (not a browser) or noCapturableProcessGroup.
    static ProcessGroup group(const std::string& selectedBundleIdentifier, const std::vector<AudioProcess>& processes,
                              const std::vector<int32_t>& selectedApplicationProcessIDs);
};

}  // namespace CaptureCapability
