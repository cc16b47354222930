/*
 * Runs the observer, the Zoom adapter and the speaker scanner together over an in-process
 * Accessibility tree. SetUp draws a meeting window and lists it under the same process id; the
 * test then binds the observer, moves the test clock forward and reads from the hub what the
 * scanner reported. Coroutine calls go through one helper that spawns them and runs the runtime
 * until it is idle, so each step has settled before the next expectation.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformAXSpeakerScanner.h"
#include "CaptureClientCore/desktop/DesktopMeetingAdapter.h"
#include "CaptureClientCore/desktop/DesktopMeetingObserver.h"
#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "platform/accessibility/InProcessAccessibility.h"
#include "tests/CaptureClientCore/desktop/DesktopObserverEnvironment.h"
#include "tests/support/clocks/CaptureTestClocks.h"

namespace {

using namespace CaptureClientCore;
using Element = SystemAccessibilityReaderElement;
using Observer = DesktopMeetingObserver<Element>;
using CapturePlatform::AXValueObject;
using CapturePlatform::InProcessAXElement;

constexpr int32_t kPid = 4343;

// The desktop meeting observer binds a Zoom meeting's microphone and ticks
// the real speaker scanner, which reports what the window shows to the hub.
class ObserverScannerTest : public ::testing::Test, protected DesktopTestSupport::DesktopObserverEnvironment {
protected:
    std::shared_ptr<PlatformCueHub> hub = std::make_shared<PlatformCueHub>([](const std::string&) {});
    std::shared_ptr<CapturePlatform::InProcessWindowListing> listing = std::make_shared<CapturePlatform::InProcessWindowListing>();
    // Needs ax, which comes from the environment base class and is therefore built before this
    // member.
    InProcessAXElement app = ax->addApplication(kPid);
    std::vector<std::string> scannerLines;
    std::shared_ptr<Observer> observer;

    // Position and size are two separate attributes holding Accessibility value objects, not plain
    // numbers.
    InProcessAXElement framed(const std::string& role, CapturePlatform::ScreenRect r) {
        auto e = ax->makeElement(kPid, role);
        e.set("AXPosition", AXValueObject::point(r.x, r.y));
        e.set("AXSize", AXValueObject::size(r.width, r.height));
        return e;
    }
    InProcessAXElement button(const std::string& description, CapturePlatform::ScreenRect r,
                              std::optional<std::string> identifier = std::nullopt) {
        auto b = framed("AXButton", r);
        b.set("AXDescription", description);
        b.set("AXEnabled", true);
        if (identifier) b.set("AXIdentifier", *identifier);
        return b;
    }

    // Access is granted and the hub set to accept before any observer exists, so the first scan
    // can already deliver its report.
    void SetUp() override {
        ax->setTrusted(true);
        hub->setAccepting(true, std::string("session"));
        auto mainView = framed("AXGroup", {0, 0, 800, 700});
        // Bob Lee is shown here and again in a thumbnail below, so the same name occurs twice in
        // the window.
        mainView.setChildren({button("Bob Lee", {10, 660, 80, 20})});
        std::vector<InProcessAXElement> children{button("Mute my audio", {0, 750, 40, 40}, "audio"),
                                                 button("End", {960, 750, 40, 40}, "leave"), mainView};
        double y = 0;
        for (std::string name : {"Ann Kay", "Bob Lee", "Cy Dunn"}) {
            // Raised before use, so the thumbnails sit at y 90, 180 and 270. Each is 80 high and
            // its name button spans 55 to 75 within it, so the button stays inside its own tile
            // and tiles do not overlap.
            y += 90;
            auto thumb = framed("AXGroup", {850, y, 100, 80});
            thumb.setChildren({button(name, {855, y + 55, 80, 20})});
            children.push_back(thumb);
        }
        auto window = framed("AXWindow", {0, 0, 1000, 800});
        window.set("AXIdentifier", std::string(ZoomDesktopSpeakerParser::windowIdentifier));
        window.set("AXTitle", std::string("Zoom Meeting"));
        window.setChildren(children);
        app.setWindows({window});
        // The listed window has the same process id and the same 1000 by 800 bounds as the
        // Accessibility window, so both sources describe one window.
        listing->setWindows(std::vector{CapturePlatform::PlatformWindowInfo{kPid, 0, {0, 0, 1000, 800}, 1.0, false, false}});
    }
    // The observer may be missing if the test failed early. After the stop, the clock moves on so
    // that waits still pending can run out before the fixture goes away.
    void TearDown() override {
        if (observer) call([this] { return observer->stop(); });
        clocks.advance(5000);
    }
    template <class F>
    void call(F f) {
        // The coroutine lambda keeps its own copy of the callable, and runUntilIdle drives it
        // before call returns. Callables that capture the fixture by pointer therefore run while
        // it is alive.
        auto body = [f]() -> boost::asio::awaitable<void> { co_await f(); };
        clocks.runtime().spawn(std::move(body));
        clocks.runUntilIdle();
    }
};

// Follows one binding from start to end: scan line, source, health and slot first, then the
// release of the source.
TEST_F(ObserverScannerTest, ObserverTicksTheScannerAndItsStopUnbinds) {
    auto scanner = std::make_shared<PlatformAXSpeakerScanner<SystemAccessibilityReader>>(
        PlatformSurface::zoomDesktop, reader, hub, listing, clocks.wallClock(), std::nullopt,
        [this](const std::string& line) { scannerLines.push_back(line); });
    auto adapter = std::make_shared<ZoomDesktopAdapter<Element>>(clocks.wallClock(), budget);
    observer = Observer::create(clocks.runtime(), main, MeetingObserverProvider::zoom, reader, adapter, clocks.wallClock(),
                                sleeper, budget, [](const std::string&) {}, scanner);
    call([this] { return observer->bind(kPid); });
    // Time passes only when the test moves it. These 300 ms yield a single scan line, and that
    // line reports no roster panel because the window contains none.
    clocks.advance(300);
    EXPECT_EQ(scannerLines, (std::vector<std::string>{"op=scan surface=zoom-desktop outcome=ok roster=no_panel"}));
    auto tracker = hub->trackerSnapshot();
    EXPECT_EQ(tracker.source(), std::optional(PlatformCueSourceIdentity::nativeReader(PlatformSurface::zoomDesktop, kPid)));
    EXPECT_EQ(tracker.lastHealth(), PlatformCueHealth::ok);
    // Ann Kay is the topmost thumbnail, which gives her slot 0.
    EXPECT_EQ(tracker.lifetime(PlatformSurface::zoomDesktop, "name:Ann Kay")->slot, std::optional<int64_t>(0));

    // TearDown stops the same observer again, so stop has to tolerate a second call.
    call([this] { return observer->stop(); });
    EXPECT_FALSE(hub->boundSource().has_value());
}

}  // namespace
