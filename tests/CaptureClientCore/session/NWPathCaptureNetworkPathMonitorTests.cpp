// The session's path monitor over a manual network path: one Bool per
// update on its own queue, restart, cancel (also from inside a report and
// racing reports under ThreadSanitizer) and destruction with reports pending.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/session/NWPathCaptureNetworkPathMonitor.h"
#include "foundation/async/SerialQueue.h"
#include "platform/network_path/ManualNetworkPathMonitor.h"

namespace {

using namespace CaptureClientCore;
using CaptureFoundation::SerialQueue;
using CapturePlatform::ManualNetworkPath;
using CapturePlatform::NetworkPath;
using CapturePlatform::NetworkPathStatus;

const NetworkPath kSatisfied{NetworkPathStatus::satisfied};
const NetworkPath kUnsatisfied{NetworkPathStatus::unsatisfied};
// A path that would first need a connection counts as not satisfied, so it is reported as false.
const NetworkPath kRequiresConnection{NetworkPathStatus::requiresConnection};

// Collects reports behind a mutex, because they arrive on the monitor's queue while the test reads
// from its own thread. The handler keeps a bare pointer to this object, so no report may run once
// it is destroyed.
struct Received {
    std::mutex mutex;
    std::vector<bool> values;
    std::vector<std::string> queues;

    std::function<void(bool)> onChange() {
        return [this](bool satisfied) {
            // Has to be asked on the reporting thread itself. Outside a serial queue it is null
            // and an empty label is stored, which then fails the label check instead of crashing.
            auto* queue = SerialQueue::current();
            std::lock_guard lock(mutex);
            values.push_back(satisfied);
            queues.push_back(queue ? queue->label() : "");
        };
    }
    std::vector<bool> snapshot() {
        std::lock_guard lock(mutex);
        return values;
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
};

class NWPathCaptureNetworkPathMonitorTests : public ::testing::Test {
protected:
    // The queue is serial, so an empty block run synchronously returns after the reports queued
    // before it have been delivered.
    void drain() { monitor->queue().sync([] {}); }

