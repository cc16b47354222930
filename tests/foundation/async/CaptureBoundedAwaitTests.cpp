/*
 * Checks the two ways of waiting for an operation with a time limit. CaptureBoundedAwait::value
 * gives the operation's result or throws the timeout error and cancels the operation, while
 * complete gives only whether it ended in time and lets a late one run on, reporting it through an
 * optional hook. Most tests advance virtual time to just before a deadline and then by the last
 * millisecond, so they are exact and need no real waiting. The later tests cover the gate that
 * lets the first outcome win, and operations started from inside an actor, which must stay on its
 * strand.
 */
#include "foundation/async/CaptureBoundedAwait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/CaptureActor.h"
#include "foundation/async/CaptureTestRuntime.h"

namespace CaptureFoundation {
namespace {

using boost::asio::awaitable;

// A type of its own, so that a test can tell the timeout from an error thrown by the operation,
// which is a PlatformError here.
class DeadlineError final : public CaptureError {
public:
    DeadlineError() : CaptureError("deadline") {}
    std::string qualifiedTypeName() const override { return "CaptureFoundation.DeadlineError"; }
    int64_t code() const override { return 4; }
};

// An operation that takes `ms` of virtual time and records what it saw.
struct Probe {
    // Held by reference, as the tests create the runtime first and the probe after it.
    CaptureRuntime& runtime;
    int64_t ms;
    int64_t value = 0;
    // Empty until the sleep has ended, so a test can tell "cut short" (false) from "did not get
    // that far" (no value).
    std::optional<bool> sleptFully;
    std::optional<bool> sawCancellation;
    bool ended = false;

