/*
 * Runs the speaker scanner from end to end over an in-process accessibility tree, with a
 * hand-moved clock and a settable window list. A test mounts Zoom or Teams windows, calls scan,
 * and then reads what arrived: the health, roster and speaker changes from the hub's tracker
 * snapshot, and the outcome from the logged lines. ScannerWorld wires these parts together and
 * starts with an accepting hub, without which a scan does nothing. Time moves only through the
 * shared clock, either by a direct advance between scans or by DelayingReader in the middle of
 * one. A line is logged when the outcome changes, so tests that scan repeatedly must count lines
 * with that in mind.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformAXSpeakerScanner.h"
#include "CueAXFixture.h"

namespace {

using namespace CaptureClientCore;
using namespace CueAXSupport;
using CapturePlatform::InProcessWindowListing;

// The system reader, with a clock that jumps while one chosen element's
// children are read: a read that is slow after the walker's last deadline
// check.
class DelayingReader final : public PlatformAXReading<Element> {
public:
    DelayingReader(std::shared_ptr<SystemAccessibilityReader> inner, std::shared_ptr<CaptureTestSupport::ManualCaptureClock> clock)
        : inner_(std::move(inner)), clock_(std::move(clock)) {}

    // Keeps the element's token rather than the element, as children compares tokens to recognise
    // it. The delay is not used up: it applies at every later read of that element's children
    // until another element is chosen.
    void delayChildrenOf(const Element& element, int64_t ms) {
        slow_ = inner_->elementToken(element);
        delayMs_ = ms;
    }

    bool isTrustedWithoutPrompt() const override { return inner_->isTrustedWithoutPrompt(); }
    std::optional<Element> applicationElement(int32_t pid) const override { return inner_->applicationElement(pid); }
    AccessibilityElementListRead<Element> windows(const Element& e) const override { return inner_->windows(e); }
    AccessibilityElementListRead<Element> children(const Element& e) const override {
        // The clock moves before the inner read, so the whole delay falls inside this one call,
        // and code that checks the time beforehand cannot notice it.
        if (slow_ && inner_->elementToken(e) == *slow_) clock_->advance(delayMs_);
        return inner_->children(e);
    }
    AccessibilityAttributeRead attribute(AccessibilityScalarAttribute a, const Element& e) const override {
        return inner_->attribute(a, e);
    }
    uint64_t elementToken(const Element& e) const override { return inner_->elementToken(e); }
    PlatformAXStringListRead domClassList(const Element& e) const override { return inner_->domClassList(e); }
    std::optional<ScreenRect> frame(const Element& e) const override { return inner_->frame(e); }

private:
    std::shared_ptr<SystemAccessibilityReader> inner_;
    std::shared_ptr<CaptureTestSupport::ManualCaptureClock> clock_;
    std::optional<uint64_t> slow_;
    int64_t delayMs_ = 0;
};

using Scanner = PlatformAXSpeakerScanner<DelayingReader>;

// The same frame as the window in zoomMeeting and teamsGallery. The window list entry and the
// accessibility window have to agree on it; change one and the others must follow.
const ScreenRect kWindowFrame{0, 0, 1000, 800};

PlatformAXNode zoomButton(const std::string& label, double x, double y) {
    return node("AXButton").description(label).frame(x, y, 80, 20);
}

// A Zoom meeting in speaker view: Bob speaks, Ann, Bob and Cy are thumbnails.
PlatformAXNode zoomMeeting(std::string speaker = "Bob Lee") {
    // The large group on the left holds the speaker's button near its bottom edge, at y 660. A
    // speaker who is not among the three names below gives a meeting where the main view matches
    // no thumbnail.
    std::vector<PlatformAXNode> children{node("AXGroup").frame(0, 0, 800, 700).children({zoomButton(speaker, 10, 660)})};
    double y = 0;
    for (std::string n : {"Ann Kay", "Bob Lee", "Cy Dunn"}) {
        // The thumbnails are stacked to the right of the main group at y 90, 180 and 270, with
        // their name buttons 55 lower, at 145, 235 and 325. Their order here is the order of the
        // roster slots.
        y += 90;
        children.push_back(node("AXGroup").frame(850, y, 100, 80).children({zoomButton(n, 855, y + 55)}));
    }
    return node("AXWindow").title("Zoom Meeting").frame(0, 0, 1000, 800).children(children);
}

PlatformAXNode teamsGallery(std::vector<std::string> names, const std::string& speaking) {
    std::vector<PlatformAXNode> tiles;
    for (const auto& n : names) {
        auto t = node("AXMenuItem").description(n + ", context menu is available");
        // The extra child with this class is the sole difference between a speaking tile and a
        // silent one. A name that is not in the list leaves the whole gallery silent.
        if (n == speaking) t.children({node("AXGroup").classes({"vdi-frame-occlusion"})});
        tiles.push_back(t);
    }
    return node("AXWindow").frame(0, 0, 1000, 800).children({node("AXGroup").children(tiles)});
}

// A Zoom or Teams process, an accepting hub and a window list on which the
// meeting window is visible.
struct ScannerWorld : AXTreeFixture {
    // The members are initialised in this order, and the reader below takes the clock, so the
    // clock must stay declared first. It starts at 1000, the base of the times the tests expect.
    std::shared_ptr<CaptureTestSupport::ManualCaptureClock> clock = std::make_shared<CaptureTestSupport::ManualCaptureClock>(1000);
    std::shared_ptr<DelayingReader> delaying = std::make_shared<DelayingReader>(reader, clock);
    std::shared_ptr<PlatformCueHub> hub = std::make_shared<PlatformCueHub>([](const std::string&) {});
    std::shared_ptr<InProcessWindowListing> listing = std::make_shared<InProcessWindowListing>();
    std::vector<std::string> lines;

    ScannerWorld() {
        // A scan reads nothing while the hub is not accepting, so this has to come before any
        // test's first scan.
        hub->setAccepting(true, std::string("s"));
        listing->setWindows(std::vector{CapturePlatform::PlatformWindowInfo{kPid, 0, kWindowFrame, 1.0, false, false}});
    }
    // The log callback holds a pointer to this world, so a scanner must not be used after the
    // world it came from is gone.
    Scanner scanner(PlatformSurface surface, std::optional<PlatformAXScanBudget> budget = std::nullopt) {
        return Scanner(surface, delaying, hub, listing, clock, budget, [this](const std::string& l) { lines.push_back(l); });
    }
    // The scanner knows the Zoom meeting window by this identifier. The same tree mounted without
    // it counts as no meeting window.
    InProcessAXElement meetingWindow(const PlatformAXNode& tree, bool zoomIdentifier = true) {
        auto w = mount(tree);
        if (zoomIdentifier) w.set("AXIdentifier", std::string(ZoomDesktopSpeakerParser::windowIdentifier));
        return w;
    }
    PlatformCueTracker tracker() const { return hub->trackerSnapshot(); }
    std::string outcome() const {
        // Takes what follows "outcome=", which is eight characters long, up to the end of the
        // line, so a roster note stays in: "gap roster=no_panel". Since a repeated outcome is not
        // logged, this is the last change and not necessarily the last scan.
        return lines.empty() ? "" : lines.back().substr(lines.back().find("outcome=") + 8);
    }
};

// The world is a separate base so that OutcomeTable can also build one for each case, outside the
// test framework.
struct ScannerFixture : ::testing::Test, ScannerWorld {};

TEST_F(ScannerFixture, NotAcceptingReadsNothing) {
    app.setWindows({meetingWindow(zoomMeeting())});
    hub->setAccepting(false, std::string("s"));
    // Counted after the mounting, so that the comparison sees just the reads made by the scan.
    auto reads = ax->readCount();
    scanner(PlatformSurface::zoomDesktop).scan(kPid, std::nullopt);
    EXPECT_EQ(ax->readCount(), reads);
    EXPECT_EQ(listing->readCount(), 0);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ScannerFixture, ZoomSpeakerReachesTheHub) {
    app.setWindows({meetingWindow(zoomMeeting())});
    auto s = scanner(PlatformSurface::zoomDesktop);
    s.scan(kPid, std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{"op=scan surface=zoom-desktop outcome=ok roster=no_panel"}));
    auto t = tracker();
    EXPECT_EQ(t.source(), std::optional(PlatformCueSourceIdentity::nativeReader(PlatformSurface::zoomDesktop, kPid)));
    EXPECT_EQ(t.lastHealth(), PlatformCueHealth::ok);
    EXPECT_TRUE(t.suppressed().contains("name:Bob Lee"));  // the first change is a baseline
    // Slots count from zero, so the third thumbnail has slot 2.
    EXPECT_EQ(t.lifetime(PlatformSurface::zoomDesktop, "name:Cy Dunn")->slot, std::optional<int64_t>(2));  // the roster
    s.scan(kPid, std::nullopt);
    EXPECT_EQ(lines.size(), 1u);  // same outcome, one line
    s.stop(kPid);
    EXPECT_FALSE(hub->boundSource().has_value());
}

TEST_F(ScannerFixture, ReportSitsInTheMiddleOfTheScan) {
    auto window = meetingWindow(zoomMeeting());
    app.setWindows({window});
    // The scan runs from 1000 to 1041, and half of 41 in whole milliseconds is 20, hence the
    // reported 1020. The 41 ms still pass as ok, unlike the 81 ms of the next test.
    delaying->delayChildrenOf(ref(window), 41);
    scanner(PlatformSurface::zoomDesktop).scan(kPid, std::nullopt);
    EXPECT_EQ(tracker().lastAliveMs(), std::optional<int64_t>(1020));
    EXPECT_EQ(tracker().lastHealth(), PlatformCueHealth::ok);
}

TEST_F(ScannerFixture, OverrunTurnsAnOkParseIntoAGapAndSaysSo) {
    auto window = meetingWindow(zoomMeeting());
    app.setWindows({window});
    // The slow read is the child list of the last element walked (the last
    // thumbnail's button), after the walker's last deadline check.
    auto lastGroup = reader->children(ref(window)).elements().back();
    // This finds the right element because zoomMeeting adds the thumbnail groups after the main
    // one, so the last group is Cy Dunn's and its last child is the button.
    auto lastButton = reader->children(lastGroup).elements().back();
    delaying->delayChildrenOf(lastButton, 81);
    scanner(PlatformSurface::zoomDesktop).scan(kPid, std::nullopt);
    EXPECT_EQ(tracker().lastHealth(), PlatformCueHealth::gap);
    EXPECT_TRUE(tracker().suppressed().empty());  // no changes, no rosters
    // The parse itself found Ann Kay, but nothing of it may reach the hub once the scan has
    // overrun: the parse is stale by an unknown amount.
    EXPECT_FALSE(tracker().lifetime(PlatformSurface::zoomDesktop, "name:Ann Kay").has_value());
    EXPECT_EQ(outcome(), "gap roster=no_panel");
}

TEST_F(ScannerFixture, OutcomeTable) {
    struct Case {
        const char* name;
        std::function<void(ScannerWorld&)> arrange;
        std::optional<PlatformAXScanBudget> budget;
        std::string outcome;
        PlatformCueHealth health;
    };
    // A window that carries the meeting identifier; cases that need an unidentified one mount the
    // tree directly.
    auto zoomWindow = [](ScannerWorld& f) { return f.meetingWindow(zoomMeeting()); };
    const Case cases[] = {
        {"app gone", [](ScannerWorld& f) { f.ax->terminate(kPid); }, std::nullopt, "app_gone", PlatformCueHealth::gap},
        {"windows unreadable", [](ScannerWorld& f) { f.app.failRead("AXWindows", CapturePlatform::AXErrorCode::cannotComplete); },
         std::nullopt, "windows_unreadable", PlatformCueHealth::gap},
        {"no meeting window", [](ScannerWorld& f) { f.app.setWindows({f.mount(zoomMeeting())}); }, std::nullopt,
         "no_meeting_window", PlatformCueHealth::gap},
        {"several meeting windows", [&](ScannerWorld& f) { f.app.setWindows({zoomWindow(f), zoomWindow(f)}); }, std::nullopt,
         "several_meeting_windows", PlatformCueHealth::gap},
        {"identifier read fails first",
         [&](ScannerWorld& f) {
             auto broken = f.mount(zoomMeeting());
             // A healthy meeting window follows in the list, yet the scan ends here: with one
             // identifier unread, it cannot be known that there is just one meeting window.
             broken.failRead("AXIdentifier", CapturePlatform::AXErrorCode::cannotComplete);
             f.app.setWindows({broken, zoomWindow(f)});
         },
         std::nullopt, "window_unreadable", PlatformCueHealth::gap},
        {"minimized",
         [&](ScannerWorld& f) {
             auto w = zoomWindow(f);
             // A minimized window is reported as hidden, a state of its own, and not as a gap.
             w.set("AXMinimized", true);
             f.app.setWindows({w});
         },
         std::nullopt, "hidden", PlatformCueHealth::hidden},
        {"frame unreadable",
         [&](ScannerWorld& f) {
             auto w = zoomWindow(f);
             // A frame needs both position and size, so taking away the size is enough to make it
             // unreadable.
             w.remove("AXSize");
             f.app.setWindows({w});
         },
         std::nullopt, "window_frame_unreadable", PlatformCueHealth::gap},
        {"no window list", [&](ScannerWorld& f) { f.app.setWindows({zoomWindow(f)}); f.listing->setWindows(std::nullopt); },
         std::nullopt, "hidden", PlatformCueHealth::hidden},
        {"over budget", [&](ScannerWorld& f) { f.app.setWindows({zoomWindow(f)}); }, PlatformAXScanBudget{100, 80, 5, 60, 256},
         "over_budget", PlatformCueHealth::gap},
        {"read failure",
         [&](ScannerWorld& f) {
             auto w = zoomWindow(f);
             w.failRead("AXChildren", CapturePlatform::AXErrorCode::cannotComplete);
             f.app.setWindows({w});
         },
         std::nullopt, "read_failure", PlatformCueHealth::gap},
        {"nobody matches, twelve windows",
         [&](ScannerWorld& f) {
             // Di Ross has no thumbnail, so the speaker pairs with nobody: strip3 stands for the
             // three thumbnails. Eleven plain windows join the meeting window, and although that
             // makes twelve, the line says windows9.
             std::vector<InProcessAXElement> windows{f.meetingWindow(zoomMeeting("Di Ross"))};
             for (int i = 0; i < 11; ++i) windows.push_back(f.mount(node("AXWindow")));
             f.app.setWindows(windows);
         },
         std::nullopt, "no_pair_strip3_unnamed0_windows9 roster=no_panel", PlatformCueHealth::gap},
    };
    for (const auto& c : cases) {
        // A new world for each case keeps the hub's health, the logged lines and the failures set
        // by arrange from leaking into the next one. That is why arrange is given the world
        // instead of using the fixture.
        ScannerWorld f;
        c.arrange(f);
        f.scanner(PlatformSurface::zoomDesktop, c.budget).scan(kPid, std::nullopt);
        EXPECT_EQ(f.outcome(), c.outcome) << c.name;
        EXPECT_EQ(f.tracker().lastHealth(), c.health) << c.name;
    }
}

TEST_F(ScannerFixture, UntrustedUnbindsAndLogsOnce) {
    app.setWindows({meetingWindow(zoomMeeting())});
    auto s = scanner(PlatformSurface::zoomDesktop);
    s.scan(kPid, std::nullopt);
    // Without a binding at this point, the check after trust is withdrawn would pass while proving
    // nothing.
    ASSERT_TRUE(hub->boundSource().has_value());
    ax->setTrusted(false);
    s.scan(kPid, std::nullopt);
    EXPECT_FALSE(hub->boundSource().has_value());
    // The third scan is still untrusted and adds no line, which leaves two lines for three scans.
    s.scan(kPid, std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{"op=scan surface=zoom-desktop outcome=ok roster=no_panel",
                                               "op=scan surface=zoom-desktop outcome=untrusted"}));
}

TEST_F(ScannerFixture, TeamsNeedsTheBoundWindow) {
    auto meeting = mount(teamsGallery({"Ann Kay", "Bob Lee"}, "Bob Lee"));
    app.setWindows({meeting});
    auto s = scanner(PlatformSurface::teamsDesktop);
    // Teams windows are not picked by an identifier: the caller passes the token of the meeting
    // window, and without it the scan stops even though the window is there.
    s.scan(kPid, std::nullopt);
    EXPECT_EQ(outcome(), "no_bound_window");
    s.scan(kPid, reader->elementToken(ref(meeting)));
    EXPECT_EQ(outcome(), "ok");
    EXPECT_TRUE(tracker().suppressed().contains("name:Bob Lee"));
}

TEST_F(ScannerFixture, CoveredTeamsMeetingFallsBackToTheCallWindow) {
    auto meeting = mount(teamsGallery({"Ann Kay"}, ""));
    // The call window differs from the meeting by its smaller frame and by its subrole. Its
    // speaker is Ann Kay, while nobody speaks in the meeting tree.
    auto callWindow = [&](ScreenRect frame) {
        auto tree = teamsGallery({"Ann Kay", "Bob Lee"}, "Ann Kay");
        tree.frame = frame;
        auto w = mount(tree);
        w.set("AXSubrole", std::string("AXSystemDialog"));
        return w;
    };
    const ScreenRect floating{1200, 50, 300, 200}, second{1200, 300, 300, 200};
    auto call = callWindow(floating);
    app.setWindows({meeting, call});
    // The list runs from front to back. Process 77 has a window of the meeting's exact size in
    // front of it, which covers the meeting completely, while the floating call window lies in
    // front and off to the right, clear of both.
    auto covered = std::vector<CapturePlatform::PlatformWindowInfo>{
        {kPid, 3, floating, 1.0, false, false}, {77, 0, kWindowFrame, 1.0, false, false}, {kPid, 0, kWindowFrame, 1.0, false, false}};
    listing->setWindows(covered);
    auto s = scanner(PlatformSurface::teamsDesktop);
    auto token = reader->elementToken(ref(meeting));
    s.scan(kPid, token);
    EXPECT_EQ(outcome(), "ok_call_window");
    EXPECT_EQ(tracker().lastHealth(), PlatformCueHealth::ok);

    app.setWindows({meeting, call, callWindow(second)});
    // The second call window goes to the front and overlaps nothing, so both can be seen and
    // neither can be preferred.
    covered.insert(covered.begin(), CapturePlatform::PlatformWindowInfo{kPid, 3, second, 1.0, false, false});
    listing->setWindows(covered);
    s.scan(kPid, token);
    EXPECT_EQ(outcome(), "several_call_windows");

    // The window list still names the call windows, but the app no longer has them, so there is
    // nothing to fall back to and the covered meeting shows as hidden.
    app.setWindows({meeting});
    s.scan(kPid, token);
    EXPECT_EQ(outcome(), "hidden");
}

TEST_F(ScannerFixture, TeamsProfileNameFromAnotherWindowAtMostEvery30Seconds) {
    auto picture = [](const std::string& name) { return node("AXImage").description("Profile picture of " + name + "."); };
    auto profileWindow = [&](std::vector<std::string> names) {
        std::vector<PlatformAXNode> pictures;
        for (auto& n : names) pictures.push_back(picture(n));
        return mount(node("AXWindow").children({node("AXButton").description("Your profile").children(pictures)}));
    };
    // The meeting tree has no profile button, so a name has to come from the other window.
    auto meeting = mount(teamsGallery({"Ann Kay", "Bob Lee"}, ""));
    auto other = profileWindow({"Dana Lee"});
    app.setWindows({meeting, other});
    auto s = scanner(PlatformSurface::teamsDesktop);
    auto token = reader->elementToken(ref(meeting));
    s.scan(kPid, token);
    EXPECT_EQ(s.profileName(), std::optional<std::string>("Dana Lee"));
    ASSERT_TRUE(tracker().currentRoster().has_value());

    app.setWindows({meeting, profileWindow({"Dana Lee", "Jo Park"})});
    // The first lookup was at 1000, so this scan at 30999 keeps the earlier name although the
    // window now shows two people. One more millisecond makes the full 30 seconds.
    clock->advance(29999);
    s.scan(kPid, token);
    EXPECT_EQ(s.profileName(), std::optional<std::string>("Dana Lee"));  // not looked up again yet
    clock->advance(1);
    s.scan(kPid, token);
    // An ambiguous lookup clears the earlier name instead of keeping it.
    EXPECT_EQ(s.profileName(), std::nullopt);  // two people: no name
}

}  // namespace
