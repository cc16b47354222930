#pragma once

// What desktop meeting detection uses of the platform speaker cues: the
// scanner the observer ticks from its poll loop, and the reading interface
// through which the scanner reads Accessibility trees. The cues subsystem
// implements the scanner; `SystemAccessibilityReader` serves the reads.

#include <cstdint>
#include <optional>

#include "CaptureClientCore/desktop/AccessibilityReading.h"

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

// The reads the speaker scanner makes, served by the desktop reader with the
// same behaviour as its `AccessibilityReading` members of the same names.
template <class ElementType>
class PlatformAXReading {
public:
    using Element = ElementType;

    virtual ~PlatformAXReading() = default;
    virtual std::optional<Element> applicationElement(int32_t pid) const = 0;
    virtual AccessibilityElementListRead<Element> windows(const Element& element) const = 0;
    virtual AccessibilityElementListRead<Element> children(const Element& element) const = 0;
    virtual AccessibilityAttributeRead attribute(AccessibilityScalarAttribute attribute, const Element& element) const = 0;
    virtual uint64_t elementToken(const Element& element) const = 0;
};

}  // namespace CaptureClientCore
