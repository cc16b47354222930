/*
 * Simulates the Accessibility interface in memory, so that code reading another application's
 * elements can run against a scripted tree. Handles edit nodes under the owner's one mutex; the
 * interface calls find the same nodes again through the identity inside a reference, and check
 * that the node and its process are still alive before answering. Observers live as long as their
 * callers hold them, and the owner keeps weak links only. A notification is matched to
 * registrations under the lock and then posted to the main executor, so callbacks run later and
 * without the lock. An observer must be created, given its registrations and added to the run loop
 * before a post can reach it.
 */
#include "platform/accessibility/InProcessAccessibility.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace CapturePlatform {

// The state behind one element, shared by its handles, its references and the lists that contain
// it. Once a node is shared, its fields are read and written under the owner's mutex. The maps use
// std::less<> so that a string_view can be looked up without building a string.
struct InProcessAXElement::Node {
    int32_t pid = 0;
    std::map<std::string, AXValue, std::less<>> attributes;
    std::map<std::string, AXError, std::less<>> failures;
    // No list and an empty list differ: the first reads as noValue, the second as success with
    // zero elements.
    std::optional<std::vector<std::shared_ptr<Node>>> children;
    std::optional<std::vector<std::shared_ptr<Node>>> windows;
    std::map<std::string, std::function<AXError()>, std::less<>> actions;
    std::map<std::string, int64_t, std::less<>> actionCounts;
    bool destroyed = false;
};

class InProcessAccessibility::Observer final : public AXObserver {
public:
    Observer(int32_t pid, AXObserverCallback callback) : pid_(pid), callback_(callback) {}
    int32_t processIdentifier() const override { return pid_; }

    // The element is kept as an address that is only compared, never dereferenced, so a
    // registration does not keep its node alive. The context is handed back untouched and stays
    // the caller's to manage.
    struct Registration {
        const void* element;
        std::string notification;
        void* context;
    };

    const int32_t pid_;
    const AXObserverCallback callback_;
    std::vector<Registration> registrations;  // guarded by the owner's mutex
    // Atomic because a posted delivery checks it on the main executor without taking the owner's
    // mutex.
    std::atomic<bool> onRunLoop{false};
};

namespace {

// The reference shares ownership of the node, so the node outlives its handles while a reference
// exists. Two references to one node compare equal by address, yet each call here starts a
// separate time-out at 0.
AXUIElement referenceTo(const std::shared_ptr<InProcessAXElement::Node>& node) {
    return AXUIElement(std::shared_ptr<const void>(node, node.get()));
}

}  // namespace

// ---- InProcessAXElement ----

AXUIElement InProcessAXElement::reference() const { return node_ ? referenceTo(node_) : AXUIElement(); }

void InProcessAXElement::set(const std::string& attribute, AXValue value) const {
    std::lock_guard lock(owner_->mutex_);
    node_->attributes.insert_or_assign(attribute, std::move(value));
}

void InProcessAXElement::remove(const std::string& attribute) const {
    std::lock_guard lock(owner_->mutex_);
    if (auto it = node_->attributes.find(attribute); it != node_->attributes.end()) node_->attributes.erase(it);
}

// The failure lies over the stored value and does not replace it: after clearFailure the attribute
// reads as it did before.
void InProcessAXElement::failRead(const std::string& attribute, AXError error) const {
    std::lock_guard lock(owner_->mutex_);
    node_->failures.insert_or_assign(attribute, error);
}

void InProcessAXElement::clearFailure(const std::string& attribute) const {
    std::lock_guard lock(owner_->mutex_);
    if (auto it = node_->failures.find(attribute); it != node_->failures.end()) node_->failures.erase(it);
}

namespace {
// The accessor comes in as a lambda because node_ is private: the members that call this may read
// it, a free function may not. Order and duplicates of the input are kept.
std::vector<std::shared_ptr<InProcessAXElement::Node>> nodesOf(const std::vector<InProcessAXElement>& elements,
                                                               auto nodeOf) {
    std::vector<std::shared_ptr<InProcessAXElement::Node>> nodes;
    nodes.reserve(elements.size());
    for (const auto& element : elements) nodes.push_back(nodeOf(element));
    return nodes;
}
}  // namespace

void InProcessAXElement::setChildren(const std::vector<InProcessAXElement>& children) const {
    auto nodes = nodesOf(children, [](const InProcessAXElement& e) { return e.node_; });
    std::lock_guard lock(owner_->mutex_);
    node_->children = std::move(nodes);
}

