/*
 * Looks for an extension by listing folders under each browser's data folder. The any-browser
 * check runs the single-browser check over a fixed table of locations, and that check lists the
 * root, then each entry's "Extensions/<id>" folder. Both passes share one directory walker whose
 * visitor ends the walk by returning true. A folder that cannot be opened yields no match, so the
 * search moves on.
 */
#include "CaptureClientCore/bridge/ChromeExtensionPresence.h"

#include <dirent.h>

#include <memory>

#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"

namespace CaptureClientCore {

namespace {

// unique_ptr skips its deleter when the pointer is null, so closedir never receives the null of a
// failed opendir.
struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

// Calls visit(name) for every entry except "." and ".."; false when the
// folder cannot be listed. Stops early when visit returns true.
template <class Visit>
bool listEntries(const std::filesystem::path& folder, Visit&& visit) {
    DirectoryHandle directory(opendir(folder.c_str()));
    if (!directory) return false;
    while (const dirent* entry = readdir(directory.get())) {
        // The view points into readdir's buffer, which the next readdir may overwrite, so a
        // visitor that keeps a name must copy it.
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (visit(name)) break;
    }
    return true;
}

}  // namespace

std::filesystem::path ChromiumBrowserLocation::root(const std::filesystem::path& homeDirectory) const {
    return homeDirectory / supportPath;
}

const std::vector<ChromiumBrowserLocation>& ChromiumBrowserLocation::supported() {
    static const std::vector<ChromiumBrowserLocation> browsers{
        {"com.google.Chrome", "Library/Application Support/Google/Chrome"},
        {"com.microsoft.edgemac", "Library/Application Support/Microsoft Edge"},
        {"com.brave.Browser", "Library/Application Support/BraveSoftware/Brave-Browser"},
        {"org.chromium.Chromium", "Library/Application Support/Chromium"},
    };
    return browsers;
}

std::filesystem::path ChromeExtensionPresence::defaultChromeRoot() {
    const auto home = MeetingObserverBridgePaths::currentHomeDirectory().value_or("/");
    return home / "Library/Application Support/Google/Chrome";
}

bool ChromeExtensionPresence::isInstalled(const std::filesystem::path& chromeRoot, std::string_view extensionID) {
    // The id becomes a path component: only the extension-id form may.
    if (!MeetingObserverBridgePaths::isValidExtensionID(extensionID)) return false;
    std::vector<std::string> profiles;
    if (!listEntries(chromeRoot, [&](std::string_view name) {
            profiles.emplace_back(name);
            return false;
        })) {
        return false;
    }
    // Entries are not filtered for being profiles: a plain file simply fails to open as a folder
    // and leaves installed false.
    for (const auto& profile : profiles) {
        bool installed = false;
        listEntries(chromeRoot / profile / "Extensions" / std::string(extensionID), [&](std::string_view name) {
            // With only ".DS_Store" inside, the walk ends with false; a name such as "1.0_0" sets
            // true and stops it.
            installed = name.front() != '.';
            return installed;
        });
        if (installed) return true;
    }
    return false;
}

bool ChromeExtensionPresence::isInstalledInAnyBrowser(const std::filesystem::path& homeDirectory,
                                                      std::string_view extensionID) {
    for (const auto& browser : ChromiumBrowserLocation::supported()) {
        if (isInstalled(browser.root(homeDirectory), extensionID)) return true;
    }
    return false;
}

}  // namespace CaptureClientCore
