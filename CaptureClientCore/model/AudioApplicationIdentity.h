#pragma once

// An application the user can choose for meeting-audio capture.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "CaptureClientCore/model/AudioApplicationScope.h"
#include "CaptureClientCore/model/BrowserProcessInstance.h"
#include "foundation/JsonFwd.h"

namespace CaptureCapability {

struct AudioApplicationIdentity {
    std::string bundleIdentifier;
    std::string name;  // display name
    AudioApplicationScope scope = AudioApplicationScope::meetingApplicationProcessGroup;
    // The exact browser instance the app launched; absent for every other identity.
    std::optional<BrowserProcessInstance> ownedBrowserProcess;

    // Stores the values with the scope normalized: an owned instance makes
    // it ownedBrowserProcessGroup; without one a passed
    // ownedBrowserProcessGroup stays; otherwise a supported browser's bundle
    // identifier makes it browserProcessGroup, a supported meeting
    // application's meetingApplicationProcessGroup, and any other identifier
    // keeps the passed scope.
    AudioApplicationIdentity(std::string bundleIdentifier, std::string name, AudioApplicationScope scope,
                             std::optional<BrowserProcessInstance> ownedBrowserProcess = std::nullopt);

    bool operator==(const AudioApplicationIdentity&) const = default;

    // The bundle identifier, or with an owned instance
    // "<bundle>:<pid>:<startSeconds>:<startMicroseconds>".
    std::string stableIdentifier() const;

    // The localized line that tells what a capture of this scope includes,
    // for the current app language.
    std::string disclosure() const;

    // "bundleIdentifier", "name", "scope" required, "ownedBrowserProcess"
    // optional (left out when absent). Reading keeps the stored scope as it
    // is: the initializer's normalization is not applied.
    static AudioApplicationIdentity fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;

private:
    struct Stored {};
    AudioApplicationIdentity(Stored, std::string bundleIdentifier, std::string name, AudioApplicationScope scope,
                             std::optional<BrowserProcessInstance> ownedBrowserProcess);
};

// The disclosure line of a whole browser (the browserProcessGroup line).
struct CaptureMeetingAudioCopy {
    CaptureMeetingAudioCopy() = delete;
    static std::string wholeBrowserLine();
};

}  // namespace CaptureCapability

template <>
struct std::hash<CaptureCapability::AudioApplicationIdentity> {
    std::size_t operator()(const CaptureCapability::AudioApplicationIdentity& identity) const noexcept;
};
