/*
 * Checks a watcher that lists the running meeting applications of an in-process workspace and
 * reports changes to a single handler. The list is taken afresh on request, so the tests alter the
 * workspace and ask again. Change notices travel through the strand given at creation, which is
 * why the runtime is pumped before calls are counted. Releasing the watcher must remove its
 * workspace observer and drop notices still queued.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/desktop/SystemDesktopApplicationWatcher.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "platform/workspace/InProcessWorkspace.h"

using namespace CaptureClientCore;
using CapturePlatform::RunningApplication;

namespace {

TEST(SystemDesktopApplicationWatcherTest, ListsSupportedApplicationsWithTheFrontmostOne) {
    CaptureFoundation::CaptureTestRuntime runtime;
    auto workspace = std::make_shared<CapturePlatform::InProcessWorkspace>(std::vector<RunningApplication>{
        {10, "us.zoom.xos", "zoom.us"},
        {11, "US.ZOOM.XOS", "zoom"},
        {12, std::nullopt, "helper"},
        {13, "com.microsoft.teams2", "Teams"},
        {14, "com.microsoft.teams2", "Teams"},
    });
    auto watcher = SystemDesktopApplicationWatcher::create(runtime.makeStrand(), workspace);
    auto apps = watcher->runningMeetingApplications();
    // Of five processes three are listed. The bundle identifier is compared with case, so 11 is
    // left out, and 12 has no identifier at all. Both Teams processes stay, which gives 10, 13, 14
    // in workspace order.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0], (DesktopRunningMeetingApplication{"us.zoom.xos", 10, false}));
    EXPECT_EQ(apps[2].processIdentifier, 14);
    EXPECT_FALSE(apps[1].isFrontmost);
    ASSERT_TRUE(workspace->activate(13));
    apps = watcher->runningMeetingApplications();
    EXPECT_TRUE(apps[1].isFrontmost);
    EXPECT_FALSE(apps[0].isFrontmost);
    EXPECT_FALSE(apps[2].isFrontmost);  // same bundle, another process
    ASSERT_TRUE(workspace->activate(12));  // an unsupported application in front
    for (const auto& listed : watcher->runningMeetingApplications()) EXPECT_FALSE(listed.isFrontmost);
}

TEST(SystemDesktopApplicationWatcherTest, NoticesReachOnlyTheLastHandlerOnMainOnce) {
    CaptureFoundation::CaptureTestRuntime runtime;
    auto workspace = std::make_shared<CapturePlatform::InProcessWorkspace>();
    auto watcher = SystemDesktopApplicationWatcher::create(runtime.makeStrand(), workspace);
    // Separate counters show that a second setChangeHandler replaces the first handler: first must
    // still be 0 after every notice.
    int first = 0;
    int second = 0;
    watcher->setChangeHandler([&] { ++first; });
    watcher->setChangeHandler([&] { ++second; });
    EXPECT_EQ(workspace->observerCount(), 1);  // registered once
    runtime.runUntilIdle();
    EXPECT_EQ(first + second, 0);  // never called from inside setChangeHandler
    workspace->launch({20, "us.zoom.xos", "zoom.us"});
    ASSERT_TRUE(runtime.runUntil([&] { return second == 1; }));
    workspace->sleep();  // not a change of the running applications
    workspace->terminate(20);
    ASSERT_TRUE(runtime.runUntil([&] { return second == 2; }));
    workspace->launch({21, "com.microsoft.teams2", "Teams"});
    ASSERT_TRUE(runtime.runUntil([&] { return second == 3; }));
    workspace->activate(21);  // one activation notice (nothing was in front)
    ASSERT_TRUE(runtime.runUntil([&] { return second == 4; }));
    workspace->deactivateFrontmost();
    ASSERT_TRUE(runtime.runUntil([&] { return second == 5; }));
    EXPECT_EQ(first, 0);

    // Released with a notice queued: the notice finds no watcher.
    workspace->activate(21);
    // The activation has queued a notice and the runtime has not run since, so the count must
    // still be 5 after the drain below.
    watcher.reset();
    EXPECT_EQ(workspace->observerCount(), 0);
    runtime.runUntilIdle();
    EXPECT_EQ(second, 5);
}

}  // namespace
