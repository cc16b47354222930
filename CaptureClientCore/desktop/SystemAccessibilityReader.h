#pragma once

// The reader over the platform's Accessibility interface (the installed one
// by default). Every element it hands out carries the budget's messaging
// time-out; nothing is cached between reads.
//
// Texts read from other applications are outside input: a string value is
// cut to `kAccessibilityTextMaxBytes` bytes (on a character boundary) before
// anyone sees it, so a hostile or broken application cannot make the
// matching or a log line arbitrarily long.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureClientCore/desktop/AccessibilityReading.h"
#include "CaptureClientCore/desktop/DesktopMeetingAXBudget.h"
#include "CaptureClientCore/desktop/PlatformSpeakerScanning.h"
#include "platform/accessibility/Accessibility.h"

namespace CaptureClientCore {

inline constexpr std::size_t kAccessibilityTextMaxBytes = 1024;

struct SystemAccessibilityReaderElement {
    CapturePlatform::AXUIElement raw;
    // The same element (CFEqual).
    bool operator==(const SystemAccessibilityReaderElement&) const = default;
};

class SystemAccessibilityReader final : public AccessibilityReading<SystemAccessibilityReaderElement>,
                                        public PlatformAXReading<SystemAccessibilityReaderElement> {
public:
    using Element = SystemAccessibilityReaderElement;

    explicit SystemAccessibilityReader(DesktopMeetingAXBudget budget);
    SystemAccessibilityReader(DesktopMeetingAXBudget budget, std::shared_ptr<CapturePlatform::AccessibilityAPI> api);

    bool isTrusted(bool prompt) const override;
    // kill(pid, 0) succeeds or fails with EPERM.
    bool isProcessAlive(int32_t pid) const override;
    std::optional<Element> applicationElement(int32_t pid) const override;
    AccessibilityAttributeRead attribute(AccessibilityScalarAttribute attribute, const Element& element) const override;
    AccessibilityElementListRead<Element> children(const Element& element) const override;
    AccessibilityElementListRead<Element> windows(const Element& element) const override;
    int32_t press(const Element& element) const override;
    uint64_t elementToken(const Element& element) const override;
    std::shared_ptr<AccessibilityObservation> observeControl(const Element& element, int32_t pid,
                                                             std::function<void()> onChange) const override;
    // AXIsProcessTrusted.
    bool isTrustedWithoutPrompt() const override;
    // Each text of the list is cut like a string attribute.
    PlatformAXStringListRead domClassList(const Element& element) const override;
    std::optional<CapturePlatform::ScreenRect> frame(const Element& element) const override;

    float messagingTimeoutSeconds() const { return messagingTimeoutSeconds_; }
    // Elements given a token so far.
    std::size_t tokenCount() const;

private:
    AccessibilityElementListRead<Element> elementsAttribute(std::string_view name, const Element& element) const;

    const float messagingTimeoutSeconds_;
    std::shared_ptr<CapturePlatform::AccessibilityAPI> api_;
    mutable std::mutex lock_;
    mutable std::vector<CapturePlatform::AXUIElement> tokenElements_;  // guarded by lock_
};

}  // namespace CaptureClientCore
