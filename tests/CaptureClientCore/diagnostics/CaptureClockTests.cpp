/*
 * Checks the system clocks of the capture code and the manual and virtual clocks that tests use in
 * their place. System clocks are held between direct readings taken just before and after, or
 * compared with one another, and the conversion to milliseconds has its own table. For the virtual
 * bundle, read takes all four clocks, steps turns two such readings into distances in
 * milliseconds, and the tests compare these after advances, a sleep and a wall clock change.
 */
#include "CaptureClientCore/diagnostics/CaptureClock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <memory>

#include "foundation/async/ContinuousClock.h"
#include "tests/support/ManualCaptureClock.h"
#include "tests/support/clocks/CaptureTestClocks.h"

namespace {

using CaptureClientCore::CaptureClock;
using CaptureClientCore::CaptureMonotonicClock;
using CaptureClientCore::SystemCaptureClock;
using CaptureClientCore::SystemCaptureContinuousClock;
using CaptureClientCore::SystemCaptureMonotonicClock;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct WallCase {
    int64_t seconds;
    int64_t nanoseconds;
    int64_t expected;
};

class SystemCaptureClockTruncationTest : public testing::TestWithParam<WallCase> {};

TEST_P(SystemCaptureClockTruncationTest, DropsTheFractionOfAMillisecondTowardZero) {
    const WallCase& c = GetParam();
    // Truncation is not a floor below zero: -2 s plus 1 ns is -1999.999999 ms and gives -1999, not
    // -2000. At the upper end, kMax / 1000 seconds plus 999 ms ends in 775999 where kMax ends in
    // 775807, so the sum does not fit and the result stays at kMax.
    EXPECT_EQ(SystemCaptureClock::milliseconds(c.seconds, c.nanoseconds), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Instants, SystemCaptureClockTruncationTest,
    testing::Values(
        // t whole seconds plus 0.9999 s reads t × 1000 + 999.
        WallCase{1'700'000'000, 999'900'000, 1'700'000'000'999},
        WallCase{1'700'000'000, 999'999'999, 1'700'000'000'999},
        WallCase{1'700'000'000, 0, 1'700'000'000'000},
        WallCase{1'700'000'000, 1'000'000, 1'700'000'000'001},
        WallCase{1'700'000'000, 999'999, 1'700'000'000'000},
        WallCase{0, 0, 0},
        // Before 1970, toward zero means upward: -0.0001 s is 0 ms, -0.5 s is -500 ms.
        WallCase{-1, 999'900'000, 0},
        WallCase{-1, 500'000'000, -500},
        WallCase{-1, 0, -1000},
        WallCase{-2, 1, -1999},
        // Unnormalised nanoseconds are carried into seconds.
        WallCase{1, 1'500'000'000, 2500},
        WallCase{1, -250'000'000, 750},
        // Saturation at the 64-bit range.
        WallCase{kMax, 0, kMax},
        WallCase{kMax / 1000, 999'000'000, kMax},
        WallCase{kMin, 0, kMin}));

TEST(SystemCaptureClockTest, ReadsTheRealTimeClock) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &before);
    const int64_t now = SystemCaptureClock().nowMilliseconds();
    clock_gettime(CLOCK_REALTIME, &after);
    // Both bounds go through the same truncation as the reading itself. Compared with untruncated
    // bounds, a correct reading could fall below the first one.
    EXPECT_GE(now, SystemCaptureClock::milliseconds(before.tv_sec, before.tv_nsec));
    EXPECT_LE(now, SystemCaptureClock::milliseconds(after.tv_sec, after.tv_nsec));
}

TEST(SystemCaptureMonotonicClockTest, ReadsTheMonotonicClock) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const uint64_t now = SystemCaptureMonotonicClock().nowNanoseconds();
    clock_gettime(CLOCK_MONOTONIC, &after);
    auto nanoseconds = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.tv_nsec);
    };
    EXPECT_GE(now, nanoseconds(before));
    EXPECT_LE(now, nanoseconds(after));
}

TEST(SystemCaptureContinuousClockTest, IsNeverBehindTheMonotonicClock) {
    // The continuous clock counts sleep too, so a later reading of it is at
    // least a reading of the monotonic clock; both keep advancing.
    const SystemCaptureMonotonicClock monotonic;
    const SystemCaptureContinuousClock continuous;
    uint64_t lastMonotonic = 0;
    uint64_t lastContinuous = 0;
    for (int i = 0; i < 1000; ++i) {
        // The monotonic clock has to be read first. In the other order, time passing between the
        // two calls could leave the continuous reading behind on a correct clock.
        const uint64_t m = monotonic.nowNanoseconds();
        const uint64_t c = continuous.nowNanoseconds();
        EXPECT_GE(c, m);
        EXPECT_GE(m, lastMonotonic);
        EXPECT_GE(c, lastContinuous);
        lastMonotonic = m;
        lastContinuous = c;
    }
}

TEST(SystemCaptureContinuousClockTest, IsTheClockTheRuntimesTimersRunOn) {
    // One continuous clock: an instant read through the runtime's clock can
    // be measured against SystemCaptureContinuousClock, and the reverse.
    const CaptureFoundation::SystemContinuousClock timers;
    const SystemCaptureContinuousClock continuous;
    for (int i = 0; i < 1000; ++i) {
        // Each reading is enclosed by two readings of the runtime's clock. That tests for a shared
        // zero point as well as a shared pace, and both are needed before instants of one clock
        // can be measured against the other.
        const int64_t a = timers.nowNanoseconds();
        const uint64_t b = continuous.nowNanoseconds();
        const int64_t c = timers.nowNanoseconds();
        ASSERT_GE(b, static_cast<uint64_t>(a));
        ASSERT_LE(b, static_cast<uint64_t>(c));
    }
}

TEST(CaptureClockTest, SystemClocksServeThroughTheInterfaces) {
    std::unique_ptr<CaptureClock> wall = std::make_unique<SystemCaptureClock>();
    std::unique_ptr<CaptureMonotonicClock> host = std::make_unique<SystemCaptureMonotonicClock>();
    std::unique_ptr<CaptureMonotonicClock> continuous = std::make_unique<SystemCaptureContinuousClock>();
    // 2020-01-01 or later: milliseconds, not seconds or nanoseconds.
    EXPECT_GT(wall->nowMilliseconds(), 1'577'836'800'000);
    EXPECT_LT(wall->nowMilliseconds(), 4'102'444'800'000);
    EXPECT_GT(host->nowNanoseconds(), 0u);
    EXPECT_GE(continuous->nowNanoseconds(), host->nowNanoseconds());
}

TEST(ManualCaptureClockTest, ReadsWhatWasSetAndAdvanced) {
    CaptureTestSupport::ManualCaptureClock wall(1'000);
    CaptureTestSupport::ManualCaptureMonotonicClock host(5);
    const CaptureClock& wallView = wall;
    const CaptureMonotonicClock& hostView = host;
    wall.advance(250);
    host.advance(10);
    EXPECT_EQ(wallView.nowMilliseconds(), 1'250);
    EXPECT_EQ(hostView.nowNanoseconds(), 15u);
    // Unlike advance, set may move a clock backwards, here from 1250 to -7, and the full range of
    // uint64_t must pass through unchanged.
    wall.set(-7);
    host.set(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(wallView.nowMilliseconds(), -7);
    EXPECT_EQ(hostView.nowNanoseconds(), std::numeric_limits<uint64_t>::max());
}

// ---- The virtual clock bundle ----------------------------------------------

struct ClockReadings {
    // Wall time is in milliseconds and the other three in nanoseconds; steps brings them to one
    // unit.
    int64_t wall;
    uint64_t monotonic;
    uint64_t continuous;
    int64_t timers;
};

ClockReadings read(const CaptureTestSupport::CaptureTestClocks& clocks) {
    return {clocks.wallClock()->nowMilliseconds(), clocks.monotonicClock()->nowNanoseconds(),
            clocks.continuousClock()->nowNanoseconds(), clocks.runtime().nowNanoseconds()};
}

// How far each clock moved, in milliseconds.
struct ClockSteps {
    int64_t wall;
    int64_t monotonic;
    int64_t continuous;
    int64_t timers;
    bool operator==(const ClockSteps&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ClockSteps& s) {
    return out << "wall " << s.wall << " monotonic " << s.monotonic << " continuous " << s.continuous << " timers "
               << s.timers;
}

ClockSteps steps(const ClockReadings& from, const ClockReadings& to) {
    // The subtraction is unsigned, so the second reading must not be earlier than the first. The
    // division drops the rest: 1,999,999 ns counts as 1 ms. The wall difference is taken with
    // signed values, because a wall clock change can make it negative.
    auto ms = [](uint64_t a, uint64_t b) { return static_cast<int64_t>((b - a) / 1'000'000); };
    return {to.wall - from.wall, ms(from.monotonic, to.monotonic), ms(from.continuous, to.continuous),
            (to.timers - from.timers) / 1'000'000};
}

TEST(CaptureTestClocksTest, StartsWhereItIsTold) {
    CaptureTestSupport::CaptureTestClocks clocks({.wallMilliseconds = 1'234'567, .continuousNanoseconds = 9'000'000'000});
    const ClockReadings now = read(clocks);
    EXPECT_EQ(now.wall, 1'234'567);
    // The monotonic clock begins at the value given for the continuous one; the two part only when
    // a sleep is simulated.
    EXPECT_EQ(now.monotonic, 9'000'000'000u);
    EXPECT_EQ(now.continuous, 9'000'000'000u);
    EXPECT_EQ(now.timers, 9'000'000'000);
}

TEST(CaptureTestClocksTest, OneAdvanceMovesEveryClockTogether) {
    CaptureTestSupport::CaptureTestClocks clocks;
    const ClockReadings start = read(clocks);
    std::vector<ClockSteps> atTimers;
    for (int64_t ms : {100, 900}) {
        clocks.runtime().timers().schedule(clocks.runtime().timers().deadlineAfter(ms),
                                           [&] { atTimers.push_back(steps(start, read(clocks))); });
    }
    // One advance passes both deadlines. Each timer must run while the clocks stand at its own
    // instant, 100 or 900, and not after they have reached 1234.
    clocks.advance(1'234);
    EXPECT_EQ(steps(start, read(clocks)), (ClockSteps{1'234, 1'234, 1'234, 1'234}));
    EXPECT_EQ(atTimers, (std::vector<ClockSteps>{{100, 100, 100, 100}, {900, 900, 900, 900}}))
        << "a timer sees every clock at its own instant";
}

TEST(CaptureTestClocksTest, ASleepMovesWallAndContinuousTimeButNotUptime) {
    CaptureTestSupport::CaptureTestClocks clocks;
    const ClockReadings start = read(clocks);
    std::vector<ClockSteps> atTimer;
    clocks.runtime().timers().schedule(clocks.runtime().timers().deadlineAfter(10'000),
                                       [&] { atTimer.push_back(steps(start, read(clocks))); });
    clocks.advance(500);
    clocks.sleep(60'000);
    // Uptime keeps only the 500 from before the sleep, while the other clocks reach 500 + 60,000 =
    // 60,500. The timer was due at 10,000, inside the sleep, so it runs at 60,500.
    EXPECT_EQ(steps(start, read(clocks)), (ClockSteps{60'500, 500, 60'500, 60'500}));
    EXPECT_EQ(atTimer, (std::vector<ClockSteps>{{60'500, 500, 60'500, 60'500}})) << "fired at the wake, late";
    clocks.advance(250);
    EXPECT_EQ(steps(start, read(clocks)), (ClockSteps{60'750, 750, 60'750, 60'750}));
}

TEST(CaptureTestClocksTest, AWallClockChangeMovesOnlyTheWallClock) {
    CaptureTestSupport::CaptureTestClocks clocks;
    const ClockReadings start = read(clocks);
    clocks.adjustWallClock(-3'600'000);
    clocks.advance(10);
    // The wall clock shows -3,600,000 + 10 = -3,599,990. The others move by the 10 alone, so
    // timers do not feel a wall clock change.
    EXPECT_EQ(steps(start, read(clocks)), (ClockSteps{-3'599'990, 10, 10, 10}));
}

TEST(CaptureTestClocksTest, TheClocksOutliveTheRuntime) {
    CaptureTestSupport::CaptureTestClocks clocks;
    clocks.advance(20);
    clocks.sleep(30);
    const auto wall = clocks.wallClock();
    const auto monotonic = clocks.monotonicClock();
    const auto continuous = clocks.continuousClock();
    const int64_t wallBefore = wall->nowMilliseconds();
    // The three clock handles are taken before this call, because they must stay readable once the
    // runtime is gone, when asking for the runtime itself throws.
    clocks.destroyRuntime();
    EXPECT_THROW(clocks.runtime(), std::logic_error);
    EXPECT_EQ(wall->nowMilliseconds(), wallBefore);
    // The advance of 20 ms moved both clocks and the sleep of 30 ms only the continuous one, which
    // leaves a gap of 30 × 1,000,000 ns.
    EXPECT_EQ(continuous->nowNanoseconds() - monotonic->nowNanoseconds(), 30'000'000u);
}

}  // namespace
