/*
 * Pins down how a one-shot continuation hands a result from a callback or another thread back to a
 * suspended coroutine. In the single-threaded cases a waiter is spawned on a runtime that moves
 * only when the test drives it, its continuation is resumed or dropped, and the runtime is driven
 * again to see what the waiter got. Since the wake-up is posted, a check placed between the two
 * drives sees the state before the waiter continues. The racing cases use pool and plain threads
 * instead and repeat for many rounds, because a single round rarely hits the overlap they are
 * after.
 */
#include "foundation/async/CaptureContinuation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTestRuntime.h"

namespace CaptureFoundation {
namespace {

using boost::asio::awaitable;

// The code is the tag of the resume that delivered the error, so a test can tell a first error
// from a second one although both carry the same message.
class TestError final : public CaptureError {
public:
    explicit TestError(int64_t code) : CaptureError("test error"), code_(code) {}
    std::string qualifiedTypeName() const override { return "CaptureFoundation.TestError"; }
    int64_t code() const override { return code_; }

private:
    int64_t code_;
};

TEST(CaptureContinuationTests, ResumeIsPostedNotRunInline) {
    CaptureTestRuntime runtime;
    // The copy kept here holds the continuation open after install has returned; without it the
    // waiter would be woken as abandoned. The optional also lets a test drop that copy at a chosen
    // moment.
    std::optional<CaptureContinuation<int64_t>> stored;
    bool waiterRan = false;
    auto task = runtime.spawn([&]() -> awaitable<int64_t> {
        auto install = [&](CaptureContinuation<int64_t> continuation) { stored = continuation; };
        int64_t value = co_await withContinuation<int64_t>(std::move(install));
        waiterRan = true;
        co_return value;
    });
    // Takes the waiter up to its suspension. Install runs on the way there, so stored is set from
    // here on while the task is still unfinished.
    runtime.runUntilIdle();
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(task.isFinished());

    EXPECT_TRUE(stored->resume(17));
    EXPECT_FALSE(waiterRan) << "the waiter must not run inside resume()";
    EXPECT_TRUE(stored->isResumed());

    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), 17);
}

TEST(CaptureContinuationTests, ResumingAtOnceInsideInstallStillWorks) {
    CaptureTestRuntime runtime;
    auto task = runtime.spawn([&]() -> awaitable<std::string> {
        // Resumes while the wait is still being set up. The value has to be kept until the waiter
        // can take it, and the local copy going away afterwards must not count as abandonment.
        auto install = [](CaptureContinuation<std::string> continuation) { continuation.resume("ready"); };
        co_return co_await withContinuation<std::string>(std::move(install));
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), "ready");
}

enum class Resume { value, error };

struct SecondResumeCase {
    const char* name;
    Resume first;
    Resume second;
};

// Runs the same test for the four orders of value and error, since the first outcome has to win
// whatever kind the second one is.
class SecondResumeTests : public ::testing::TestWithParam<SecondResumeCase> {};

TEST_P(SecondResumeTests, SecondResumeIsIgnoredAndReportsFalse) {
    const auto& param = GetParam();
    CaptureTestRuntime runtime;
    std::optional<CaptureContinuation<int64_t>> stored;
    auto task = runtime.spawn([&]() -> awaitable<int64_t> {
        auto install = [&](CaptureContinuation<int64_t> continuation) { stored = continuation; };
        co_return co_await withContinuation<int64_t>(std::move(install));
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(stored.has_value());

    // The two attempts are tagged 1 and 2, so the outcome shows which one got through. For
    // errorThenValue the first call delivers TestError(1) and returns true, the second returns
    // false, and result() throws code 1 instead of giving 2.
    auto apply = [&](Resume how, int64_t tag) {
        return how == Resume::value ? stored->resume(tag)
                                    : stored->resumeThrowing(std::make_exception_ptr(TestError(tag)));
    };
    EXPECT_TRUE(apply(param.first, 1));
    EXPECT_FALSE(apply(param.second, 2));
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());

    if (param.first == Resume::value) {
        EXPECT_EQ(task.result(), 1);
    } else {
        try {
            task.result();
            // Reached when result() returns normally, which would mean that the first error was
            // lost.
            FAIL() << "expected the first error";
        } catch (const TestError& error) {
            EXPECT_EQ(error.code(), 1);
        }
    }
}

// The case names become part of the test names, so they have to be unique and, as gtest requires,
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Orders, SecondResumeTests,
                         ::testing::Values(SecondResumeCase{"valueThenValue", Resume::value, Resume::value},
                                           SecondResumeCase{"valueThenError", Resume::value, Resume::error},
                                           SecondResumeCase{"errorThenValue", Resume::error, Resume::value},
                                           SecondResumeCase{"errorThenError", Resume::error, Resume::error}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureContinuationTests, VoidContinuationResumesOnce) {
    CaptureTestRuntime runtime;
    std::optional<CaptureContinuation<void>> stored;
    // A void wait has no value to compare, so the passes beyond the wait are counted: a second
    // resumption getting through would show as 2.
    int resumedCount = 0;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        auto install = [&](CaptureContinuation<void> continuation) { stored = continuation; };
        co_await withContinuation<void>(std::move(install));
        ++resumedCount;
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->resume());
    EXPECT_FALSE(stored->resume());
    runtime.runUntilIdle();
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(resumedCount, 1);
}

