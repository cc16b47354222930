/*
 * Translates platform Accessibility calls into reads that are present, absent or failed, a
 * distinction the meeting scan depends on: absence is an answer, while failure makes the scan
 * incomplete. Elements receive the messaging timeout before they are handed out, so later calls
 * through them are bounded as well. Each element can be given a small number, its token, from a
 * list guarded by a lock. Observing a control registers a callback on the main run loop, and the
 * returned observation object owns all that the callback needs until it is invalidated.
 */
#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"

#include <cerrno>
#include <string>
#include <utility>

#include "CaptureClientCore/desktop/DesktopAccessibilityGate.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace AX = CapturePlatform::AXErrorCode;

namespace {

// What the platform hands back to the callback: a weak reference to the
// holder's change function. The observation owns it; its release is posted
// to the main run loop, behind any callback running there, so a running
// callback never sees it freed, and a callback after invalidation finds the
// function gone and does nothing.
struct DesktopAXCallbackBox {
    std::function<void()> onChange;
};

struct DesktopAXCallbackContext {
    std::weak_ptr<DesktopAXCallbackBox> box;
};

// The context must stay allocated for as long as the platform may call this. Locking the weak
// reference gives this call its own hold on the function, so an invalidation on another thread
// cannot destroy it midway.
void desktopAXCallback(const CapturePlatform::AXObserverRef&, const CapturePlatform::AXUIElement&, std::string_view,
                       void* context) {
    if (context == nullptr) return;
    auto box = static_cast<DesktopAXCallbackContext*>(context)->box.lock();
    if (box && box->onChange) box->onChange();
}

// Owns one registration. Destroying the object also ends it, so whoever wants notifications must
// keep the observation.
class SystemAXObservation final : public AccessibilityObservation {
public:
    SystemAXObservation(std::shared_ptr<CapturePlatform::AccessibilityAPI> api, CapturePlatform::AXObserverRef observer,
                        std::shared_ptr<DesktopAXCallbackBox> box, std::unique_ptr<DesktopAXCallbackContext> context)
        : api_(std::move(api)), observer_(std::move(observer)), box_(std::move(box)), context_(std::move(context)) {}
    ~SystemAXObservation() override { invalidate(); }

    // May be called repeatedly and from several threads: the first call empties observer_ under
    // the lock and later ones return at once. The platform is called after the lock is released,
    // so lock_ is never held during a call into it.
    void invalidate() override {
        CapturePlatform::AXObserverRef observer;
        std::shared_ptr<DesktopAXCallbackBox> box;
        std::shared_ptr<DesktopAXCallbackContext> context;
        {
            std::lock_guard lock(lock_);
            if (!observer_) return;
            observer = std::move(observer_);
            observer_.reset();
            box = std::move(box_);
            // Converted to a shared pointer so that the teardown lambda can be copied; capturing a
            // unique pointer would make it move-only.
            context = std::shared_ptr<DesktopAXCallbackContext>(std::move(context_));
        }
        // The order matters: first the observer leaves the run loop, then the function is dropped
        // so that a late callback does nothing, and only then is the freeing of the context
        // posted.
        api_->removeObserverFromMainRunLoop(observer);
        box.reset();  // a running callback holds its own strong reference
        auto teardown = [observer = std::move(observer), context = std::move(context)]() mutable {
            context.reset();
            observer.reset();
        };
        api_->performOnMainRunLoop(std::move(teardown));
    }

private:
    // Set by the constructor and not reassigned, so it is used without the lock.
    std::shared_ptr<CapturePlatform::AccessibilityAPI> api_;
    std::mutex lock_;
    CapturePlatform::AXObserverRef observer_;                // guarded by lock_
    std::shared_ptr<DesktopAXCallbackBox> box_;              // guarded by lock_
    std::unique_ptr<DesktopAXCallbackContext> context_;      // guarded by lock_
};

}  // namespace

SystemAccessibilityReader::SystemAccessibilityReader(DesktopMeetingAXBudget budget)
    : SystemAccessibilityReader(budget, CapturePlatform::AccessibilityAPI::system()) {}

// Of the budget only the messaging timeout is kept; the limits on elements and time are the scan's
// concern.
SystemAccessibilityReader::SystemAccessibilityReader(DesktopMeetingAXBudget budget,
                                                     std::shared_ptr<CapturePlatform::AccessibilityAPI> api)
    : messagingTimeoutSeconds_(budget.messagingTimeoutSeconds), api_(std::move(api)) {}

