/*
 * Answers an application identity by passing its bundle identifier to the overload that
 * implementations supply, and refuses owned-browser identities, because a bundle identifier does
 * not tell one browser instance from another.
 */
#include "capture_capability/CapturableApplicationCatalog.h"

#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureCapability {

ProcessGroup CapturableApplicationCatalog::applicationProcessGroup(const AudioApplicationIdentity& identity) {
    // Either sign of an owned browser, the instance or the scope, is enough to refuse.
    if (!identity.ownedBrowserProcess && identity.scope != AudioApplicationScope::ownedBrowserProcessGroup) {
        return applicationProcessGroup(identity.bundleIdentifier);
    }
    throw CaptureCapabilityError::noCapturableProcessGroup(identity.bundleIdentifier);
}

}  // namespace CaptureCapability
