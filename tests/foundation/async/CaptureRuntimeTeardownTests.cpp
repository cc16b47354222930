/*
 * Checks what becomes of tasks that are unfinished when their runtime is destroyed: they end as
 * abandoned, whoever waits for them wakes up, and an observer is told how many were live and how
 * many abandoned. Task handles are kept outside the runtime under test so they can be read after
 * it has gone, with a second runtime and a plain thread as outside joiners. The last case sets
 * this against an orderly end, in which an actor cancels and joins its tasks before the runtime
 * goes.
 */
#include "foundation/async/CaptureRuntime.h"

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

// What a joiner on another runtime saw of the awaited task.
struct JoinerView {
    // Kept apart from the value's outcome because join() returns normally even for an abandoned
    // task, while value() throws for it.
    bool joined = false;
    std::string valueOutcome;
};

// Both parameters are taken by value, so the coroutine frame itself keeps the task handle and the
// view alive while it is suspended.
awaitable<void> joinAndRead(CaptureTask<int64_t> task, std::shared_ptr<JoinerView> view) {
    co_await task.join();
    view->joined = true;
    try {
        view->valueOutcome = std::to_string(co_await task.value());
    } catch (const CaptureTaskAbandonedError&) {
        view->valueOutcome = "abandoned";
    } catch (const std::exception& error) {
        // Keeps the text of an unexpected error, so that a failed comparison shows what arrived
        // instead of "abandoned".
        view->valueOutcome = std::string("other error: ") + error.what();
    }
}

enum class RuntimeKind { threaded, test };

class AbandonedTaskTests : public ::testing::TestWithParam<RuntimeKind> {};

// A task suspended in a long sleep when its runtime goes: the frame is
// destroyed unfinished, and that ends the task: a joiner on another runtime
// and a thread in waitBlocking() both wake, and the task reports
// abandonment.
TEST_P(AbandonedTaskTests, DestroyingTheRuntimeWakesEveryJoiner) {
    std::unique_ptr<CaptureRuntime> runtime;
    if (GetParam() == RuntimeKind::threaded) {
        runtime = std::make_unique<CaptureRuntime>(2);
    } else {
        runtime = std::make_unique<CaptureTestRuntime>();
    }
    std::optional<CaptureRuntimeTeardownReport> report;
    runtime->setTeardownObserver([&](const CaptureRuntimeTeardownReport& r) { report = r; });

    auto sleeping = std::make_shared<std::atomic<bool>>(false);
    // The body refers to the runtime object and not to the unique_ptr, which reset() sets to null
    // before it destroys the object.
    CaptureRuntime& inner = *runtime;
    auto task = std::make_shared<CaptureTask<int64_t>>(runtime->spawn([&inner, sleeping]() -> awaitable<int64_t> {
        sleeping->store(true);
        co_await inner.timers().sleepFor(3'600'000);
        co_return 1;
    }));
    // The test runtime moves only when driven, so the body has to be started by hand. Pool threads
    // start it on their own, at a time unknown here, hence the loop that follows.
    if (GetParam() == RuntimeKind::test) static_cast<CaptureTestRuntime&>(*runtime).runUntilIdle();
    while (!sleeping->load()) std::this_thread::yield();
    EXPECT_EQ(runtime->liveTaskCount(), 1u);

    // The joiner needs a runtime that survives the teardown, as it has to resume after it. It is
    // also not part of the live count of the runtime under test.
    CaptureTestRuntime other;
    auto view = std::make_shared<JoinerView>();
    auto joiner = other.spawn([task, view]() -> awaitable<void> { co_await joinAndRead(*task, view); });
    other.runUntilIdle();
    // Makes sure the joiner is suspended in join() before the teardown, and does not merely find a
    // finished task later.
    ASSERT_FALSE(view->joined);

    // Shared with the thread, as the task is: if the thread has to be detached, it may outlive the
    // locals of this function.
    auto woke = std::make_shared<std::atomic<bool>>(false);
    // Nothing ensures that this thread is already waiting when the runtime goes. It has to come
    // back in either order.
    std::thread blocked([task, woke] {
        task->waitBlocking();
        woke->store(true);
    });

    runtime.reset();

    // Asked before touching the thread, because join() on a waiter that never wakes would hang the
    // test. The thread must be joined or detached before the ASSERT can return, since destroying a
    // joinable std::thread terminates the process.
    const bool finished = task->isFinished();
    if (finished) {
        blocked.join();
    } else {
        blocked.detach();  // it would wait forever
    }
    ASSERT_TRUE(finished);
    EXPECT_TRUE(woke->load());
    EXPECT_THROW(task->result(), CaptureTaskAbandonedError);
    // The joiner resumes on its own runtime, so that runtime needs another drive before the joiner
    // can see the end of the task.
    other.runUntilIdle();
    ASSERT_TRUE(joiner.isFinished());
    EXPECT_TRUE(view->joined);
    EXPECT_EQ(view->valueOutcome, "abandoned");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->liveTasks, 1u);
    EXPECT_EQ(report->abandonedTasks, 1u);
}

