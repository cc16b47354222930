#pragma once

// What desktop meeting detection uses of the platform speaker cues: the
// scanner the observer ticks from its poll loop, and the reading interface
// through which the scanner reads Accessibility trees. The cues subsystem
// implements the scanner; `SystemAccessibilityReader` serves the reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/desktop/AccessibilityReading.h"
#include "platform/windowlist/ScreenRect.h"

namespace CaptureClientCore {

class PlatformSpeakerScanning {
public:
    virtual ~PlatformSpeakerScanning() = default;
    // How often the scanner wants to be ticked, in milliseconds.
    virtual int64_t intervalMs() const = 0;
    // Scans the process's meeting window (the one holding the bound control,
    // when `windowIdentity` is given) within the scanner's own budget.
    virtual void scan(int32_t pid, std::optional<uint64_t> windowIdentity) = 0;
    // Ends the process's cues.
    virtual void stop(int32_t pid) = 0;
};

// A read of an element's DOM class list.
class PlatformAXStringListRead {
public:
    enum class Case { present, absent, failure };

    static PlatformAXStringListRead present(std::vector<std::string> texts) {
        return PlatformAXStringListRead(Case::present, std::move(texts));
    }
    static PlatformAXStringListRead absent() { return PlatformAXStringListRead(Case::absent, {}); }
    static PlatformAXStringListRead failure() { return PlatformAXStringListRead(Case::failure, {}); }

    Case kind() const { return case_; }
    // The texts of present, empty otherwise.
    const std::vector<std::string>& texts() const { return texts_; }

    bool operator==(const PlatformAXStringListRead&) const = default;

private:
    PlatformAXStringListRead(Case c, std::vector<std::string> texts) : case_(c), texts_(std::move(texts)) {}
    Case case_;
    std::vector<std::string> texts_;
};

// The reads the speaker scanner makes. The five shared with
// `AccessibilityReading` behave as the members of the same names there.
template <class ElementType>
class PlatformAXReading {
public:
    using Element = ElementType;

    virtual ~PlatformAXReading() = default;
    // Whether this process may use the Accessibility interface, asked
    // without the system's prompt.
    virtual bool isTrustedWithoutPrompt() const = 0;
    virtual std::optional<Element> applicationElement(int32_t pid) const = 0;
    virtual AccessibilityElementListRead<Element> windows(const Element& element) const = 0;
    virtual AccessibilityElementListRead<Element> children(const Element& element) const = 0;
    virtual AccessibilityAttributeRead attribute(AccessibilityScalarAttribute attribute, const Element& element) const = 0;
    virtual uint64_t elementToken(const Element& element) const = 0;
    // "AXDOMClassList": present with a list of texts; absent without one or
    // with another kind of value; failure when the read failed.
    virtual PlatformAXStringListRead domClassList(const Element& element) const = 0;
    // The element's screen rectangle from "AXPosition" and "AXSize"; none
    // when either cannot be read as a point and a size.
    virtual std::optional<CapturePlatform::ScreenRect> frame(const Element& element) const = 0;
};

}  // namespace CaptureClientCore
