/*
 * Decides which processes belong to a supported browser. The bundle identifier must first fit the
 * browser's family; for Safari, ownership evidence must then confirm the processes that do not
 * carry Safari's own identifier. group checks the selection and leaves the walk over the processes
 * to the shared groupProcesses, which calls back into matchesBrowserProcess for each one. The
 * supported set serves both as the gate for a root and as the known applications against which
 * signing hosts are judged.
 */
#include "capture_capability/BrowserProcessGrouper.h"

#include <algorithm>

#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureCapability {

namespace {

constexpr std::string_view kSafari = "com.apple.Safari";
constexpr std::string_view kFirefox = "org.mozilla.firefox";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace grouping_detail {
// Grouping shared by both groupers (CapturableApplicationProcessGrouper.cpp):
// take the members by the browser or the meeting-application rules, order
// them by object id (stable), keep the first of each object id.
ProcessGroup groupProcesses(const std::string& selectedBundleIdentifier, const std::vector<AudioProcess>& processes,
                            const std::vector<int32_t>& selectedApplicationProcessIDs, bool browserRules);
}  // namespace grouping_detail

const std::set<std::string>& BrowserProcessGrouper::supportedBundleIdentifiers() {
    static const std::set<std::string> identifiers{
        "com.google.Chrome",          "com.brave.Browser",   "com.brave.Browser.nightly", "com.brave.Browser.beta",
        "company.thebrowser.Browser", "org.mozilla.firefox", "com.microsoft.edgemac",     "com.apple.Safari",
    };
    return identifiers;
}

bool BrowserProcessGrouper::isSupportedBrowser(const std::string& bundleIdentifier) {
    return supportedBundleIdentifiers().count(bundleIdentifier) > 0;
}

bool BrowserProcessGrouper::matchesBrowserFamily(const std::string& root, const std::string& candidate) {
    // An unsupported root has no family, so it does not match even itself.
    if (!isSupportedBrowser(root)) return false;
    if (candidate == root) return true;
    if (root == kSafari) {
        if (candidate == "com.apple.WebKit.WebContent" || candidate == "com.apple.WebKit.Networking") return true;
        // The closing dot keeps out identifiers that merely begin with the same letters, such as
        // "com.apple.SafariX".
        return startsWith(candidate, std::string(kSafari) + ".");
    }
    if (root == kFirefox) return startsWith(candidate, std::string(kFirefox) + ".");
    // Requiring ".helper" rather than a bare dot keeps sibling browsers apart:
    // "com.brave.Browser.nightly" begins with "com.brave.Browser." but is a browser of its own and
    // must not join the "com.brave.Browser" group.
    const std::string helper = root + ".helper";
    return candidate == helper || startsWith(candidate, helper + ".");
}

bool BrowserProcessGrouper::matchesBrowserProcess(const std::string& root, const AudioProcess& candidate,
                                                  const std::set<int32_t>& selectedApplicationProcessIDs) {
    if (!matchesBrowserFamily(root, candidate.bundleIdentifier)) return false;
    if (root != kSafari) return true;
    // The main process needs no evidence. groupProcesses also counts its process id among the
    // owners, which lets its descendants be proven through their lineage.
    if (candidate.bundleIdentifier == root) return true;
    return candidate.ownership.provesOwnership(root, selectedApplicationProcessIDs, supportedBundleIdentifiers());
}

ProcessGroup BrowserProcessGrouper::group(const std::string& selectedBundleIdentifier,
                                          const std::vector<AudioProcess>& processes,
                                          const std::vector<int32_t>& selectedApplicationProcessIDs) {
    if (!isSupportedBrowser(selectedBundleIdentifier)) {
        throw CaptureCapabilityError::unsupportedApplication(selectedBundleIdentifier);
    }
    // The final true selects the browser rules; an empty result throws there, not here.
    return grouping_detail::groupProcesses(selectedBundleIdentifier, processes, selectedApplicationProcessIDs, true);
}

}  // namespace CaptureCapability
