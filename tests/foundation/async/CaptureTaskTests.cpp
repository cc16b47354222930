/*
 * Covers the life of a task from spawn to its end: results and errors, joining, cancellation and
 * its handlers, and how running code finds the task it belongs to. Almost all cases run on a
 * manually driven runtime in the same steps: drive the task to a parked wait, act on it from
 * outside, release it and drive again, so the order of events is fixed. The last case leaves that
 * pattern and lets a second thread cancel while the task is leaving its handler scopes.
 */
#include "foundation/async/CaptureTask.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTestRuntime.h"

namespace CaptureFoundation {
namespace {

using boost::asio::awaitable;

// A plain function called from inside a coroutine.
bool askFromPlainFunction() { return isCurrentTaskCancelled(); }

// Has a coroutine frame of its own but is not a task, so it has to see the flag of the task that
// awaits it.
awaitable<bool> askFromNestedCoroutine() { co_return isCurrentTaskCancelled(); }

// Suspends until the test resumes it.
struct Parking {
    // Empty until park() has been driven to its suspension. Releasing before that point fails the
    // test.
    std::optional<CaptureContinuation<void>> continuation;
    awaitable<void> park() {
        // Keeps a plain this, so the Parking object has to outlive the coroutine that waits in it.
        auto install = [this](CaptureContinuation<void> c) { continuation = c; };
        co_await withContinuation<void>(std::move(install));
    }
    void release() {
        // A failed ASSERT returns from release() alone; the calling test goes on with its task
        // still parked.
        ASSERT_TRUE(continuation.has_value());
        continuation->resume();
    }
};

TEST(CaptureTaskTests, ValueResultAndJoin) {
    CaptureTestRuntime runtime;
    auto task = runtime.spawn([]() -> awaitable<int64_t> { co_return 42; });
    EXPECT_FALSE(task.isFinished()) << "spawn does not run the body inline";
    std::optional<int64_t> seen;
    bool joined = false;
    // Uses both ways of waiting: join() tells that the task has ended, and value() then hands out
    // the result, which result() can still read afterwards.
    auto waiter = runtime.spawn([&]() -> awaitable<void> {
        co_await task.join();
        joined = true;
        seen = co_await task.value();
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), 42);
    EXPECT_TRUE(joined);
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(task.error(), nullptr);
}

// The turns of its executor a task costs: one to start, one per resumption
// after a hop, none to end it (its frame goes in the turn the body ended in).
TEST(CaptureTaskTests, EndingATaskCostsNoTurnOfItsOwn) {
    for (const bool onStrand : {false, true}) {
        CaptureTestRuntime runtime;
        // The type-erased executor lets the same body run on a strand and on the runtime's plain
        // executor, and both must cost the same number of turns.
        const boost::asio::any_io_executor executor = onStrand ? runtime.makeStrand() : runtime.executor();
        auto quick = CaptureTask<int64_t>::spawn(executor, []() -> awaitable<int64_t> { co_return 7; });
        // runUntilIdle() returns the number of turns it ran. A separate turn for the end of the
        // task or for freeing its frame would make this 2.
        EXPECT_EQ(runtime.runUntilIdle(), 1u) << "a body that never leaves its executor, strand " << onStrand;
        EXPECT_EQ(quick.result(), 7);
        EXPECT_EQ(runtime.liveTaskCount(), 0u) << "its frame is gone";

        Parking parking;
        auto parked = CaptureTask<void>::spawn(executor, [&]() -> awaitable<void> { co_await parking.park(); });
        EXPECT_EQ(runtime.runUntilIdle(), 1u) << "to the park, strand " << onStrand;
        parking.release();
        // One turn covers the resumption, the rest of the body and the end of the task.
        EXPECT_EQ(runtime.runUntilIdle(), 1u) << "from the resumption to the end, strand " << onStrand;
        EXPECT_TRUE(parked.isFinished());
        EXPECT_EQ(runtime.liveTaskCount(), 0u);
    }
}

TEST(CaptureTaskTests, ResultBeforeTheEndIsALogicError) {
    CaptureTestRuntime runtime;
    Parking parking;
    auto task = runtime.spawn([&]() -> awaitable<int64_t> {
        co_await parking.park();
        co_return 1;
    });
    runtime.runUntilIdle();
    // result() does not wait: on an unfinished task it throws at once. The early call leaves the
    // task unharmed, as the later one still gets 1.
    EXPECT_THROW(task.result(), std::logic_error);
    parking.release();
    runtime.runUntilIdle();
    EXPECT_EQ(task.result(), 1);
}

TEST(CaptureTaskTests, GenerationTagIsKept) {
    CaptureTestRuntime runtime;
    // The optional second argument of spawn() is the tag. It can be read before the task has run,
    // and a task spawned without one reports nullopt.
    auto tagged = runtime.spawn([]() -> awaitable<void> { co_return; }, 7);
    auto untagged = runtime.spawn([]() -> awaitable<void> { co_return; });
    EXPECT_EQ(tagged.generation(), std::optional<int64_t>(7));
    EXPECT_EQ(untagged.generation(), std::nullopt);
    runtime.runUntilIdle();
}

// Code that asks about cancellation can also be called from a plain thread. There is no task then,
// so the queries answer null and false, and the check does not throw.
TEST(CaptureTaskTests, CurrentTaskQueriesOutsideATask) {
    EXPECT_EQ(currentTask(), nullptr);
    EXPECT_FALSE(isCurrentTaskCancelled());
    EXPECT_NO_THROW(checkCancellation());
}

TEST(CaptureTaskTests, CancelBeforeTheBodyStartsIsSticky) {
    CaptureTestRuntime runtime;
    std::vector<std::string> log;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        log.push_back(isCurrentTaskCancelled() ? "cancelled at start" : "running");
        // A cancel before the start does not keep the body from running; it takes effect where the
        // body asks. This call throws, so "after check" is never logged and result() reports
        // CancellationError.
        checkCancellation();
        log.push_back("after check");
        co_return;
    });
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(log, std::vector<std::string>{"cancelled at start"});
    EXPECT_THROW(task.result(), CancellationError);
    EXPECT_TRUE(task.isCancelled()) << "the flag never clears";
}