bool SystemAccessibilityReader::isTrusted(bool prompt) const {
    return SystemDesktopAccessibilityGate::isTrusted(*api_, prompt);
}

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// may not be signalled by this one, so it counts as alive; any other error counts as gone.
bool SystemAccessibilityReader::isProcessAlive(int32_t pid) const {
    int result = api_->signalZero(pid);
    return result == 0 || result == EPERM;
}

// Gives none for a dead process or when the platform returns no element. The timeout is set before
// the element is returned, so its very first read is already covered.
std::optional<SystemAccessibilityReader::Element> SystemAccessibilityReader::applicationElement(int32_t pid) const {
    if (!isProcessAlive(pid)) return std::nullopt;
    auto raw = api_->createApplication(pid);
    if (raw.isNull()) return std::nullopt;
    api_->setMessagingTimeout(raw, messagingTimeoutSeconds_);
    return Element{std::move(raw)};
}

// Only texts and flags are passed on; a value of another type, or success without a value, reads
// as absent. Texts above the size limit are cut between characters, not rejected, so a matcher may
// see just the beginning of a long text.
AccessibilityAttributeRead SystemAccessibilityReader::attribute(AccessibilityScalarAttribute attribute,
                                                                const Element& element) const {
    std::optional<CapturePlatform::AXValue> value;
    CapturePlatform::AXError error = api_->copyAttributeValue(element.raw, toString(attribute), value);
    if (error == AX::success) {
        if (!value) return AccessibilityAttributeRead::absent();
        if (auto* text = std::get_if<std::string>(&*value)) {
            if (text->size() <= kAccessibilityTextMaxBytes) {
                return AccessibilityAttributeRead::present(AccessibilityAttributeValue::string(std::move(*text)));
            }
            return AccessibilityAttributeRead::present(AccessibilityAttributeValue::string(
                CaptureFoundation::text::prefixUtf8Bytes(*text, kAccessibilityTextMaxBytes,
                                                         CaptureFoundation::text::CutBoundary::scalar)));
        }
        if (auto* flag = std::get_if<bool>(&*value)) {
            return AccessibilityAttributeRead::present(AccessibilityAttributeValue::flag(*flag));
        }
        return AccessibilityAttributeRead::absent();
    }
    // These two codes mean that the element answered and has no such attribute. Every other error
    // is a failure, because the attribute may exist without having been read.
    if (error == AX::noValue || error == AX::attributeUnsupported) return AccessibilityAttributeRead::absent();
    return AccessibilityAttributeRead::failure();
}

// Serves both children and windows with the same three outcomes as attribute(). An empty list is
// present with no elements, which differs from absent.
AccessibilityElementListRead<SystemAccessibilityReader::Element> SystemAccessibilityReader::elementsAttribute(
    std::string_view name, const Element& element) const {
    using Read = AccessibilityElementListRead<Element>;
    std::optional<CapturePlatform::AXValue> value;
    CapturePlatform::AXError error = api_->copyAttributeValue(element.raw, name, value);
    if (error == AX::success) {
        auto* list = value ? std::get_if<std::vector<CapturePlatform::AXUIElement>>(&*value) : nullptr;
        if (list == nullptr) return Read::absent();
        std::vector<Element> elements;
        elements.reserve(list->size());
        for (auto& raw : *list) {
            // The timeout belongs to the single element reference, so each listed element needs
            // its own.
            api_->setMessagingTimeout(raw, messagingTimeoutSeconds_);
            elements.push_back(Element{std::move(raw)});
        }
        return Read::present(std::move(elements));
    }
    if (error == AX::noValue || error == AX::attributeUnsupported) return Read::absent();
    return Read::failure();
}

AccessibilityElementListRead<SystemAccessibilityReader::Element> SystemAccessibilityReader::children(
    const Element& element) const {
    return elementsAttribute(CapturePlatform::AXName::children, element);
}

AccessibilityElementListRead<SystemAccessibilityReader::Element> SystemAccessibilityReader::windows(
    const Element& element) const {
    return elementsAttribute(CapturePlatform::AXName::windows, element);
}

// Returns the platform's result code untranslated; the caller must compare it with the success
// code.
int32_t SystemAccessibilityReader::press(const Element& element) const {
    return api_->performAction(element.raw, CapturePlatform::AXName::press);
}

// The token is the element's position in the list: the first element asked about gets 0, the
// fourth different one gets 3, and an equal element gets its old number again. Entries must
// therefore never be removed or reordered, or tokens already handed out would name other elements.
// Tokens of different readers cannot be compared.
uint64_t SystemAccessibilityReader::elementToken(const Element& element) const {
    std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < tokenElements_.size(); ++i) {
        if (tokenElements_[i] == element.raw) return i;
    }
    tokenElements_.push_back(element.raw);
    return tokenElements_.size() - 1;
}

