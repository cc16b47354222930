/*
 * Checks a system window listing that has nothing to give, an in-process one that returns what was
 * set, and the rectangle arithmetic of ScreenRect.
 */
#include <gtest/gtest.h>

#include "platform/windowlist/PlatformWindowListing.h"

namespace {

using namespace CapturePlatform;

TEST(PlatformWindowListing, SystemListingIsUnavailableOnThisPlatform) {
    SystemPlatformWindowListing listing;
    EXPECT_EQ(listing.onScreenWindows(), std::nullopt);
}

TEST(PlatformWindowListing, InProcessListingGivesWhatWasSetFrontToBack) {
    InProcessWindowListing listing;
    // Before a list is set the answer is nullopt, not an empty list. This read counts too, hence
    // the 2 below.
    EXPECT_EQ(listing.onScreenWindows(), std::nullopt);
    std::vector<PlatformWindowInfo> windows{{1, 0, {0, 0, 10, 10}, 1.0, false, false},
                                            {2, 7, {0, 0, 5, 5}, 0.5, true, false}};
    listing.setWindows(windows);
    EXPECT_EQ(listing.onScreenWindows(), std::optional(windows));
    EXPECT_EQ(listing.readCount(), 2);
}

TEST(ScreenRect, IntersectionAndContainment) {
    ScreenRect a{0, 0, 10, 10};
    // The spans 0 to 10 and 5 to 15 share 5 to 10 on both axes.
    EXPECT_EQ(a.intersection({5, 5, 10, 10}), (ScreenRect{5, 5, 5, 5}));
    auto apart = a.intersection({20, 20, 5, 5});
    // Only the area is fixed for rectangles that do not meet.
    EXPECT_EQ(apart.width * apart.height, 0.0);
    EXPECT_TRUE(a.contains(ScreenRect{1, 1, 2, 2}));
    // 9 + 2 = 11 passes the edge at 10.
    EXPECT_FALSE(a.contains(ScreenRect{9, 9, 2, 2}));
    EXPECT_TRUE(a.contains(10.0, 10.0));
}

}  // namespace
