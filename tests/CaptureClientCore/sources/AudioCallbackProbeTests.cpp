/*
 * Runs the probe's wait as a coroutine on a test runtime whose time moves only when the test
 * advances it, so the timeouts are exact and cost no real time. A wait is spawned, run up to its
 * first pause, and then driven by advancing time, marking a callback or cancelling. The probe
 * looks at its flag between pauses, so a mark is noticed at the next check and not at once.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "CaptureClientCore/sources/AudioCallbackProbe.h"
#include "foundation/async/CaptureTestRuntime.h"

using namespace CaptureClientCore;
using boost::asio::awaitable;

namespace {

class AudioCallbackProbeTest : public ::testing::Test {
protected:
    CaptureFoundation::CaptureTask<bool> startWait(int64_t timeout) {
        return runtime.spawn([this, timeout]() -> awaitable<bool> { co_return co_await probe.wait(timeout); });
    }

    CaptureFoundation::CaptureTestRuntime runtime;
    // Declared after the runtime, whose timers it uses, so it is destroyed first.
    AudioCallbackProbe probe{runtime.timers()};
};

}  // namespace

TEST_F(AudioCallbackProbeTest, AnswersAtOnceWithoutSleeping) {
    struct Case {
        bool marked;
        int64_t timeout;
        bool answer;
    };
    // A callback already seen wins even with a timeout of 0, while a timeout of 0 or below without
    // one answers false.
    for (const auto& c : {Case{true, 800, true}, Case{false, 0, false}, Case{false, -20, false}, Case{true, 0, true}}) {
        AudioCallbackProbe fresh(runtime.timers());
        if (c.marked) fresh.markCallbackReceived();
        auto task = runtime.spawn([&fresh, timeout = c.timeout]() -> awaitable<bool> { co_return co_await fresh.wait(timeout); });
        runtime.runUntilIdle();
        ASSERT_TRUE(task.isFinished()) << c.timeout;
        EXPECT_EQ(task.result(), c.answer) << c.timeout;
        // No timer may have been set up at all, not just none that delays the answer.
        EXPECT_EQ(runtime.pendingTimerCount(), 0u);
    }
}

TEST_F(AudioCallbackProbeTest, TimesOutWithoutAPacket) {
    auto task = startWait(800);
    runtime.runUntilIdle();
    // Stopping 10 ms short shows that the wait neither gives up early nor, after the next step,
    // runs past 800.
    runtime.advance(790);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(10);
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.result());
    EXPECT_EQ(runtime.elapsedMilliseconds(), 800);
}

TEST_F(AudioCallbackProbeTest, APacketDuringTheLastPauseCounts) {
    auto task = startWait(800);
    runtime.runUntilIdle();
    // Inside the last pause before 800, so the final check has to read the flag once more before
    // reporting a timeout.
    runtime.advance(795);
    probe.markCallbackReceived();
    EXPECT_FALSE(task.isFinished());  // seen at the next check, within one pause
    runtime.advance(5);
    ASSERT_TRUE(task.isFinished());
    EXPECT_TRUE(task.result());
}

TEST_F(AudioCallbackProbeTest, APacketEndsTheWaitEarly) {
    auto task = startWait(800);
    runtime.runUntilIdle();
    runtime.advance(100);
    probe.markCallbackReceived();
    probe.markCallbackReceived();  // every packet marks; the flag stays set
    runtime.advance(10);
    ASSERT_TRUE(task.isFinished());
    EXPECT_TRUE(task.result());
    EXPECT_LE(runtime.elapsedMilliseconds(), 110);
    EXPECT_TRUE(probe.didReceiveCallback());
}

TEST_F(AudioCallbackProbeTest, ACancelledWaitGivesWhatWasSeen) {
    auto task = startWait(800);
    runtime.runUntilIdle();
    runtime.advance(50);
    task.cancel();
    // Time is not advanced, so the cancellation itself must wake the wait, and it ends with a
    // result instead of an error.
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.result());
    EXPECT_EQ(runtime.elapsedMilliseconds(), 50);
}
