/*
 * Drives a runtime on a virtual clock and checks when timers fire, how cancelled work ends and
 * what outlives the runtime. Spawned tasks and scheduled callbacks make progress while a test
 * calls runUntilIdle, advance, suspend or blockOn, so wake times can be compared exactly. The
 * runtime keeps two readings: nowNanoseconds counts suspended time and decides when timers are
 * due, while uptimeNanoseconds leaves it out. Sleeps are given in milliseconds, deadlines as
 * absolute nanoseconds. The last test reads the system's real clocks instead.
 */
#include "foundation/async/CaptureTestRuntime.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/async/ContinuousClock.h"

namespace CaptureFoundation {
namespace {

using boost::asio::awaitable;

TEST(CaptureTestRuntimeTests, AdvanceFiresTimersInTimeOrderEachAtItsOwnInstant) {
    CaptureTestRuntime runtime;
    std::vector<std::pair<std::string, int64_t>> wakes;
    auto sleeper = [&](std::string name, int64_t ms) {
        // name and ms are captured by value because sleeper's parameters end with the call, while
        // the task still needs them when it wakes.
        return runtime.spawn([&runtime, &wakes, name, ms]() -> awaitable<void> {
            co_await runtime.timers().sleepFor(ms);
            wakes.emplace_back(name, runtime.elapsedMilliseconds());
        });
    };
    auto a = sleeper("30", 30);
    auto b = sleeper("10", 10);
    auto c = sleeper("20", 20);
    auto d = sleeper("10 again", 10);
    // Lets all four tasks reach their sleep at time 0, so the count below sees every timer before
    // the clock moves.
    runtime.runUntilIdle();
    EXPECT_EQ(runtime.pendingTimerCount(), 4u);

    runtime.advance(50);
    // Each wake reads its own deadline rather than the 50 ms the advance ends at, and timers with
    // equal deadlines fire in the order they were set, so "10" comes before "10 again".
    EXPECT_EQ(wakes, (std::vector<std::pair<std::string, int64_t>>{
                         {"10", 10}, {"10 again", 10}, {"20", 20}, {"30", 30}}));
    EXPECT_EQ(runtime.elapsedMilliseconds(), 50);
}

TEST(CaptureTestRuntimeTests, TimersSetByReleasedWorkFireWithinTheSameAdvance) {
    CaptureTestRuntime runtime;
    std::vector<int64_t> wakes;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            co_await runtime.timers().sleepFor(10);
            wakes.push_back(runtime.elapsedMilliseconds());
        }
    });
    // The sleeps are set one after another: the first ends at 10, the second at 20, and the third,
    // set at 20, is due at 30. An advance to 25 must therefore pick up the timer added midway and
    // still leave the last one pending.
    runtime.advance(25);
    EXPECT_EQ(wakes, (std::vector<int64_t>{10, 20}));
    EXPECT_FALSE(task.isFinished());
    runtime.advance(5);
    EXPECT_EQ(wakes, (std::vector<int64_t>{10, 20, 30}));
    EXPECT_TRUE(task.isFinished());
}

TEST(CaptureTestRuntimeTests, ATimerDoesNotFireBeforeItsDeadline) {
    CaptureTestRuntime runtime;
    auto task = runtime.spawn([&]() -> awaitable<bool> { co_return co_await runtime.timers().sleepFor(10); });
    // Stops one millisecond short of the deadline; the next step lands exactly on it, which is
    // enough to fire.
    runtime.advance(9);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(task.isFinished());
    // sleepFor gives true when the sleep ran its full length, and false when cancellation cut it
    // short.
    EXPECT_TRUE(task.result());
}

struct ShortSleepCase {
    const char* name;
    int64_t milliseconds;
};

class ShortSleepTests : public ::testing::TestWithParam<ShortSleepCase> {};