TEST(CaptureTaskTests, CancellationIsVisibleFromPlainFunctionsAndNestedCoroutinesAfterResuming) {
    CaptureTestRuntime runtime;
    Parking parking;
    std::vector<bool> seen;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        seen.push_back(askFromPlainFunction());
        co_await parking.park();  // resumed from the test thread
        seen.push_back(askFromPlainFunction());
        seen.push_back(co_await askFromNestedCoroutine());
    });
    runtime.runUntilIdle();
    // Cancelled while parked, so the first query has already answered false and the two after the
    // resumption must answer true.
    task.cancel();
    parking.release();
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(seen, (std::vector<bool>{false, true, true}));
    EXPECT_FALSE(isCurrentTaskCancelled()) << "the test thread is outside the task again";
}

TEST(CaptureTaskTests, CurrentTaskIsThisTask) {
    CaptureTestRuntime runtime;
    std::shared_ptr<CaptureTaskState> inside;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        // Compared below with the state behind the handle: both have to be the same object, not
        // just equal ones.
        inside = currentTask();
        co_return;
    });
    runtime.runUntilIdle();
    EXPECT_EQ(inside, task.state());
}

TEST(CaptureTaskTests, CancelWakesASleepingTimerWaitAtOnce) {
    CaptureTestRuntime runtime;
    std::optional<bool> slept;
    auto task = runtime.spawn([&]() -> awaitable<void> { slept = co_await runtime.timers().sleepFor(10'000); });
    runtime.runUntilIdle();
    EXPECT_EQ(runtime.pendingTimerCount(), 1u);
    task.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // Tells a sleep that was cut short (false) from one that ran its full time (true) and from a
    // body that never got past it (nullopt).
    EXPECT_EQ(slept, std::optional<bool>(false));
    // No time has passed on the runtime's clock, so it was the cancel that ended the wait and not
    // the 10'000 ms running out.
    EXPECT_EQ(runtime.elapsedMilliseconds(), 0);
    EXPECT_EQ(runtime.pendingTimerCount(), 0u) << "the timer is withdrawn";
}

TEST(CaptureTaskTests, HandlerRunsAtOnceWhenAlreadyCancelled) {
    CaptureTestRuntime runtime;
    std::vector<std::string> log;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        auto operation = [&]() -> awaitable<void> {
            log.push_back("operation");
            co_return;
        };
        auto onCancel = [&] { log.push_back("handler"); };
        // The awaitable is created here, but its body starts only when awaited. A handler for a
        // task that is already cancelled can therefore run before the operation, which still runs
        // in full.
        co_await withTaskCancellationHandler(operation(), onCancel);
        log.push_back("after");
    });
    task.cancel();
    runtime.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"handler", "operation", "after"}));
}

