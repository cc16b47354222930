/*
 * Checks where a floating panel of a given size lands, from its previous frame, the listed screens
 * and a preferred screen. One test runs the whole placement, and two others pin its parts: the
 * choice of screen and the clamp into bounds. Rectangles are x, y, width, height with y growing
 * upwards, so a panel's top is y plus height.
 */
#include "CaptureClientCore/presentation/CaptureFloatingPanelPlacement.h"

#include <gtest/gtest.h>

namespace CaptureClientCore {
namespace {

using Placement = CaptureFloatingPanelPlacement;
using Rect = CaptureScreenRect;

TEST(CaptureFloatingPanelPlacementTests, Examples) {
    const Rect laptop{0, 0, 1440, 875};
    const Rect external{1440, 0, 1920, 1055};
    struct Case {
        const char* what;
        std::optional<Rect> previous;
        CaptureScreenSize size;
        std::vector<Rect> screens;
        Rect preferred;
        Rect expected;
    };
    // The first row centres the panel, (1440 - 440) / 2 = 500, with its top 18 under the screen's:
    // 875 - 18 - 106 = 751. In the second the old top 700 + 54 = 754 stays, so y is 754 - 106 =
    // 648, and x is pulled to 1440 - 8 - 440 = 992.
    const Case cases[] = {
        {"first placement", std::nullopt, {440, 106}, {laptop}, laptop, {500, 751, 440, 106}},
        {"taller panel keeps its top, pulled inside", Rect{1300, 700, 440, 54}, {440, 106}, {laptop}, laptop,
         {992, 648, 440, 106}},
        {"screen overlapped most", Rect{1400, 600, 440, 106}, {440, 106}, {laptop, external}, laptop,
         {1448, 600, 440, 106}},
        {"previous frame on no screen", Rect{5000, 5000, 440, 54}, {440, 54}, {laptop, external}, laptop,
         {992, 813, 440, 54}},
        {"no screens listed", Rect{100, 100, 440, 54}, {440, 54}, {}, laptop, {100, 100, 440, 54}},
        {"narrower than the panel", std::nullopt, {440, 106}, {Rect{0, 0, 300, 200}}, Rect{0, 0, 300, 200},
         {-70, 76, 440, 106}},
        {"touching an edge is no overlap", Rect{1000, 300, 440, 54}, {440, 54}, {external}, laptop,
         {992, 300, 440, 54}},
        {"below the bottom edge", Rect{200, -40, 440, 54}, {440, 54}, {laptop}, laptop, {200, 8, 440, 54}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Placement::frame(c.previous, c.size, c.screens, c.preferred), c.expected) << c.what;
    }
}

TEST(CaptureFloatingPanelPlacementTests, BestVisibleFramePrefersTheEarlierOnATie) {
    const Rect left{0, 0, 1000, 800};
    const Rect right{1000, 0, 1000, 800};
    const Rect fallback{0, 0, 10, 10};
    // It spans 900 to 1100, 100 on each screen, so only list order decides.
    const Rect straddling{900, 100, 200, 50};
    EXPECT_EQ(Placement::bestVisibleFrame(straddling, {left, right}, fallback), left);
    EXPECT_EQ(Placement::bestVisibleFrame(straddling, {right, left}, fallback), right);
    EXPECT_EQ(Placement::bestVisibleFrame(Rect{950, 100, 200, 50}, {left, right}, fallback), right);
    EXPECT_EQ(Placement::bestVisibleFrame(Rect{3000, 0, 10, 10}, {left, right}, fallback), fallback);
    EXPECT_EQ(Placement::bestVisibleFrame(straddling, {}, fallback), fallback);
}

TEST(CaptureFloatingPanelPlacementTests, ClampEachAxisByItself) {
    const Rect bounds{8, 8, 284, 184};
    EXPECT_EQ(Placement::clamp(Rect{-70, 76, 440, 106}, bounds), (Rect{-70, 76, 440, 106}));
    // Too tall for the bounds, so y is centred, 8 + 184 / 2 - 150 = -50, while x still clamps to
    // 8.
    EXPECT_EQ(Placement::clamp(Rect{0, 0, 100, 300}, bounds), (Rect{8, -50, 100, 300}));
    EXPECT_EQ(Placement::clamp(Rect{500, 500, 100, 100}, bounds), (Rect{192, 92, 100, 100}));
    EXPECT_EQ(Placement::clamp(Rect{20, 20, 100, 100}, bounds), (Rect{20, 20, 100, 100}));
}

}  // namespace
}  // namespace CaptureClientCore
