#pragma once

// The trust gate: whether this process may use the Accessibility interface,
// and the process of a running meeting application.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace CapturePlatform {
class AccessibilityAPI;
class Workspace;
}  // namespace CapturePlatform

namespace CaptureClientCore {

class DesktopAccessibilityGate {
public:
    virtual ~DesktopAccessibilityGate() = default;
    virtual bool isTrusted(bool prompt) const = 0;
    virtual std::optional<int32_t> processIdentifier(std::string_view bundleIdentifier) const = 0;
};

// Over the platform's Accessibility interface and workspace (the installed
// ones by default).
class SystemDesktopAccessibilityGate final : public DesktopAccessibilityGate {
public:
    SystemDesktopAccessibilityGate();
    SystemDesktopAccessibilityGate(std::shared_ptr<CapturePlatform::AccessibilityAPI> api,
                                   std::shared_ptr<CapturePlatform::Workspace> workspace);

    // Without prompt AXIsProcessTrusted; with prompt the check that may ask
    // the user ("AXTrustedCheckOptionPrompt" true).
    bool isTrusted(bool prompt) const override;
    // The first running application, in the workspace's order, with exactly
    // this bundle identifier; none when there is none.
    std::optional<int32_t> processIdentifier(std::string_view bundleIdentifier) const override;

    // The trust check shared with the reader.
    static bool isTrusted(CapturePlatform::AccessibilityAPI& api, bool prompt);

private:
    std::shared_ptr<CapturePlatform::AccessibilityAPI> api_;
    std::shared_ptr<CapturePlatform::Workspace> workspace_;
};

}  // namespace CaptureClientCore
