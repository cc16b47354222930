/*
 * Checks the texts of the spool capacity states and that two status values are equal just when
 * their fields match.
 */
#include "CaptureClientCore/model/CaptureSpoolStatus.h"

#include <gtest/gtest.h>

namespace CaptureClientCore {
namespace {

TEST(CaptureSpoolStatusTests, CapacityStateStringsAndEquality) {
    EXPECT_EQ(toString(CaptureSpoolCapacityState::normal), "normal");
    EXPECT_EQ(toString(CaptureSpoolCapacityState::warning), "warning");
    EXPECT_EQ(toString(CaptureSpoolCapacityState::full), "full");
    EXPECT_EQ(fromString("full", static_cast<CaptureSpoolCapacityState*>(nullptr)), CaptureSpoolCapacityState::full);
    // Matching is by exact case, so a capitalised text gives no value.
    EXPECT_FALSE(fromString("Full", static_cast<CaptureSpoolCapacityState*>(nullptr)));

    CaptureSpoolStatus a{10, 20, 1, 2, 3, CaptureSpoolCapacityState::warning};
    CaptureSpoolStatus b = a;
    EXPECT_EQ(a, b);
    // Changes the state alone, leaving the numbers equal, to show that the state takes part in the
    // comparison.
    b.capacityState = CaptureSpoolCapacityState::full;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace CaptureClientCore