TEST(CaptureTaskTests, HandlerRunsInsideCancelWhileTheOperationRuns) {
    CaptureTestRuntime runtime;
    Parking parking;
    std::vector<std::string> log;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        // Runs synchronously on the thread that calls cancel(), which is why its entry comes
        // before "cancel returned".
        auto onCancel = [&] { log.push_back("handler"); };
        co_await withTaskCancellationHandler(parking.park(), onCancel);
        log.push_back("operation ended");
    });
    runtime.runUntilIdle();
    EXPECT_TRUE(log.empty());
    task.cancel();
    log.push_back("cancel returned");
    task.cancel();  // a second cancel runs nothing again
    // The handler here does not end the operation, so the parked wait still has to be released by
    // hand.
    parking.release();
    runtime.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"handler", "cancel returned", "operation ended"}));
}

TEST(CaptureTaskTests, NestedHandlersRunInnermostFirst) {
    CaptureTestRuntime runtime;
    Parking parking;
    std::vector<std::string> log;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        auto inner = [&]() -> awaitable<void> {
            // Registered after the outer handler, as the outer scope is entered first. On cancel
            // the order is reversed, and the inner scope's handler runs before that of the scope
            // around it.
            auto onCancel = [&] { log.push_back("inner"); };
            co_await withTaskCancellationHandler(parking.park(), onCancel);
        };
        auto onCancel = [&] { log.push_back("outer"); };
        co_await withTaskCancellationHandler(inner(), onCancel);
    });
    runtime.runUntilIdle();
    task.cancel();
    parking.release();
    runtime.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"inner", "outer"}));
}

TEST(CaptureTaskTests, HandlerIsRemovedWhenTheOperationEnds) {
    CaptureTestRuntime runtime;
    Parking parking;
    int handlerRuns = 0;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        auto quick = []() -> awaitable<void> { co_return; };
        auto onCancel = [&] { ++handlerRuns; };
        co_await withTaskCancellationHandler(quick(), onCancel);
        // Keeps the task alive past the end of the handler's scope, so that the cancel reaches a
        // running task whose handler must already be gone.
        co_await parking.park();
    });
    runtime.runUntilIdle();
    task.cancel();
    parking.release();
    runtime.runUntilIdle();
    EXPECT_EQ(handlerRuns, 0);
}

TEST(CaptureTaskTests, HandlerIsRemovedWhenTheOperationThrows) {
    CaptureTestRuntime runtime;
    Parking parking;
    int handlerRuns = 0;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        auto failing = []() -> awaitable<void> {
            throw PlatformError("test", 3);
            // Never reached, but it makes the lambda a coroutine, so the error comes out of the
            // awaited operation and not out of the call that creates it.
            co_return;
        };
        try {
            auto onCancel = [&] { ++handlerRuns; };
            co_await withTaskCancellationHandler(failing(), onCancel);
        } catch (const PlatformError&) {
        }
        co_await parking.park();
    });
    runtime.runUntilIdle();
    task.cancel();
    parking.release();
    runtime.runUntilIdle();
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(handlerRuns, 0);
}

