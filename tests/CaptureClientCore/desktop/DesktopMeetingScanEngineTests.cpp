/*
 * Runs the Zoom and Teams desktop adapters over an in-process accessibility tree and checks what
 * one scan reports. A test builds elements, hangs them under the shared `app` with setWindows,
 * then calls inspect through the shared reader and compares window count, health, control, lobby
 * and identities. Elements act as handles: changing one that already sits in the tree changes what
 * the next inspect sees, so several tests scan, alter and scan again. A recurring rule is that a
 * scan cut short by a limit or a failed read is marked incomplete and must not pass as a healthy
 * result.
 */
#include <gtest/gtest.h>

#include "tests/CaptureClientCore/desktop/DesktopAXTreeFixture.h"

using namespace CaptureClientCore;
using namespace DesktopTestSupport;
using CapturePlatform::AXErrorCode::cannotComplete;
using State = MeetingObserverMicrophoneState;

namespace {

// GoogleTest constructs a new fixture object for each test, so a tree, failure or budget changed
// in one test does not reach the next.
class ScanEngineTest : public ::testing::Test, public AXFixture {};

TEST_F(ScanEngineTest, ApplicationWithoutWindowList) {
    // A missing attribute is a definite answer, unlike a failed read: the scan still counts as
    // complete.
    app.remove("AXWindows");
    auto zoomResult = zoom().inspect(appElement(), *reader);
    EXPECT_TRUE(zoomResult.windowsAttributeAbsent);
    EXPECT_EQ(zoomResult.windows, 0);
    EXPECT_EQ(zoomResult.health, DesktopMeetingHealth::unsupported);
    EXPECT_FALSE(zoomResult.scanIncomplete);
    EXPECT_EQ(zoomResult.meetingWindowPresent, std::optional<bool>(false));
    // The same tree leaves Teams undecided: without a window list Zoom reports that no meeting
    // window exists, while Teams reports neither true nor false.
    EXPECT_EQ(teams().inspect(appElement(), *reader).meetingWindowPresent, std::nullopt);
}

TEST_F(ScanEngineTest, UnreadableWindowListEndsTheScan) {
    // Here the attribute exists but cannot be read, so presence stays unknown for Zoom too and the
    // scan is incomplete, where an absent list gave a plain false.
    app.failRead("AXWindows", cannotComplete);
    auto result = zoom().inspect(appElement(), *reader);
    EXPECT_EQ(result.health, DesktopMeetingHealth::unsupported);
    EXPECT_TRUE(result.scanIncomplete);
    EXPECT_FALSE(result.windowsAttributeAbsent);
    EXPECT_TRUE(result.windowIdentities.empty());
    EXPECT_EQ(result.meetingWindowPresent, std::nullopt);
}

TEST_F(ScanEngineTest, ZoomMeetingWindowIsHealthyWithItsState) {
    // Filled in by zoomMeetingWindow, so the control that the scan returns can be compared with
    // the button that was built.
    InProcessAXElement mic;
    auto w = zoomMeetingWindow("Mute my audio", &mic);
    app.setWindows({w});
    auto result = zoom().inspect(appElement(), *reader);
    EXPECT_EQ(result.windows, 1);
    EXPECT_EQ(result.health, DesktopMeetingHealth::healthy);
    EXPECT_EQ(result.microphoneState, State::live);
    // Exact equality holds only as long as the fixture's clock does not move between the scan and
    // this check.
    EXPECT_EQ(result.microphoneStateReadAtMs, std::optional<int64_t>(clock->nowMilliseconds()));
    EXPECT_EQ(result.meetingWindowPresent, std::optional<bool>(true));
    ASSERT_TRUE(result.control);
    // Tokens stand for element identity: two references to one element share a token, so this
    // proves the control is that very button and not one that merely looks alike.
    EXPECT_EQ(reader->elementToken(result.control->element), reader->elementToken(ref(mic)));
    EXPECT_EQ(result.controlWindowIdentity, std::optional<uint64_t>(reader->elementToken(ref(w))));
    EXPECT_EQ(result.windowIdentities, std::vector<uint64_t>{reader->elementToken(ref(w))});
    EXPECT_FALSE(result.scanIncomplete);
    // Every handed-out element carries the messaging time-out.
    EXPECT_FLOAT_EQ(result.control->element.raw.messagingTimeout(), 0.1f);
}

TEST_F(ScanEngineTest, MicrophoneAloneIsNoMeetingWindow) {
    // The window carries the meeting identifier but has no leave button. Counting a window needs
    // both controls, while presence is already true from the identifier alone.
    app.setWindows({window({button("Mute my audio", true, "audio")}, "zm.meeting.window.main")});
    auto result = zoom().inspect(appElement(), *reader);
    EXPECT_EQ(result.windows, 0);
    EXPECT_EQ(result.health, DesktopMeetingHealth::unsupported);
    EXPECT_FALSE(result.control);
    EXPECT_EQ(result.meetingWindowPresent, std::optional<bool>(true));  // by its identifier
}

TEST_F(ScanEngineTest, TwoTeamsMeetingWindowsAreAmbiguous) {
    // One window reads as live and the other as muted. With two candidates neither is picked, so
    // no control is handed out that could belong to the wrong meeting.
    app.setWindows({teamsMeetingWindow("Mute mic"), teamsMeetingWindow("Unmute mic")});
    auto result = teams().inspect(appElement(), *reader);
    EXPECT_EQ(result.windows, 2);
    EXPECT_EQ(result.health, DesktopMeetingHealth::ambiguous);
    EXPECT_FALSE(result.control);
}

TEST_F(ScanEngineTest, TeamsMicrophoneOutsideTheToolbarOrInsideAListIsNoCandidate) {
    // Outside any toolbar, with the toolbar's own label.
    auto outside = button("Mute mic");
    outside.set("AXTitle", std::string("Meeting controls"));
    // The leave button is supplied so that the microphone's position is the reason for the zero
    // count.
    app.setWindows({window({outside, button("Leave")})});
    EXPECT_EQ(teams().inspect(appElement(), *reader).windows, 0);

    // A Zoom microphone inside an AXList.
    auto list = element("AXList");
    list.setChildren({button("Mute my audio", true, "audio")});
    // The leave button sits beside the list, not in it, so it is still seen and marks the meeting
    // as present even though the microphone is rejected.
    app.setWindows({window({list, button("End", true, "leave")})});
    auto result = zoom().inspect(appElement(), *reader);
    EXPECT_EQ(result.windows, 0);
    EXPECT_EQ(result.meetingWindowPresent, std::optional<bool>(true));  // the leave control was seen
}

// A chain of `depth` groups below the window, the meeting buttons at the bottom.
InProcessAXElement deepWindow(AXFixture& f, int depth, bool extraBelow) {
    // The chain is built from the bottom up: this group ends up deepest, and each later parent
    // wraps what exists so far.
    auto bottom = f.element("AXGroup");
    std::vector<InProcessAXElement> buttons{f.button("Mute my audio", true, "audio"), f.button("End", true, "leave")};
    if (extraBelow) {
        auto deeper = f.element("AXGroup");
        // `deeper` is attached before it has children; this works because the copy held by
        // `bottom` refers to the same element.
        bottom.setChildren({deeper});
        deeper.setChildren(buttons);
    } else {
        bottom.setChildren(buttons);
    }
    auto current = bottom;
    // Starts at 1 because `bottom` is already the first group: a depth of 59 adds 58 wrappers,
    // giving 59 groups in all.
    for (int i = 1; i < depth; ++i) {
        auto parent = f.element("AXGroup");
        parent.setChildren({current});
        current = parent;
    }
    return f.window({current});
}

TEST_F(ScanEngineTest, DepthLimitTable) {
    // The last row keeps 59 groups but adds one more below, so its buttons land at 59 + 2 = 61,
    // beyond the limit, just as 60 groups without the extra one do.
    struct Case {
        int groupDepth;  // buttons sit one below the deepest group
        bool extraBelow;
        int64_t windows;
        bool incomplete;
    };
    // Window depth 0; groups 1..g; buttons at g+1 (or g+2 with an extra group).
    const Case cases[] = {
        {59, false, 1, false},  // buttons at depth 60: visited
        {60, false, 0, true},   // buttons at depth 61: not visited, depth 60 has children
        {59, true, 0, true},
    };
    for (const auto& c : cases) {
        app.setWindows({deepWindow(*this, c.groupDepth, c.extraBelow)});
        auto result = zoom().inspect(appElement(), *reader);
        EXPECT_EQ(result.windows, c.windows) << c.groupDepth;
        EXPECT_EQ(result.scanIncomplete, c.incomplete) << c.groupDepth;
    }
}

TEST_F(ScanEngineTest, NodeBudgetStopsTheWalkAndYieldsNoControl) {
    std::vector<InProcessAXElement> filler;
    // 250 groups stay under the breadth limit of 256, so only the node budget can end this walk.
    // Each group brings 9 nodes, itself and 8 leaves, or 2250 in total.
    for (int i = 0; i < 250; ++i) {
        auto g = element("AXGroup");
        std::vector<InProcessAXElement> leaves;
        for (int j = 0; j < 8; ++j) leaves.push_back(element("AXStaticText"));
        g.setChildren(leaves);
        filler.push_back(g);
    }
    // Visited last to first: the meeting buttons come first in the list, so last.
    auto content = element("AXGroup");
    std::vector<InProcessAXElement> kids{button("Mute my audio", true, "audio"), button("End", true, "leave")};
    kids.insert(kids.end(), filler.begin(), filler.end());
    content.setChildren(std::vector<InProcessAXElement>(kids.begin(), kids.begin() + 2));
    auto big = element("AXGroup");
    big.setChildren(filler);
    // `big` is listed last and therefore walked first, using up the budget before `content` with
    // the meeting buttons is reached.
    app.setWindows({window({content, big})});
    auto result = zoom().inspect(appElement(), *reader);
    EXPECT_TRUE(result.scanIncomplete);  // 1 + 2 + 1 + 250 * 9 > 2000
    EXPECT_FALSE(result.control);

    // Within the budget (the same tree with 200 groups) the control is found.
    big.setChildren(std::vector<InProcessAXElement>(filler.begin(), filler.begin() + 200));
    // Now 1 + 2 + 1 + 200 * 9 = 1804 nodes, below 2000. `big` is already in the tree, so
    // setWindows need not be called again.
    auto within = zoom().inspect(appElement(), *reader);
    EXPECT_FALSE(within.scanIncomplete);
    EXPECT_EQ(within.health, DesktopMeetingHealth::healthy);
}

TEST_F(ScanEngineTest, MoreChildrenThanTheBreadthLimitIsIncomplete) {
    std::vector<InProcessAXElement> many;
    // One child more than the breadth limit of 256, while the whole tree stays far below the node
    // budget, so breadth is the only limit hit.
    for (int i = 0; i < 257; ++i) many.push_back(element("AXStaticText"));
    auto g = element("AXGroup");
    g.setChildren(many);
    app.setWindows({window({g, button("Mute my audio", true, "audio"), button("End", true, "leave")})});
    auto result = zoom().inspect(appElement(), *reader);
    EXPECT_TRUE(result.scanIncomplete);
    // The meeting buttons lie outside the oversized group and the window is still counted, but an
    // incomplete scan is not reported as healthy.
    EXPECT_EQ(result.health, DesktopMeetingHealth::unsupported);
    EXPECT_EQ(result.windows, 1);
}

TEST_F(ScanEngineTest, MinimizedZoomWindowIsSkippedAndBlocksTheLobby) {
    auto w = zoomMeetingWindow("Mute my audio");
    w.set("AXMinimized", true);
    // The join button's identifier differs from the microphone's "audio" only in its capital
    // letter.
    auto lobbyWindow = window({button("Join", true, "Audio")});
    app.setWindows({w, lobbyWindow});
    auto result = zoom().inspect(appElement(), *reader);
    EXPECT_EQ(result.minimizedWindowIdentities, std::vector<uint64_t>{reader->elementToken(ref(w))});
    EXPECT_EQ(result.windows, 0);
    // The lobby is in plain view, but the minimized window may hold the running meeting, so the
    // lobby is not reported.
    EXPECT_FALSE(result.lobby);
    // Another minimized window (not the meeting window) does not block it.
    w.set("AXIdentifier", std::string("zm.other"));
    EXPECT_TRUE(zoom().inspect(appElement(), *reader).lobby);
}

TEST_F(ScanEngineTest, TeamsLobbyTable) {
    // A lobby needs exactly one enabled join button and no minimized window; each row after the
    // first breaks one of these conditions.
    struct Case {
        int joinButtons;
        bool enabled;
        bool minimizedOther;
        bool lobby;
    };
    const Case cases[] = {
        {1, true, false, true},
        {2, true, false, false},
        {1, false, false, false},
        {1, true, true, false},  // for Teams any minimized window may be the meeting
    };
    for (const auto& c : cases) {
        std::vector<InProcessAXElement> buttons;
        for (int i = 0; i < c.joinButtons; ++i) {
            auto b = button("Join now", c.enabled);
            b.set("AXDOMIdentifier", std::string("prejoin-join-button"));
            buttons.push_back(b);
        }
        buttons.push_back(button("Camera"));
        std::vector<InProcessAXElement> windows{window(buttons)};
        if (c.minimizedOther) {
            // This window is empty and has nothing that marks it as a meeting, yet it blocks the
            // Teams lobby, whereas Zoom looks at the identifier first.
            auto other = window({});
            other.set("AXMinimized", true);
            windows.push_back(other);
        }
        app.setWindows(windows);
        EXPECT_EQ(teams().inspect(appElement(), *reader).lobby, c.lobby) << c.joinButtons << c.enabled;
    }
}

TEST_F(ScanEngineTest, ModalDialogUnderAWebArea) {
    auto dialog = element("AXGroup");
    // An unreadable subrole counts as a possible dialog, so the window is listed as modal rather
    // than assumed to be free.
    dialog.failRead("AXSubrole", cannotComplete);
    auto web = element("AXWebArea");
    web.setChildren({dialog});
    auto w = window({web});
    app.setWindows({w});
    EXPECT_EQ(teams().inspect(appElement(), *reader).modalWindowIdentities,
              std::vector<uint64_t>{reader->elementToken(ref(w))});
    // The failure has to be cleared first, since a failing read hides whatever value is set.
    dialog.clearFailure("AXSubrole");
    dialog.set("AXSubrole", std::string("AXApplicationDialog"));
    EXPECT_EQ(teams().inspect(appElement(), *reader).modalWindowIdentities.size(), 1u);
    // A readable subrole that is not a dialog's takes the window off the modal list, so a group
    // under a web area is not modal in itself.
    dialog.set("AXSubrole", std::string("AXGroupSubrole"));
    EXPECT_TRUE(teams().inspect(appElement(), *reader).modalWindowIdentities.empty());
}

TEST_F(ScanEngineTest, BoundWindowNoLongerListed) {
    // Built but never passed to setWindows, so the reference is usable while the application does
    // not list the window.
    auto gone = zoomMeetingWindow("Mute my audio");
    auto other = window({});
    app.setWindows({other});
    auto result = zoom().inspectBoundWindow(ref(gone), appElement(), *reader);
    EXPECT_EQ(result.health, DesktopMeetingHealth::unsupported);
    // The identities come from the application's current list, so the other window appears and the
    // bound one does not.
    EXPECT_EQ(result.windowIdentities, std::vector<uint64_t>{reader->elementToken(ref(other))});
    EXPECT_EQ(result.meetingWindowPresent, std::optional<bool>(false));
}

TEST_F(ScanEngineTest, DeadlineBetweenElementsMakesTheScanIncomplete) {
    InProcessAXElement mic;
    auto w = zoomMeetingWindow("Mute my audio", &mic);
    app.setWindows({w});
    auto slowClock = std::make_shared<CaptureTestSupport::ManualCaptureClock>(0);
    // With the clock at 0 the deadline falls at -1, so it has passed without the clock moving. The
    // budget must be changed before the adapter is constructed from it.
    budget.scanTimeoutMs = -1;  // already past the deadline at the first element
    ZoomDesktopAdapter<Element> adapter(slowClock, budget);
    auto result = adapter.inspect(appElement(), *reader);
    EXPECT_TRUE(result.scanIncomplete);
    EXPECT_FALSE(result.control);
}

TEST_F(ScanEngineTest, UnreadableValuesOnTheWayMakeTheScanIncomplete) {
    InProcessAXElement mic;
    app.setWindows({zoomMeetingWindow("Mute my audio", &mic)});
    // An unreadable enabled flag is not taken as disabled: the control is dropped and the scan
    // marked incomplete, so a caller can tell this from a meeting without a microphone.
    mic.failRead("AXEnabled", cannotComplete);
    auto result = zoom().inspect(appElement(), *reader);
    EXPECT_TRUE(result.scanIncomplete);
    EXPECT_FALSE(result.control);
}

}  // namespace
