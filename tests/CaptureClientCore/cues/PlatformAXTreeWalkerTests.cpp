/*
 * Tests the walker that copies an accessibility tree into plain nodes, and the system reader below
 * it. Elements are mounted in an in-process tree and read with one of two configurations,
 * zoomWalker or teamsWalker, which differ in the attributes they copy and the failures they
 * forgive. A read gives the whole tree or nothing; overBudget then tells a limit that was hit
 * (nodes, depth, children or time) from an attribute that could not be read. Most tests therefore
 * check both, and take a new walker for a new tree so that the node count starts afresh.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformAXTreeWalker.h"
#include "CaptureClientCore/cues/ZoomDesktopSpeakerParser.h"
#include "CueAXFixture.h"

namespace {

using namespace CaptureClientCore;
using namespace CueAXSupport;
using Walker = PlatformAXTreeWalker<SystemAccessibilityReader>;

struct WalkerFixture : ::testing::Test, AXTreeFixture {
    CaptureTestSupport::ManualCaptureClock clock{1000};

    // The roles whose frame must be readable in the Zoom configuration: the parser's containers,
    // and buttons as well.
    std::set<std::string> zoomFrameRoles() const {
        auto roles = ZoomDesktopSpeakerParser::containerRoles();
        std::set<std::string> set(roles.begin(), roles.end());
        set.insert("AXButton");
        return set;
    }
    Walker zoomWalker(PlatformAXScanBudget budget = {}, const CaptureClock* c = nullptr) {
        // The deadline is a clock time, not a duration. The fixture's clock stands at 1000 and no
        // test here moves it, so 2000 is not reached unless another clock is passed in.
        return Walker(*reader, c ? *c : clock, budget, 2000, false, true, true, true, zoomFrameRoles());
    }
    Walker teamsWalker(PlatformAXScanBudget budget = {}) {
        // Compared with zoomWalker the flags are reversed and no role needs a frame: class lists
        // are copied, while the root title, values and frames are left out.
        return Walker(*reader, clock, budget, 2000, true, false, false, false, {});
    }
    // A chain of `depth` + 1 groups.
    PlatformAXNode chain(int depth) {
        // Built from the leaf outwards, so chain(60) has 61 elements and its text lies 60 levels
        // below the root.
        PlatformAXNode n = node("AXStaticText").value("leaf");
        for (int i = 0; i < depth; ++i) n = node("AXList").children({n});
        return n;
    }
};

TEST_F(WalkerFixture, CopiesWhatTheConfigurationAsks) {
    PlatformAXNode window = node("AXWindow").title("Meeting").children(
        {node("AXGroup").frame(0, 0, 100, 50).description("Gallery").children(
             {node("AXButton").frame(1, 2, 3, 4).title("Ann").classes({"tile"})}),
         node("AXStaticText").value("Talking")});
    auto element = ref(mount(window));

    auto zoom = zoomWalker().read(element);
    ASSERT_TRUE(zoom.has_value());
    // The button's class is gone because this configuration does not copy class lists. The window
    // and the text have no frame, and the read succeeds because their roles do not require one.
    PlatformAXNode expectedZoom = node("AXWindow").title("Meeting").children(
        {node("AXGroup").frame(0, 0, 100, 50).description("Gallery").children({node("AXButton").frame(1, 2, 3, 4).title("Ann")}),
         node("AXStaticText").value("Talking")});
    EXPECT_EQ(*zoom, expectedZoom);

    auto teams = teamsWalker().read(element);
    ASSERT_TRUE(teams.has_value());
    PlatformAXNode expectedTeams = node("AXWindow").children(  // no root title, no values, no frames
        {node("AXGroup").description("Gallery").children({node("AXButton").title("Ann").classes({"tile"})}),
         node("AXStaticText")});
    EXPECT_EQ(*teams, expectedTeams);
}

TEST_F(WalkerFixture, NodeLimitCountsEveryVisit) {
    PlatformAXScanBudget budget;
    // Raised above the usual 256 children so that the node limit is the one reached.
    budget.childrenLimit = 4000;
    // With the window itself this makes 3000 elements, the largest tree that passes. One more leaf
    // fails, and the refused visit is counted too, giving 3001.
    std::vector<PlatformAXNode> leaves(2999, node("AXStaticText"));
    auto element = ref(mount(node("AXWindow").children(leaves)));
    auto walker = teamsWalker(budget);
    EXPECT_TRUE(walker.read(element).has_value());
    EXPECT_EQ(walker.nodes(), 3000);

    leaves.push_back(node("AXStaticText"));
    auto bigger = ref(mount(node("AXWindow").children(leaves)));
    auto over = teamsWalker(budget);
    EXPECT_FALSE(over.read(bigger).has_value());
    EXPECT_TRUE(over.overBudget());
    EXPECT_EQ(over.nodes(), 3001);
}

TEST_F(WalkerFixture, DepthAndChildrenLimits) {
    auto deep = teamsWalker();
    // A leaf at depth 60 is still read; at depth 61 the whole read fails rather than returning a
    // shortened tree.
    EXPECT_TRUE(deep.read(ref(mount(chain(60)))).has_value());
    auto tooDeep = teamsWalker();
    EXPECT_FALSE(tooDeep.read(ref(mount(chain(61)))).has_value());
    EXPECT_TRUE(tooDeep.overBudget());

    auto wide = teamsWalker();
    EXPECT_TRUE(wide.read(ref(mount(node("AXList").children(std::vector<PlatformAXNode>(256, node("AXCell"))))))
                    .has_value());
    auto tooWide = teamsWalker();
    EXPECT_FALSE(tooWide.read(ref(mount(node("AXList").children(std::vector<PlatformAXNode>(257, node("AXCell"))))))
                     .has_value());
    EXPECT_TRUE(tooWide.overBudget());
    EXPECT_EQ(tooWide.nodes(), 1);  // no child was read
}

TEST_F(WalkerFixture, DeadlineIsTestedBeforeEveryElement) {
    // The clock moves 1 ms per read and the deadline is 20 ms away: a tree
    // of 30 readable elements stops part-way.
    SteppingClock stepping(1000, 1);
    PlatformAXScanBudget budget;
    Walker walker(*reader, stepping, budget, 1020, false, true, true, true, {});
    // The window and its 29 texts need 30 clock readings, the last at 1029, well past the
    // deadline.
    auto element = ref(mount(node("AXWindow").children(std::vector<PlatformAXNode>(29, node("AXStaticText")))));
    EXPECT_FALSE(walker.read(element).has_value());
    EXPECT_TRUE(walker.overBudget());
    EXPECT_EQ(walker.nodes(), 22);  // readings at 1000..1020 pass, the 22nd sees 1021

    // The same tree and deadline with a clock that stands still: the failure above came from time
    // alone.
    SteppingClock still(1000, 0);
    Walker relaxed(*reader, still, budget, 1020, false, true, true, true, {});
    EXPECT_TRUE(relaxed.read(element).has_value());
}

TEST_F(WalkerFixture, ZoomPanelCellDescriptionFailureIsToleratedOnlyInsideThePanel) {
    PlatformAXNode cell = node("AXCell").title("Ann");
    struct Case {
        bool inScrollArea;
        bool zoom;
        bool readable;
    };
    // The scroll area and the Zoom configuration are both needed. Taking away either one makes the
    // same failed description fail the whole read.
    for (auto c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        // A scroll area (or not) > "Participants list" outline > row > cell
        // whose description cannot be read.
        auto cellElement = mount(cell);
        cellElement.failRead("AXDescription", CapturePlatform::AXErrorCode::cannotComplete);
        auto row = ax->makeElement(kPid, "AXRow");
        row.setChildren({cellElement});
        auto outline = ax->makeElement(kPid, "AXOutline");
        outline.set("AXDescription", std::string("Participants list"));
        outline.setChildren({row});
        InProcessAXElement root = outline;
        if (c.inScrollArea) {
            root = ax->makeElement(kPid, "AXScrollArea");  // a frame role in the Zoom configuration
            // The Zoom configuration requires a frame for a scroll area. Without these two
            // attributes the first case would fail for the missing frame and say nothing about the
            // description.
            root.set("AXPosition", CapturePlatform::AXValueObject::point(0, 0));
            root.set("AXSize", CapturePlatform::AXValueObject::size(200, 400));
            root.setChildren({outline});
        }
        auto walker = c.zoom ? zoomWalker() : teamsWalker();
        auto read = walker.read(ref(root));
        EXPECT_EQ(read.has_value(), c.readable) << c.inScrollArea << c.zoom;
        // A failed attribute must not look like a used-up budget.
        EXPECT_FALSE(walker.overBudget());
    }
}

TEST_F(WalkerFixture, ChildListsAndRequiredFrames) {
    auto leaf = ax->makeElement(kPid, "AXGroup");  // no children list: a leaf
    leaf.set("AXPosition", CapturePlatform::AXValueObject::point(0, 0));
    leaf.set("AXSize", CapturePlatform::AXValueObject::size(10, 10));
    EXPECT_TRUE(zoomWalker().read(ref(leaf)).has_value());
    // A child list that does not exist means a leaf, but one that cannot be read fails the walk,
    // since children might be missing from the copy.
    leaf.failRead("AXChildren", CapturePlatform::AXErrorCode::cannotComplete);
    EXPECT_FALSE(zoomWalker().read(ref(leaf)).has_value());

    auto image = ax->makeElement(kPid, "AXImage");  // no frame
    auto zoom = zoomWalker();
    // An image is among the roles that need a frame here, so a missing one fails the read; the
    // Teams configuration reads the same element without trouble.
    EXPECT_FALSE(zoom.read(ref(image)).has_value());
    EXPECT_FALSE(zoom.overBudget());
    EXPECT_TRUE(teamsWalker().read(ref(image)).has_value());
}

TEST_F(WalkerFixture, ReaderClassListAndFrameReads) {
    auto e = ax->makeElement(kPid, "AXGroup");
    EXPECT_EQ(reader->domClassList(ref(e)), PlatformAXStringListRead::absent());
    // A value of the wrong type counts as absent, not as a failure.
    e.set("AXDOMClassList", std::string("not a list"));
    EXPECT_EQ(reader->domClassList(ref(e)), PlatformAXStringListRead::absent());
    e.set("AXDOMClassList", std::vector<std::string>{"a", "vdi-frame-occlusion"});
    EXPECT_EQ(reader->domClassList(ref(e)), PlatformAXStringListRead::present({"a", "vdi-frame-occlusion"}));
    EXPECT_EQ(reader->frame(ref(e)), std::nullopt);
    e.set("AXPosition", CapturePlatform::AXValueObject::point(5, 6));
    e.set("AXSize", CapturePlatform::AXValueObject::point(7, 8));  // a point where a size belongs
    EXPECT_EQ(reader->frame(ref(e)), std::nullopt);
    e.set("AXSize", CapturePlatform::AXValueObject::size(7, 8));
    EXPECT_EQ(reader->frame(ref(e)), std::optional<ScreenRect>(ScreenRect{5, 6, 7, 8}));
    e.destroy();
    // On a destroyed element the class list reports a failure, distinct from absent, whereas frame
    // gives nullopt just as it does for a missing frame. A caller cannot tell those two apart from
    // frame.
    EXPECT_EQ(reader->domClassList(ref(e)), PlatformAXStringListRead::failure());
    EXPECT_EQ(reader->frame(ref(e)), std::nullopt);
    EXPECT_TRUE(reader->isTrustedWithoutPrompt());
    ax->setTrusted(false);
    EXPECT_FALSE(reader->isTrustedWithoutPrompt());
    // Asking about trust, with or without it granted, must not bring up the system's permission
    // prompt.
    EXPECT_EQ(ax->promptCount(), 0);
}

}  // namespace
