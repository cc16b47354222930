#include "platform/accessibility/Accessibility.h"

#include <signal.h>

#include <cerrno>
#include <mutex>

namespace CapturePlatform {

namespace {

// This platform has no Accessibility service: nothing is trusted, every read
// and action answers "API disabled" and no observer can be made. Process
// liveness is real (kill with signal 0).
class UnavailableAccessibilityAPI final : public AccessibilityAPI {
public:
    bool isProcessTrusted() override { return false; }
    bool isProcessTrustedWithOptions(const std::vector<std::pair<std::string, bool>>&) override { return false; }
    int signalZero(int32_t pid) override {
        if (pid <= 0) return ESRCH;  // 0 and negatives address process groups, never one process
        return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno;
    }
    AXUIElement createApplication(int32_t pid) override {
        return AXUIElement(std::make_shared<const int32_t>(pid));
    }
    AXError setMessagingTimeout(const AXUIElement& element, float seconds) override {
        if (element.isNull() || seconds < 0) return AXErrorCode::illegalArgument;
        element.setMessagingTimeout(seconds);
        return AXErrorCode::success;
    }
    AXError copyAttributeValue(const AXUIElement&, std::string_view, std::optional<AXValue>& value) override {
        value.reset();
        return AXErrorCode::apiDisabled;
    }
    AXError performAction(const AXUIElement&, std::string_view) override { return AXErrorCode::apiDisabled; }
    AXError observerCreate(int32_t, AXObserverCallback, AXObserverRef& observer) override {
        observer.reset();
        return AXErrorCode::apiDisabled;
    }
    AXError observerAddNotification(const AXObserverRef&, const AXUIElement&, std::string_view, void*) override {
        return AXErrorCode::apiDisabled;
    }
    void addObserverToMainRunLoop(const AXObserverRef&) override {}
    void removeObserverFromMainRunLoop(const AXObserverRef&) override {}
    // No run loop exists here; the block runs at once.
    void performOnMainRunLoop(std::function<void()> block) override {
        if (block) block();
    }
};

std::mutex& installedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<AccessibilityAPI>& installed() {
    static std::shared_ptr<AccessibilityAPI> api = std::make_shared<UnavailableAccessibilityAPI>();
    return api;
}

}  // namespace

std::shared_ptr<AccessibilityAPI> AccessibilityAPI::system() {
    std::lock_guard lock(installedMutex());
    return installed();
}

void AccessibilityAPI::install(std::shared_ptr<AccessibilityAPI> api) {
    std::lock_guard lock(installedMutex());
    installed() = api ? std::move(api) : std::make_shared<UnavailableAccessibilityAPI>();
}

}  // namespace CapturePlatform
