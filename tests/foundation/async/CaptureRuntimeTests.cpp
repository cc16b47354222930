/*
 * Exercises the runtime on its own threads: how turns of a strand are counted, how its timers
 * measure, cancel and order waits, which threads run tasks, and that blocking on the runtime from
 * within is refused. Timing checks use bounds that hold on a slow machine too, and flags or
 * counters shared with the pool threads tell the test when it may look.
 */
#include "foundation/async/CaptureRuntime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "foundation/async/CaptureRuntimeHandlerRuns.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "foundation/async/ContinuousClock.h"

namespace CaptureFoundation {
namespace {

using boost::asio::awaitable;

// A strand's turn is one handler run of the runtime's threads, however many
// of the strand's handlers it runs.
TEST(CaptureRuntimeTests, HandlerRunsCountEachStrandTurnOnce) {
    CaptureRuntime runtime(1);
    const CaptureStrand strand = runtime.makeStrand();
    // The count moves just after a handler returns: wait for it to reach `at least`.
    const auto countReaching = [&](std::uint64_t atLeast) {
        // The loop gives up after ten million yields, so a count that never arrives fails an
        // expectation instead of hanging the test.
        for (int i = 0; i < 10'000'000 && handlerRunCount(runtime) < atLeast; ++i) std::this_thread::yield();
        return handlerRunCount(runtime);
    };
    std::atomic<int> ran{0};
    boost::asio::post(strand, [&] { ++ran; });
    const std::uint64_t first = countReaching(1);
    EXPECT_EQ(first, 1u) << "one handler on an idle runtime";
    // Three handlers queued behind one that holds the strand: the strand
    // runs them in its turns, not one turn each plus the pool's.
    std::atomic<bool> release{false};
    // Occupies the strand until release is set, so the three handlers posted next have to queue up
    // behind it.
    boost::asio::post(strand, [&] {
        while (!release.load()) std::this_thread::yield();
    });
    for (int i = 0; i < 3; ++i) boost::asio::post(strand, [&] { ++ran; });
    release = true;
    while (ran.load() < 4) std::this_thread::yield();
    const std::uint64_t after = countReaching(first + 1);
    EXPECT_GE(after, first + 1);
    // Four handlers are run here, the blocker and three increments. They may share one turn or
    // spill into a second, so the count goes from 1 to 2 or 3; a turn for each would have made it
    // 5.
    EXPECT_LE(after, first + 2);
    CaptureTestRuntime manual;
    EXPECT_EQ(handlerRunCount(manual), 0u) << "a runtime driven by its owner's calls counts nothing";
}

TEST(CaptureRuntimeTests, SystemTimerWaitsOnTheContinuousClock) {
    CaptureRuntime runtime(1);
    SystemContinuousClock clock;
    int64_t start = clock.nowNanoseconds();
    bool elapsed = runtime.blockOn([&]() -> awaitable<bool> { co_return co_await runtime.timers().sleepFor(20); });
    EXPECT_TRUE(elapsed);
    // Only a lower bound is checked, since a busy machine may wake the sleeper late but must not
    // wake it early.
    EXPECT_GE(elapsedWholeMilliseconds(start, clock.nowNanoseconds()), 20);
}

TEST(CaptureRuntimeTests, CancellingASystemTimerWaitEndsItAtOnce) {
    CaptureRuntime runtime(1);
    SystemContinuousClock clock;
    std::atomic<bool> sleeping{false};
    int64_t start = clock.nowNanoseconds();
    auto task = runtime.spawn([&]() -> awaitable<bool> {
        // Set just before the wait begins, so the cancel may arrive ahead of the sleep or during
        // it; either way the sleep has to end early with false.
        sleeping = true;
        co_return co_await runtime.timers().sleepFor(60'000);
    });
    while (!sleeping) std::this_thread::yield();
    task.cancel();
    task.waitBlocking();
    EXPECT_FALSE(task.result());
    // Far below the minute it would otherwise have slept.
    EXPECT_LT(elapsedWholeMilliseconds(start, clock.nowNanoseconds()), 30'000);
}

TEST(CaptureRuntimeTests, SystemTimersFireInDeadlineOrder) {
    CaptureRuntime runtime(1);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> fired{0};
    auto& timers = runtime.timers();
    // The first deadline lies 30 ms ahead, which leaves time to register all three. Deadlines are
    // in nanoseconds, so offset 20 means 20'000'000 after base.
    int64_t base = timers.deadlineAfter(30);
    // Scheduled out of order; all deadlines lie in the future.
    for (int offset : {20, 0, 10}) {
        timers.schedule(base + offset * 1'000'000, [&, offset] {
            std::lock_guard lock(mutex);
            order.push_back(offset);
            ++fired;
        });
    }
    while (fired.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The counter is raised inside the lock, so the last callback may still hold the mutex when
    // the loop ends; taking it here waits for that callback to let go.
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 10, 20}));
}

TEST(CaptureRuntimeTests, TasksRunOnThePoolThreads) {
    CaptureRuntime runtime(3);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<CaptureTask<void>> tasks;
    for (int i = 0; i < 30; ++i) {
        tasks.push_back(runtime.spawn([&]() -> awaitable<void> {
            EXPECT_TRUE(runtime.isRuntimeThread());
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            co_return;
        }));
    }
    for (auto& task : tasks) task.waitBlocking();
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
    // How many of the three threads get work is up to scheduling, so anything from one to three is
    // accepted.
    EXPECT_LE(threads.size(), 3u);
    EXPECT_GE(threads.size(), 1u);
}

TEST(CaptureRuntimeTests, BlockOnIsRefusedOnARuntimeThread) {
    CaptureRuntime runtime(1);
    // The inner blockOn() would wait on the runtime's only thread for work that this same thread
    // has to run. It must throw instead of deadlocking.
    bool refused = runtime.blockOn([&]() -> awaitable<bool> {
        try {
            runtime.blockOn([]() -> awaitable<void> { co_return; });
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    });
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace CaptureFoundation