    awaitable<int64_t> run() {
        // Gives true after the full time and false when cancellation ends the sleep early. It does
        // not throw, so the lines below run in both cases.
        sleptFully = co_await runtime.timers().sleepFor(ms);
        sawCancellation = isCurrentTaskCancelled();
        ended = true;
        co_return value;
    }
};

TEST(CaptureBoundedAwaitTests, ValueInTimeIsReturnedAndNotCancelled) {
    CaptureTestRuntime runtime;
    Probe probe{runtime, 100, 42};
    auto caller = runtime.spawn([&]() -> awaitable<int64_t> {
        auto operation = [&]() -> awaitable<int64_t> { co_return co_await probe.run(); };
        co_return co_await CaptureBoundedAwait::value<int64_t>(runtime, 1000, DeadlineError(), operation);
    });
    // One millisecond short of the probe's 100, so the caller must still be waiting; the next step
    // of 1 brings the value.
    runtime.advance(99);
    EXPECT_FALSE(caller.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(caller.isFinished());
    EXPECT_EQ(caller.result(), 42);
    EXPECT_EQ(probe.sleptFully, std::optional<bool>(true));
    EXPECT_EQ(probe.sawCancellation, std::optional<bool>(false));
    // A timer left behind would stay pending for the other 900 ms after each call that ended in
    // time.
    EXPECT_EQ(runtime.pendingTimerCount(), 0u) << "the deadline timer is cancelled";
}

TEST(CaptureBoundedAwaitTests, ValueRethrowsTheOperationsOwnError) {
    CaptureTestRuntime runtime;
    auto caller = runtime.spawn([&]() -> awaitable<int64_t> {
        // Fails at 10 ms, far from the limit of 1000, so the deadline has no part in the outcome.
        auto operation = [&]() -> awaitable<int64_t> {
            co_await runtime.timers().sleepFor(10);
            throw PlatformError("NSURLErrorDomain", -1001);
        };
        co_return co_await CaptureBoundedAwait::value<int64_t>(runtime, 1000, DeadlineError(), operation);
    });
    runtime.advance(10);
    ASSERT_TRUE(caller.isFinished());
    try {
        caller.result();
        FAIL() << "expected the operation's error";
    } catch (const PlatformError& error) {
        // Domain and code must arrive unchanged, which shows that the error is passed on and not
        // wrapped or replaced.
        EXPECT_EQ(error.domain(), "NSURLErrorDomain");
        EXPECT_EQ(error.code(), -1001);
    } catch (const DeadlineError&) {
        FAIL() << "the timeout error must not replace the operation's error";
    }
}

TEST(CaptureBoundedAwaitTests, ValueTimesOutAtTheDeadlineAndCancelsTheOperation) {
    CaptureTestRuntime runtime;
    // Needs 5000 ms against a limit of 1000, so that an early end can only come from the
    // cancellation.
    Probe probe{runtime, 5000, 7};
    auto caller = runtime.spawn([&]() -> awaitable<int64_t> {
        auto operation = [&]() -> awaitable<int64_t> { co_return co_await probe.run(); };
        co_return co_await CaptureBoundedAwait::value<int64_t>(runtime, 1000, DeadlineError(), operation);
    });
    // The deadline is exact: nothing has happened at 999, and the timeout is there at 1000.
    runtime.advance(999);
    EXPECT_FALSE(caller.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(caller.isFinished());
    EXPECT_THROW(caller.result(), DeadlineError);
    // The operation task was cancelled: its sleep ended at once, at the deadline.
    EXPECT_TRUE(probe.ended);
    EXPECT_EQ(probe.sleptFully, std::optional<bool>(false));
    EXPECT_EQ(probe.sawCancellation, std::optional<bool>(true));
    // Confirms that the probe ended without virtual time moving on towards its 5000.
    EXPECT_EQ(runtime.elapsedMilliseconds(), 1000);
}

// The operation waits on a continuation that only the test resumes, so cancelling it has no
// effect. The caller must get its timeout all the same, or an operation that does not cooperate
// could block it without limit.
TEST(CaptureBoundedAwaitTests, ValueDoesNotWaitForAnOperationThatIgnoresCancellation) {
    CaptureTestRuntime runtime;
    std::optional<CaptureContinuation<int64_t>> parked;
    auto caller = runtime.spawn([&]() -> awaitable<int64_t> {
        auto operation = [&]() -> awaitable<int64_t> {
            auto install = [&](CaptureContinuation<int64_t> c) { parked = c; };
            co_return co_await withContinuation<int64_t>(std::move(install));
        };
        // Passes the timeout as an exception_ptr, while the other tests pass the error object
        // itself; value takes both.
        auto timeout = std::make_exception_ptr(DeadlineError());
        co_return co_await CaptureBoundedAwait::value<int64_t>(runtime, 50, timeout, operation);
    });
    runtime.advance(50);
    ASSERT_TRUE(caller.isFinished());
    EXPECT_THROW(caller.result(), DeadlineError);
    // A value the operation gives later is discarded.
    ASSERT_TRUE(parked.has_value());
    // True because this is the first resume of the continuation: the operation does receive 99,
    // but its caller already has an outcome.
    EXPECT_TRUE(parked->resume(99));
    runtime.runUntilIdle();
    // Checked again after the late value, since the stored outcome must not change once it is set.
    EXPECT_THROW(caller.result(), DeadlineError);
}

TEST(CaptureBoundedAwaitTests, ValueWorksForOperationsWithoutAResult) {
    CaptureTestRuntime runtime;
    bool ran = false;
    auto caller = runtime.spawn([&]() -> awaitable<void> {
        auto operation = [&]() -> awaitable<void> {
            ran = true;
            co_return;
        };
        co_await CaptureBoundedAwait::value<void>(runtime, 10, DeadlineError(), operation);
    });
    // No time is advanced, so an operation that does not suspend must finish without the deadline
    // being reached.
    runtime.runUntilIdle();
    ASSERT_TRUE(caller.isFinished());
    EXPECT_NO_THROW(caller.result());
    EXPECT_TRUE(ran);
}

TEST(CaptureBoundedAwaitTests, CompleteInTimeIsTrueAndNeverCallsTheHook) {
    CaptureTestRuntime runtime;
    Probe probe{runtime, 200};
    std::vector<int64_t> lateCalls;
    auto caller = runtime.spawn([&]() -> awaitable<bool> {
        auto operation = [&]() -> awaitable<void> { co_await probe.run(); };
        auto hook = [&](int64_t ms) { lateCalls.push_back(ms); };
        co_return co_await CaptureBoundedAwait::complete(runtime, 1000, operation, hook);
    });
    runtime.advance(200);
    ASSERT_TRUE(caller.isFinished());
    EXPECT_TRUE(caller.result());
    // Moves well past the limit of 1000, where a deadline that was still active would show itself
    // by calling the hook.
    runtime.advance(5000);
    EXPECT_TRUE(lateCalls.empty());
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST(CaptureBoundedAwaitTests, CompleteLateIsFalseKeepsTheOperationRunningAndReportsElapsedTime) {
    CaptureTestRuntime runtime;
    // 1500 ms against a limit of 1000: the caller returns at 1000, and the operation ends 500
    // later.
    Probe probe{runtime, 1500};
    std::vector<int64_t> lateCalls;
    auto caller = runtime.spawn([&]() -> awaitable<bool> {
        auto operation = [&]() -> awaitable<void> { co_await probe.run(); };
        auto hook = [&](int64_t ms) { lateCalls.push_back(ms); };
        co_return co_await CaptureBoundedAwait::complete(runtime, 1000, operation, hook);
    });
    runtime.advance(1000);
    ASSERT_TRUE(caller.isFinished());
    EXPECT_FALSE(caller.result());
    EXPECT_FALSE(probe.ended) << "a late operation keeps running";
    // The hook waits for the operation's end and is not called at the deadline, because the full
    // duration is not known before.
    EXPECT_TRUE(lateCalls.empty());

    runtime.advance(500);
    EXPECT_TRUE(probe.ended);
    EXPECT_EQ(probe.sleptFully, std::optional<bool>(true)) << "nothing cancels the operation";
    EXPECT_EQ(probe.sawCancellation, std::optional<bool>(false));
    // The hook gets the whole time since the start, 1000 + 500 = 1500, not the 500 by which the
    // limit was passed.
    EXPECT_EQ(lateCalls, std::vector<int64_t>{1500});
    runtime.advance(5000);
    // More time brings no second report.
    EXPECT_EQ(lateCalls.size(), 1u);
}

TEST(CaptureBoundedAwaitTests, CompleteLateWithoutAHookReportsNothingLater) {
    CaptureTestRuntime runtime;
    Probe probe{runtime, 300};
    auto caller = runtime.spawn([&]() -> awaitable<bool> {
        auto operation = [&]() -> awaitable<void> { co_await probe.run(); };
        co_return co_await CaptureBoundedAwait::complete(runtime, 100, operation);
    });
    runtime.advance(100);
    ASSERT_TRUE(caller.isFinished());
    EXPECT_FALSE(caller.result());
    // Brings the time to 300, where the operation ends late with no hook given; it must still run
    // to its end.
    runtime.advance(200);
    EXPECT_TRUE(probe.ended);
}

TEST(CaptureBoundedAwaitTests, CompleteTreatsAThrowingOperationAsEnded) {
    CaptureTestRuntime runtime;
    auto caller = runtime.spawn([&]() -> awaitable<bool> {
        auto operation = [&]() -> awaitable<void> {
            co_await runtime.timers().sleepFor(10);
            throw PlatformError("test", 2);
        };
        co_return co_await CaptureBoundedAwait::complete(runtime, 100, operation);
    });
    runtime.advance(10);
    ASSERT_TRUE(caller.isFinished());
    // True means that the operation ended within the limit, not that it succeeded. The error does
    // not reach the caller, so code that needs it has to use value or catch it inside the
    // operation.
    EXPECT_TRUE(caller.result());
}

// Selects which of the two waits the shared test body below exercises, so that both are held to
// the same rule.
enum class Bounded { value, complete };

class CallerCancellationTests : public ::testing::TestWithParam<Bounded> {};

// Cancelling the calling task neither cuts its wait short nor reaches the
// operation.
TEST_P(CallerCancellationTests, CancellingTheCallerDoesNotMakeItReturnEarlier) {
    CaptureTestRuntime runtime;
    Probe probe{runtime, 5000, 3};
    auto caller = runtime.spawn([&]() -> awaitable<std::string> {
        if (GetParam() == Bounded::value) {
            auto operation = [&]() -> awaitable<int64_t> { co_return co_await probe.run(); };
            // The timeout is caught inside the task and turned into text, so one comparison at the
            // end serves both variants.
            try {
                co_await CaptureBoundedAwait::value<int64_t>(runtime, 1000, DeadlineError(), operation);
                co_return "value";
            } catch (const DeadlineError&) {
                co_return "timeout";
            }
        }
        auto operation = [&]() -> awaitable<void> { co_await probe.run(); };
        bool inTime = co_await CaptureBoundedAwait::complete(runtime, 1000, operation);
        co_return inTime ? "in time" : "late";
    });
    runtime.advance(10);
    caller.cancel();
    // 10 + 989 = 999, the last moment before the deadline. A caller that reacted to its own
    // cancellation would have finished by now.
    runtime.advance(989);
    EXPECT_FALSE(caller.isFinished());
    // A cancelled sleep ends at once, so a probe that is still running shows that the cancellation
    // was not passed on to it.
    EXPECT_FALSE(probe.ended);
    runtime.advance(1);
    ASSERT_TRUE(caller.isFinished());
    EXPECT_EQ(caller.result(), GetParam() == Bounded::value ? "timeout" : "late");
}

// The generator turns the enum into readable test names; without it they would end in 0 and 1.
INSTANTIATE_TEST_SUITE_P(Both, CallerCancellationTests, ::testing::Values(Bounded::value, Bounded::complete),
                         [](const auto& info) { return info.param == Bounded::value ? "value" : "complete"; });

using Gate = detail::CaptureDeadlineGate<int64_t>;

// Covers the case where the outcome is there before anyone waits. The return value of finish tells
// the caller whether its outcome was the one kept, and a later value or error does not replace it.
TEST(CaptureDeadlineGateTests, FirstFinishWinsAndLaterWaitsReturnItAtOnce) {
    CaptureTestRuntime runtime;
    auto gate = std::make_shared<Gate>();
    EXPECT_TRUE(gate->finish(Gate::Outcome{5, nullptr}));
    EXPECT_FALSE(gate->finish(Gate::Outcome{6, nullptr}));
    EXPECT_FALSE(gate->finish(Gate::Outcome{std::nullopt, std::make_exception_ptr(DeadlineError())}));
    auto waiter = runtime.spawn([gate]() -> awaitable<int64_t> {
        // The outcome holds either a value or an error; the 5 was kept, so reading the value is
        // valid here.
        auto outcome = co_await gate->wait();
        co_return *outcome.value;
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(waiter.isFinished());
    EXPECT_EQ(waiter.result(), 5);
}

// The opposite order: the waiter is already suspended when the outcome arrives, and here an error
// wins against a later value.
TEST(CaptureDeadlineGateTests, AWaiterIsWokenByTheFirstFinishOnly) {
    CaptureTestRuntime runtime;
    auto gate = std::make_shared<Gate>();
    auto waiter = runtime.spawn([gate]() -> awaitable<std::string> {
        auto outcome = co_await gate->wait();
        co_return outcome.error ? std::string("error") : std::to_string(*outcome.value);
    });
    // Lets the waiter reach its suspension first; otherwise this would repeat the case above.
    runtime.runUntilIdle();
    EXPECT_FALSE(waiter.isFinished());
    EXPECT_TRUE(gate->finish(Gate::Outcome{std::nullopt, std::make_exception_ptr(DeadlineError())}));
    EXPECT_FALSE(gate->finish(Gate::Outcome{8, nullptr}));
    runtime.runUntilIdle();
    EXPECT_EQ(waiter.result(), "error");
}

// An actor whose isolated members race an operation that touches its state.
class Keeper final : public CaptureActor, public std::enable_shared_from_this<Keeper> {
public:
    static std::shared_ptr<Keeper> create(CaptureRuntime& runtime) {
        return std::shared_ptr<Keeper>(new Keeper(runtime));
    }

    // The operation takes `operationMs`; gives whether it ended in time.
    awaitable<bool> completeTouching(int64_t withinMs, int64_t operationMs) {
        return isolated([this, withinMs, operationMs]() -> awaitable<bool> {
            // The operation may outlive this body when the limit passes, so it holds the actor by
            // shared_ptr and not through a bare this.
            auto self = shared_from_this();
            auto operation = [self, operationMs]() -> awaitable<void> {
                self->record("start");
                co_await self->runtime_.timers().sleepFor(operationMs);
                self->record("end");
            };
            // Runs after the caller has returned, which is why it holds the actor as well. It logs
            // a line of its own, so the tests see both that it ran and where.
            auto hook = [self](int64_t) { self->record("late hook"); };
            co_return co_await CaptureBoundedAwait::complete(runtime_, withinMs, operation, hook);
        });
    }

    awaitable<int64_t> valueTouching(int64_t withinMs, int64_t operationMs) {
        return isolated([this, withinMs, operationMs]() -> awaitable<int64_t> {
            auto self = shared_from_this();
            auto operation = [self, operationMs]() -> awaitable<int64_t> {
                self->record("start");
                co_await self->runtime_.timers().sleepFor(operationMs);
                self->record("end");
                // Reads the actor's log from inside the operation; with "start" and "end"
                // recorded, the result is 2.
                co_return static_cast<int64_t>(self->log_.size());
            };
            co_return co_await CaptureBoundedAwait::value<int64_t>(runtime_, withinMs, DeadlineError(), operation);
        });
    }

    // A read-modify-write of the actor's state inside the operation.
    awaitable<bool> bumpWithin(int64_t withinMs) {
        return isolated([this, withinMs]() -> awaitable<bool> {
            auto self = shared_from_this();
            // The read and the write are separate steps without a suspension between them, so they
            // are one unit as long as the operation runs on the strand. On another thread, two
            // operations could read the same number and one increment would be lost.
            auto operation = [self]() -> awaitable<void> {
                int64_t before = self->bumps_;
                std::this_thread::yield();  // widen the window for a lost update
                self->bumps_ = before + 1;
                co_return;
            };
            co_return co_await CaptureBoundedAwait::complete(runtime_, withinMs, operation);
        });
    }

    // Goes through the strand, so the number is read in turn with the other members and not from
    // the test's thread.
    awaitable<int64_t> bumps() {
        return isolated([this]() -> awaitable<int64_t> { co_return bumps_; });
    }

    // Read after the runtime is idle.
    const std::vector<std::string>& log() const { return log_; }

private:
    explicit Keeper(CaptureRuntime& runtime) : CaptureActor(runtime), runtime_(runtime) {}

    // Notes where the caller is running at that moment, so a step that leaves the strand shows up
    // as text in the compared log.
    void record(const std::string& what) { log_.push_back(what + (isIsolated() ? " isolated" : " NOT isolated")); }

    CaptureRuntime& runtime_;
    std::vector<std::string> log_;
    int64_t bumps_ = 0;
};

// Called from an isolated body, the operation (and the late hook) run on the
// caller's strand: they may touch the actor's state.
TEST(CaptureBoundedAwaitTests, OperationCalledFromAnIsolatedBodyRunsIsolated) {
    struct Case {
        const char* name;
        bool useValue;
        int64_t operationMs;
        int64_t expectedResult;  // complete: 1 in time; value: the log's size at the end
        std::vector<std::string> expectedLog;
    };
    // The limit is 100 ms in each row. At 10 ms the operation ends in time; at 300 it is late, so
    // the result is 0 and the hook adds a third line to the log.
    const std::vector<Case> cases = {
        {"complete in time", false, 10, 1, {"start isolated", "end isolated"}},
        {"complete late", false, 300, 0, {"start isolated", "end isolated", "late hook isolated"}},
        {"value in time", true, 10, 2, {"start isolated", "end isolated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureTestRuntime runtime;
        auto keeper = Keeper::create(runtime);
        auto caller = runtime.spawn([keeper, c]() -> awaitable<int64_t> {
            if (c.useValue) co_return co_await keeper->valueTouching(100, c.operationMs);
            co_return (co_await keeper->completeTouching(100, c.operationMs)) ? 1 : 0;
        });
        // Goes past the 300 ms of the late row, so its end and its hook are in the log before the
        // comparison.
        runtime.advance(1000);
        // The caller of the late row finished at 100 ms, yet its log has to hold what came after
        // that.
        ASSERT_TRUE(caller.isFinished());
        EXPECT_EQ(caller.result(), c.expectedResult);
        EXPECT_EQ(keeper->log(), c.expectedLog);
    }
}

// On a pool of threads, operations of many callers touch the actor's state
// one at a time, as its own members do.
TEST(CaptureBoundedAwaitTests, OperationsFromIsolatedBodiesAreMutuallyExclusiveOnThePool) {
    constexpr int callers = 8;
    constexpr int callsEach = 100;
    CaptureRuntime runtime(4);
    auto keeper = Keeper::create(runtime);
    std::atomic<int> late{0};
    std::vector<CaptureTask<void>> tasks;
    for (int i = 0; i < callers; ++i) {
        // late is taken by reference, which holds because the tasks are waited for before it goes
        // out of scope. It is atomic because the tasks run on several threads.
        tasks.push_back(runtime.spawn([keeper, &late]() -> awaitable<void> {
            for (int j = 0; j < callsEach; ++j) {
                // This runtime uses real time, so the limit is a full minute: a slow machine must
                // not turn a correct run into a late one.
                if (!co_await keeper->bumpWithin(60'000)) late.fetch_add(1);
            }
        }));
    }
    for (auto& task : tasks) task.waitBlocking();
    int64_t total = runtime.blockOn([keeper]() -> awaitable<int64_t> { co_return co_await keeper->bumps(); });
    EXPECT_EQ(total, callers * callsEach);
    EXPECT_EQ(late.load(), 0);
}

// Outside any actor the operation runs on the pool, as its own task.
TEST(CaptureBoundedAwaitTests, OperationRunsAsATaskOfItsOwn) {
    CaptureTestRuntime runtime;
    // Both stay null until their coroutine runs, so the check for null further down also proves
    // that the operation ran.
    std::shared_ptr<CaptureTaskState> callerTask;
    std::shared_ptr<CaptureTaskState> operationTask;
    auto caller = runtime.spawn([&]() -> awaitable<bool> {
        callerTask = currentTask();
        auto operation = [&]() -> awaitable<void> {
            operationTask = currentTask();
            co_return;
        };
        co_return co_await CaptureBoundedAwait::complete(runtime, 100, operation);
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(caller.isFinished());
    EXPECT_TRUE(caller.result());
    ASSERT_NE(operationTask, nullptr);
    // Being a separate task is what lets value cancel the operation without cancelling its caller.
    EXPECT_NE(operationTask, callerTask);
}

}  // namespace
}  // namespace CaptureFoundation