TEST(CaptureTaskTests, JoinAfterFailureWaitsAndValueRethrows) {
    CaptureTestRuntime runtime;
    auto failing = runtime.spawn([]() -> awaitable<int64_t> {
        throw PlatformError("NSOSStatusErrorDomain", -50);
        co_return 0;
    });
    bool joined = false;
    std::optional<ErrorIdentity> rethrown;
    auto waiter = runtime.spawn([&]() -> awaitable<void> {
        // Waits for the end of the task whatever that end is. The failure shows up only in value()
        // below.
        co_await failing.join();  // never throws
        joined = true;
        try {
            co_await failing.value();
        } catch (const std::exception& error) {
            rethrown = identify(error);
        }
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(waiter.isFinished());
    EXPECT_NO_THROW(waiter.result());
    EXPECT_TRUE(joined);
    ASSERT_TRUE(rethrown.has_value());
    EXPECT_EQ(rethrown->domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(rethrown->code, -50);
    // The error stays with the task: value() has already rethrown it once, and result() must still
    // throw it.
    EXPECT_THROW(failing.result(), PlatformError);
    EXPECT_NE(failing.error(), nullptr);
}

TEST(CaptureTaskTests, JoiningAFinishedTaskReturns) {
    CaptureTestRuntime runtime;
    auto task = runtime.spawn([]() -> awaitable<void> { co_return; });
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // The task ended before anyone joined it, so no wake-up is still to come. join() has to notice
    // the finished state, or this waiter would hang.
    auto waiter = runtime.spawn([&]() -> awaitable<void> { co_await task.join(); });
    runtime.runUntilIdle();
    EXPECT_TRUE(waiter.isFinished());
}

TEST(CaptureTaskTests, EveryJoinerIsWoken) {
    CaptureTestRuntime runtime;
    Parking parking;
    auto task = runtime.spawn([&]() -> awaitable<int64_t> {
        co_await parking.park();
        co_return 3;
    });
    std::vector<int64_t> seen;
    std::vector<CaptureTask<void>> joiners;
    for (int i = 0; i < 3; ++i) {
        // Three separate waits on one task, each of which has to get its own copy of the value.
        // The list needs no lock, since the test runtime runs the joiners one after another.
        joiners.push_back(runtime.spawn([&]() -> awaitable<void> { seen.push_back(co_await task.value()); }));
    }
    runtime.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    parking.release();
    runtime.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<int64_t>{3, 3, 3}));
}

// Tasks are top-level: cancelling a task that awaits another one neither
// cancels the other nor cuts the wait short.
TEST(CaptureTaskTests, AwaitingAnotherTaskDoesNotPassCancellationOn) {
    CaptureTestRuntime runtime;
    Parking parking;
    // Starts as true, so that the final false proves the child's body has written it.
    bool childSawCancel = true;
    auto child = runtime.spawn([&]() -> awaitable<int64_t> {
        co_await parking.park();
        childSawCancel = isCurrentTaskCancelled();
        co_return 9;
    });
    std::optional<int64_t> parentSaw;
    auto parent = runtime.spawn([&]() -> awaitable<void> { parentSaw = co_await child.value(); });
    runtime.runUntilIdle();
    parent.cancel();
    // Gives a wrongly delivered wake-up the chance to run before the checks; without this drive
    // the parent would look unfinished in any case.
    runtime.runUntilIdle();
    EXPECT_FALSE(parent.isFinished()) << "the wait is not cut short";
    EXPECT_FALSE(child.isCancelled());
    parking.release();
    runtime.runUntilIdle();
    EXPECT_FALSE(childSawCancel);
    EXPECT_EQ(parentSaw, std::optional<int64_t>(9));
}

TEST(CaptureTaskTests, ATaskSpawnedInsideACancelledTaskIsNotCancelled) {
    CaptureTestRuntime runtime;
    std::optional<CaptureTask<bool>> inner;
    auto outer = runtime.spawn([&]() -> awaitable<void> {
        // Spawned while the current task is already cancelled, which is the moment when a flag
        // could be passed on. The inner task is queued during the drive and runs within the same
        // one.
        inner = runtime.spawn([]() -> awaitable<bool> { co_return isCurrentTaskCancelled(); });
        co_return;
    });
    outer.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(inner.has_value());
    EXPECT_FALSE(inner->result());
}

TEST(CaptureTaskTests, ExecutorKeepingCurrentTaskCarriesTheTaskElsewhere) {
    CaptureTestRuntime runtime;
    std::optional<bool> seenElsewhere;
    std::shared_ptr<CaptureTaskState> taskElsewhere;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        auto strand = runtime.makeStrand();
        auto elsewhere = [&]() -> awaitable<void> {
            seenElsewhere = isCurrentTaskCancelled();
            taskElsewhere = currentTask();
            co_return;
        };
        // co_spawn starts a bare Asio coroutine on the strand, not a task of its own. The wrapped
        // executor makes the code there see the awaiting task as current, including its cancelled
        // flag.
        co_await boost::asio::co_spawn(executorKeepingCurrentTask(strand), elsewhere, boost::asio::use_awaitable);
    });
    task.cancel();
    runtime.runUntilIdle();
    EXPECT_EQ(seenElsewhere, std::optional<bool>(true));
    EXPECT_EQ(taskElsewhere, task.state());
}