std::size_t SystemAccessibilityReader::tokenCount() const {
    std::lock_guard lock(lock_);
    return tokenElements_.size();
}

// Goes straight to the platform instead of through the gate that isTrusted() uses with its prompt
// flag.
bool SystemAccessibilityReader::isTrustedWithoutPrompt() const { return api_->isProcessTrusted(); }

// Follows the outcomes of attribute(), with a list of texts as the only accepted type. The size
// limit applies to each text separately, not to the list as a whole.
PlatformAXStringListRead SystemAccessibilityReader::domClassList(const Element& element) const {
    std::optional<CapturePlatform::AXValue> value;
    CapturePlatform::AXError error = api_->copyAttributeValue(element.raw, CapturePlatform::AXName::domClassList, value);
    if (error == AX::success) {
        auto* list = value ? std::get_if<std::vector<std::string>>(&*value) : nullptr;
        if (list == nullptr) return PlatformAXStringListRead::absent();
        std::vector<std::string> texts;
        texts.reserve(list->size());
        for (auto& text : *list) {
            texts.push_back(text.size() <= kAccessibilityTextMaxBytes
                                ? std::move(text)
                                : CaptureFoundation::text::prefixUtf8Bytes(text, kAccessibilityTextMaxBytes,
                                                                          CaptureFoundation::text::CutBoundary::scalar));
        }
        return PlatformAXStringListRead::present(std::move(texts));
    }
    if (error == AX::noValue || error == AX::attributeUnsupported) return PlatformAXStringListRead::absent();
    return PlatformAXStringListRead::failure();
}

// Needs both values in full; a failed read, a missing value or a wrong type in either gives none,
// without telling which. A position of 100, 50 and a size of 800, 600 give the rectangle 100, 50,
// 800, 600.
std::optional<CapturePlatform::ScreenRect> SystemAccessibilityReader::frame(const Element& element) const {
    std::optional<CapturePlatform::AXValue> position;
    if (api_->copyAttributeValue(element.raw, CapturePlatform::AXName::position, position) != AX::success) {
        return std::nullopt;
    }
    std::optional<CapturePlatform::AXValue> size;
    if (api_->copyAttributeValue(element.raw, CapturePlatform::AXName::size, size) != AX::success) {
        return std::nullopt;
    }
    auto* positionObject = position ? std::get_if<CapturePlatform::AXValueObject>(&*position) : nullptr;
    auto* sizeObject = size ? std::get_if<CapturePlatform::AXValueObject>(&*size) : nullptr;
    if (positionObject == nullptr || sizeObject == nullptr) return std::nullopt;
    auto point = positionObject->pointValue();
    auto extent = sizeObject->sizeValue();
    if (!point || !extent) return std::nullopt;
    return CapturePlatform::ScreenRect{point->first, point->second, extent->first, extent->second};
}

// Returns null if the observer cannot be created or neither notification can be registered; one of
// the two is enough, since some elements may support only one. The caller learns merely that
// something changed and must read the control again to find out what.
std::shared_ptr<AccessibilityObservation> SystemAccessibilityReader::observeControl(const Element& element, int32_t pid,
                                                                                    std::function<void()> onChange) const {
    CapturePlatform::AXObserverRef observer;
    if (api_->observerCreate(pid, &desktopAXCallback, observer) != AX::success || !observer) return nullptr;
    auto box = std::make_shared<DesktopAXCallbackBox>(DesktopAXCallbackBox{std::move(onChange)});
    // The platform receives the bare address of this context. Moving the unique pointer into the
    // observation later keeps that address valid, which storing the context by value would not.
    auto context = std::make_unique<DesktopAXCallbackContext>(DesktopAXCallbackContext{box});
    auto valueChanged =
        api_->observerAddNotification(observer, element.raw, CapturePlatform::AXName::valueChanged, context.get());
    auto destroyed =
        api_->observerAddNotification(observer, element.raw, CapturePlatform::AXName::elementDestroyed, context.get());
    if (valueChanged != AX::success && destroyed != AX::success) return nullptr;
    // Done only after a registration has succeeded, so the early returns above leave nothing on
    // the run loop to be removed.
    api_->addObserverToMainRunLoop(observer);
    return std::make_shared<SystemAXObservation>(api_, std::move(observer), std::move(box), std::move(context));
}

}  // namespace CaptureClientCore
