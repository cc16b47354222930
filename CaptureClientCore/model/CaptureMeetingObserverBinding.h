#pragma once

// The meeting a capture session is bound to, and one concrete page
// document of the browser extension, with the field rules that page
// messages apply to the same fields.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The meeting a session is bound to. Construction checks nothing;
// `isValid()` applies the binding-id and locator rules.
struct CaptureMeetingObserverBinding {
    std::string bindingId;
    MeetingObserverProvider provider = MeetingObserverProvider::googleMeet;
    std::string locator;  // provider raw value, ":" and 32 characters
    bool initialMicrophoneMuted = false;

    bool operator==(const CaptureMeetingObserverBinding&) const = default;

    // The binding id matches ^[A-Za-z0-9_-]{16,96}$ and the locator matches
    // the provider's own locator pattern. The mute flag takes no part.
    bool isValid() const;

    // Every key required (missing, null or wrong type fails), unknown keys
    // ignored, no field rule applied.
    static CaptureMeetingObserverBinding fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// One page document of the extension. No validation of its own: the page
// message that carries it applies the field rules.
struct MeetingObserverDocumentBinding {
    std::string profileId;
    MeetingObserverProvider provider = MeetingObserverProvider::googleMeet;
    int64_t tabId = 0;
    int64_t frameId = 0;
    std::string documentId;
    std::string documentEpoch;
    std::string locator;

    bool operator==(const MeetingObserverDocumentBinding&) const = default;

    // Same provider and same locator as the observer binding.
    bool belongs(const CaptureMeetingObserverBinding& observerBinding) const;

    static MeetingObserverDocumentBinding fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The field rules of the meeting-observer vocabulary. Identifier classes
// are ASCII letters, digits, "_" and "-"; other lengths are counted in
// extended grapheme clusters.
namespace MeetingObserverFieldRules {

// ^[A-Za-z0-9_-]{16,96}$ (observer binding id, "observerBindingId").
bool isValidBindingId(std::string_view value);
// ^[A-Za-z0-9_-]{16,64}$.
bool isValidProfileId(std::string_view value);
// At least 0 (tab and frame ids).
bool isValidBrowserIndex(int64_t value);
// 1 to 128 characters.
bool isValidDocumentId(std::string_view value);
// 1 to 64 characters.
bool isValidDocumentEpoch(std::string_view value);
// "^" + provider raw value + ":[A-Za-z0-9_-]{32}$".
bool isValidLocator(std::string_view value, MeetingObserverProvider provider);
// Every field rule of a document binding.
bool isValidDocumentBinding(const MeetingObserverDocumentBinding& binding);

}  // namespace MeetingObserverFieldRules

}  // namespace CaptureClientCore

template <>
struct std::hash<CaptureClientCore::MeetingObserverDocumentBinding> {
    std::size_t operator()(const CaptureClientCore::MeetingObserverDocumentBinding& binding) const noexcept;
};