// Cancelling from a foreign thread while the task leaves its handler scopes:
// a handler either runs inside its scope or not at all. The inner handler
// lets the task go on and waits until it has resumed, so the task's exit
// from both scopes races the cancelling thread's run of the outer handler;
// that handler then lingers a little to give a late exit time to happen.
// (Under AddressSanitizer a late run also reads freed memory: the handler
// reads a local of the task's frame by reference.)
TEST(CaptureTaskTests, NestedCancelFromAnotherThreadNeverRunsAHandlerAfterItsScope) {
    constexpr int rounds = 2000;
    // Held through a shared_ptr by the closures, so that a handler running too late still has live
    // counters to report to.
    struct Round {
        std::atomic<bool> parked{false};
        std::atomic<bool> resumed{false};
        std::atomic<bool> outerScopeOpen{true};
        std::atomic<int> outerRuns{0};
        std::atomic<int> outerRunsOutsideScope{0};
        // Guards the continuation, which a pool thread stores and the cancelling thread takes out.
        std::mutex mutex;
        std::optional<CaptureContinuation<void>> continuation;
    };
    CaptureRuntime runtime(2);
    int outerRuns = 0;
    int lateRuns = 0;
    for (int i = 0; i < rounds; ++i) {
        auto round = std::make_shared<Round>();
        auto task = runtime.spawn([round]() -> awaitable<void> {
            auto park = [round]() -> awaitable<void> {
                auto install = [round](CaptureContinuation<void> c) {
                    std::lock_guard lock(round->mutex);
                    round->continuation = std::move(c);
                    // Set after the continuation is in place. The test cancels once it sees this
                    // flag, so the inner handler finds something to resume.
                    round->parked = true;
                };
                co_await withContinuation<void>(std::move(install));
                round->resumed = true;
            };
            auto inner = [round, &park]() -> awaitable<void> {
                auto release = [round] {
                    std::optional<CaptureContinuation<void>> c;
                    {
                        std::lock_guard lock(round->mutex);
                        // Takes the continuation out under the lock and resumes it after letting
                        // go, so the lock is not held during the resumption.
                        c.swap(round->continuation);
                    }
                    if (c) c->resume();
                    // Keeps cancel() inside the inner handler until the task is moving again. The
                    // flag is set within park(), before the inner scope is left, so this wait does
                    // not depend on that exit; the limit on the spins keeps a lost resumption from
                    // hanging the test.
                    for (int spin = 0; spin < 100'000 && !round->resumed; ++spin) std::this_thread::yield();
                };
                co_await withTaskCancellationHandler(park(), std::move(release));
            };
            // Captured by reference, as a handler may: it lives in this frame.
            const std::vector<int> scopeData{1, 2, 3};
            auto onCancel = [round, &scopeData] {
                if (!scopeData.empty()) round->outerRuns.fetch_add(1);
                // Lingers for up to 200 yields, but stops as soon as the scope is seen closed,
                // which the next line counts as a late run.
                for (int spin = 0; spin < 200 && round->outerScopeOpen; ++spin) std::this_thread::yield();
                if (!round->outerScopeOpen) round->outerRunsOutsideScope.fetch_add(1);
            };
            co_await withTaskCancellationHandler(inner(), std::move(onCancel));
            // Reached only once the await has returned and the outer scope has been left, so a
            // handler that sees false here is running after its scope.
            round->outerScopeOpen = false;
        });
        while (!round->parked) std::this_thread::yield();
        task.cancel();
        // cancel() has returned and the task has ended after this, so both counters are final when
        // they are added up.
        task.waitBlocking();
        outerRuns += round->outerRuns.load();
        lateRuns += round->outerRunsOutsideScope.load();
    }
    // The number of outer runs is printed but not checked: when the task leaves the outer scope
    // before the cancelling thread gets there, that handler rightly does not run in that round.
    EXPECT_EQ(lateRuns, 0) << "of " << outerRuns << " outer handler runs in " << rounds << " rounds";
}

}  // namespace
}  // namespace CaptureFoundation