    // Declared before the monitor because the monitor's initializer takes its factory from it;
    // members are destroyed in reverse, so the path also outlives the monitor.
    std::shared_ptr<ManualNetworkPath> path = ManualNetworkPath::create(kSatisfied);
    std::unique_ptr<NWPathCaptureNetworkPathMonitor> monitor =
        std::make_unique<NWPathCaptureNetworkPathMonitor>(path->factory());
};

TEST_F(NWPathCaptureNetworkPathMonitorTests, OneBoolPerPathUpdateOnItsOwnQueue) {
    Received received;
    monitor->start(received.onChange());
    for (const auto& next : {kUnsatisfied, kUnsatisfied, kRequiresConnection, kSatisfied, kSatisfied}) {
        path->setPath(next);
    }
    drain();
    // Five updates give six values: starting reports the path as it is, true, before any change.
    // Equal neighbours are kept, so the monitor does not filter out repeats.
    EXPECT_EQ(received.snapshot(), (std::vector<bool>{true, false, false, false, true, true}));
    // Read without the lock, which is fine after the drain because the path no longer changes.
    for (const auto& label : received.queues) EXPECT_EQ(label, "kelbrin.capture.network-path");
    EXPECT_EQ(path->runningMonitors(), 1);
}

TEST_F(NWPathCaptureNetworkPathMonitorTests, StartingAgainReplacesTheRunningMonitor) {
    Received first;
    Received second;
    monitor->start(first.onChange());
    drain();
    path->setPath(kUnsatisfied);
    drain();
    monitor->start(second.onChange());
    path->setPath(kSatisfied);
    drain();
    EXPECT_EQ(first.snapshot(), (std::vector<bool>{true, false}));
    // The second handler begins with the path at the time of its start, unsatisfied, and the first
    // handler gets nothing from then on.
    EXPECT_EQ(second.snapshot(), (std::vector<bool>{false, true}));
    EXPECT_EQ(path->monitorsMade(), 2);
    EXPECT_EQ(path->runningMonitors(), 1);
}

TEST_F(NWPathCaptureNetworkPathMonitorTests, CancelStopsReportsAndIsHarmlessWhenRepeatedOrEarly) {
    monitor->cancel();  // nothing running yet
    Received received;
    monitor->start(received.onChange());
    drain();
    monitor->cancel();
    monitor->cancel();
    path->setPath(kUnsatisfied);
    // Covers a repeated report as well as a changed path; neither may reach a cancelled handler.
    path->reportAgain();
    drain();
    EXPECT_EQ(received.snapshot(), std::vector<bool>{true});
    EXPECT_EQ(path->runningMonitors(), 0);

    // A later start runs a fresh monitor.
    Received again;
    monitor->start(again.onChange());
    drain();
    // The path became unsatisfied while nothing was running, and the fresh monitor picks that up
    // as its first report.
    EXPECT_EQ(again.snapshot(), std::vector<bool>{false});
}

TEST_F(NWPathCaptureNetworkPathMonitorTests, CancelAndRestartFromInsideAReport) {
    Received received;
    Received restarted;
    std::atomic<int> calls{0};
    monitor->start([&](bool satisfied) {
        // Recorded before the cancel, so the report that cancels is itself still in the list.
        received.onChange()(satisfied);
        if (++calls == 2) monitor->cancel();
    });
    path->setPath(kUnsatisfied);  // cancels from inside this report
    // May already be queued when the cancel runs inside the report before it. Either way it must
    // not be delivered.
    path->setPath(kSatisfied);
    drain();
    EXPECT_EQ(received.snapshot(), (std::vector<bool>{true, false}));

    std::atomic<bool> replaced{false};
    monitor->start([&](bool) {
        // The exchange lets the first report alone restart the monitor. The start replaces the
        // very handler that is running, so that handler must stay alive until it returns.
        if (!replaced.exchange(true)) monitor->start(restarted.onChange());
    });
    drain();
    path->setPath(kUnsatisfied);
    drain();
    EXPECT_EQ(restarted.snapshot(), (std::vector<bool>{true, false}));
    EXPECT_EQ(path->runningMonitors(), 1);
}

TEST_F(NWPathCaptureNetworkPathMonitorTests, NoReportAfterCancelReturnsWhileAnotherThreadKeepsChangingThePath) {
    // Many rounds, since the cancel has to meet a report at different points of its run for the
    // race to show.
    for (int round = 0; round < 50; ++round) {
        Received received;
        std::atomic<bool> stop{false};
        monitor->start(received.onChange());
        std::thread changer([&] {
            bool satisfied = false;
            while (!stop.load()) {
                path->setPath(satisfied ? kSatisfied : kUnsatisfied);
                satisfied = !satisfied;
            }
        });
        while (received.count() < 3) std::this_thread::yield();
        // Once this returns, no report may be running or still to come, so the count read next is
        // final.
        monitor->cancel();
        const size_t atCancel = received.count();
        // The changer is stopped after the count is taken, so the path was still changing when the
        // cancel returned.
        stop = true;
        changer.join();
        drain();
        EXPECT_EQ(received.count(), atCancel) << "round " << round;
    }
}

TEST_F(NWPathCaptureNetworkPathMonitorTests, StartAndCancelRacingFromSeveralThreadsLeaveAtMostOneMonitor) {
    Received received;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop.load()) path->reportAgain();
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Neighbouring threads are out of step: at i = 0 threads 0 and 2 start while 1 and
                // 3 cancel, then they swap. Starts and cancels thus keep overlapping.
                if ((i + t) % 2 == 0) {
                    monitor->start(received.onChange());
                } else {
                    monitor->cancel();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The race may have ended with a start, so one more cancel after the joins brings the monitor
    // to a known state.
    monitor->cancel();
    const size_t atCancel = received.count();
    stop = true;
    changer.join();
    drain();
    EXPECT_EQ(received.count(), atCancel);
    EXPECT_EQ(path->runningMonitors(), 0);
}

TEST_F(NWPathCaptureNetworkPathMonitorTests, DestructionWithAReportPendingDropsItAndReleasesTheHandler) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<int> calls{0};
    // The token is moved into the handler, leaving the handler as its owner. The weak pointer
    // therefore expires exactly when the last copy of the handler is gone.
    monitor->start([token = std::move(token), &calls](bool) { ++calls; });
    drain();
    ASSERT_EQ(calls.load(), 1);

    std::promise<void> release;
    auto released = release.get_future().share();
    monitor->queue().async([released] { released.wait(); });  // hold the queue
    path->setPath(kUnsatisfied);                                // queued behind it

    // Runs on its own thread so that the test can watch the token while the queue is still held,
    // even if the destructor has to wait for the queue.
    std::thread destroyer([&] { monitor.reset(); });
    // Releasing the monitor gives up the handler before the queue lets go.
    while (!watch.expired()) std::this_thread::yield();
    // Only now can the queue reach the pending report. The count staying at 1 shows that it was
    // dropped and not merely late.
    release.set_value();
    destroyer.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(path->runningMonitors(), 0);
    path->setPath(kSatisfied);  // nobody left to tell
    EXPECT_EQ(calls.load(), 1);
}

TEST(NWPathCaptureNetworkPathMonitorFactoryTests, WithoutAPlatformMonitorNothingIsReported) {
    // An empty factory can make no monitor. Starting and cancelling must still work, and the queue
    // must still exist for the sync below.
    NWPathCaptureNetworkPathMonitor monitor(CapturePlatform::NetworkPathMonitorFactory{});
    std::atomic<int> calls{0};
    monitor.start([&](bool) { ++calls; });
    monitor.queue().sync([] {});
    monitor.cancel();
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
