/*
 * Groups the processes of a selected application, whether meeting application or browser, and
 * holds the grouping walk that BrowserProcessGrouper uses too. group checks the selection and
 * picks the rule set. groupProcesses then gathers the owner process ids, takes the processes that
 * match, and has ProcessGroup::members order them and drop duplicates. A group is therefore never
 * returned empty: finding no member ends in an exception.
 */
#include "capture_capability/CapturableApplicationProcessGrouper.h"

#include <algorithm>
#include <set>

#include "capture_capability/BrowserProcessGrouper.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureCapability {

namespace grouping_detail {

// BrowserProcessGrouper.cpp repeats this declaration, so a change of signature has to be made in
// both places.
ProcessGroup groupProcesses(const std::string& selectedBundleIdentifier, const std::vector<AudioProcess>& processes,
                            const std::vector<int32_t>& selectedApplicationProcessIDs, bool browserRules) {
    // The owners are the ids the caller passed plus those of listed processes carrying the
    // selected identifier. They must be complete before the matching loop, as a child may be
    // listed ahead of its parent: a WebKit process with verified ancestor 40 is accepted even if
    // Safari's process 40 comes later. The meeting rules do not use them.
    std::set<int32_t> owners(selectedApplicationProcessIDs.begin(), selectedApplicationProcessIDs.end());
    for (const auto& process : processes) {
        if (process.bundleIdentifier == selectedBundleIdentifier) owners.insert(process.pid);
    }
    std::vector<AudioProcess> taken;
    for (const auto& process : processes) {
        const bool belongs =
            browserRules ? BrowserProcessGrouper::matchesBrowserProcess(selectedBundleIdentifier, process, owners)
                         : CapturableApplicationProcessGrouper::matchesMeetingApplicationFamily(selectedBundleIdentifier,
                                                                                                 process.bundleIdentifier);
        if (belongs) taken.push_back(process);
    }
    std::vector<AudioProcess> members = ProcessGroup::members(std::move(taken));
    if (members.empty()) throw CaptureCapabilityError::noCapturableProcessGroup(selectedBundleIdentifier);
    return ProcessGroup{selectedBundleIdentifier, std::move(members)};
}

}  // namespace grouping_detail

const std::set<std::string>& CapturableApplicationProcessGrouper::supportedBundleIdentifiers() {
    // Built once, on first use. Fetching the browsers through their function avoids depending on
    // the order in which static objects of different files are initialised.
    static const std::set<std::string> identifiers = [] {
        std::set<std::string> all{"com.microsoft.teams", "com.microsoft.teams2", "us.zoom.xos"};
        const auto& browsers = BrowserProcessGrouper::supportedBundleIdentifiers();
        all.insert(browsers.begin(), browsers.end());
        return all;
    }();
    return identifiers;
}

bool CapturableApplicationProcessGrouper::isSupportedApplication(const std::string& bundleIdentifier) {
    return supportedBundleIdentifiers().count(bundleIdentifier) > 0;
}

bool CapturableApplicationProcessGrouper::matchesMeetingApplicationFamily(const std::string& root,
                                                                          const std::string& candidate) {
    // Browsers are in the supported set too, so they have to be ruled out separately; otherwise
    // the plain prefix rule would bypass the stricter browser rules.
    if (!isSupportedApplication(root) || BrowserProcessGrouper::isSupportedBrowser(root)) return false;
    if (candidate == root) return true;
    // The dot separates the two Teams identifiers: "com.microsoft.teams2" does not start with
    // "com.microsoft.teams." and so stays out of that group.
    const std::string prefix = root + ".";
    return candidate.size() >= prefix.size() && candidate.compare(0, prefix.size(), prefix) == 0;
}

ProcessGroup CapturableApplicationProcessGrouper::group(const std::string& selectedBundleIdentifier,
                                                        const std::vector<AudioProcess>& processes,
                                                        const std::vector<int32_t>& selectedApplicationProcessIDs) {
    if (!isSupportedApplication(selectedBundleIdentifier)) {
        throw CaptureCapabilityError::unsupportedApplication(selectedBundleIdentifier);
    }
    return grouping_detail::groupProcesses(selectedBundleIdentifier, processes, selectedApplicationProcessIDs,
                                           BrowserProcessGrouper::isSupportedBrowser(selectedBundleIdentifier));
}

}  // namespace CaptureCapability
