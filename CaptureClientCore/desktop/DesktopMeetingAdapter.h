#pragma once

// The Zoom and Teams desktop adapters: each knows its application's
// interface words well enough to find the meeting's microphone button, read
// whether it is muted or live, and press it. Both run the same meeting
// window scan with their own vocabulary.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "CaptureClientCore/desktop/AccessibilityReading.h"
#include "CaptureClientCore/desktop/DesktopMeetingAXBudget.h"
#include "CaptureClientCore/desktop/DesktopMeetingInspection.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"

namespace CaptureClientCore {

// An application's vocabulary. Texts compare exactly after trimming white
// space and line breaks; identifiers compare exactly, untrimmed.
struct DesktopMeetingControlMatching {
    using Texts = std::set<std::string, std::less<>>;

    Texts mutedDescriptions;
    Texts liveDescriptions;
    Texts leaveDescriptions;
    std::optional<std::string> muteIdentifier;
    std::optional<std::string> leaveIdentifier;
    Texts toolbarLabels;
    Texts meetingWindowIdentifiers;
    Texts lobbyControlIdentifiers;
    Texts lobbyControlDOMIdentifiers;

    bool hasLobbyMarkers() const { return !lobbyControlIdentifiers.empty() || !lobbyControlDOMIdentifiers.empty(); }
    // unknown for none; else the trimmed text looked up in the muted, then the live descriptions.
    MeetingObserverMicrophoneState microphoneState(const std::string* description) const;

    static const DesktopMeetingControlMatching& zoom();
    static const DesktopMeetingControlMatching& teams();
};

template <class Element>
class DesktopMeetingAdapter {
public:
    using Reader = AccessibilityReading<Element>;

    virtual ~DesktopMeetingAdapter() = default;
    virtual MeetingObserverProvider provider() const = 0;
    virtual bool isVerified() const = 0;
    // Every window of the application.
    virtual DesktopMeetingInspection<Element> inspect(const Element& application, const Reader& reader) const = 0;
    // Only the listed windows whose token is the bound window's.
    virtual DesktopMeetingInspection<Element> inspectBoundWindow(const Element& window, const Element& application,
                                                                 const Reader& reader) const = 0;
    virtual DesktopMuteRead readState(const Element& control, const Reader& reader) const = 0;
    // The Accessibility error code of the press, unchanged.
    virtual int32_t press(const Element& control, const Reader& reader) const = 0;
};

// The mute read of a control with a vocabulary (also the scan's final read).
template <class Element>
DesktopMuteRead desktopMuteRead(const Element& control, const AccessibilityReading<Element>& reader,
                                const DesktopMeetingControlMatching& matcher);

// The whole meeting window scan of an application.
template <class Element>
DesktopMeetingInspection<Element> desktopMeetingScan(const AccessibilityReading<Element>& reader,
                                                     const CaptureClock& clock, const DesktopMeetingAXBudget& budget,
                                                     const Element& application,
                                                     const DesktopMeetingControlMatching& matcher,
                                                     const std::optional<Element>& boundWindow);

template <class Element>
class DesktopMeetingVocabularyAdapter : public DesktopMeetingAdapter<Element> {
public:
    using Reader = AccessibilityReading<Element>;

    MeetingObserverProvider provider() const override { return provider_; }
    bool isVerified() const override { return true; }
    DesktopMeetingInspection<Element> inspect(const Element& application, const Reader& reader) const override {
        return desktopMeetingScan<Element>(reader, *clock_, budget_, application, matcher_, std::nullopt);
    }
    DesktopMeetingInspection<Element> inspectBoundWindow(const Element& window, const Element& application,
                                                         const Reader& reader) const override {
        return desktopMeetingScan<Element>(reader, *clock_, budget_, application, matcher_, window);
    }
    DesktopMuteRead readState(const Element& control, const Reader& reader) const override {
        return desktopMuteRead<Element>(control, reader, matcher_);
    }
    int32_t press(const Element& control, const Reader& reader) const override { return reader.press(control); }

    const DesktopMeetingAXBudget& budget() const { return budget_; }

protected:
    DesktopMeetingVocabularyAdapter(MeetingObserverProvider provider, const DesktopMeetingControlMatching& matcher,
                                    std::shared_ptr<const CaptureClock> clock, DesktopMeetingAXBudget budget)
        : provider_(provider), matcher_(matcher), clock_(std::move(clock)), budget_(budget) {}

private:
    const MeetingObserverProvider provider_;
    const DesktopMeetingControlMatching& matcher_;
    std::shared_ptr<const CaptureClock> clock_;
    DesktopMeetingAXBudget budget_;
};

template <class Element>
class ZoomDesktopAdapter final : public DesktopMeetingVocabularyAdapter<Element> {
public:
    ZoomDesktopAdapter(std::shared_ptr<const CaptureClock> clock, DesktopMeetingAXBudget budget)
        : DesktopMeetingVocabularyAdapter<Element>(MeetingObserverProvider::zoom, DesktopMeetingControlMatching::zoom(),
                                                   std::move(clock), budget) {}
};

template <class Element>
class TeamsDesktopAdapter final : public DesktopMeetingVocabularyAdapter<Element> {
public:
    TeamsDesktopAdapter(std::shared_ptr<const CaptureClock> clock, DesktopMeetingAXBudget budget)
        : DesktopMeetingVocabularyAdapter<Element>(MeetingObserverProvider::teams,
                                                   DesktopMeetingControlMatching::teams(), std::move(clock), budget) {}
};

}  // namespace CaptureClientCore

#include "CaptureClientCore/desktop/DesktopMeetingScanEngine.h"