void InProcessAXElement::setWindows(const std::vector<InProcessAXElement>& windows) const {
    auto nodes = nodesOf(windows, [](const InProcessAXElement& e) { return e.node_; });
    std::lock_guard lock(owner_->mutex_);
    node_->windows = std::move(nodes);
}

void InProcessAXElement::removeChildren() const {
    std::lock_guard lock(owner_->mutex_);
    node_->children.reset();
}

void InProcessAXElement::onAction(const std::string& action, std::function<AXError()> handler) const {
    std::lock_guard lock(owner_->mutex_);
    node_->actions.insert_or_assign(action, std::move(handler));
}

// Only marks the node. Lists that contain it still hand out references to it, and reads through
// those answer invalidUIElement.
void InProcessAXElement::destroy() const {
    std::lock_guard lock(owner_->mutex_);
    node_->destroyed = true;
}

int64_t InProcessAXElement::actionCount(const std::string& action) const {
    std::lock_guard lock(owner_->mutex_);
    auto it = node_->actionCounts.find(action);
    return it == node_->actionCounts.end() ? 0 : it->second;
}

// ---- InProcessAccessibility ----

InProcessAccessibility::InProcessAccessibility(boost::asio::any_io_executor mainExecutor)
    : main_(std::move(mainExecutor)) {}

// Handles keep a plain pointer to this object and lock its mutex, so they must not edit or query
// the tree after it is gone. Deliveries already posted hold their observer and reference, not this
// object.
InProcessAccessibility::~InProcessAccessibility() = default;

void InProcessAccessibility::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void InProcessAccessibility::setGrantOnPrompt(bool grant) {
    std::lock_guard lock(mutex_);
    grantOnPrompt_ = grant;
}

int64_t InProcessAccessibility::promptCount() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

// Calling it again for the same pid puts a fresh application node in place; references from later
// createApplication calls name the new one, while older handles keep the old node.
InProcessAXElement InProcessAccessibility::addApplication(int32_t pid) {
    auto node = std::make_shared<InProcessAXElement::Node>();
    node->pid = pid;
    node->attributes.emplace("AXRole", std::string("AXApplication"));
    std::lock_guard lock(mutex_);
    processes_[pid] = ProcessState::running;
    applications_[pid] = node;
    return InProcessAXElement(this, node);
}

void InProcessAccessibility::addForeignProcess(int32_t pid) {
    std::lock_guard lock(mutex_);
    processes_[pid] = ProcessState::foreign;
}

// Elements are not visited: isValid looks up the process state by pid on each call, so this one
// entry invalidates them all.
void InProcessAccessibility::terminate(int32_t pid) {
    std::lock_guard lock(mutex_);
    processes_[pid] = ProcessState::terminated;
}

InProcessAXElement InProcessAccessibility::makeElement(int32_t pid, const std::string& role) {
    auto node = std::make_shared<InProcessAXElement::Node>();
    node->pid = pid;
    if (!role.empty()) node->attributes.emplace("AXRole", role);
    return InProcessAXElement(this, node);
}

// Targets are gathered in order of observer creation, then of registration. The element's validity
// is not checked, so a destroyed element can still announce AXUIElementDestroyed.
void InProcessAccessibility::postNotification(const InProcessAXElement& element, const std::string& notification) {
    std::vector<std::pair<std::shared_ptr<Observer>, void*>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : observers_) {
            auto observer = weak.lock();
            if (!observer || !observer->onRunLoop.load()) continue;
            for (const auto& registration : observer->registrations) {
                if (registration.element == element.node_.get() && registration.notification == notification) {
                    targets.emplace_back(observer, registration.context);
                }
            }
        }
    }
    for (auto& [observer, context] : targets) {
        AXUIElement reference = element.reference();
        // The captured shared pointer keeps the observer alive until the delivery has run, even if
        // its creator lets go first. The context has no such protection and must stay valid until
        // then.
        boost::asio::post(main_, [observer, context, reference, notification]() {
            // Removed from the run loop meanwhile: the delivery ends there.
            if (!observer->onRunLoop.load()) return;
            AXObserverRef ref = observer;
            observer->callback_(ref, reference, notification, context);
        });
    }
}

