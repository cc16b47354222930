#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "CaptureClientCore/sources/CaptureSourceRecoveryLoop.h"
#include "foundation/async/CaptureTestRuntime.h"

using namespace CaptureClientCore;
using boost::asio::awaitable;

namespace {

class CaptureSourceRecoveryLoopTest : public ::testing::Test {
protected:
    std::shared_ptr<CaptureSourceRecoveryLoop> makeLoop(int64_t maxAttempts, int64_t initial, int64_t maximum) {
        return CaptureSourceRecoveryLoop::create(runtime, CaptureRetryPolicy(maxAttempts, initial, maximum), sleeper);
    }

    // An attempt that records the virtual time of each call and answers
    // `succeedAt` on that call (never when 0).
    CaptureSourceRecoveryLoop::Attempt attempt(std::vector<int64_t>& calls, int succeedAt = 0) {
        return [this, &calls, succeedAt]() -> awaitable<bool> {
            calls.push_back(runtime.elapsedMilliseconds());
            co_return succeedAt != 0 && static_cast<int>(calls.size()) == succeedAt;
        };
    }

    // The pauses before each call.
    static std::vector<int64_t> pauses(const std::vector<int64_t>& calls) {
        std::vector<int64_t> result;
        int64_t previous = 0;
        for (int64_t at : calls) {
            result.push_back(at - previous);
            previous = at;
        }
        return result;
    }

    // Moves time on a millisecond at a time until `ms` have passed.
    void run(int64_t ms) {
        runtime.runUntilIdle();
        for (int64_t i = 0; i < ms; ++i) runtime.advance(1);
    }

    CaptureFoundation::CaptureTestRuntime runtime;
    std::shared_ptr<CaptureRetrySleeper> sleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime.timers());
};

}  // namespace

TEST_F(CaptureSourceRecoveryLoopTest, PausesDoubleUpToTheAttemptCap) {
    struct Case {
        const char* what;
        int64_t maxAttempts;
        int64_t initial;
        int64_t maximum;
        int64_t runFor;
        std::vector<int64_t> pauses;
    };
    const Case cases[] = {
        {"250 doubling, capped at attempt 5", 5, 250, 5000, 15750, {250, 500, 1000, 2000, 4000, 4000, 4000}},
        {"one attempt: always the first pause", 1, 300, 5000, 1200, {300, 300, 300, 300}},
        {"one attempt, the maximum smaller", 1, 300, 200, 800, {300, 300}},  // the maximum is raised to the initial delay
        {"the maximum reached before the cap", 10, 100, 350, 1350, {100, 200, 350, 350, 350}},
    };
    for (const auto& c : cases) {
        auto loop = makeLoop(c.maxAttempts, c.initial, c.maximum);
        std::vector<int64_t> calls;
        const int64_t start = runtime.elapsedMilliseconds();
        loop->start([this, &calls, start]() -> awaitable<bool> {
            calls.push_back(runtime.elapsedMilliseconds() - start);
            co_return false;
        });
        run(c.runFor);
        EXPECT_EQ(pauses(calls), c.pauses) << c.what;
        EXPECT_TRUE(loop->isRunning()) << c.what;
        loop->cancel();
        run(6000);
        EXPECT_EQ(pauses(calls), c.pauses) << c.what;  // no call after the cancel
        EXPECT_FALSE(loop->isRunning());
    }
}

TEST_F(CaptureSourceRecoveryLoopTest, SucceedingOnTheFirstCallEndsAfterOnePause) {
    auto loop = makeLoop(5, 250, 5000);
    std::vector<int64_t> calls;
    loop->start(attempt(calls, 1));
    run(250);
    EXPECT_EQ(calls, std::vector<int64_t>{250});
    EXPECT_FALSE(loop->isRunning());
    run(5000);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(CaptureSourceRecoveryLoopTest, SucceedingLaterEndsTheLoop) {
    auto loop = makeLoop(5, 100, 5000);
    std::vector<int64_t> calls;
    loop->start(attempt(calls, 3));
    run(1000);
    EXPECT_EQ(calls, (std::vector<int64_t>{100, 300, 700}));
    EXPECT_FALSE(loop->isRunning());
}

TEST_F(CaptureSourceRecoveryLoopTest, StartWhileRunningKeepsTheFirstAttempt) {
    auto loop = makeLoop(5, 100, 5000);
    std::vector<int64_t> first;
    std::vector<int64_t> second;
    loop->start(attempt(first));
    loop->start(attempt(second));
    run(350);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_TRUE(second.empty());
    loop->cancel();
}

TEST_F(CaptureSourceRecoveryLoopTest, CancelThenStartRunsTheNewAttemptOnly) {
    auto loop = makeLoop(5, 100, 5000);
    loop->cancel();  // idle: nothing happens
    EXPECT_FALSE(loop->isRunning());
    std::vector<int64_t> old;
    std::vector<int64_t> fresh;
    loop->start(attempt(old));
    run(150);  // one call, then pausing 200 ms
    loop->cancel();
    loop->start(attempt(fresh, 2));  // starts at once, while the old task still pauses
    EXPECT_TRUE(loop->isRunning());
    run(1000);
    EXPECT_EQ(old.size(), 1u);
    EXPECT_EQ(fresh, (std::vector<int64_t>{250, 450}));
    EXPECT_FALSE(loop->isRunning());  // the old task's ending did not clear the new one early, nor keep it
}

TEST_F(CaptureSourceRecoveryLoopTest, ALoopGoneBeforeItsTaskRunsDoesNothing) {
    auto loop = makeLoop(5, 0, 0);
    std::vector<int64_t> calls;
    loop->start(attempt(calls));
    loop.reset();
    run(10);
    EXPECT_TRUE(calls.empty());
}