INSTANTIATE_TEST_SUITE_P(BothRuntimes, AbandonedTaskTests, ::testing::Values(RuntimeKind::threaded, RuntimeKind::test),
                         [](const auto& info) { return info.param == RuntimeKind::threaded ? "threaded" : "test"; });

// A task whose body never started: its frame exists from the spawn on and
// goes with the runtime's queue.
TEST(CaptureRuntimeTeardownTests, ATaskThatNeverStartedEndsAbandoned) {
    std::optional<CaptureRuntimeTeardownReport> report;
    bool bodyRan = false;
    // Declared outside the block, like the report, so that both can be read after the runtime has
    // gone at the closing brace.
    std::optional<CaptureTask<void>> task;
    {
        CaptureTestRuntime runtime;
        runtime.setTeardownObserver([&](const CaptureRuntimeTeardownReport& r) { report = r; });
        task = runtime.spawn([&bodyRan]() -> awaitable<void> {
            bodyRan = true;
            co_return;
        });
    }
    EXPECT_FALSE(bodyRan);
    ASSERT_TRUE(task->isFinished());
    EXPECT_THROW(task->result(), CaptureTaskAbandonedError);
    // An empty optional compares unequal to a value, so this also checks that the observer was
    // called at all.
    EXPECT_EQ(report, (CaptureRuntimeTeardownReport{1, 1}));
}

TEST(CaptureRuntimeTeardownTests, TasksThatEndedBeforeTeardownAreNotCounted) {
    std::optional<CaptureRuntimeTeardownReport> report;
    {
        CaptureTestRuntime runtime;
        runtime.setTeardownObserver([&](const CaptureRuntimeTeardownReport& r) { report = r; });
        auto quick = runtime.spawn([]() -> awaitable<int64_t> { co_return 5; });
        auto failing = runtime.spawn([]() -> awaitable<void> {
            throw PlatformError("test", 1);
            // Never reached, but it makes the lambda a coroutine. Without it the throw would
            // happen in the plain call and not inside the task.
            co_return;
        });
        EXPECT_EQ(runtime.liveTaskCount(), 2u) << "spawned, not yet run";
        runtime.runUntilIdle();
        EXPECT_EQ(runtime.liveTaskCount(), 0u);
        EXPECT_EQ(quick.result(), 5);
        EXPECT_THROW(failing.result(), PlatformError);
    }
    // The observer is called even when nothing was left over: a report of zeros is expected, not a
    // missing one.
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->liveTasks, 0u);
    EXPECT_EQ(report->abandonedTasks, 0u);
}

// The owner's side of shutdown: an actor keeps long-lived tasks and offers
// shutdown(), which cancels each and joins each. Awaited before the runtime
// goes, nothing is left to abandon.
class Poller final : public CaptureActor, public std::enable_shared_from_this<Poller> {
public:
    static std::shared_ptr<Poller> create(CaptureRuntime& runtime) {
        // The constructor is private, so make_shared cannot be used. Going through here gives the
        // object a shared owner before start() asks for weak_from_this().
        return std::shared_ptr<Poller>(new Poller(runtime));
    }