void InProcessAccessibility::failObserverCreate(AXError error) {
    std::lock_guard lock(mutex_);
    observerCreateFailure_ = error;
}

void InProcessAccessibility::failAddNotification(const std::string& notification, AXError error) {
    std::lock_guard lock(mutex_);
    addNotificationFailures_.insert_or_assign(notification, error);
}

int64_t InProcessAccessibility::readCount() const { return reads_.load(); }

// An observer counts while someone still owns it and it is on the run loop; one that was created
// but never added does not.
int64_t InProcessAccessibility::liveObserverCount() const {
    std::lock_guard lock(mutex_);
    int64_t count = 0;
    for (const auto& weak : observers_) {
        auto observer = weak.lock();
        if (observer && observer->onRunLoop.load()) ++count;
    }
    return count;
}

int64_t InProcessAccessibility::runLoopRemovalCount() const {
    std::lock_guard lock(mutex_);
    return removals_;
}

bool InProcessAccessibility::isProcessTrusted() {
    std::lock_guard lock(mutex_);
    return trusted_;
}

// Only a prompting check made while untrusted counts as a prompt. With grantOnPrompt set, the
// first such call raises the count to 1 and returns true; a second finds trust granted and leaves
// the count at 1. If the option appears twice, the last entry decides.
bool InProcessAccessibility::isProcessTrustedWithOptions(const std::vector<std::pair<std::string, bool>>& options) {
    std::lock_guard lock(mutex_);
    bool prompt = false;
    for (const auto& [name, value] : options) {
        if (name == AXName::trustedCheckOptionPrompt) prompt = value;
    }
    if (prompt && !trusted_) {
        ++prompts_;
        if (grantOnPrompt_) trusted_ = true;
    }
    return trusted_;
}

// An unknown pid and a terminated one answer alike, with ESRCH.
int InProcessAccessibility::signalZero(int32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end() || it->second == ProcessState::terminated) return ESRCH;
    return it->second == ProcessState::foreign ? EPERM : 0;
}

AXUIElement InProcessAccessibility::createApplication(int32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = applications_.find(pid);
    if (it != applications_.end()) return referenceTo(it->second);
    // The platform makes a reference for any pid; one of no known process
    // answers every read as invalid.
    auto node = std::make_shared<InProcessAXElement::Node>();
    node->pid = pid;
    // Marked destroyed so that this reference stays invalid even if the pid is added as an
    // application later.
    node->destroyed = true;
    return referenceTo(node);
}

// The time-out belongs to the reference and not to the node, so no lock is taken and other
// references to the same element keep theirs.
AXError InProcessAccessibility::setMessagingTimeout(const AXUIElement& element, float seconds) {
    if (element.isNull() || seconds < 0) return AXErrorCode::illegalArgument;
    element.setMessagingTimeout(seconds);
    return AXErrorCode::success;
}

std::shared_ptr<InProcessAXElement::Node> InProcessAccessibility::nodeOf(const AXUIElement& element) const {
    // Only this stand-in makes references, so the identity is one of its nodes.
    return std::const_pointer_cast<InProcessAXElement::Node>(
        std::static_pointer_cast<const InProcessAXElement::Node>(element.sharedIdentity()));
}

// A foreign process passes: its elements stay readable although signalZero answers EPERM for it.
bool InProcessAccessibility::isValid(const InProcessAXElement::Node& node) const {
    if (node.destroyed) return false;
    auto it = processes_.find(node.pid);
    return it != processes_.end() && it->second != ProcessState::terminated;
}

AXError InProcessAccessibility::copyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                                   std::optional<AXValue>& value) {
    // Counted before any check, so refused and failing reads are included.
    reads_.fetch_add(1, std::memory_order_relaxed);
    value.reset();
    if (element.isNull()) return AXErrorCode::illegalArgument;
    std::lock_guard lock(mutex_);
    auto node = nodeOf(element);
    if (!isValid(*node)) return AXErrorCode::invalidUIElement;
    // Scripted failures come before the list lookups, which lets failRead also cover AXChildren
    // and AXWindows.
    if (auto failure = node->failures.find(attribute); failure != node->failures.end()) return failure->second;
    auto list = [&](const std::optional<std::vector<std::shared_ptr<InProcessAXElement::Node>>>& nodes) {
        if (!nodes) return AXErrorCode::noValue;
        std::vector<AXUIElement> references;
        references.reserve(nodes->size());
        for (const auto& n : *nodes) references.push_back(referenceTo(n));
        value.emplace(std::move(references));
        return AXErrorCode::success;
    };
    // These two names are served from the node's lists alone; a value stored under them with set()
    // is not consulted. Each read builds new references, equal to earlier ones but with their own
    // time-outs.
    if (attribute == AXName::children) return list(node->children);
    if (attribute == AXName::windows) return list(node->windows);
    auto it = node->attributes.find(attribute);
    if (it == node->attributes.end()) return AXErrorCode::noValue;
    value.emplace(it->second);
    return AXErrorCode::success;
}

