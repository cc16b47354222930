/*
 * Checks the mapping from frame times to wall times. Each anchor stores an offset, wall time minus
 * frame time, and wallStart adds the offset of the newest anchor before the end of the 100 ms
 * frame, or yields nothing when that anchor is untrusted or does not exist.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CaptureClientCore/cues/PlatformFrameClock.h"

namespace {

using CaptureClientCore::PlatformFrameClock;

TEST(PlatformFrameClock, AnchorsWithinToleranceAreSkipped) {
    PlatformFrameClock clock;
    clock.record(0, 1000);
    clock.record(100, 1010);  // offset 910: 90 away, kept
    clock.record(200, 1115);  // offset 915: within 20 of 910, ignored
    EXPECT_EQ(clock.anchorCount(), 2u);
    EXPECT_EQ(clock.wallStart(200), std::optional<int64_t>(1110));
    EXPECT_EQ(clock.wallStart(0), std::optional<int64_t>(1000));
    clock.record(50, 5000);  // earlier than the last anchor: ignored
    EXPECT_EQ(clock.anchorCount(), 2u);
}

TEST(PlatformFrameClock, UntrustedAnchorsHideTheMappingUntilTheNextTrustedOne) {
    PlatformFrameClock clock;
    clock.record(0, 1000);
    clock.record(100, 1010);
    clock.markUntrusted(450);
    EXPECT_EQ(clock.wallStart(400), std::nullopt);  // untrusted anchor in [400, 500)
    EXPECT_EQ(clock.wallStart(500), std::nullopt);  // newest anchor before 600 is untrusted
    // The newest anchor before 400 is the one at 100 with offset 910, so the result is 300 + 910 =
    // 1210.
    EXPECT_EQ(clock.wallStart(300), std::optional<int64_t>(1210));
    // The anchor at 450 already covers 460, so nothing is added, but 440 starts the untrusted
    // stretch earlier and needs its own anchor.
    clock.markUntrusted(460);
    EXPECT_EQ(clock.anchorCount(), 3u);
    clock.markUntrusted(440);
    EXPECT_EQ(clock.anchorCount(), 4u);
    clock.record(600, 1640);
    EXPECT_EQ(clock.wallStart(600), std::optional<int64_t>(1640));
}

TEST(PlatformFrameClock, KeepsThe32NewestAnchorsAndResetForgetsAll) {
    PlatformFrameClock clock;
    // Successive offsets differ by 900, far outside the tolerance of 20, so no anchor is skipped
    // and the 33rd pushes out the first.
    for (int64_t i = 0; i < 33; ++i) clock.record(i * 100, i * 1000);
    EXPECT_EQ(clock.anchorCount(), 32u);
    EXPECT_EQ(clock.wallStart(0), std::nullopt);  // the first anchor is gone
    EXPECT_EQ(clock.wallStart(3200), std::optional<int64_t>(32000));
    clock.reset();
    EXPECT_EQ(clock.wallStart(3200), std::nullopt);
}

TEST(PlatformFrameClock, ExtremeTimesNeverOverflow) {
    PlatformFrameClock clock;
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    clock.record(std::numeric_limits<int64_t>::min(), top);  // offset does not fit: untrusted
    EXPECT_EQ(clock.wallStart(0), std::nullopt);
    clock.record(0, top);
    EXPECT_EQ(clock.wallStart(0), std::optional<int64_t>(top));
    EXPECT_EQ(clock.wallStart(10), std::nullopt);  // past the range
}

}  // namespace
