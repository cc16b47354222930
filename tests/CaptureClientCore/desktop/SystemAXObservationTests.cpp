/*
 * Exercises control observations of the system accessibility reader against an in-process
 * accessibility tree. The tests register a callback through observeControl, post notifications to
 * the control, and check when the callback runs and when it stops. Delivery is queued on the main
 * executor, so a count means something only after that executor has been drained, with
 * runUntilIdle or with a marker task in the threaded test. Ending an observation must also silence
 * what is already queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "foundation/async/CaptureRuntime.h"
#include "tests/CaptureClientCore/desktop/DesktopAXTreeFixture.h"

using namespace CaptureClientCore;
using namespace DesktopTestSupport;

namespace {

class ObservationTest : public ::testing::Test, public AXFixture {};

TEST_F(ObservationTest, ChangesArriveOnMainInOrderAndStopAtInvalidation) {
    auto control = button("Mute mic");
    int calls = 0;
    std::shared_ptr<AccessibilityObservation> observation;
    // The pointer is declared before it is assigned because the callback captures it by reference.
    // It is set by the time the callback runs, since delivery waits for runUntilIdle.
    observation = reader->observeControl(ref(control), kPid, [&] {
        ++calls;
        // Invalidated from inside its own callback: the context stays valid
        // until this callback has returned, and the queued second
        // notification calls nothing.
        observation->invalidate();
    });
    ASSERT_TRUE(observation);
    ax->postNotification(control, "AXValueChanged");
    ax->postNotification(control, "AXUIElementDestroyed");
    EXPECT_EQ(calls, 0);  // only on the main executor
    runtime.runUntilIdle();
    EXPECT_EQ(calls, 1);
    // Invalidating twice must not tear down twice, so the removal count below stays at 1.
    observation->invalidate();
    runtime.runUntilIdle();
    EXPECT_EQ(ax->runLoopRemovalCount(), 1);
    EXPECT_EQ(ax->liveObserverCount(), 0);
}

TEST_F(ObservationTest, OneRegistrationSufficesAndNoneFails) {
    auto control = button("Mute mic");
    // This refusal has to stay in force until the second observeControl. One accepted notification
    // is enough for an observation, and only when both are refused is the result null.
    ax->failAddNotification("AXValueChanged", CapturePlatform::AXErrorCode::notificationUnsupported);
    int calls = 0;
    auto observation = reader->observeControl(ref(control), kPid, [&] { ++calls; });
    ASSERT_TRUE(observation);
    ax->postNotification(control, "AXUIElementDestroyed");
    runtime.runUntilIdle();
    EXPECT_EQ(calls, 1);
    ax->failAddNotification("AXUIElementDestroyed", CapturePlatform::AXErrorCode::notificationUnsupported);
    EXPECT_EQ(reader->observeControl(ref(control), kPid, [] {}), nullptr);
    ax->failObserverCreate(CapturePlatform::AXErrorCode::cannotComplete);
    EXPECT_EQ(reader->observeControl(ref(control), kPid, [] {}), nullptr);
}

TEST_F(ObservationTest, DestroyedObservationEndsDelivery) {
    auto control = button("Mute mic");
    int calls = 0;
    auto observation = reader->observeControl(ref(control), kPid, [&] { ++calls; });
    // The notification is queued before the reset and drained after it, so a count of zero shows
    // that destruction cancels pending deliveries too.
    ax->postNotification(control, "AXValueChanged");
    observation.reset();  // its destructor invalidates
    runtime.runUntilIdle();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ax->liveObserverCount(), 0);
}

// Notifications delivered on a real main executor while another thread
// invalidates: the callback never runs on a freed context (ASan) and the
// shared state is race-free (TSan).
TEST(ObservationThreadsTest, InvalidateWhileCallbacksRun) {
    CaptureFoundation::CaptureRuntime runtime(2);
    auto main = runtime.makeStrand();
    auto ax = std::make_shared<CapturePlatform::InProcessAccessibility>(main);
    ax->addApplication(kPid);
    SystemAccessibilityReader reader(DesktopMeetingAXBudget::defaultBudget(), ax);
    for (int round = 0; round < 20; ++round) {
        auto control = ax->makeElement(kPid, "AXButton");
        std::atomic<int> calls{0};
        auto observation = reader.observeControl(Element{control.reference()}, kPid, [&calls] { calls.fetch_add(1); });
        ASSERT_TRUE(observation);
        std::thread poster([&] {
            for (int i = 0; i < 200; ++i) ax->postNotification(control, "AXValueChanged");
        });
        std::thread invalidator([&] { observation->invalidate(); });
        poster.join();
        invalidator.join();
        // Drain the main executor: the teardown runs behind every delivery.
        std::atomic<bool> drained{false};
        ax->performOnMainRunLoop([&drained] { drained.store(true); });
        while (!drained.load()) std::this_thread::yield();
        // The drain has passed, so this count is final, and one more post and drain must leave it
        // unchanged. How many of the 200 posts got through depends on the race, hence only an
        // upper bound is checked.
        int settled = calls.load();
        ax->postNotification(control, "AXValueChanged");
        std::atomic<bool> again{false};
        ax->performOnMainRunLoop([&again] { again.store(true); });
        while (!again.load()) std::this_thread::yield();
        EXPECT_EQ(calls.load(), settled);
        EXPECT_LE(settled, 200);
    }
}

}  // namespace
