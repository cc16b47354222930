/*
 * Tests how long the retry sleeper suspends a coroutine and what ends the wait early. Most tests
 * spawn a task on a simulated runtime, move its time by hand, and then look at the task's state,
 * the elapsed time and the pending timers. Cancellation is covered both during a sleep and before
 * it. The last test waits on a real runtime and measures with the system clock.
 */
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "foundation/async/ContinuousClock.h"

namespace CaptureClientCore {
namespace {

using boost::asio::awaitable;
using CaptureFoundation::CaptureTestRuntime;

struct ImmediateCase {
    const char* name;
    int64_t milliseconds;
};

class ImmediateSleepTests : public ::testing::TestWithParam<ImmediateCase> {};

TEST_P(ImmediateSleepTests, CountsBelowOneReturnAtOnce) {
    CaptureTestRuntime runtime;
    TaskCaptureRetrySleeper sleeper(runtime);
    int64_t ms = GetParam().milliseconds;
    auto task = runtime.spawn([&sleeper, ms]() -> awaitable<void> { co_await sleeper.sleep(ms); });
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_NO_THROW(task.result());
    // Zero timers and zero elapsed time show that the call finished without a wait, not after a
    // very short one.
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
    EXPECT_EQ(runtime.elapsedMilliseconds(), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, ImmediateSleepTests,
                         ::testing::Values(ImmediateCase{"zero", 0}, ImmediateCase{"minusFive", -5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureRetrySleeperTests, WaitsTheGivenMillisecondsOfContinuousTime) {
    CaptureTestRuntime runtime;
    std::unique_ptr<CaptureRetrySleeper> sleeper = std::make_unique<TaskCaptureRetrySleeper>(runtime);
    // No elapsed time equals -1, so the final check also proves that the coroutine got past its
    // sleep.
    int64_t wokeAt = -1;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        co_await sleeper->sleep(250);
        wokeAt = runtime.elapsedMilliseconds();
    });
    // One millisecond short of the wait, then the last one: 249 + 1 = 250 pins the wake-up to the
    // exact tick.
    runtime.advance(249);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(wokeAt, 250);
}

TEST(CaptureRetrySleeperTests, CancellingTheTaskEndsTheSleepAtOnceWithoutAnError) {
    CaptureTestRuntime runtime;
    TaskCaptureRetrySleeper sleeper(runtime);
    bool cancelledAfter = false;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        co_await sleeper.sleep(10'000);
        cancelledAfter = CaptureFoundation::isCurrentTaskCancelled();
    });
    // Lets the task reach its sleep first. Without this the test would repeat the case of a task
    // cancelled before it sleeps.
    runtime.runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    task.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_NO_THROW(task.result()) << "the cancellation is not reported as an error";
    EXPECT_TRUE(cancelledAfter) << "callers test for cancellation after the wait";
    // The clock still stands at 0, so the cancellation woke the task and not the 10'000 ms timer.
    // The zero timer count below shows that the abandoned timer was removed too.
    EXPECT_EQ(runtime.elapsedMilliseconds(), 0);
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST(CaptureRetrySleeperTests, ASleepInAnAlreadyCancelledTaskReturnsAtOnce) {
    CaptureTestRuntime runtime;
    TaskCaptureRetrySleeper sleeper(runtime.timers());
    auto task = runtime.spawn([&]() -> awaitable<void> { co_await sleeper.sleep(10'000); });
    // Cancelled before the runtime is driven, unlike the test above, so the cancellation is
    // already pending when runUntilIdle() runs.
    task.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_NO_THROW(task.result());
    EXPECT_EQ(runtime.elapsedMilliseconds(), 0);
}

TEST(CaptureRetrySleeperTests, SuspendsOnlyTheCallingTask) {
    CaptureTestRuntime runtime;
    TaskCaptureRetrySleeper sleeper(runtime);
    auto sleeping = runtime.spawn([&]() -> awaitable<void> { co_await sleeper.sleep(1000); });
    auto other = runtime.spawn([&]() -> awaitable<int64_t> { co_return 1; });
    runtime.runUntilIdle();
    // The second task completes at time 0 while the first still waits, so the sleep does not block
    // the runtime they share.
    EXPECT_TRUE(other.isFinished());
    EXPECT_FALSE(sleeping.isFinished());
    runtime.advance(1000);
    EXPECT_TRUE(sleeping.isFinished());
}

TEST(CaptureRetrySleeperTests, RealSleepWaitsOnTheSystemContinuousClock) {
    CaptureFoundation::CaptureRuntime runtime(1);
    TaskCaptureRetrySleeper sleeper(runtime);
    CaptureFoundation::SystemContinuousClock clock;
    int64_t start = clock.nowNanoseconds();
    runtime.blockOn([&]() -> awaitable<void> { co_await sleeper.sleep(5); });
    // Only a lower bound is checked, because a real system may wake the task late. The start is
    // read before the sleep, so the measured span contains all of it.
    EXPECT_GE(CaptureFoundation::elapsedWholeMilliseconds(start, clock.nowNanoseconds()), 5);
}

}  // namespace
}  // namespace CaptureClientCore