TEST_P(ShortSleepTests, SleepsOfAtMostZeroReturnWithoutATimer) {
    CaptureTestRuntime runtime;
    int64_t ms = GetParam().milliseconds;
    auto task = runtime.spawn([&runtime, ms]() -> awaitable<bool> { co_return co_await runtime.timers().sleepFor(ms); });
    // The clock is not advanced, so these sleeps can finish only by returning straight away. The
    // lowest int64_t also has no nanosecond equivalent in 64 bits, so it must not be multiplied
    // out into a deadline.
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_TRUE(task.result());
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

// The names become part of the test names, which is why they are unique and spelled with letters
// only, as in minusFive for -5.
INSTANTIATE_TEST_SUITE_P(Durations, ShortSleepTests,
                         ::testing::Values(ShortSleepCase{"zero", 0}, ShortSleepCase{"minusFive", -5},
                                           ShortSleepCase{"lowest", std::numeric_limits<int64_t>::min()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureTestRuntimeTests, SleepOfACancelledTaskReturnsFalseWithoutATimer) {
    CaptureTestRuntime runtime;
    auto task = runtime.spawn([&]() -> awaitable<bool> { co_return co_await runtime.timers().sleepFor(1000); });
    // The cancel comes before the runtime has been driven. The task still finishes with an
    // ordinary false result, not an exception, and leaves no timer behind.
    task.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.result());
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST(CaptureTestRuntimeTests, CancelledTimerIsNotFiredLater) {
    CaptureTestRuntime runtime;
    int fired = 0;
    auto id = runtime.timers().schedule(runtime.timers().deadlineAfter(10), [&] { ++fired; });
    // True means the timer was still pending and has now been taken out.
    EXPECT_TRUE(runtime.timers().cancel(id));
    EXPECT_FALSE(runtime.timers().cancel(id)) << "a second cancel finds nothing";
    // Goes past the 10 ms deadline, so a timer that was merely marked or left in the queue would
    // show up in fired.
    runtime.advance(20);
    EXPECT_EQ(fired, 0);
}

TEST(CaptureTestRuntimeTests, FiredTimerCannotBeCancelled) {
    CaptureTestRuntime runtime;
    int fired = 0;
    auto id = runtime.timers().schedule(runtime.timers().deadlineAfter(10), [&] { ++fired; });
    runtime.advance(10);
    EXPECT_EQ(fired, 1);
    // Firing uses the timer up, so its id no longer matches anything, just as after a successful
    // cancel.
    EXPECT_FALSE(runtime.timers().cancel(id));
}

TEST(CaptureTestRuntimeTests, ATimerAlreadyDueFiresOnTheNextRun) {
    CaptureTestRuntime runtime;
    int fired = 0;
    // One nanosecond in the past: an overdue deadline is accepted and fires without any advance.
    runtime.timers().schedule(runtime.nowNanoseconds() - 1, [&] { ++fired; });
    runtime.runUntilIdle();
    EXPECT_EQ(fired, 1);
}

TEST(CaptureTestRuntimeTests, DeadlinesSaturateInsteadOfOverflowing) {
    CaptureTestRuntime runtime;
    // The largest int64_t in milliseconds would overflow once multiplied by 1,000,000, so the
    // deadline is held at the maximum. The 5 ms case shows the normal sum, now plus 5,000,000 ns.
    EXPECT_EQ(runtime.timers().deadlineAfter(std::numeric_limits<int64_t>::max()),
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ(runtime.timers().deadlineAfter(5), runtime.nowNanoseconds() + 5'000'000);
}

TEST(CaptureTestRuntimeTests, BlockOnDrivesTheRuntime) {
    CaptureTestRuntime runtime;
    int64_t value = runtime.blockOn([]() -> awaitable<int64_t> { co_return 11; });
    EXPECT_EQ(value, 11);
    EXPECT_THROW(runtime.blockOn([]() -> awaitable<void> {
                     throw PlatformError("test", 1);
                     // Never reached, but it makes the lambda a coroutine. Without it the lambda
                     // would be a plain function that throws when called, not from inside the
                     // awaited work.
                     co_return;
                 }),
                 PlatformError);
}

TEST(CaptureTestRuntimeTests, OnlyWorkInsideTheRuntimeIsOnARuntimeThread) {
    CaptureTestRuntime runtime;
    EXPECT_FALSE(runtime.isRuntimeThread());
    bool inside = false;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        inside = runtime.isRuntimeThread();
        co_return;
    });
    runtime.runUntilIdle();
    EXPECT_TRUE(inside);
}

TEST(CaptureTestRuntimeTests, UptimeMovesWithAdvanceAndStandsStillInASuspend) {
    // Both clocks start from this value in nanoseconds, so the readings below are taken relative
    // to it.
    CaptureTestRuntime runtime(5'000'000'000);
    std::vector<std::pair<int64_t, int64_t>> seen;  // (continuous, uptime) in ms since the start, at each firing
    auto look = [&] {
        seen.emplace_back(elapsedWholeMilliseconds(5'000'000'000, runtime.nowNanoseconds()),
                          elapsedWholeMilliseconds(5'000'000'000, runtime.uptimeNanoseconds()));
    };
    for (int64_t ms : {100, 300, 5'000, 5'000}) runtime.timers().schedule(runtime.timers().deadlineAfter(ms), look);
    runtime.advance(200);
    runtime.suspend(10'000);  // the timers due at 300 and 5000 fire at the wake, late, in order
    runtime.advance(50);
    // The advance to 200 fires the first timer at 100 on both clocks. The suspend then moves the
    // continuous clock to 10,200 and leaves uptime at 200, so the three overdue timers all see
    // that pair.
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{100, 100}, {10'200, 200}, {10'200, 200}, {10'200, 200}}));
    EXPECT_EQ(runtime.elapsedMilliseconds(), 10'250);
    EXPECT_EQ(elapsedWholeMilliseconds(5'000'000'000, runtime.uptimeNanoseconds()), 250);
    // Zero and negative lengths change nothing; in particular the clock cannot be moved back this
    // way.
    runtime.suspend(0);
    runtime.suspend(-5);
    EXPECT_EQ(runtime.elapsedMilliseconds(), 10'250);
}

TEST(CaptureTestRuntimeTests, VirtualTimeOutlivesTheRuntime) {
    std::shared_ptr<const CaptureVirtualTime> time;
    {
        CaptureTestRuntime runtime;
        time = runtime.virtualTime();
        runtime.advance(20);
        runtime.suspend(30);
        EXPECT_EQ(time->nowNanoseconds(), runtime.nowNanoseconds());
        // The cast to the base class makes both sides the same pointer type, so this compares
        // identity and not just equal readings.
        EXPECT_EQ(&runtime.timers().clock(), static_cast<const ContinuousClock*>(time.get())) << "the timers' own clock";
    }
    // 20 ms of advance count on both clocks and 30 ms of suspend only on the continuous one: 50 -
    // 20 = 30 ms, or 30,000,000 ns.
    EXPECT_EQ(time->nowNanoseconds() - time->uptimeNanoseconds(), 30'000'000);
}

TEST(CaptureTestRuntimeTests, EndHooksRunOnceAtTheStartOfTheRuntimesDestruction) {
    // Declared outside the block, along with lifetime, because hooks write to it during the
    // runtime's destruction and it is read afterwards.
    std::vector<std::string> ran;
    std::shared_ptr<CaptureRuntimeLifetime> lifetime;
    {
        CaptureTestRuntime runtime;
        lifetime = runtime.lifetime();
        CaptureTimerService* timers = &runtime.timers();
        auto pendingTimer = std::make_shared<int>(0);
        timers->schedule(timers->deadlineAfter(1000), [pendingTimer] {});
        std::weak_ptr<int> timerStillPending = pendingTimer;
        pendingTimer.reset();
        ASSERT_TRUE(lifetime->addEndHook([&] {
            // The timers still exist, with what they hold.
            ran.push_back(timerStillPending.expired() ? "timers gone" : "timers alive");
            ran.push_back(lifetime->hasEnded() ? "ended" : "not ended");
        }));
        // A successful add returns an id, which is what removeEndHook needs; the removed hook must
        // leave no entry in ran.
        auto removed = lifetime->addEndHook([&] { ran.push_back("removed hook"); });
        ASSERT_TRUE(removed);
        lifetime->removeEndHook(*removed);
        EXPECT_FALSE(lifetime->hasEnded());
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"timers alive", "ended"}));
    // After the end, new hooks and deliveries are turned down with a false result, and the late
    // hook is not run either.
    EXPECT_FALSE(lifetime->addEndHook([&] { ran.push_back("too late"); }));
    EXPECT_FALSE(lifetime->deliver([] {}));
    EXPECT_EQ(ran.size(), 2u);
}

struct ElapsedCase {
    const char* name;
    int64_t start;
    int64_t end;
    int64_t expected;
};

class ElapsedTests : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedTests, WholeMillisecondsRoundDownAndNeverGoNegative) {
    const auto& c = GetParam();
    EXPECT_EQ(elapsedWholeMilliseconds(c.start, c.end), c.expected);
}

// A reading that goes backwards gives 0. In the widest case the difference is 2^64 - 1 ns, too
// large for int64_t, although the result of 18,446,744,073,709 ms fits; a plain signed subtraction
// would overflow.
INSTANTIATE_TEST_SUITE_P(
    Readings, ElapsedTests,
    ::testing::Values(ElapsedCase{"same", 5'000'000, 5'000'000, 0}, ElapsedCase{"belowOne", 0, 999'999, 0},
                      ElapsedCase{"exactlyOne", 0, 1'000'000, 1}, ElapsedCase{"roundsDown", 0, 1'999'999, 1},
                      ElapsedCase{"backwards", 10'000'000, 1, 0},
                      ElapsedCase{"wide", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                  18'446'744'073'709}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContinuousClockTests, BoottimeCountsAtLeastAsMuchAsMonotonic) {
    // CLOCK_BOOTTIME includes suspended time; it never reads below the
    // monotonic clock, and it never goes backwards.
    SystemContinuousClock clock;
    // Must be read before the continuous clock. On a machine that has never suspended the two run
    // level, so a later monotonic reading could exceed first and fail the comparison.
    int64_t monotonic = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t first = clock.nowNanoseconds();
    int64_t second = clock.nowNanoseconds();
    EXPECT_GE(first, monotonic);
    EXPECT_GE(second, first);
}

}  // namespace
}  // namespace CaptureFoundation
