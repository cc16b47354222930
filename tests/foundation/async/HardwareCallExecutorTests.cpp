/*
 * Checks that blocking calls, run on threads of their own, are answered no later than a deadline
 * on the virtual clock. The fixture's start spawns a task that awaits the executor and ends with
 * an answer: returned, threw or timed out, the last also marked refused when there was no room. A
 * call that overruns keeps its place until its thread comes back, and its result then goes to the
 * onLate hook. Threads finish in real time but deadlines pass in virtual time, so tests wait for
 * the first with runUntil and cause the second with advance.
 */
#include "foundation/async/HardwareCallExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/async/CaptureTestRuntime.h"

namespace CaptureFoundation {
namespace {

using boost::asio::awaitable;
using Answer = HardwareCallAnswer<int64_t>;

// A call that blocks its thread until the test opens the gate.
class Blocker {
public:
    void open() {
        std::lock_guard lock(mutex_);
        // Never reset, so a wait that begins after the gate opened returns at once, and opening
        // twice does no harm.
        open_ = true;
        signal_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both spurious wake-ups and an open that came before the wait.
        signal_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool open_ = false;
};

class HardwareCallExecutorTests : public ::testing::Test {
protected:
    // Every call's thread has returned before the test ends.
    void TearDown() override {
        // The gates must open before the wait below: some tests end with a call still blocked, and
        // the outstanding count could then never reach zero.
        for (auto& blocker : blockers) blocker->open();
        EXPECT_TRUE(runtime.runUntil([&] { return executor.outstandingCount() == 0; }));
    }

    std::shared_ptr<Blocker> newBlocker() {
        // The fixture and the blocked work share ownership, so TearDown can still open a gate
        // whose test body has ended.
        blockers.push_back(std::make_shared<Blocker>());
        return blockers.back();
    }

    CaptureTask<Answer> start(int64_t deadlineMs, std::function<int64_t()> work,
                              std::function<void(Answer)> onLate = {}) {
        return runtime.spawn([this, deadlineMs, work = std::move(work), onLate = std::move(onLate)]() -> awaitable<Answer> {
            co_return co_await executor.call<int64_t>(deadlineMs, work, onLate);
        });
    }

