/*
 * Posts sleep and wake notifications on an in-process workspace and checks that the monitor turns
 * each pair into one interval stamped from an injected clock. The fixture sets the clock, posts,
 * then drains, since handlers run on a queue rather than on the posting thread. What they record
 * is therefore guarded by a mutex or atomic. Further tests cover stopping, restarting and
 * releasing the monitor, feeding an interval to a source timeline, and racing start and stop
 * against a posting thread.
 */
#include "CaptureClientCore/sources/CaptureSleepWakeMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "CaptureClientCore/sources/CaptureSourceTimeline.h"
#include "platform/workspace/InProcessWorkspace.h"

namespace {

using namespace CaptureClientCore;

struct SettableClock final : CaptureMonotonicClock {
    uint64_t nowNanoseconds() const override { return now.load(); }
    // Atomic, so a test can move the time while the monitor reads it from another thread.
    std::atomic<uint64_t> now{0};
};

// Every monitor's observers run on one queue, in order: once a barrier
// monitor on a workspace of its own has reported its interval, everything
// posted before has been handled.
void drainMonitorQueue(std::shared_ptr<SettableClock> clock) {
    std::mutex m;
    std::condition_variable cv;
    bool seen = false;
    // Posting the barrier's sleep and wake on the tested workspace would add an interval to the
    // results.
    auto barrier = std::make_shared<CapturePlatform::InProcessWorkspace>();
    auto barrierMonitor = MacOSCaptureSleepWakeMonitor::create(barrier, clock);
    barrierMonitor->start([&](const CaptureSleepWakeInterval&) {
        std::lock_guard lock(m);
        seen = true;
        // Notifying under the lock keeps the waiter from returning, and so from destroying cv,
        // before this call is done.
        cv.notify_all();
    });
    barrier->sleep();
    barrier->wake();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return seen; });
    lock.unlock();
    barrierMonitor->stop();
}

class SleepWakeMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        workspace = std::make_shared<CapturePlatform::InProcessWorkspace>();
        clock = std::make_shared<SettableClock>();
        monitor = MacOSCaptureSleepWakeMonitor::create(workspace, clock);
    }
    // The clock moves before the post so that the new time is the one stamped. Draining before
    // returning keeps the next call's time from reaching this notification.
    void sleepAt(uint64_t t) {
        clock->now = t;
        workspace->sleep();
        drain();
    }
    void wakeAt(uint64_t t) {
        clock->now = t;
        workspace->wake();
        drain();
    }
    void drain() { drainMonitorQueue(clock); }

    std::vector<CaptureSleepWakeInterval> received() {
        std::lock_guard lock(mutex);
        return intervals;
    }
    CaptureSleepWakeMonitoring::Handler recorder() {
        return [this](const CaptureSleepWakeInterval& interval) {
            std::lock_guard lock(mutex);
            intervals.push_back(interval);
        };
    }

    std::shared_ptr<CapturePlatform::InProcessWorkspace> workspace;
    std::shared_ptr<SettableClock> clock;
    std::shared_ptr<MacOSCaptureSleepWakeMonitor> monitor;
    std::mutex mutex;
    std::vector<CaptureSleepWakeInterval> intervals;
};

TEST_F(SleepWakeMonitorTest, OneIntervalPerSleep) {
    monitor->start(recorder());
    sleepAt(1000);
    wakeAt(5000);
    // No sleep is pending any more, so this wake must report nothing.
    wakeAt(6000);
    EXPECT_EQ(received(), (std::vector<CaptureSleepWakeInterval>{{1000, 5000}}));

    sleepAt(1000);
    // A second sleep without a wake replaces the pending start: 1000 is dropped and only 2000 is
    // reported.
    sleepAt(2000);
    wakeAt(1500);  // clock below the start: end equals start
    EXPECT_EQ(received(), (std::vector<CaptureSleepWakeInterval>{{1000, 5000}, {2000, 2000}}));
}

