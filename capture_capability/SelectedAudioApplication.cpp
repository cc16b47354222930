/*
 * Turns catalogued applications into admitted choices, and a chosen identity into a saved string
 * and back. Each option is built through SelectedAudioApplication, whose constructor passes the
 * bundle identifier and process ids to CaptureBoundary, so an existing option has passed
 * admission. The options functions drop refused applications, while select throws when no option
 * matches. Saving is independent of admission: encode and decode handle the identity alone,
 * without process ids.
 */
#include "capture_capability/SelectedAudioApplication.h"

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/CaptureBoundary.h"
#include "capture_capability/CoreAudioProcessCatalog.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace CaptureCapability {

namespace {

constexpr const char* kOwnedBrowserDetail = "meeting browser";

AudioApplicationIdentity wholeBrowserIdentity(const CapturableBrowserApplication& application) {
    return AudioApplicationIdentity(application.bundleIdentifier, application.name,
                                    AudioApplicationScope::browserProcessGroup);
}

}  // namespace

// The boundary call reads identity_, not the moved-from parameter. This relies on identity_ being
// declared before processObjectIDs_, since members initialize in declaration order; swapping the
// declarations would read an unconstructed identity.
SelectedAudioApplication::SelectedAudioApplication(AudioApplicationIdentity identity,
                                                   const std::vector<uint32_t>& processObjectIDs)
    : identity_(std::move(identity)),
      processObjectIDs_(CaptureBoundary::admitSelectedApplication(identity_.bundleIdentifier, processObjectIDs)
                            .processObjectIDs) {}

SelectedAudioApplication::SelectedAudioApplication(const CapturableBrowserApplication& application)
    : SelectedAudioApplication(wholeBrowserIdentity(application), application.processGroup.objectIDs()) {}

// Builds a temporary SelectedAudioApplication from a copy of identity_ only to run admission, then
// copies its ids out before the temporary dies at the end of the initializer.
AudioApplicationOption::AudioApplicationOption(AudioApplicationIdentity identity,
                                               const std::vector<uint32_t>& processObjectIDs)
    : identity_(std::move(identity)),
      processObjectIDs_(SelectedAudioApplication(identity_, processObjectIDs).processObjectIDs()) {}

std::vector<AudioApplicationOption> AudioApplicationSelectionResolver::options(
    const std::vector<CapturableAudioApplication>& applications) {
    std::vector<AudioApplicationOption> options;
    for (const auto& application : applications) {
        // The try sits inside the loop so one refusal costs one entry. Other exception types still
        // end the whole call.
        try {
            options.emplace_back(application.identity, application.processObjectIDs());
        } catch (const CaptureCapabilityError&) {
            // refused at the boundary: not offered
        }
    }
    return options;
}

std::vector<AudioApplicationOption> AudioApplicationSelectionResolver::options(
    const std::vector<CapturableBrowserApplication>& applications) {
    std::vector<AudioApplicationOption> options;
    for (const auto& application : applications) {
        try {
            options.emplace_back(wholeBrowserIdentity(application), application.processGroup.objectIDs());
        } catch (const CaptureCapabilityError&) {
        }
    }
    return options;
}

AudioApplicationOption AudioApplicationSelectionResolver::select(const std::string& bundleIdentifier,
                                                                 const std::vector<AudioApplicationOption>& options) {
    for (const auto& option : options) {
        if (option.identity().bundleIdentifier == bundleIdentifier) return option;
    }
    throw CaptureCapabilityError::noCapturableProcessGroup(bundleIdentifier);
}

std::string CaptureSavedApplicationSelection::encode(const AudioApplicationIdentity& identity) {
    // Without an instance, just the bundle identifier is saved; the name is lost, and decode
    // reuses the identifier in its place.
    if (!identity.ownedBrowserProcess) {
        if (identity.scope != AudioApplicationScope::ownedBrowserProcessGroup) return identity.bundleIdentifier;
        throw CaptureCapabilityError::noCapturableProcessGroup(kOwnedBrowserDetail);
    }
    if (!OwnedBrowserProcessCatalog::supportedBundleIdentifiers().count(identity.bundleIdentifier)) {
        throw CaptureCapabilityError::noCapturableProcessGroup(kOwnedBrowserDetail);
    }
    const std::string json = CaptureFoundation::json::encode(identity.toJson());
    return std::string(ownedBrowserPrefix) + CaptureFoundation::base64::encode(std::string_view(json));
}

AudioApplicationIdentity CaptureSavedApplicationSelection::decode(std::string_view saved) {
    if (!saved.starts_with(ownedBrowserPrefix)) {
        const std::string bundle(saved);
        return AudioApplicationIdentity(bundle, bundle, AudioApplicationScope::browserProcessGroup);
    }
    // Only the text after the prefix is Base64. For "kelbrin-owned-browser:abc" the remaining
    // "abc" has 3 characters, not a multiple of four, so decoding yields nullopt and the text is
    // refused before JSON parsing.
    auto bytes = CaptureFoundation::base64::decodeToString(saved.substr(ownedBrowserPrefix.size()));
    if (!bytes) throw CaptureCapabilityError::noCapturableProcessGroup(kOwnedBrowserDetail);
    AudioApplicationIdentity identity = AudioApplicationIdentity::fromJson(CaptureFoundation::json::parse(*bytes));
    // Well-formed JSON can still describe another scope or browser, so the conditions on an owned
    // identity are tested again on the parsed result.
    if (identity.scope != AudioApplicationScope::ownedBrowserProcessGroup || !identity.ownedBrowserProcess ||
        !OwnedBrowserProcessCatalog::supportedBundleIdentifiers().count(identity.bundleIdentifier)) {
        throw CaptureCapabilityError::noCapturableProcessGroup(kOwnedBrowserDetail);
    }
    return identity;
}

}  // namespace CaptureCapability
