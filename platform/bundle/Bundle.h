#pragma once

// An application bundle laid out as <name>.app/Contents/MacOS/<executable>
// with its information keys in Contents/Info.plist.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle/PropertyList.h"

namespace CapturePlatform {

class Bundle {
public:
    // Info.plist files above this size are refused.
    static constexpr int64_t maximumInfoPlistBytes = 1024 * 1024;

    // The bundle at `bundlePath` (the ".app" directory).
    explicit Bundle(std::filesystem::path bundlePath) : bundlePath_(std::move(bundlePath)) {}

    // The bundle whose Contents/MacOS directory holds the executable: the
    // path, made lexically normal, names "Contents" two components above
    // its last one. Nothing for an executable outside such a layout.
    static std::optional<Bundle> enclosing(const std::filesystem::path& executablePath);

    const std::filesystem::path& bundlePath() const { return bundlePath_; }
    std::filesystem::path contentsDirectory() const { return bundlePath_ / "Contents"; }
    std::filesystem::path infoPlistPath() const { return contentsDirectory() / "Info.plist"; }

    // The information keys: Info.plist read and parsed as a dictionary.
    // Throws PropertyListError for a file that is not a regular file, is
    // too large, cannot be read, does not parse or is not a dictionary.
    PropertyListValue infoDictionary() const;

    // Reads and parses a property list file (regular files only, at most
    // maximumInfoPlistBytes, symbolic links not followed at the last
    // component).
    static PropertyListValue readPropertyListFile(const std::filesystem::path& path);

private:
    std::filesystem::path bundlePath_;
};

}  // namespace CapturePlatform
