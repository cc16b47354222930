/*
 * Checks how visible a meeting window counts as, given a list of windows ordered front to back.
 * The window is found by process id and bounds, then the combined area of the windows listed
 * before it decides between ok and hidden. The order of each vector is therefore part of the test
 * input, and whatever cannot be established is reported as hidden.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformWindowVisibility.h"

namespace {

using namespace CaptureClientCore;
using CapturePlatform::kDockWindowLevel;

constexpr int32_t kPid = 50;
const ScreenRect kFrame{100, 100, 800, 600};

// The defaults describe an ordinary opaque window at layer 0, so a test spells out just the
// property it is about.
PlatformWindowInfo win(int32_t pid, ScreenRect bounds, int64_t layer = 0, double alpha = 1.0, bool dock = false,
                       bool windowManager = false) {
    return PlatformWindowInfo{pid, layer, bounds, alpha, dock, windowManager};
}

TEST(PlatformWindowVisibility, OcclusionOfHalfOrMoreIsHidden) {
    struct Case {
        const char* name;
        std::vector<PlatformWindowInfo> front;
        PlatformCueHealth expected;
    };
    // The frame is 800 wide, so a full-height window of width 400 covers exactly 0.5 and one of
    // 399 covers 0.49875. Two windows of width 320 cover 40% each: on the same spot they still
    // make 40%, side by side they make 80%.
    const Case cases[] = {
        {"nothing in front", {}, PlatformCueHealth::ok},
        {"exactly half", {win(1, {100, 100, 400, 600})}, PlatformCueHealth::hidden},
        {"a little less", {win(1, {100, 100, 399, 600})}, PlatformCueHealth::ok},
        {"two identical 40% windows count once", {win(1, {100, 100, 320, 600}), win(2, {100, 100, 320, 600})}, PlatformCueHealth::ok},
        {"two different 40% windows", {win(1, {100, 100, 320, 600}), win(2, {580, 100, 320, 600})}, PlatformCueHealth::hidden},
        {"transparent", {win(1, kFrame, 0, 0.0)}, PlatformCueHealth::ok},
        {"Dock at the Dock level", {win(1, kFrame, kDockWindowLevel, 1.0, true)}, PlatformCueHealth::ok},
        {"Dock at another level", {win(1, kFrame, 20, 1.0, true)}, PlatformCueHealth::hidden},
        {"covering only outside", {win(1, {0, 0, 100, 100})}, PlatformCueHealth::ok},
    };
    for (const auto& c : cases) {
        auto windows = c.front;
        windows.push_back(win(kPid, kFrame));
        windows.push_back(win(3, {0, 0, 2000, 2000}));  // behind: never counts
        EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, windows), c.expected) << c.name;
    }
}

// The first window is off by 2 in all four values and still matches. The second is off by 3 in one
// value, so no window matches the frame and the answer is hidden.
TEST(PlatformWindowVisibility, BoundsMatchWithinTwoPoints) {
    std::vector<PlatformWindowInfo> close{win(kPid, {102, 98, 802, 598})};
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, close), PlatformCueHealth::ok);
    std::vector<PlatformWindowInfo> far{win(kPid, {103, 100, 800, 600})};
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, far), PlatformCueHealth::hidden);
}

TEST(PlatformWindowVisibility, NoListNoWindowOrNoAreaIsHidden) {
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, std::nullopt), PlatformCueHealth::hidden);
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, std::vector<PlatformWindowInfo>{}), PlatformCueHealth::hidden);
    // An empty rectangle has an occluded fraction of 0, which would read as visible, so health has
    // to turn it down separately even though a window with equal bounds is listed.
    EXPECT_EQ(PlatformWindowVisibility::health({0, 0, 0, 10}, kPid, std::vector{win(kPid, {0, 0, 0, 10})}),
              PlatformCueHealth::hidden);
}

// A thumbnail does not match the frame, but it counts as visible when a window manager overlay
// with the same bounds lies on it. That overlay is not held against it as cover. The result is
// hidden without the overlay, when the process also has a larger window further back, or when
// another window covers the thumbnail.
TEST(PlatformWindowVisibility, StageManagerStrip) {
    const ScreenRect thumb{10, 200, 120, 90};
    auto overlay = win(99, thumb, 0, 1.0, false, true);
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, std::vector{overlay, win(kPid, thumb)}), PlatformCueHealth::ok);
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, std::vector{win(kPid, thumb)}), PlatformCueHealth::hidden);
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, std::vector{overlay, win(kPid, thumb), win(7, {0, 0, 5, 5}),
                                                                         win(kPid, {0, 0, 900, 700})}),
              PlatformCueHealth::hidden);
    auto coverOverlay = win(8, {0, 180, 200, 200});
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, std::vector{coverOverlay, overlay, win(kPid, thumb)}),
              PlatformCueHealth::hidden);
}

// The plain check wants the meeting window itself at layer 0, so the same list that passes the
// floating check is hidden there.
TEST(PlatformWindowVisibility, FloatingWindowsMaySitAboveLayerZero) {
    std::vector<PlatformWindowInfo> windows{win(kPid, kFrame, 3)};
    EXPECT_EQ(PlatformWindowVisibility::floatingHealth(kFrame, kPid, windows), PlatformCueHealth::ok);
    EXPECT_EQ(PlatformWindowVisibility::health(kFrame, kPid, windows), PlatformCueHealth::hidden);
    EXPECT_EQ(PlatformWindowVisibility::floatingHealth(kFrame, kPid, std::vector<PlatformWindowInfo>{}), PlatformCueHealth::hidden);
}

TEST(PlatformWindowVisibility, OccludedFraction) {
    EXPECT_EQ(PlatformWindowVisibility::occludedFraction({0, 0, 0, 10}, {{0, 0, 100, 100}}), 0.0);
    EXPECT_EQ(PlatformWindowVisibility::occludedFraction({0, 0, 10, 10}, {}), 0.0);
    // Overlap counts once: 50 for the first rectangle plus 25 for the second minus the shared 3 x
    // 5 = 15 gives 60 of 100.
    EXPECT_DOUBLE_EQ(PlatformWindowVisibility::occludedFraction({0, 0, 10, 10}, {{0, 0, 5, 10}, {2, 0, 5, 5}}), 0.6);
}

}  // namespace
