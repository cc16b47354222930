// The ordered queue that hands the transport's answers to their callers.

#include "CaptureClientCore/transport/CaptureAnswerQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTestRuntime.h"

namespace {

using CaptureClientCore::CaptureAnswerQueue;

// Deliveries enqueued from several threads at once onto a four-thread pool
// run one at a time, each producer's in the order it enqueued them.
TEST(CaptureAnswerQueueTests, DeliveriesToAPoolRunOneAtATimeInOrder) {
    constexpr int producers = 4;
    constexpr int perProducer = 500;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::vector<int>> seen(producers);
    int finished = 0;
    // Declared last: its threads stop before what they touch goes.
    CaptureFoundation::CaptureRuntime runtime(4);
    auto queue = CaptureAnswerQueue::create();
    std::vector<std::thread> threads;
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([&, producer]() {
            for (int i = 0; i < perProducer; ++i) {
                queue->enqueue(runtime.executor(), [&, producer, i]() {
                    if (running.fetch_add(1) != 0) ++overlaps;
                    // A little work, so that an overlapping delivery would show.
                    std::this_thread::yield();
                    running.fetch_sub(1);
                    std::lock_guard guard(mutex);
                    seen[producer].push_back(i);
                    ++finished;
                    done.notify_all();
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&]() { return finished == producers * perProducer; }));
    EXPECT_EQ(overlaps.load(), 0);
    for (int producer = 0; producer < producers; ++producer) {
        ASSERT_EQ(seen[producer].size(), static_cast<size_t>(perProducer));
        for (int i = 0; i < perProducer; ++i) EXPECT_EQ(seen[producer][i], i);
    }
}

// Nothing runs inside enqueue, and a delivery enqueued by a running one
// waits for it to end.
TEST(CaptureAnswerQueueTests, DeliveriesNeverRunInline) {
    CaptureFoundation::CaptureTestRuntime runtime;
    auto queue = CaptureAnswerQueue::create();
    std::vector<std::string> events;
    queue->enqueue(runtime.executor(), [&]() {
        events.push_back("first begins");
        queue->enqueue(runtime.executor(), [&]() { events.push_back("third"); });
        events.push_back("first ends");
    });
    queue->enqueue(runtime.executor(), [&]() { events.push_back("second"); });
    EXPECT_TRUE(events.empty());
    runtime.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"first begins", "first ends", "second", "third"}));
}

// A posted delivery destroyed unrun (its runtime went first) does not stall
// the queue: the caller behind it, on another runtime, is still resumed, and
// one on the same runtime goes with it unrun.
TEST(CaptureAnswerQueueTests, ADeliveryDestroyedUnrunLetsTheNextGo) {
    CaptureFoundation::CaptureTestRuntime survivor;
    auto queue = CaptureAnswerQueue::create();
    std::vector<std::string> events;
    auto sameRuntime = std::make_shared<int>(0);
    std::weak_ptr<int> sameRuntimeGone = sameRuntime;
    {
        CaptureFoundation::CaptureTestRuntime ending;
        queue->enqueue(ending.executor(), [&]() { events.push_back("lost"); });
        queue->enqueue(ending.executor(), [&, held = std::move(sameRuntime)]() { events.push_back("lost too"); });
        queue->enqueue(survivor.executor(), [&]() { events.push_back("next"); });
    }
    EXPECT_TRUE(sameRuntimeGone.expired());
    survivor.runUntilIdle();
    queue->enqueue(survivor.executor(), [&]() { events.push_back("later"); });
    survivor.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"next", "later"}));
}

}  // namespace
