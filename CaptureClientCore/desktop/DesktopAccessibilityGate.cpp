/*
 * Answers whether this process may use the Accessibility interface and under which process a
 * bundle identifier is running. Both questions go to the platform objects on each call and nothing
 * is cached here, so a caller that polls does not get an old answer kept by the gate.
 */
#include "CaptureClientCore/desktop/DesktopAccessibilityGate.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility/Accessibility.h"
#include "platform/workspace/Workspace.h"

namespace CaptureClientCore {

SystemDesktopAccessibilityGate::SystemDesktopAccessibilityGate()
    : SystemDesktopAccessibilityGate(CapturePlatform::AccessibilityAPI::system(), CapturePlatform::Workspace::system()) {}

SystemDesktopAccessibilityGate::SystemDesktopAccessibilityGate(std::shared_ptr<CapturePlatform::AccessibilityAPI> api,
                                                               std::shared_ptr<CapturePlatform::Workspace> workspace)
    : api_(std::move(api)), workspace_(std::move(workspace)) {}

bool SystemDesktopAccessibilityGate::isTrusted(CapturePlatform::AccessibilityAPI& api, bool prompt) {
    // The plain check carries no prompt option, so callers that poll, such as the detector's tick,
    // pass false to avoid asking the user again and again.
    if (!prompt) return api.isProcessTrusted();
    std::vector<std::pair<std::string, bool>> options{{std::string(CapturePlatform::AXName::trustedCheckOptionPrompt), true}};
    return api.isProcessTrustedWithOptions(options);
}

bool SystemDesktopAccessibilityGate::isTrusted(bool prompt) const { return isTrusted(*api_, prompt); }

std::optional<int32_t> SystemDesktopAccessibilityGate::processIdentifier(std::string_view bundleIdentifier) const {
    // The workspace lists running applications only: a terminated one has
    // already left the list.
    for (const auto& application : workspace_->runningApplications()) {
        // The identifier is optional, so its presence is tested before it is compared.
        if (application.bundleIdentifier && *application.bundleIdentifier == bundleIdentifier) {
            return application.processIdentifier;
        }
    }
    return std::nullopt;
}

}  // namespace CaptureClientCore