TEST_F(SleepWakeMonitorTest, StopForgetsAPendingSleepAndRestartReplacesTheHandler) {
    monitor->start(recorder());
    sleepAt(1000);
    monitor->stop();
    monitor->stop();
    wakeAt(2000);
    EXPECT_EQ(workspace->observerCount(), 0);
    monitor->start(recorder());
    // Had the sleep at 1000 survived the stop, this wake would report 1000 to 3000.
    wakeAt(3000);
    EXPECT_TRUE(received().empty());

    std::vector<CaptureSleepWakeInterval> first;
    std::mutex firstMutex;
    monitor->start([&](const CaptureSleepWakeInterval& i) {
        std::lock_guard lock(firstMutex);
        first.push_back(i);
    });
    // Starting over a running monitor must take out the earlier registration, or observers would
    // pile up and the first handler would still be called.
    monitor->start(recorder());
    EXPECT_EQ(workspace->observerCount(), 2);
    sleepAt(4000);
    wakeAt(9000);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(received(), (std::vector<CaptureSleepWakeInterval>{{4000, 9000}}));

    monitor.reset();
    EXPECT_EQ(workspace->observerCount(), 0) << "releasing the monitor removes its observers";
}

TEST_F(SleepWakeMonitorTest, HandlerMayStopTheMonitor) {
    monitor->start([this](const CaptureSleepWakeInterval& i) {
        recorder()(i);
        // Called from inside the handler, so a stop() that waited for running handlers to finish
        // would deadlock here.
        monitor->stop();
    });
    sleepAt(10);
    wakeAt(20);
    EXPECT_EQ(received().size(), 1u);
    EXPECT_EQ(workspace->observerCount(), 0);
}

// The interval re-bases a source's timeline: sleeping from 10 s to 70 s at 48 kHz.
TEST_F(SleepWakeMonitorTest, IntervalRebasesATimeline) {
    CaptureSourceTimeline timeline;
    std::mutex timelineLock;
    std::optional<CaptureSourceTimelineGap> gap;
    CaptureCapability::CaptureAudioCallbackPacket p;
    p.sampleRate = 48000;
    p.frameCount = 480;
    p.samples.assign(480, 0.0f);
    // 480 frames at 48 kHz last 10 ms, so this packet ends at 10 s, just as the sleep begins.
    p.timing.hostTimeNanoseconds = 9'990'000'000;
    p.timing.sampleTime = 0;
    timeline.observe(p, 0);
    monitor->start([&](const CaptureSleepWakeInterval& i) {
        std::lock_guard lock(timelineLock);
        gap = timeline.markDiscontinuity(CaptureSourceTimelineGapReason::sleepWake, i.startedAtHostTimeNanoseconds,
                                         i.endedAtHostTimeNanoseconds);
    });
    sleepAt(10'000'000'000);
    wakeAt(70'000'000'000);
    std::lock_guard lock(timelineLock);
    ASSERT_TRUE(gap);
    // 60 s asleep at 48,000 frames per second gives 2,880,000 frames.
    EXPECT_EQ(gap->droppedFrameCount, 2'880'000);
    EXPECT_FALSE(timeline.anchorHostTimeNanoseconds);
}

// start/stop racing notifications from another thread: no report after stop, no crash.
TEST(SleepWakeMonitorThreads, StartStopRaceNotifications) {
    auto workspace = std::make_shared<CapturePlatform::InProcessWorkspace>();
    auto clock = std::make_shared<SettableClock>();
    auto monitor = MacOSCaptureSleepWakeMonitor::create(workspace, clock);
    std::atomic<bool> running{true};
    std::atomic<int> calls{0};
    std::thread poster([&] {
        while (running) {
            workspace->sleep();
            workspace->wake();
        }
    });
    for (int i = 0; i < 200; ++i) {
        monitor->start([&](const CaptureSleepWakeInterval&) { ++calls; });
        // Stopping on every third pass lets the other starts replace a live handler, so both paths
        // meet the poster's notifications.
        if (i % 3 == 0) monitor->stop();
    }
    monitor->stop();
    running = false;
    poster.join();
    // With the poster joined, draining settles anything still queued before the baseline count is
    // taken.
    drainMonitorQueue(clock);
    const int afterStop = calls.load();
    workspace->sleep();
    workspace->wake();
    drainMonitorQueue(clock);
    EXPECT_EQ(calls.load(), afterStop) << "nothing is reported after stop";
    EXPECT_EQ(workspace->observerCount(), 0);
    monitor->start([&](const CaptureSleepWakeInterval&) { ++calls; });
    workspace->sleep();
    workspace->wake();
    drainMonitorQueue(clock);
    // Exactly one more call shows that the monitor still works after the race and that no earlier
    // registration was left behind.
    EXPECT_EQ(calls.load(), afterStop + 1);
    monitor.reset();
    EXPECT_EQ(workspace->observerCount(), 0);
}

}  // namespace