    CaptureTestRuntime runtime;
    // Declared after runtime because it is built from it; members are destroyed in reverse, so the
    // executor goes first. The capacity of 2 is what the capacity test fills.
    HardwareCallExecutor executor{runtime, "test-hardware", 2};
    std::vector<std::shared_ptr<Blocker>> blockers;
};

TEST_F(HardwareCallExecutorTests, ACallThatReturnsInTimeGivesItsValue) {
    auto task = start(1000, [] { return int64_t{42}; });
    // The work finishes on another thread in real time, so the test waits for the task instead of
    // advancing the clock.
    ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
    Answer answer = task.result();
    EXPECT_EQ(answer.outcome, Answer::Outcome::returned);
    EXPECT_EQ(answer.value, std::optional<int64_t>(42));
    EXPECT_FALSE(answer.refused);
    EXPECT_EQ(executor.hungCount(), 0);
}

TEST_F(HardwareCallExecutorTests, ACallThatThrowsGivesItsError) {
    auto task = start(1000, []() -> int64_t { throw PlatformError("com.apple.coreaudio", 560947818); });
    ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
    Answer answer = task.result();
    ASSERT_EQ(answer.outcome, Answer::Outcome::threw);
    EXPECT_EQ(identify(answer.error).code, 560947818);
}

TEST_F(HardwareCallExecutorTests, AHangingCallTimesOutAtTheDeadlineAndItsLateResultGoesToTheHook) {
    auto blocker = newBlocker();
    std::vector<Answer> late;
    auto task = start(
        1000,
        [blocker] {
            blocker->wait();
            return int64_t{5};
        },
        [&](Answer answer) { late.push_back(answer); });
    // Also starts the call at time 0, which puts its deadline at 1000: nothing is answered at 999,
    // and one more millisecond times it out.
    runtime.advance(999);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(task.isFinished());
    Answer answer = task.result();
    EXPECT_TRUE(answer.timedOut());
    EXPECT_FALSE(answer.refused);
    // The same call appears in both counts: hung because its deadline has passed, outstanding
    // because its thread has not returned.
    EXPECT_EQ(executor.hungCount(), 1);
    EXPECT_EQ(executor.outstandingCount(), 1);

    blocker->open();
    ASSERT_TRUE(runtime.runUntil([&] { return !late.empty(); }));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].outcome, Answer::Outcome::returned);
    EXPECT_EQ(late[0].value, std::optional<int64_t>(5));
    EXPECT_EQ(executor.hungCount(), 0);
    EXPECT_EQ(executor.lateReturnCount(), 1);
    EXPECT_TRUE(task.result().timedOut()) << "the caller was answered once";
}

TEST_F(HardwareCallExecutorTests, AtCapacityANewCallIsAnsweredAtOnceWithoutStarting) {
    auto first = newBlocker();
    auto second = newBlocker();
    auto blocking = [](std::shared_ptr<Blocker> blocker) {
        return [blocker] {
            blocker->wait();
            return int64_t{1};
        };
    };
    auto a = start(1000, blocking(first));
    auto b = start(1000, blocking(second));
    // Both calls must have taken their places before the third is made, or it might find room.
    runtime.runUntilIdle();
    ASSERT_TRUE(runtime.runUntil([&] { return executor.outstandingCount() == 2; }));

    // Atomic because the work, if it were started, would set it from another thread.
    std::atomic<bool> thirdRan{false};
    auto c = start(1000, [&] {
        thirdRan = true;
        return int64_t{3};
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(c.isFinished()) << "answered without waiting for the deadline";
    // A refusal also reads as timed out, so a caller that needs to know whether the work ever
    // started has to look at refused.
    EXPECT_TRUE(c.result().timedOut());
    EXPECT_TRUE(c.result().refused);
    EXPECT_EQ(executor.refusedCount(), 1);
    // The refused call took no place, so the count stays at 2.
    EXPECT_EQ(executor.outstandingCount(), 2);

    // Hung calls still hold their places after their deadline.
    runtime.advance(1000);
    EXPECT_EQ(executor.hungCount(), 2);
    auto d = start(1000, [] { return int64_t{4}; });
    runtime.runUntilIdle();
    EXPECT_TRUE(d.isFinished() && d.result().refused);

    // Once one returns there is room again.
    first->open();
    ASSERT_TRUE(runtime.runUntil([&] { return executor.outstandingCount() == 1; }));
    auto e = start(1000, [] { return int64_t{5}; });
    ASSERT_TRUE(runtime.runUntil([&] { return e.isFinished(); }));
    EXPECT_EQ(e.result().value, std::optional<int64_t>(5));
    // Refused work is dropped, not queued: it has not run even though a place became free and a
    // later call used it.
    EXPECT_FALSE(thirdRan.load());
    // The second blocker is still closed, so its call remains hung.
    EXPECT_EQ(executor.hungCount(), 1);
}

TEST_F(HardwareCallExecutorTests, AHangingCallDoesNotHoldUpOtherWork) {
    auto blocker = newBlocker();
    // The deadline lies far beyond the 10 ms advanced below, so this call is still unanswered when
    // the other task's sleep ends.
    auto hanging = start(60'000, [blocker] {
        blocker->wait();
        return int64_t{0};
    });
    auto other = runtime.spawn([&]() -> awaitable<bool> { co_return co_await runtime.timers().sleepFor(10); });
    runtime.advance(10);
    ASSERT_TRUE(other.isFinished());
    EXPECT_TRUE(other.result());
    EXPECT_FALSE(hanging.isFinished());
}

TEST_F(HardwareCallExecutorTests, VoidCallsReturnToo) {
    // A void answer has no value to compare, so this flag shows that the work ran; it is atomic
    // because another thread sets it.
    std::atomic<bool> ran{false};
    auto task = runtime.spawn([&]() -> awaitable<HardwareCallAnswer<void>> {
        std::function<void()> work = [&] { ran = true; };
        co_return co_await executor.call<void>(1000, work);
    });
    ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
    EXPECT_EQ(task.result().outcome, HardwareCallAnswer<void>::Outcome::returned);
    EXPECT_TRUE(ran.load());
}

TEST(HardwareCallExecutorCapacityTests, CapacityIsAtLeastOne) {
    CaptureTestRuntime runtime;
    // A capacity of 0 would leave room for no call at all, so it is raised to 1.
    HardwareCallExecutor executor(runtime, "tiny", 0);
    EXPECT_EQ(executor.capacity(), 1);
    EXPECT_EQ(runtime.hardwareCalls().capacity(), CaptureRuntime::defaultHardwareCallCapacity);
}

}  // namespace
}  // namespace CaptureFoundation
