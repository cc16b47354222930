/*
 * Builds small accessibility trees in memory and supplies what is needed to read them: a reader, a
 * manual clock and the Zoom and Teams adapters. A test makes elements through the fixture, nests
 * them with window or a meeting-window builder, and passes them on as reader elements through ref.
 * The builders return a window without attaching it to app, so a test that reads from the
 * application downwards has to attach it first.
 */
#pragma once

// Tree builders for the Zoom and Teams meeting layouts on the in-process
// Accessibility interface, read through the system reader.

#include <memory>
#include <string>
#include <vector>

#include "CaptureClientCore/desktop/DesktopMeetingAdapter.h"
#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "platform/accessibility/InProcessAccessibility.h"
#include "tests/support/ManualCaptureClock.h"

namespace DesktopTestSupport {

using CapturePlatform::InProcessAXElement;
using Element = CaptureClientCore::SystemAccessibilityReaderElement;

// Used for app, element and appElement alike, so the elements belong to the same process as the
// registered application.
inline constexpr int32_t kPid = 4242;

// Member order matters, because members are initialized from top to bottom: main needs runtime, ax
// needs main, reader needs budget and ax, and app needs ax. Destruction runs the other way, so
// runtime outlives the members below it.
struct AXFixture {
    CaptureFoundation::CaptureTestRuntime runtime;
    boost::asio::any_io_executor main = runtime.makeStrand();
    std::shared_ptr<CapturePlatform::InProcessAccessibility> ax =
        std::make_shared<CapturePlatform::InProcessAccessibility>(main);
    CaptureClientCore::DesktopMeetingAXBudget budget;
    std::shared_ptr<CaptureClientCore::SystemAccessibilityReader> reader =
        std::make_shared<CaptureClientCore::SystemAccessibilityReader>(budget, ax);
    std::shared_ptr<CaptureTestSupport::ManualCaptureClock> clock =
        std::make_shared<CaptureTestSupport::ManualCaptureClock>(1'700'000'000'000);
    InProcessAXElement app = ax->addApplication(kPid);

    // Trust is on from the start, so a test of the untrusted case has to turn it off itself.
    AXFixture() { ax->setTrusted(true); }

    InProcessAXElement element(const std::string& role) { return ax->makeElement(kPid, role); }

    InProcessAXElement button(const std::string& description, bool enabled = true,
                              std::optional<std::string> identifier = std::nullopt) {
        auto b = element("AXButton");
        b.set("AXDescription", description);
        b.set("AXEnabled", enabled);
        // Without an identifier the attribute stays absent and is not set to an empty string.
        if (identifier) b.set("AXIdentifier", *identifier);
        return b;
    }

    InProcessAXElement window(const std::vector<InProcessAXElement>& children,
                              std::optional<std::string> identifier = std::nullopt) {
        auto w = element("AXWindow");
        if (identifier) w.set("AXIdentifier", *identifier);
        w.setChildren(children);
        return w;
    }

    // A Zoom meeting window: microphone button (identifier "audio") and End ("leave").
    InProcessAXElement zoomMeetingWindow(const std::string& micDescription, InProcessAXElement* mic = nullptr) {
        auto m = button(micDescription, true, "audio");
        // Hands the microphone element to the caller, who then need not search the tree for it.
        if (mic) *mic = m;
        return window({m, button("End", true, "leave")}, "zm.meeting.window.main");
    }

    // A Teams meeting window: a web area with the "Meeting controls" toolbar
    // holding the microphone and Leave buttons.
    InProcessAXElement teamsMeetingWindow(const std::string& micDescription, InProcessAXElement* mic = nullptr) {
        auto m = button(micDescription);
        if (mic) *mic = m;
        auto toolbar = element("AXToolbar");
        // The buttons in this toolbar have no identifiers, unlike those in the Zoom window, so
        // their descriptions are what tells them apart.
        toolbar.set("AXTitle", std::string("Meeting controls"));
        toolbar.setChildren({m, button("Leave")});
        auto web = element("AXWebArea");
        web.setChildren({toolbar});
        return window({web});
    }

    Element ref(const InProcessAXElement& e) const { return Element{e.reference()}; }
    Element appElement() const { return *reader->applicationElement(kPid); }

    // Each call builds a new adapter on the fixture's one clock, so moving that clock also affects
    // adapters handed out earlier.
    CaptureClientCore::ZoomDesktopAdapter<Element> zoom() const { return {clock, budget}; }
    CaptureClientCore::TeamsDesktopAdapter<Element> teams() const { return {clock, budget}; }
};

}  // namespace DesktopTestSupport