AXError InProcessAccessibility::performAction(const AXUIElement& element, std::string_view action) {
    if (element.isNull()) return AXErrorCode::illegalArgument;
    std::function<AXError()> handler;
    {
        std::lock_guard lock(mutex_);
        auto node = nodeOf(element);
        if (!isValid(*node)) return AXErrorCode::invalidUIElement;
        // Counts attempts on valid elements, whether or not a handler exists and whatever it
        // answers.
        node->actionCounts[std::string(action)] += 1;
        // The handler is copied out so that it can be called after the lock is released. The mutex
        // is not recursive, so a handler calling set() under it would lock it twice.
        if (auto it = node->actions.find(action); it != node->actions.end()) handler = it->second;
    }
    // The handler may script the tree (flip a label), so it runs unlocked.
    return handler ? handler() : AXErrorCode::success;
}

AXError InProcessAccessibility::observerCreate(int32_t pid, AXObserverCallback callback, AXObserverRef& observer) {
    observer.reset();
    if (callback == nullptr) return AXErrorCode::illegalArgument;
    std::lock_guard lock(mutex_);
    // A scripted refusal wins over the process check and stays in force for later calls.
    if (observerCreateFailure_) return *observerCreateFailure_;
    auto it = processes_.find(pid);
    if (it == processes_.end() || it->second == ProcessState::terminated) return AXErrorCode::invalidUIElement;
    auto made = std::make_shared<Observer>(pid, callback);
    // Entries of observers nobody owns any more are dropped here, which keeps the list from
    // growing with each create.
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [](const auto& w) { return w.expired(); }),
                     observers_.end());
    observers_.push_back(made);
    observer = made;
    return AXErrorCode::success;
}

AXError InProcessAccessibility::observerAddNotification(const AXObserverRef& observer, const AXUIElement& element,
                                                        std::string_view notification, void* context) {
    // The cast gives null both for an empty reference and for an observer of another
    // implementation, so one test covers the two.
    auto* ours = dynamic_cast<Observer*>(observer.get());
    if (ours == nullptr) return AXErrorCode::invalidUIElementObserver;
    if (element.isNull()) return AXErrorCode::illegalArgument;
    std::lock_guard lock(mutex_);
    if (auto it = addNotificationFailures_.find(std::string(notification)); it != addNotificationFailures_.end()) {
        return it->second;
    }
    auto node = nodeOf(element);
    if (!isValid(*node)) return AXErrorCode::invalidUIElement;
    // Element and name alone make a duplicate. Registering the same pair with another context is
    // refused, and the first context stays.
    for (const auto& registration : ours->registrations) {
        if (registration.element == node.get() && registration.notification == notification) {
            return AXErrorCode::notificationAlreadyRegistered;
        }
    }
    ours->registrations.push_back({node.get(), std::string(notification), context});
    return AXErrorCode::success;
}

void InProcessAccessibility::addObserverToMainRunLoop(const AXObserverRef& observer) {
    if (auto* ours = dynamic_cast<Observer*>(observer.get())) ours->onRunLoop.store(true);
}

void InProcessAccessibility::removeObserverFromMainRunLoop(const AXObserverRef& observer) {
    auto* ours = dynamic_cast<Observer*>(observer.get());
    if (ours == nullptr) return;
    // The exchange lets only the call that really takes the observer off be counted: add, remove,
    // remove gives 1, and removing an observer that was never added gives 0.
    if (ours->onRunLoop.exchange(false)) {
        std::lock_guard lock(mutex_);
        ++removals_;
    }
}

void InProcessAccessibility::performOnMainRunLoop(std::function<void()> block) {
    // Posting queues the block even when the caller is already on the main executor, so it never
    // runs inside this call.
    boost::asio::post(main_, std::move(block));
}

}  // namespace CapturePlatform
