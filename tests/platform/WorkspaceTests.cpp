/*
 * Tests InProcessWorkspace, which keeps a list of running applications and reports launches,
 * terminations, activation, sleep and wake to observers. Notifications arrive on the SerialQueue
 * given at registration, not on the calling thread, so the tests collect them under a lock and
 * wait for a count, or pass an empty block through the queue. Removal is tested hardest: it must
 * drop what is still queued, wait for a call running on another thread, and yet work from inside
 * the observer itself. The last test swaps the process-wide workspace and puts the default back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/async/SerialQueue.h"
#include "platform/workspace/InProcessWorkspace.h"

using namespace CapturePlatform;
using CaptureFoundation::SerialQueue;

namespace {

RunningApplication app(int32_t pid, std::optional<std::string> bundle, std::optional<std::string> name = std::nullopt) {
    return RunningApplication{pid, std::move(bundle), std::move(name)};
}

// Carries notifications from the queue's thread to the test's thread, with the mutex guarding the
// vector. The observers it hands out point back to it, so it must outlive their registration.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WorkspaceNotification> notifications;

    Workspace::Observer observer() {
        return [this](const WorkspaceNotification& notification) {
            std::lock_guard lock(mutex);
            notifications.push_back(notification);
            changed.notify_all();
        };
    }
    std::vector<WorkspaceNotification> waitFor(size_t count) {
        std::unique_lock lock(mutex);
        // Waits for at least count entries, but gives up after ten seconds and returns whatever
        // has arrived. Callers therefore have to check the size or the whole list.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return notifications.size() >= count; });
        return notifications;
    }
};

}  // namespace

TEST(InProcessWorkspaceTest, ListsApplicationsInLaunchOrderAndFindsThemByProcessId) {
    InProcessWorkspace workspace({app(10, "us.zoom.xos", "zoom.us"), app(11, std::nullopt)});
    workspace.launch(app(12, "com.google.Chrome", "Google Chrome"));
    EXPECT_EQ(workspace.runningApplications(),
              (std::vector<RunningApplication>{app(10, "us.zoom.xos", "zoom.us"), app(11, std::nullopt),
                                               app(12, "com.google.Chrome", "Google Chrome")}));
    EXPECT_EQ(workspace.runningApplication(12), app(12, "com.google.Chrome", "Google Chrome"));
    EXPECT_EQ(workspace.runningApplication(99), std::nullopt);
    // Process id 10 is still running, and a different bundle does not make it a new application.
    EXPECT_THROW(workspace.launch(app(10, "other")), std::invalid_argument);
    EXPECT_TRUE(workspace.terminate(10));
    // The first call already took it off the list, so there is nothing left to end.
    EXPECT_FALSE(workspace.terminate(10));
    EXPECT_EQ(workspace.runningApplication(10), std::nullopt);
}

TEST(InProcessWorkspaceTest, ObserversGetEveryChangeInOrderOnTheirQueue) {
    InProcessWorkspace workspace;
    SerialQueue queue("test.workspace");
    Received received;
    std::atomic<bool> onQueue{true};
    auto token = workspace.addObserver(&queue, [&](const WorkspaceNotification& notification) {
        // The flag starts true and can only turn false, so a single call on the wrong thread is
        // enough to fail the check below.
        if (!queue.isCurrent()) onQueue = false;
        received.observer()(notification);
    });
    workspace.launch(app(20, "us.zoom.xos"));
    workspace.sleep();
    workspace.wake();
    workspace.terminate(20);
    const auto got = received.waitFor(4);
    // Stops the test if the wait timed out, before the entries are indexed.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (WorkspaceNotification{WorkspaceNotificationKind::didLaunchApplication, app(20, "us.zoom.xos")}));
    EXPECT_EQ(got[1].kind, WorkspaceNotificationKind::willSleep);
    EXPECT_EQ(got[2].kind, WorkspaceNotificationKind::didWake);
    EXPECT_EQ(got[3], (WorkspaceNotification{WorkspaceNotificationKind::didTerminateApplication, app(20, "us.zoom.xos")}));
    EXPECT_TRUE(onQueue);
    workspace.removeObserver(token);
    workspace.removeObserver(token);  // idempotent
    EXPECT_EQ(workspace.observerCount(), 0);
}

// One application in front at a time: activating another deactivates the
// one before, and a terminated front application is deactivated first.
TEST(InProcessWorkspaceTest, FrontmostApplicationAndItsActivationNotices) {
    InProcessWorkspace workspace({app(20, "us.zoom.xos"), app(21, "com.microsoft.teams2")});
    SerialQueue queue("test.workspace");
    Received received;
    auto token = workspace.addObserver(&queue, received.observer());
    EXPECT_EQ(workspace.frontmostApplication(), std::nullopt);
    // An unknown process id is refused and leaves no entry in the expected list.
    EXPECT_FALSE(workspace.activate(99));
    EXPECT_TRUE(workspace.activate(20));
    EXPECT_TRUE(workspace.activate(20));  // already in front: nothing posted
    EXPECT_EQ(workspace.frontmostApplication(), app(20, "us.zoom.xos"));
    EXPECT_TRUE(workspace.activate(21));
    EXPECT_TRUE(workspace.terminate(21));
    EXPECT_EQ(workspace.frontmostApplication(), std::nullopt);
    workspace.deactivateFrontmost();  // nothing in front: nothing posted
    EXPECT_TRUE(workspace.activate(20));
    workspace.deactivateFrontmost();
    using Kind = WorkspaceNotificationKind;
    // Activating 20 gives one notice and repeating it none. Switching to 21 gives two, terminating
    // 21 two, the new activation one and the last deactivation one: seven in all.
    const std::vector<WorkspaceNotification> expected{
        {Kind::didActivateApplication, app(20, "us.zoom.xos")},
        {Kind::didDeactivateApplication, app(20, "us.zoom.xos")},
        {Kind::didActivateApplication, app(21, "com.microsoft.teams2")},
        {Kind::didDeactivateApplication, app(21, "com.microsoft.teams2")},
        {Kind::didTerminateApplication, app(21, "com.microsoft.teams2")},
        {Kind::didActivateApplication, app(20, "us.zoom.xos")},
        {Kind::didDeactivateApplication, app(20, "us.zoom.xos")},
    };
    // Compares the whole sequence, so an extra notice from one of the silent calls would shift the
    // entries and show up here.
    EXPECT_EQ(received.waitFor(expected.size()), expected);
    EXPECT_EQ(toString(Kind::didActivateApplication), "NSWorkspaceDidActivateApplicationNotification");
    EXPECT_EQ(toString(Kind::didDeactivateApplication), "NSWorkspaceDidDeactivateApplicationNotification");
    workspace.removeObserver(token);
}

TEST(InProcessWorkspaceTest, RefusesObserversWithoutQueueOrCallback) {
    InProcessWorkspace workspace;
    SerialQueue queue("test.workspace");
    EXPECT_THROW(workspace.addObserver(nullptr, [](const WorkspaceNotification&) {}), std::invalid_argument);
    EXPECT_THROW(workspace.addObserver(&queue, nullptr), std::invalid_argument);
}

// Queued notifications of a removed observer are dropped, and removal from
// another thread waits for a call already running.
TEST(InProcessWorkspaceTest, RemovedObserverIsNeverCalledAgain) {
    InProcessWorkspace workspace;
    SerialQueue queue("test.workspace");
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by the mutex. The callback sets inside, then stays on the queue until
    // the test sets release.
    bool inside = false;
    bool release = false;
    std::atomic<int> calls{0};
    std::atomic<bool> callRunningAfterRemoval{false};
    std::atomic<bool> removed{false};
    auto token = workspace.addObserver(&queue, [&](const WorkspaceNotification&) {
        ++calls;
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        // The wait gives up the mutex, which lets the test look at inside and later set release.
        changed.wait(lock, [&] { return release; });
        // The flag is set only after removeObserver has returned. Seeing it here would mean that
        // the removal did not wait for this call.
        if (removed) callRunningAfterRemoval = true;
    });
    workspace.sleep();
    workspace.wake();  // queued behind the held call
    {
        std::unique_lock lock(mutex);
        // The removal must begin while the callback is inside, or there would be no running call
        // to wait for.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    std::thread remover([&] {
        workspace.removeObserver(token);
        removed = true;
    });
    // The removal has begun (it is waiting for the running call).
    while (workspace.observerCount() != 0) std::this_thread::yield();
    // The count drops to zero before removeObserver returns, so the observer leaves the list first
    // and the wait follows. The held callback keeps that wait from ending.
    EXPECT_FALSE(removed);
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    remover.join();
    // The empty block runs behind anything still queued, so the wake notification has had its turn
    // before the calls are counted.
    queue.sync([] {});
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(callRunningAfterRemoval);
}

TEST(InProcessWorkspaceTest, ObserverMayRemoveItselfOnItsQueue) {
    auto workspace = std::make_shared<InProcessWorkspace>();
    SerialQueue queue("test.workspace");
    std::atomic<int> calls{0};
    // The callback captures the token by reference. It is assigned before sleep posts anything, so
    // the callback finds it complete.
    WorkspaceObserverToken token;
    token = workspace->addObserver(&queue, [&](const WorkspaceNotification&) {
        ++calls;
        // Here the running call is the caller itself, so waiting for it to finish would never end.
        workspace->removeObserver(token);
    });
    workspace->sleep();
    workspace->wake();
    queue.sync([] {});
    EXPECT_EQ(calls.load(), 1);
}

TEST(InProcessWorkspaceTest, SystemWorkspaceIsReplaceable) {
    auto mine = std::make_shared<InProcessWorkspace>(std::vector<RunningApplication>{app(5, "us.zoom.xos")});
    Workspace::install(mine);
    EXPECT_EQ(Workspace::system(), mine);
    // Installing null puts a default workspace back, one with no applications, so later tests do
    // not see this one.
    Workspace::install(nullptr);
    EXPECT_NE(Workspace::system(), mine);
    EXPECT_TRUE(Workspace::system()->runningApplications().empty());
}
