/*
 * Exercises BoundedCallRuntime through the two services seen here: alarms with uptime deadlines,
 * and one-shot closures whose life is tied to a runtime. Most tests drive a controllable clock,
 * where advance moves awake time and sleep models a sleeping machine, and then compare the firings
 * or call outcomes. An alarm reports true when its deadline is reached and false when the runtime
 * ends first. A one-shot reports called, absent or dropped depending on what became of its
 * closure. The last tests use real threads to check how ending a runtime interacts with closures
 * being run or adopted at that moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CaptureClientCore/sources/BoundedCallRuntime.h"
#include "foundation/async/CaptureRuntime.h"
#include "SourcesTestSupport.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using namespace CaptureSourcesTestSupport;
using CallOutcome = BoundedCallRuntime::CallOutcome;

namespace {

class BoundedCallRuntimeTest : public ::testing::Test {
protected:
    // Returns a copy made under the lock, so a caller can compare it without holding the lock
    // while a firing is being recorded.
    std::vector<bool> fired() {
        std::lock_guard guard(lock);
        return firings;
    }
    // The callback captures the fixture by pointer, so an alarm armed with it must fire, be
    // cancelled or be ended before the fixture goes away.
    std::function<void(bool)> recordFiring() {
        return [this](bool reached) {
            std::lock_guard guard(lock);
            firings.push_back(reached);
        };
    }

    // Must stay declared ahead of bounded, whose initializer already takes the runtime and the
    // clock from it.
    CaptureTestSupport::CaptureTestClocks clocks;
    std::shared_ptr<BoundedCallRuntime> bounded = BoundedCallRuntime::create(clocks.runtime(), clocks.monotonicClock());
    std::mutex lock;
    std::vector<bool> firings;
};

}  // namespace

TEST_F(BoundedCallRuntimeTest, UptimeReadingsAndDeadlines) {
    const uint64_t start = bounded->uptimeNanoseconds();
    EXPECT_EQ(start, clocks.monotonicClock()->nowNanoseconds());
    // Deadlines are nanoseconds while the argument is milliseconds: 250 ms adds 250,000,000. A
    // negative wait counts as none, and a wait too long for the type saturates at UINT64_MAX
    // instead of wrapping round to a deadline in the past.
    EXPECT_EQ(bounded->deadlineAfter(250), start + 250'000'000);
    EXPECT_EQ(bounded->deadlineAfter(-5), start);
    EXPECT_EQ(bounded->deadlineAfter(INT64_MAX), UINT64_MAX);
    clocks.advance(1'999);
    clocks.sleep(30'000);
    // The 30,000 ms of sleep are left out, so 1,999 remains. The next check starts one nanosecond
    // ahead of now, where an unsigned subtraction would wrap to a huge value; the answer is 0.
    EXPECT_EQ(bounded->elapsedMilliseconds(start), 1'999);
    EXPECT_EQ(bounded->elapsedMilliseconds(start + 1'999'000'001), 0);
}

TEST_F(BoundedCallRuntimeTest, AnAlarmComesDueInUptime) {
    struct Case {
        const char* what;
        int64_t sleepAfter;  // ms into the wait the machine sleeps, or -1
    };
    const Case cases[] = {{"awake throughout", -1}, {"sleeping after 40 ms", 40}, {"sleeping at the start", 0}};
    for (const auto& c : cases) {
        firings.clear();
        bounded->arm(bounded->deadlineAfter(100), recordFiring());
        if (c.sleepAfter >= 0) {
            clocks.advance(c.sleepAfter);
            clocks.sleep(60'000);
            EXPECT_TRUE(fired().empty()) << c.what;
            // The underlying timer came due during the sleep, but the alarm had uptime left, so
            // one timer is pending again. In the 40 ms row, 40 awake, 60,000 asleep and 59 awake
            // make 99 ms of uptime, one short of the deadline.
            EXPECT_EQ(clocks.runtime().pendingTimerCount(), 1u) << c.what;
            clocks.advance(99 - c.sleepAfter);
        } else {
            clocks.advance(99);
        }
        EXPECT_TRUE(fired().empty()) << c.what;
        clocks.advance(1);
        EXPECT_EQ(fired(), std::vector<bool>{true}) << c.what;
        EXPECT_EQ(clocks.runtime().pendingTimerCount(), 0u) << c.what;
    }
}

TEST_F(BoundedCallRuntimeTest, ACancelledAlarmIsNeverTold) {
    auto handle = bounded->arm(bounded->deadlineAfter(100), recordFiring());
    clocks.sleep(500);  // re-armed once
    // The handle was returned before the sleep, yet cancelling it must also remove the timer that
    // replaced the first one.
    bounded->cancel(handle);
    EXPECT_EQ(clocks.runtime().pendingTimerCount(), 0u);
    clocks.advance(1000);
    // Ending the runtime tells pending alarms false, so an empty list here also shows that the
    // cancelled alarm was no longer registered.
    clocks.destroyRuntime();
    EXPECT_TRUE(fired().empty());
}

TEST_F(BoundedCallRuntimeTest, TheRuntimesEndTellsPendingAlarmsAndArmsNoMore) {
    bounded->arm(bounded->deadlineAfter(100), recordFiring());
    clocks.destroyRuntime();
    EXPECT_TRUE(bounded->hasEnded());
    EXPECT_EQ(fired(), std::vector<bool>{false});
    auto late = bounded->arm(bounded->deadlineAfter(100), recordFiring());
    // Arming after the end gives a handle that is already expired. Cancelling it is allowed and
    // tells nobody, which is why the list keeps its single false.
    EXPECT_TRUE(late.expired());
    bounded->cancel(late);
    EXPECT_EQ(fired(), std::vector<bool>{false});
}

TEST_F(BoundedCallRuntimeTest, OneShotsRunOnceAndNotAfterTheRuntimesEnd) {
    std::vector<int> calls;
    auto first = bounded->adopt(std::function<void(int)>([&](int value) { calls.push_back(value); }));
    EXPECT_EQ(first->call(1), CallOutcome::called);
    // The closure is used up by the first call, so the second finds nothing to run. Releasing it
    // by hand or adopting an empty function gives the same outcome, absent.
    EXPECT_EQ(first->call(2), CallOutcome::absent);
    auto released = bounded->adopt(std::function<void(int)>([&](int value) { calls.push_back(value); }));
    released->release();
    EXPECT_EQ(released->call(3), CallOutcome::absent);
    EXPECT_EQ(bounded->adopt(std::function<void(int)>())->call(4), CallOutcome::absent);

    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> heldByClosure = held;
    auto pending = bounded->adopt(std::function<void(int)>([&, held](int value) { calls.push_back(value); }));
    // With the test's own reference gone, the closure's copy is the last one, so the weak pointer
    // shows exactly when the closure is destroyed.
    held.reset();
    clocks.destroyRuntime();
    EXPECT_TRUE(heldByClosure.expired()) << "released as the runtime ended";
    // Dropped tells the caller that the runtime's end took the closure, as opposed to absent,
    // where it was already used, released or empty.
    EXPECT_EQ(pending->call(5), CallOutcome::dropped);

    auto afterEnd = std::make_shared<int>(0);
    std::weak_ptr<int> heldAfterEnd = afterEnd;
    auto adoptedLate = bounded->adopt(std::function<void(int)>([afterEnd](int) {}));
    afterEnd.reset();
    EXPECT_TRUE(heldAfterEnd.expired());
    EXPECT_EQ(adoptedLate->call(6), CallOutcome::dropped);
    EXPECT_EQ(calls, std::vector<int>{1});
}

TEST_F(BoundedCallRuntimeTest, TheRuntimesEndWaitsForAClosureRunningOnAnotherThread) {
    Gate gate;
    std::atomic<bool> closureDone{false};
    auto oneShot = bounded->adopt(std::function<void()>([&] {
        gate.pass();
        closureDone = true;
    }));
    std::thread owner([&] { EXPECT_EQ(oneShot->call(), CallOutcome::called); });
    // Waits until the closure is really blocked in the gate; otherwise the runtime could end
    // before the call began and the outcome would be dropped.
    ASSERT_TRUE(gate.waitForWaiters(1));
    std::atomic<bool> ended{false};
    bool closureDoneAtEnd = false;
    std::thread ending([&] {
        clocks.destroyRuntime();
        closureDoneAtEnd = closureDone.load();
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause gives the ending thread time to get through destroyRuntime if it failed to wait
    // for the running closure.
    EXPECT_FALSE(ended.load());
    gate.open();
    owner.join();
    ending.join();
    EXPECT_TRUE(closureDoneAtEnd);
}

TEST_F(BoundedCallRuntimeTest, ARuntimeEndedFromInsideAClosureDoesNotWaitForIt) {
    auto other = bounded->adopt(std::function<void()>([] {}));
    // Here the thread ending the runtime is the one running the closure, so waiting for that
    // closure would deadlock. The other one-shot is still taken away.
    auto oneShot = bounded->adopt(std::function<void()>([&] { clocks.destroyRuntime(); }));
    EXPECT_EQ(oneShot->call(), CallOutcome::called);
    EXPECT_EQ(other->call(), CallOutcome::dropped);
}

// Owners adopt closures on their own threads while a real runtime ends on
// another: whichever side of the end an adoption falls, nothing the closure
// holds may stay alive once the runtime is gone (it may hold a continuation
// of that runtime).
TEST(BoundedCallRuntimeEndRaceTest, ClosuresAdoptedWhileTheRuntimeEndsAreAllReleased) {
    using OneShot = BoundedCallRuntime::OneShot<>;
    auto uptime = std::make_shared<const SystemCaptureMonotonicClock>();
    constexpr int kRounds = 150;
    constexpr int kAdopters = 4;
    int roundsWithLeftovers = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto runtime = std::make_unique<CaptureFoundation::CaptureRuntime>(1);
        auto bounded = BoundedCallRuntime::create(*runtime, uptime);
        std::atomic<int> started{0};
        std::atomic<bool> stop{false};
        // Each adopter appends to its own inner vector, so no lock is needed; the main thread
        // reads them after the joins.
        std::vector<std::vector<std::pair<std::shared_ptr<OneShot>, std::weak_ptr<int>>>> adopted(kAdopters);
        std::vector<std::thread> adopters;
        for (int a = 0; a < kAdopters; ++a) {
            adopters.emplace_back([&, a] {
                started.fetch_add(1);
                while (!stop.load()) {
                    auto held = std::make_shared<int>(a);
                    std::weak_ptr<int> weak = held;
                    auto oneShot = bounded->adopt(std::function<void()>([held] {}));
                    held.reset();
                    adopted[a].emplace_back(std::move(oneShot), std::move(weak));
                }
            });
        }
        while (started.load() < kAdopters) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        runtime.reset();
        // Set after the runtime is gone, so the adopters keep adopting before, during and after
        // its end.
        stop = true;
        for (auto& thread : adopters) thread.join();
        int leftovers = 0;
        for (const auto& perThread : adopted) {
            for (const auto& [oneShot, weak] : perThread) {
                if (!weak.expired()) ++leftovers;
                EXPECT_EQ(oneShot->call(), CallOutcome::dropped);
            }
        }
        if (leftovers > 0) ++roundsWithLeftovers;
    }
    EXPECT_EQ(roundsWithLeftovers, 0) << "closures still held after the runtime ended";
}