    // A polling loop and an hour-long wait.
    void start() {
        CaptureRuntime& runtime = runtime_;
        // Holds the poller weakly, so a sleeping loop does not keep it alive. The strong reference
        // taken after a sleep ends with that iteration.
        auto poll = [weak = weak_from_this(), &runtime]() -> awaitable<void> {
            for (;;) {
                // A cancelled sleep gives false, and the loop then returns normally. That is why
                // result() does not throw after an orderly shutdown.
                if (!co_await runtime.timers().sleepFor(1000)) co_return;
                auto self = weak.lock();
                if (!self) co_return;
                ++self->polls_;
            }
        };
        auto wait = [&runtime]() -> awaitable<void> { co_await runtime.timers().sleepFor(3'600'000); };
        tasks_.push_back(runtime.spawn(std::move(poll)));
        tasks_.push_back(runtime.spawn(std::move(wait)));
    }

    // Cancels every task before joining the first, so that no join waits on a task not yet told to
    // stop. Swapping the list out first leaves nothing for a second call to do. The body holds a
    // plain this, so the caller must keep the poller alive until the awaitable ends, as the test's
    // blockOn() closure does.
    awaitable<void> shutdown() {
        return isolated([this]() -> awaitable<void> {
            std::vector<CaptureTask<void>> tasks;
            tasks.swap(tasks_);
            for (auto& task : tasks) task.cancel();
            for (auto& task : tasks) co_await task.join();
        });
    }

    const std::vector<CaptureTask<void>>& tasks() const { return tasks_; }
    int64_t polls() const { return polls_.load(); }

private:
    explicit Poller(CaptureRuntime& runtime) : CaptureActor(runtime), runtime_(runtime) {}

    CaptureRuntime& runtime_;
    std::vector<CaptureTask<void>> tasks_;
    std::atomic<int64_t> polls_{0};
};

TEST(CaptureRuntimeTeardownTests, OwnerShutdownBeforeTeardownLeavesNothingToAbandon) {
    struct Case {
        const char* name;
        bool shutDownFirst;
        std::size_t expectedLive;
        std::size_t expectedAbandoned;
    };
    for (const Case& c : {Case{"shutdown, then teardown", true, 0, 0}, Case{"teardown only", false, 2, 2}}) {
        SCOPED_TRACE(c.name);
        std::optional<CaptureRuntimeTeardownReport> report;
        auto runtime = std::make_unique<CaptureTestRuntime>();
        runtime->setTeardownObserver([&](const CaptureRuntimeTeardownReport& r) { report = r; });
        auto poller = Poller::create(*runtime);
        poller->start();
        // Copies the handles now, because shutdown() empties the poller's list and the poller
        // itself is gone before the final checks.
        std::vector<CaptureTask<void>> tasks = poller->tasks();
        // With a 1000 ms period the loop wakes at 1000 and 2000 and sleeps again until 3000, so
        // 2500 gives exactly two polls.
        runtime->advance(2500);
        EXPECT_EQ(poller->polls(), 2);
        if (c.shutDownFirst) {
            runtime->blockOn([poller]() -> awaitable<void> { co_await poller->shutdown(); });
            EXPECT_EQ(runtime->liveTaskCount(), 0u);
            for (auto& task : tasks) EXPECT_TRUE(task.isFinished());
        }
        poller.reset();  // an actor goes before its runtime (its strand belongs to it)
        runtime.reset();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->liveTasks, c.expectedLive);
        // Without a shutdown both the polling loop and the hour-long wait are still suspended,
        // hence 2 live and 2 abandoned.
        EXPECT_EQ(report->abandonedTasks, c.expectedAbandoned);
        for (auto& task : tasks) {
            ASSERT_TRUE(task.isFinished());
            if (c.shutDownFirst) {
                EXPECT_NO_THROW(task.result());
            } else {
                EXPECT_THROW(task.result(), CaptureTaskAbandonedError);
            }
        }
    }
}

}  // namespace
}  // namespace CaptureFoundation
