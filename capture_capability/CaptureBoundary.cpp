/*
 * Turns a selected bundle identifier and a list of process object ids into a ProcessTapTarget, or
 * throws. Both public entry points run the same checks in admitWith and differ only in the
 * predicate they pass to decide which applications are supported.
 */
#include "capture_capability/CaptureBoundary.h"

#include <algorithm>

#include "capture_capability/BrowserProcessGrouper.h"
#include "capture_capability/CapturableApplicationProcessGrouper.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureCapability {

namespace {

ProcessTapTarget admitWith(const std::optional<std::string>& selectedBundleIdentifier,
                           const std::optional<std::vector<uint32_t>>& processObjectIDs,
                           bool (*isSupported)(const std::string&)) {
    // A missing identifier and an empty one are refused alike, and first, because the later errors
    // carry the identifier.
    if (!selectedBundleIdentifier || selectedBundleIdentifier->empty()) {
        throw CaptureCapabilityError::wholeSystemCaptureForbidden();
    }
    if (!isSupported(*selectedBundleIdentifier)) {
        throw CaptureCapabilityError::unsupportedApplication(*selectedBundleIdentifier);
    }
    if (!processObjectIDs || processObjectIDs->empty()) {
        throw CaptureCapabilityError::emptyProcessGroup(*selectedBundleIdentifier);
    }
    // The sort must come first, since std::unique drops only adjacent repeats: 7, 3, 7 becomes 3,
    // 7, 7 and then 3, 7. Working on a copy leaves the caller's list unchanged.
    std::vector<uint32_t> ids = *processObjectIDs;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ProcessTapTarget{*selectedBundleIdentifier, std::move(ids)};
}

}  // namespace

ProcessTapTarget CaptureBoundary::admitSelectedApplication(const std::optional<std::string>& selectedBundleIdentifier,
                                                           const std::optional<std::vector<uint32_t>>& processObjectIDs) {
    return admitWith(selectedBundleIdentifier, processObjectIDs, &CapturableApplicationProcessGrouper::isSupportedApplication);
}

ProcessTapTarget CaptureBoundary::admit(const std::optional<std::string>& selectedBundleIdentifier,
                                        const std::optional<std::vector<uint32_t>>& processObjectIDs) {
    return admitWith(selectedBundleIdentifier, processObjectIDs, &BrowserProcessGrouper::isSupportedBrowser);
}

}  // namespace CaptureCapability
