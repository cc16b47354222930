#pragma once

// Whether the meeting-observer extension is installed in a supported
// Chromium-family browser, told from the browsers' profile folders on disk
// without talking to any browser. Nothing is cached: every call reads the
// disk; file-system errors count as "not installed there".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace CaptureClientCore {

struct ChromiumBrowserLocation {
    std::string bundleIdentifier;  // the browser application's bundle identifier
    std::string supportPath;       // its data folder, relative to the home directory

    ChromiumBrowserLocation(std::string bundleIdentifier, std::string supportPath)
        : bundleIdentifier(std::move(bundleIdentifier)), supportPath(std::move(supportPath)) {}

    bool operator==(const ChromiumBrowserLocation&) const = default;

    // The home directory with the support path appended.
    std::filesystem::path root(const std::filesystem::path& homeDirectory) const;

    // Chrome, Edge, Brave, Chromium, in that order.
    static const std::vector<ChromiumBrowserLocation>& supported();
};

struct ChromeExtensionPresence {
    ChromeExtensionPresence() = delete;

    // The current user's home with "Library/Application Support/Google/Chrome".
    static std::filesystem::path defaultChromeRoot();

    // True when some entry of the browser data folder holds
    // "Extensions/<id>" with at least one name not beginning with ".".
    // An id that is not 32 letters from a to p is refused (false) before
    // any path is built from it.
    static bool isInstalled(const std::filesystem::path& chromeRoot, std::string_view extensionID);

    // isInstalled for the root of each supported browser, in table order;
    // the first hit ends the search.
    static bool isInstalledInAnyBrowser(const std::filesystem::path& homeDirectory, std::string_view extensionID);
};

}  // namespace CaptureClientCore