TEST(CaptureContinuationTests, DroppingTheLastCopyWakesTheWaiterWithAnError) {
    CaptureTestRuntime runtime;
    std::optional<CaptureContinuation<int64_t>> stored;
    auto task = runtime.spawn([&]() -> awaitable<int64_t> {
        auto install = [&](CaptureContinuation<int64_t> continuation) { stored = continuation; };
        co_return co_await withContinuation<int64_t>(std::move(install));
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(stored.has_value());
    // Install's own parameter went when it returned, so this is the last copy. Its end has to wake
    // the waiter, which would otherwise stay suspended for good.
    stored.reset();
    EXPECT_FALSE(task.isFinished()) << "abandonment is posted like a resumption";
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_THROW(task.result(), AbandonedContinuationError);
}

TEST(CaptureContinuationTests, DroppingAResumedContinuationChangesNothing) {
    CaptureTestRuntime runtime;
    std::optional<CaptureContinuation<int64_t>> stored;
    auto task = runtime.spawn([&]() -> awaitable<int64_t> {
        auto install = [&](CaptureContinuation<int64_t> continuation) { stored = continuation; };
        co_return co_await withContinuation<int64_t>(std::move(install));
    });
    runtime.runUntilIdle();
    stored->resume(5);
    // The waiter has not run yet, but its outcome is already settled as 5. Dropping the last copy
    // in this gap must not replace the value with the abandonment error.
    stored.reset();
    runtime.runUntilIdle();
    EXPECT_EQ(task.result(), 5);
}

// Many threads race to resume one continuation while others drop their
// copies: exactly one resume wins and the waiter sees exactly its value.
TEST(CaptureContinuationTests, RacingResumersAndDroppersResumeExactlyOnce) {
    constexpr int rounds = 200;
    constexpr int resumers = 4;
    constexpr int droppers = 4;
    CaptureRuntime runtime(2);

    for (int round = 0; round < rounds; ++round) {
        // One copy per thread, resumers first: indexes 0 to 3 resume, 4 to 7 just drop.
        std::vector<std::optional<CaptureContinuation<int64_t>>> copies(resumers + droppers);
        std::atomic<int> installed{0};
        auto waiter = runtime.spawn([&]() -> awaitable<int64_t> {
            auto install = [&](CaptureContinuation<int64_t> continuation) {
                for (auto& copy : copies) copy = continuation;
                // Install runs on a pool thread. The release store pairs with the acquire load in
                // the loop below, so the test thread sees every copy written before it hands them
                // out.
                installed.store(1, std::memory_order_release);
            };
            co_return co_await withContinuation<int64_t>(std::move(install));
        });
        while (installed.load(std::memory_order_acquire) == 0) std::this_thread::yield();

        std::atomic<int> winners{0};
        // Starts at -1, which no resumer passes (they use 0 to 3), so a winner that was never
        // stored cannot match the waiter's result.
        std::atomic<int64_t> winner{-1};
        // Holds the threads until all eight have their copy, so that resumes and drops overlap
        // instead of following the order in which the threads were started.
        std::barrier start(resumers + droppers);
        std::vector<std::thread> threads;
        for (int i = 0; i < resumers + droppers; ++i) {
            threads.emplace_back([&, i] {
                auto mine = std::move(copies[i]);
                // Moving out of an optional leaves it engaged, so the slot is emptied explicitly;
                // otherwise the vector could still hold a reference after the thread has dropped
                // its own.
                copies[i].reset();
                start.arrive_and_wait();
                if (i < resumers) {
                    if (mine->resume(i)) {
                        winners.fetch_add(1);
                        winner.store(i);
                    }
                }
                mine.reset();
            });
        }
        for (auto& thread : threads) thread.join();
        // Both waits are needed: the joins make winners and winner final, while the result arrives
        // on a pool thread. The waiter also refers to locals of this round, so it has to end
        // before they go.
        waiter.waitBlocking();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        ASSERT_EQ(waiter.result(), winner.load()) << "round " << round;
    }
}

// When every holder drops its copy at once, the waiter is woken exactly once,
// with the abandonment error.
TEST(CaptureContinuationTests, RacingDroppersAbandonExactlyOnce) {
    constexpr int rounds = 200;
    constexpr int droppers = 6;
    CaptureRuntime runtime(2);

    for (int round = 0; round < rounds; ++round) {
        std::vector<std::optional<CaptureContinuation<int64_t>>> copies(droppers);
        std::atomic<int> installed{0};
        std::atomic<int> wakeups{0};
        auto waiter = runtime.spawn([&]() -> awaitable<void> {
            // Any other ending, a value or a different error, leaves wakeups at 0 and fails the
            // round.
            try {
                auto install = [&](CaptureContinuation<int64_t> continuation) {
                    for (auto& copy : copies) copy = continuation;
                    // The parameter lives on for a moment after this store, so the pool thread can
                    // also turn out to be the last holder.
                    installed.store(1, std::memory_order_release);
                };
                co_await withContinuation<int64_t>(std::move(install));
            } catch (const AbandonedContinuationError&) {
                wakeups.fetch_add(1);
            }
        });
        while (installed.load(std::memory_order_acquire) == 0) std::this_thread::yield();

        std::barrier start(droppers);
        std::vector<std::thread> threads;
        for (int i = 0; i < droppers; ++i) {
            threads.emplace_back([&, i] {
                auto mine = std::move(copies[i]);
                copies[i].reset();
                start.arrive_and_wait();
                mine.reset();
            });
        }
        for (auto& thread : threads) thread.join();
        waiter.waitBlocking();
        ASSERT_EQ(wakeups.load(), 1) << "round " << round;
    }
}

// Another thread resumes a waiter on the test runtime, which the test then
// destroys as soon as the waiter has run: the runtime waits until that
// thread has left its post (its executor copy included), so nothing of the
// runtime is touched after it has gone. Run under a sanitizer to see it.
TEST(CaptureContinuationTests, ARuntimeDestroyedRightAfterAForeignResumeIsNotTouchedAfterwards) {
    for (int round = 0; round < 300; ++round) {
        auto runtime = std::make_unique<CaptureTestRuntime>();
        // An actor's strand, as the sources' waiters use: its last reference
        // may be the resumer's.
        CaptureStrand strand = runtime->makeStrand();
        std::optional<std::thread> resumer;
        auto waiter = CaptureTask<int64_t>::spawn(strand, [&]() -> awaitable<int64_t> {
            auto install = [&](CaptureContinuation<int64_t> continuation) {
                // The thread's closure owns a copy, since install's parameter is gone once install
                // returns.
                resumer.emplace([continuation]() { continuation.resume(7); });
            };
            co_return co_await withContinuation<int64_t>(std::move(install));
        });
        // Gives up the test's own reference; it would otherwise still be held when the runtime is
        // destroyed, and the resumer's could never be the last.
        strand = CaptureStrand();
        ASSERT_TRUE(runtime->runUntil([&] { return waiter.isFinished(); })) << "round " << round;
        EXPECT_EQ(waiter.result(), 7);
        // Comes before the join on purpose. Joining first would put the resumer's exit ahead of
        // the teardown and leave no overlap to test.
        runtime.reset();
        resumer->join();
    }
}

}  // namespace
}  // namespace CaptureFoundation
