#pragma once

// The Accessibility interface as the desktop meeting code reads it: the
// trust check, application elements of processes, attribute values and
// actions of elements, per-reference messaging time-outs, and observers whose
// callbacks run on the main run loop.
//
// Values come back the way the platform gives them: an error code and, on
// success, a value of one of a few kinds (text, boolean, number, element,
// list of elements, list of texts, value object, or some other kind the
// caller does not interpret).
//
// Two `AXUIElement` references are equal when they name the same element,
// whichever call handed them out; a reference keeps its own messaging
// time-out, shared by its copies.
//
// Observers: `observerCreate` makes an observer for a process,
// `observerAddNotification` registers an element and a notification name
// with a context pointer that the callback gets back, and
// `addObserverToMainRunLoop` lets its callbacks run; they run on the main
// run loop one at a time, in the order the notifications were posted, and
// stop once the observer is removed from the main run loop.
//
// The process has one installed interface (`AccessibilityAPI::system()`).
// On this platform the built-in one has no Accessibility service: the
// process is never trusted, reads answer "API disabled" and no observer can
// be made; tests and the desktop app install their own
// (InProcessAccessibility).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

namespace CapturePlatform {

using AXError = int32_t;

// Error codes of the Accessibility interface.
namespace AXErrorCode {
inline constexpr AXError success = 0;
inline constexpr AXError failure = -25200;
inline constexpr AXError illegalArgument = -25201;
inline constexpr AXError invalidUIElement = -25202;
inline constexpr AXError invalidUIElementObserver = -25203;
inline constexpr AXError cannotComplete = -25204;
inline constexpr AXError attributeUnsupported = -25205;
inline constexpr AXError actionUnsupported = -25206;
inline constexpr AXError notificationUnsupported = -25207;
inline constexpr AXError notImplemented = -25208;
inline constexpr AXError notificationAlreadyRegistered = -25209;
inline constexpr AXError notificationNotRegistered = -25210;
inline constexpr AXError apiDisabled = -25211;
inline constexpr AXError noValue = -25212;
}  // namespace AXErrorCode

// Attribute, action and notification names used by the system.
namespace AXName {
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view windows = "AXWindows";
inline constexpr std::string_view press = "AXPress";
inline constexpr std::string_view valueChanged = "AXValueChanged";
inline constexpr std::string_view elementDestroyed = "AXUIElementDestroyed";
inline constexpr std::string_view trustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view size = "AXSize";
inline constexpr std::string_view domClassList = "AXDOMClassList";
}  // namespace AXName

// A reference to an element of another application's interface.
class AXUIElement {
public:
    AXUIElement() = default;
    // `identity` names the element; references with the same identity are
    // equal. Each constructed reference has its own messaging time-out.
    explicit AXUIElement(std::shared_ptr<const void> identity)
        : identity_(std::move(identity)), timeout_(std::make_shared<float>(0.0f)) {}

    bool isNull() const { return identity_ == nullptr; }
    const void* identity() const { return identity_.get(); }
    const std::shared_ptr<const void>& sharedIdentity() const { return identity_; }

    // The reference's messaging time-out in seconds (0: the platform default).
    float messagingTimeout() const { return timeout_ ? *timeout_ : 0.0f; }
    void setMessagingTimeout(float seconds) const {
        if (timeout_) *timeout_ = seconds;
    }

    // CFEqual: the same element.
    bool operator==(const AXUIElement& other) const { return identity_ == other.identity_; }

private:
    std::shared_ptr<const void> identity_;
    std::shared_ptr<float> timeout_;
};

// A value of a kind the caller does not interpret (a point, a size, a range).
struct AXOpaqueValue {
    std::string typeName;
    bool operator==(const AXOpaqueValue&) const = default;
};

// An Accessibility value object (AXValueRef): a point, a size, a rectangle
// or a range, read back only as the type it holds (AXValueGetValue).
struct AXValueObject {
    enum class Type { cgPoint, cgSize, cgRect, cfRange };
    Type type = Type::cgPoint;
    double first = 0, second = 0, third = 0, fourth = 0;

    static AXValueObject point(double x, double y) { return {Type::cgPoint, x, y, 0, 0}; }
    static AXValueObject size(double width, double height) { return {Type::cgSize, width, height, 0, 0}; }
    static AXValueObject rect(double x, double y, double width, double height) {
        return {Type::cgRect, x, y, width, height};
    }

    // (x, y) of a point, none for any other type.
    std::optional<std::pair<double, double>> pointValue() const {
        if (type != Type::cgPoint) return std::nullopt;
        return std::pair{first, second};
    }
    // (width, height) of a size, none for any other type.
    std::optional<std::pair<double, double>> sizeValue() const {
        if (type != Type::cgSize) return std::nullopt;
        return std::pair{first, second};
    }

    bool operator==(const AXValueObject&) const = default;
};

// A list of texts (a CFArray of CFStrings) is its own kind.
using AXValue = std::variant<std::string, bool, double, AXUIElement, std::vector<AXUIElement>, AXOpaqueValue,
                             std::vector<std::string>, AXValueObject>;

class AXObserver;
using AXObserverRef = std::shared_ptr<AXObserver>;

// Called on the main run loop with the observer, the element, the
// notification's name and the context given at registration.
using AXObserverCallback = void (*)(const AXObserverRef& observer, const AXUIElement& element,
                                    std::string_view notification, void* context);

// An observer of one process. Made only by `AccessibilityAPI::observerCreate`.
class AXObserver {
public:
    virtual ~AXObserver() = default;
    virtual int32_t processIdentifier() const = 0;
};

class AccessibilityAPI {
public:
    virtual ~AccessibilityAPI() = default;

    static std::shared_ptr<AccessibilityAPI> system();
    // Replaces the process's interface; none goes back to the built-in one.
    static void install(std::shared_ptr<AccessibilityAPI> api);

    // AXIsProcessTrusted.
    virtual bool isProcessTrusted() = 0;
    // AXIsProcessTrustedWithOptions: the options are boolean entries by name;
    // "AXTrustedCheckOptionPrompt" true lets the system ask the user.
    virtual bool isProcessTrustedWithOptions(const std::vector<std::pair<std::string, bool>>& options) = 0;

    // kill(pid, 0): 0 when the signal could be sent, else the errno
    // (EPERM: the process exists but belongs to someone else; ESRCH: none).
    virtual int signalZero(int32_t pid) = 0;

    // AXUIElementCreateApplication: a reference to the process's
    // application element (made whether or not the process exists).
    virtual AXUIElement createApplication(int32_t pid) = 0;
    virtual AXError setMessagingTimeout(const AXUIElement& element, float seconds) = 0;
    // AXUIElementCopyAttributeValue. On success `value` may stay empty.
    virtual AXError copyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                       std::optional<AXValue>& value) = 0;
    virtual AXError performAction(const AXUIElement& element, std::string_view action) = 0;

    virtual AXError observerCreate(int32_t pid, AXObserverCallback callback, AXObserverRef& observer) = 0;
    virtual AXError observerAddNotification(const AXObserverRef& observer, const AXUIElement& element,
                                            std::string_view notification, void* context) = 0;
    // The observer's run-loop source on the main run loop (default mode).
    virtual void addObserverToMainRunLoop(const AXObserverRef& observer) = 0;
    virtual void removeObserverFromMainRunLoop(const AXObserverRef& observer) = 0;
    // Runs `block` on the main run loop, after everything already queued there.
    virtual void performOnMainRunLoop(std::function<void()> block) = 0;
};

}  // namespace CapturePlatform
