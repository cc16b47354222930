/*
 * Checks a queue that runs submitted work one item at a time on a thread of its own: its order,
 * its exclusion, its blocking calls, its delayed work and the markers it carries. What the work
 * did is read after a point that the queue itself guarantees: either the queue is destroyed in an
 * inner scope, which finishes pending work first, or a blocking call returns. Plain variables
 * captured by reference can therefore be shared with the queue's thread without a lock.
 */
#include "foundation/async/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace CaptureFoundation {
namespace {

// Holds a queue's thread until the test lets it go, so that work submitted
// meanwhile is all pending at once.
class Hold {
public:
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        signal_.notify_all();
    }
    // The predicate covers a release that came before the wait as well as a spurious wakeup.
    // Nothing resets the flag, so a Hold opens once.
    void wait() {
        std::unique_lock lock(mutex_);
        signal_.wait(lock, [this] { return released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool released_ = false;
};

TEST(SerialQueueTests, AsyncRunsInSubmissionOrderOnOneThread) {
    std::vector<int> order;
    std::set<std::thread::id> threads;
    {
        SerialQueue queue("com.kelbrin.capture.test-order");
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        }
    }  // destruction drains the queue
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

// Four threads submit 250 items each, 1000 in all. The counter is a plain integer, so its total
// can be relied on only if no two items run together.
TEST(SerialQueueTests, WorkNeverOverlapsEvenFromManySubmitters) {
    SerialQueue queue("com.kelbrin.capture.test-exclusive");
    int64_t counter = 0;  // touched only on the queue
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                queue.async([&] {
                    // fetch_add returns the count before the addition, so a result other than 0
                    // means another item was still inside.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    ++counter;
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // Joining first makes sure all 1000 items are queued ahead of the syncResult below, which then
    // sees the full count.
    for (auto& thread : submitters) thread.join();
    int64_t seen = queue.syncResult([&] { return counter; });
    EXPECT_EQ(seen, 1000);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueueTests, SyncRunsOnTheQueueAfterEarlierWorkAndWaits) {
    SerialQueue queue("com.kelbrin.capture.test-sync");
    std::vector<std::string> log;
    queue.async([&] { log.push_back("async"); });
    bool onQueue = false;
    queue.sync([&] {
        log.push_back("sync");
        onQueue = queue.isCurrent();
    });
    // sync returned: its work is done and visible here.
    EXPECT_EQ(log, (std::vector<std::string>{"async", "sync"}));
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
}

// Waiting here could never end, because the inner work would need the very thread that is blocked
// waiting for it. The queue throws logic_error instead, and it surfaces inside the outer work.
TEST(SerialQueueTests, SyncOnItsOwnThreadIsRefused) {
    SerialQueue queue("com.kelbrin.capture.test-refusal");
    bool refused = false;
    bool innerRan = false;
    queue.sync([&] {
        try {
            queue.sync([&] { innerRan = true; });
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(innerRan);
}

// Two queues have two threads, so one may block on the other. The check also shows that isCurrent
// goes by the running thread, not by the chain of callers.
TEST(SerialQueueTests, SyncFromAnotherQueueIsAllowed) {
    SerialQueue outer("com.kelbrin.capture.test-outer");
    SerialQueue inner("com.kelbrin.capture.test-inner");
    bool ranOnInner = false;
    outer.sync([&] { inner.sync([&] { ranOnInner = inner.isCurrent() && !outer.isCurrent(); }); });
    EXPECT_TRUE(ranOnInner);
}

TEST(SerialQueueTests, SyncRethrowsTheWorksError) {
    SerialQueue queue("com.kelbrin.capture.test-errors");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The int return type is spelled out because a body that only throws would deduce void and
    // leave syncResult no value type.
    EXPECT_THROW(queue.syncResult([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
    // The queue keeps working afterwards.
    EXPECT_EQ(queue.syncResult([] { return 3; }), 3);
}

TEST(SerialQueueTests, DelayedWorkRunsInDeadlineOrderThenSubmissionOrder) {
    SerialQueue queue("com.kelbrin.capture.test-after");
    Hold hold;
    std::vector<std::string> order;
    queue.async([&] { hold.wait(); });
    // Submitted as +20, +0, +10, +0 while the queue is held, the items must come out as +0, +0,
    // +10, +20, with the two equal deadlines in submission order.
    auto base = SerialQueue::Clock::now() + std::chrono::milliseconds(5);
    queue.asyncAfter(base + std::chrono::milliseconds(20), [&] { order.push_back("+20"); });
    queue.asyncAfter(base, [&] { order.push_back("+0 first"); });
    queue.asyncAfter(base + std::chrono::milliseconds(10), [&] { order.push_back("+10"); });
    queue.asyncAfter(base, [&] { order.push_back("+0 second"); });
    hold.release();
    std::vector<std::string> seen;
    // Poll with sync until the last one ran (a few real ms).
    for (;;) {
        seen = queue.syncResult([&] { return order; });
        // Twenty seconds is the limit for a lost item: the loop then ends and the comparison below
        // fails, where the test would otherwise hang.
        if (seen.size() == 4 || SerialQueue::Clock::now() > base + std::chrono::seconds(20)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"+0 first", "+0 second", "+10", "+20"}));
}

TEST(SerialQueueTests, DelayedWorkRunsNoEarlierThanItsDelay) {
    auto submitted = SerialQueue::Clock::now();
    SerialQueue::Clock::time_point ranAt;
    {
        SerialQueue queue("com.kelbrin.capture.test-delay");
        queue.asyncAfter(std::chrono::milliseconds(15), [&] { ranAt = SerialQueue::Clock::now(); });
    }  // destruction waits for the delayed item
    EXPECT_GE(ranAt - submitted, std::chrono::milliseconds(15));
}

// A delay of 0 or -5 ms acts like plain async. If -5 ms counted as an earlier deadline, 3 would
// overtake 2.
TEST(SerialQueueTests, ANonPositiveDelayQueuesBehindEarlierWork) {
    std::vector<int> order;
    {
        SerialQueue queue("com.kelbrin.capture.test-zero-delay");
        Hold hold;
        queue.async([&] { hold.wait(); });
        queue.async([&] { order.push_back(1); });
        queue.asyncAfter(std::chrono::nanoseconds(0), [&] { order.push_back(2); });
        queue.asyncAfter(std::chrono::milliseconds(-5), [&] { order.push_back(3); });
        queue.async([&] { order.push_back(4); });
        hold.release();
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueueTests, MarkersAreFoundOnlyOnTheirQueue) {
    // Keys are passed by address. Static storage gives each one a lasting address of its own and
    // lets the lambdas below use it without a capture.
    static const int keyA = 1;
    static const int keyB = 2;
    SerialQueue first("com.kelbrin.capture.test-marker-1");
    SerialQueue second("com.kelbrin.capture.test-marker-2");
    first.setSpecific(&keyA, 11);
    second.setSpecific(&keyA, 22);
    second.setSpecific(&keyB, 33);

    EXPECT_EQ(SerialQueue::currentSpecific(&keyA), std::nullopt) << "off any queue";
    EXPECT_EQ(first.syncResult([] { return SerialQueue::currentSpecific(&keyA); }), std::optional<intptr_t>(11));
    EXPECT_EQ(first.syncResult([] { return SerialQueue::currentSpecific(&keyB); }), std::nullopt);
    EXPECT_EQ(second.syncResult([] { return SerialQueue::currentSpecific(&keyA); }), std::optional<intptr_t>(22));
    EXPECT_EQ(second.syncResult([] { return SerialQueue::currentSpecific(&keyB); }), std::optional<intptr_t>(33));
    EXPECT_EQ(first.syncResult([] { return SerialQueue::current(); }), &first);
    EXPECT_EQ(SerialQueue::current(), nullptr);
}

TEST(SerialQueueTests, KeepsItsLabel) {
    SerialQueue queue("com.kelbrin.capture.microphone-hardware.expiry");
    EXPECT_EQ(queue.label(), "com.kelbrin.capture.microphone-hardware.expiry");
}

}  // namespace
}  // namespace CaptureFoundation
