#pragma once

// The choices the user can make among the capturable applications: an
// application admitted at the capture boundary with its process objects,
// the picker's options and the lookup of a saved bundle identifier among
// them, and the string the desktop app persists for a chosen identity.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/AudioApplicationIdentity.h"
#include "capture_capability/CapturableApplicationCatalog.h"

namespace CaptureCapability {

class SelectedAudioApplication {
public:
    // Admitted by the capture boundary, or its refusal thrown unchanged
    // (wholeSystemCaptureForbidden, unsupportedApplication,
    // emptyProcessGroup); the ids come out unique and ascending.
    SelectedAudioApplication(AudioApplicationIdentity identity, const std::vector<uint32_t>& processObjectIDs);
    // A whole browser (scope browserProcessGroup, no instance).
    explicit SelectedAudioApplication(const CapturableBrowserApplication& application);

    const AudioApplicationIdentity& identity() const { return identity_; }
    const std::vector<uint32_t>& processObjectIDs() const { return processObjectIDs_; }
    bool operator==(const SelectedAudioApplication&) const = default;

private:
    AudioApplicationIdentity identity_;
    std::vector<uint32_t> processObjectIDs_;
};

class AudioApplicationOption {
public:
    // Through SelectedAudioApplication (same refusals).
    AudioApplicationOption(AudioApplicationIdentity identity, const std::vector<uint32_t>& processObjectIDs);

    const AudioApplicationIdentity& identity() const { return identity_; }
    const std::vector<uint32_t>& processObjectIDs() const { return processObjectIDs_; }
    std::string disclosure() const { return identity_.disclosure(); }
    bool operator==(const AudioApplicationOption&) const = default;

private:
    AudioApplicationIdentity identity_;
    std::vector<uint32_t> processObjectIDs_;
};

class AudioApplicationSelectionResolver {
public:
    AudioApplicationSelectionResolver() = delete;

    // In input order, less the applications the boundary refuses.
    static std::vector<AudioApplicationOption> options(const std::vector<CapturableAudioApplication>& applications);
    static std::vector<AudioApplicationOption> options(const std::vector<CapturableBrowserApplication>& applications);
    // The first option of that exact bundle identifier; throws
    // noCapturableProcessGroup carrying it when there is none.
    static AudioApplicationOption select(const std::string& bundleIdentifier,
                                         const std::vector<AudioApplicationOption>& options);
};

class CaptureSavedApplicationSelection {
public:
    CaptureSavedApplicationSelection() = delete;

    static constexpr std::string_view ownedBrowserPrefix = "kelbrin-owned-browser:";

    // The bundle identifier, or for an owned browser the prefix and the
    // standard base64 of the identity's compact JSON. Throws
    // noCapturableProcessGroup("meeting browser") for an owned scope
    // without an instance or an instance of a browser that cannot be owned.
    static std::string encode(const AudioApplicationIdentity& identity);
    // The inverse. Owned form: strict base64, then the identity's JSON
    // (its decoding error passes through), then it must be an owned
    // identity of an ownable browser, else noCapturableProcessGroup("meeting
    // browser"). Plain form: the bundle identifier as identifier and name,
    // the scope normalized.
    static AudioApplicationIdentity decode(std::string_view saved);
};

}  // namespace CaptureCapability
