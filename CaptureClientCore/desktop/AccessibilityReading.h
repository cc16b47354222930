#pragma once

// The one interface through which desktop meeting detection looks at a
// running meeting application: trust, process liveness, the application
// element, nine scalar attributes, the children and windows lists, the press
// action, a stable token per element and an observer for one control.
//
// Every read answers present, absent or failure and never throws, so that a
// value the application does not have (absent) can be told from a read that
// did not work (failure). Everything above the reader is generic over its
// element type.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CaptureClientCore {

enum class AccessibilityScalarAttribute {
    role,           // "AXRole"
    title,          // "AXTitle"
    description,    // "AXDescription"
    identifier,     // "AXIdentifier"
    domIdentifier,  // "AXDOMIdentifier"
    value,          // "AXValue"
    enabled,        // "AXEnabled"
    minimized,      // "AXMinimized"
    subrole,        // "AXSubrole"
};

// The attribute name.
std::string_view toString(AccessibilityScalarAttribute attribute);
// Exact match of an attribute name; anything else gives nothing.
std::optional<AccessibilityScalarAttribute> fromString(std::string_view text, AccessibilityScalarAttribute*);

// A string or a boolean.
class AccessibilityAttributeValue {
public:
    static AccessibilityAttributeValue string(std::string text) { return AccessibilityAttributeValue(std::move(text)); }
    static AccessibilityAttributeValue flag(bool value) { return AccessibilityAttributeValue(value); }

    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isFlag() const { return std::holds_alternative<bool>(value_); }
    // The text of a string, none for a flag.
    std::optional<std::string> stringValue() const;
    const std::string* stringPointer() const { return std::get_if<std::string>(&value_); }
    std::optional<bool> flagValue() const;

    bool operator==(const AccessibilityAttributeValue&) const = default;

private:
    explicit AccessibilityAttributeValue(std::string text) : value_(std::move(text)) {}
    explicit AccessibilityAttributeValue(bool value) : value_(value) {}
    std::variant<std::string, bool> value_;
};

// The result of one scalar read.
class AccessibilityAttributeRead {
public:
    enum class Case { present, absent, failure };

    static AccessibilityAttributeRead present(AccessibilityAttributeValue value) {
        return AccessibilityAttributeRead(Case::present, std::move(value));
    }
    static AccessibilityAttributeRead absent() { return AccessibilityAttributeRead(Case::absent, std::nullopt); }
    static AccessibilityAttributeRead failure() { return AccessibilityAttributeRead(Case::failure, std::nullopt); }

    Case kind() const { return case_; }
    bool isPresent() const { return case_ == Case::present; }
    bool isAbsent() const { return case_ == Case::absent; }
    bool isFailure() const { return case_ == Case::failure; }
    // The payload of present, none otherwise.
    const std::optional<AccessibilityAttributeValue>& value() const { return value_; }
    // The text of a present string, null otherwise.
    const std::string* string() const { return value_ ? value_->stringPointer() : nullptr; }
    // True only for a present flag true.
    bool isFlagTrue() const { return value_ && value_->flagValue() == std::optional<bool>(true); }

    bool operator==(const AccessibilityAttributeRead&) const = default;

private:
    AccessibilityAttributeRead(Case c, std::optional<AccessibilityAttributeValue> value)
        : case_(c), value_(std::move(value)) {}
    Case case_;
    std::optional<AccessibilityAttributeValue> value_;
};

// The result of reading an element list.
template <class Element>
class AccessibilityElementListRead {
public:
    enum class Case { present, absent, failure };

    static AccessibilityElementListRead present(std::vector<Element> elements) {
        return AccessibilityElementListRead(Case::present, std::move(elements));
    }
    static AccessibilityElementListRead absent() { return AccessibilityElementListRead(Case::absent, {}); }
    static AccessibilityElementListRead failure() { return AccessibilityElementListRead(Case::failure, {}); }

    Case kind() const { return case_; }
    bool isPresent() const { return case_ == Case::present; }
    bool isAbsent() const { return case_ == Case::absent; }
    bool isFailure() const { return case_ == Case::failure; }
    // The list of present (empty otherwise), in the application's order.
    const std::vector<Element>& elements() const { return elements_; }
    std::vector<Element>& elements() { return elements_; }

private:
    AccessibilityElementListRead(Case c, std::vector<Element> elements) : case_(c), elements_(std::move(elements)) {}
    Case case_;
    std::vector<Element> elements_;
};

// A live observer registration.
class AccessibilityObservation {
public:
    virtual ~AccessibilityObservation() = default;
    // Ends the registration; safe to call more than once.
    virtual void invalidate() = 0;
};

template <class ElementType>
class AccessibilityReading {
public:
    using Element = ElementType;

    virtual ~AccessibilityReading() = default;

    virtual bool isTrusted(bool prompt) const = 0;
    virtual bool isProcessAlive(int32_t pid) const = 0;
    virtual std::optional<Element> applicationElement(int32_t pid) const = 0;
    virtual AccessibilityAttributeRead attribute(AccessibilityScalarAttribute attribute, const Element& element) const = 0;
    virtual AccessibilityElementListRead<Element> children(const Element& element) const = 0;
    virtual AccessibilityElementListRead<Element> windows(const Element& element) const = 0;
    // The Accessibility error code of the press (0 is success).
    virtual int32_t press(const Element& element) const = 0;
    // The same number for every reference to one element, for the reader's
    // lifetime; different elements get different numbers.
    virtual uint64_t elementToken(const Element& element) const = 0;
    // `onChange` may be called on another thread than the caller's.
    virtual std::shared_ptr<AccessibilityObservation> observeControl(const Element& element, int32_t pid,
                                                                     std::function<void()> onChange) const = 0;
};

}  // namespace CaptureClientCore
