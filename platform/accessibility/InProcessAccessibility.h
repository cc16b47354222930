#pragma once

// An in-process Accessibility interface that tests drive: a scriptable
// element tree per process, the trust gate, process liveness and observers
// whose callbacks run on one main executor, in the order notifications were
// posted.
//
//     InProcessAccessibility ax(mainExecutor);
//     auto app = ax.addApplication(4242);
//     auto window = ax.makeElement(4242, "AXWindow");
//     app.setWindows({window});
//     auto button = ax.makeElement(4242, "AXButton");
//     button.set("AXDescription", std::string("Mute mic"));
//     button.set("AXEnabled", true);
//     window.setChildren({button});
//     button.failRead("AXEnabled", AXErrorCode::cannotComplete);   // a per-node failure
//     ax.postNotification(button, "AXValueChanged");               // observers run on main
//     ax.terminate(4242);   // every element of the process turns invalid
//
// Every method may be called from any thread; one lock guards the tree.
// Elements of a destroyed element or a terminated process answer
// "invalid element" to every read and action.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility/Accessibility.h"

namespace CapturePlatform {

class InProcessAccessibility;

// A handle on one element of the in-process tree; copies name one element.
class InProcessAXElement {
public:
    InProcessAXElement() = default;

    // A new reference to the element (as a read would hand out).
    AXUIElement reference() const;

    void set(const std::string& attribute, AXValue value) const;
    void remove(const std::string& attribute) const;
    // Reads of the attribute (or "AXChildren" / "AXWindows") answer `error`.
    void failRead(const std::string& attribute, AXError error) const;
    void clearFailure(const std::string& attribute) const;
    // "AXChildren" / "AXWindows" as element lists; none removes the list.
    void setChildren(const std::vector<InProcessAXElement>& children) const;
    void setWindows(const std::vector<InProcessAXElement>& windows) const;
    void removeChildren() const;
    // What `performAction(action)` answers and does (default: success, nothing).
    void onAction(const std::string& action, std::function<AXError()> handler) const;
    // Every later read or action answers "invalid element".
    void destroy() const;

    int64_t actionCount(const std::string& action) const;
    bool isNull() const { return node_ == nullptr; }
    bool operator==(const InProcessAXElement& other) const { return node_ == other.node_; }

    struct Node;  // defined in the implementation only

private:
    friend class InProcessAccessibility;
    InProcessAXElement(InProcessAccessibility* owner, std::shared_ptr<Node> node)
        : owner_(owner), node_(std::move(node)) {}

    InProcessAccessibility* owner_ = nullptr;
    std::shared_ptr<Node> node_;
};

class InProcessAccessibility final : public AccessibilityAPI {
public:
    // Observer callbacks and `performOnMainRunLoop` blocks run on `mainExecutor`
    // (a serial executor: a strand), in order.
    explicit InProcessAccessibility(boost::asio::any_io_executor mainExecutor);
    ~InProcessAccessibility() override;

    // Trust: false until granted. `grantOnPrompt` makes a prompting check grant it.
    void setTrusted(bool trusted);
    void setGrantOnPrompt(bool grant);
    int64_t promptCount() const;

    // A running process with an application element (reads of it work).
    InProcessAXElement addApplication(int32_t pid);
    // A process that exists but belongs to another user: signal 0 gives EPERM.
    void addForeignProcess(int32_t pid);
    // The process ends: signal 0 gives ESRCH and its elements turn invalid.
    void terminate(int32_t pid);
    // A new element of the process, with "AXRole" set when `role` is not empty.
    InProcessAXElement makeElement(int32_t pid, const std::string& role = {});

    // Posts the notification for the element: every observer registered for
    // it (and on the main run loop) gets one callback, on the main executor.
    void postNotification(const InProcessAXElement& element, const std::string& notification);

    // Refusals of the observer calls.
    void failObserverCreate(AXError error);
    void failAddNotification(const std::string& notification, AXError error);

    // What the calls did.
    int64_t readCount() const;
    int64_t liveObserverCount() const;       // on the main run loop
    int64_t runLoopRemovalCount() const;
    float messagingTimeoutOf(const AXUIElement& element) const { return element.messagingTimeout(); }

    // AccessibilityAPI
    bool isProcessTrusted() override;
    bool isProcessTrustedWithOptions(const std::vector<std::pair<std::string, bool>>& options) override;
    int signalZero(int32_t pid) override;
    AXUIElement createApplication(int32_t pid) override;
    AXError setMessagingTimeout(const AXUIElement& element, float seconds) override;
    AXError copyAttributeValue(const AXUIElement& element, std::string_view attribute,
                               std::optional<AXValue>& value) override;
    AXError performAction(const AXUIElement& element, std::string_view action) override;
    AXError observerCreate(int32_t pid, AXObserverCallback callback, AXObserverRef& observer) override;
    AXError observerAddNotification(const AXObserverRef& observer, const AXUIElement& element,
                                    std::string_view notification, void* context) override;
    void addObserverToMainRunLoop(const AXObserverRef& observer) override;
    void removeObserverFromMainRunLoop(const AXObserverRef& observer) override;
    void performOnMainRunLoop(std::function<void()> block) override;

private:
    friend class InProcessAXElement;
    class Observer;
    enum class ProcessState { running, foreign, terminated };

    std::shared_ptr<InProcessAXElement::Node> nodeOf(const AXUIElement& element) const;  // mutex_ held
    bool isValid(const InProcessAXElement::Node& node) const;                           // mutex_ held

    boost::asio::any_io_executor main_;
    mutable std::mutex mutex_;
    bool trusted_ = false;
    bool grantOnPrompt_ = false;
    int64_t prompts_ = 0;
    std::map<int32_t, ProcessState> processes_;
    std::map<int32_t, std::shared_ptr<InProcessAXElement::Node>> applications_;
    std::optional<AXError> observerCreateFailure_;
    std::map<std::string, AXError> addNotificationFailures_;
    std::vector<std::weak_ptr<Observer>> observers_;
    int64_t removals_ = 0;
    std::atomic<int64_t> reads_{0};
};

}  // namespace CapturePlatform
