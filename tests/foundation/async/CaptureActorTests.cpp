/*
 * Checks that an actor's isolated members run one at a time, give way to other callers while
 * suspended, and carry the caller's task and errors along. The test actor keeps plain state that
 * would be corrupted if two bodies overlapped. One test uses a real pool of four threads to
 * provoke overlaps; the others use the test runtime, where work advances when the test calls
 * runUntilIdle, so the order of steps is fixed.
 */
#include "foundation/async/CaptureActor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/CaptureTestRuntime.h"

namespace CaptureFoundation {
namespace {

using boost::asio::awaitable;

class Ledger final : public CaptureActor, public std::enable_shared_from_this<Ledger> {
public:
    // The constructor is private, so a Ledger is owned by a shared_ptr from the start, as
    // enable_shared_from_this needs.
    static std::shared_ptr<Ledger> create(CaptureRuntime& runtime) {
        return std::shared_ptr<Ledger>(new Ledger(runtime));
    }

    // No suspension point: runs alone on the strand.
    awaitable<int64_t> add(int64_t amount) {
        // The body captures a bare this, so the caller must hold the actor until the call ends;
        // the tests do so by capturing the shared_ptr in their tasks.
        return isolated([this, amount]() -> awaitable<int64_t> {
            // busy_ can be true here only if another body is between setting and clearing it,
            // which means that two bodies run at once.
            if (busy_) overlaps_.fetch_add(1);
            busy_ = true;
            int64_t before = total_;
            std::this_thread::yield();  // widen the window for an overlap
            total_ = before + amount;
            busy_ = false;
            co_return total_;
        });
    }

    // Suspends in the middle until the test lets it go on.
    awaitable<std::string> addAcrossSuspension(int64_t amount) {
        return isolated([this, amount]() -> awaitable<std::string> {
            int64_t before = total_;
            auto install = [this](CaptureContinuation<void> c) { parked_ = c; };
            co_await withContinuation<void>(std::move(install));
            // Adds to the current total rather than to before, which went stale during the
            // suspension: with 5 added meanwhile, before + 10 would give 10 and lose that call,
            // while this gives 15.
            total_ += amount;
            co_return "before=" + std::to_string(before) + " after=" + std::to_string(total_);
        });
    }

    void releaseParked() {
        std::optional<CaptureContinuation<void>> parked;
        // Empties the member before resuming, so the actor no longer holds a continuation that has
        // been used.
        parked.swap(parked_);
        ASSERT_TRUE(parked.has_value());
        parked->resume();
    }
    bool hasParked() const { return parked_.has_value(); }

    awaitable<bool> seesCancellation() {
        return isolated([]() -> awaitable<bool> { co_return isCurrentTaskCancelled(); });
    }

    awaitable<bool> isolatedInside() {
        return isolated([this]() -> awaitable<bool> { co_return isIsolated(); });
    }

    // Calls into another actor and reports where each part ran.
    awaitable<std::vector<bool>> callOther(std::shared_ptr<Ledger> other) {
        // The five answers come in this order: this actor and the other one before the call, the
        // other from inside its own member, then this actor and the other after the return.
        return isolated([this, other]() -> awaitable<std::vector<bool>> {
            std::vector<bool> seen{isIsolated(), other->isIsolated()};
            bool otherInside = co_await other->isolatedInside();
            seen.push_back(otherInside);
            seen.push_back(isIsolated());
            seen.push_back(other->isIsolated());
            co_return seen;
        });
    }

    awaitable<void> fail() {
        return isolated([]() -> awaitable<void> {
            throw PlatformError("ledger", 7);
            // Unreachable, but it makes the lambda a coroutine. Without it the throw would happen
            // when the lambda is called, not when its awaitable is awaited.
            co_return;
        });
    }

    int64_t overlaps() const { return overlaps_.load(); }

private:
    explicit Ledger(CaptureRuntime& runtime) : CaptureActor(runtime) {}

    int64_t total_ = 0;
    bool busy_ = false;
    // Atomic because the test thread reads it, and because it must count correctly just when
    // exclusion fails. The other fields are plain and rely on the strand.
    std::atomic<int64_t> overlaps_{0};
    std::optional<CaptureContinuation<void>> parked_;
};

// With 8 tasks of 300 calls, the total must be 2400. A lost update would lower it, and the overlap
// counter would show two bodies meeting even if no update was lost.
TEST(CaptureActorTests, CallsAreMutuallyExclusiveAcrossPoolThreads) {
    constexpr int callers = 8;
    constexpr int callsEach = 300;
    CaptureRuntime runtime(4);
    auto ledger = Ledger::create(runtime);
    std::vector<CaptureTask<void>> tasks;
    for (int i = 0; i < callers; ++i) {
        tasks.push_back(runtime.spawn([ledger]() -> awaitable<void> {
            for (int j = 0; j < callsEach; ++j) co_await ledger->add(1);
        }));
    }
    for (auto& task : tasks) task.waitBlocking();
    // Adding 0 reads the total on the strand. It comes after the waits, so the earlier additions
    // are complete.
    int64_t total = runtime.blockOn([ledger]() -> awaitable<int64_t> { co_return co_await ledger->add(0); });
    EXPECT_EQ(total, callers * callsEach);
    EXPECT_EQ(ledger->overlaps(), 0);
}

TEST(CaptureActorTests, TheActorIsFreeForOtherCallersAtASuspension) {
    CaptureTestRuntime runtime;
    auto ledger = Ledger::create(runtime);
    auto first = runtime.spawn([ledger]() -> awaitable<std::string> { co_return co_await ledger->addAcrossSuspension(10); });
    runtime.runUntilIdle();
    // Guards the rest of the test: the first call must have reached its suspension before the
    // second one starts.
    ASSERT_TRUE(ledger->hasParked());

    // While the first call is suspended, a second one runs to its end.
    auto second = runtime.spawn([ledger]() -> awaitable<int64_t> { co_return co_await ledger->add(5); });
    runtime.runUntilIdle();
    ASSERT_TRUE(second.isFinished());
    // 5 and not 15, because the first call has not added its 10 yet.
    EXPECT_EQ(second.result(), 5);
    EXPECT_FALSE(first.isFinished());

    ledger->releaseParked();
    runtime.runUntilIdle();
    ASSERT_TRUE(first.isFinished());
    // The first call sees the state the second one left behind.
    EXPECT_EQ(first.result(), "before=0 after=15");
}

TEST(CaptureActorTests, AwaitingAnotherActorHopsThereAndBack) {
    CaptureTestRuntime runtime;
    auto a = Ledger::create(runtime);
    auto b = Ledger::create(runtime);
    std::optional<std::vector<bool>> seen;
    std::optional<bool> callerIsolated;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        seen = co_await a->callOther(b);
        callerIsolated = a->isIsolated();
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(seen.has_value());
    // On a; not on b; inside b's member on b; back on a; not on b.
    EXPECT_EQ(*seen, (std::vector<bool>{true, false, true, true, false}));
    EXPECT_EQ(callerIsolated, std::optional<bool>(false)) << "the caller resumes on its own executor";
}

TEST(CaptureActorTests, TheCallersTaskGoesAlong) {
    CaptureTestRuntime runtime;
    auto ledger = Ledger::create(runtime);
    auto cancelled = runtime.spawn([ledger]() -> awaitable<bool> { co_return co_await ledger->seesCancellation(); });
    auto running = runtime.spawn([ledger]() -> awaitable<bool> { co_return co_await ledger->seesCancellation(); });
    // Cancelled before the runtime is run, so the flag is already set when the isolated body looks
    // at it. The second task shows that the flag belongs to the calling task and not to the actor.
    cancelled.cancel();
    runtime.runUntilIdle();
    EXPECT_TRUE(cancelled.result());
    EXPECT_FALSE(running.result());
}

TEST(CaptureActorTests, ErrorsOfTheBodyReachTheCaller) {
    CaptureTestRuntime runtime;
    auto ledger = Ledger::create(runtime);
    auto task = runtime.spawn([ledger]() -> awaitable<void> { co_await ledger->fail(); });
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    try {
        // Reading the result of a failed task rethrows its error, so reaching the next line means
        // that the error was lost.
        task.result();
        FAIL() << "expected the body's error";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), "ledger");
        EXPECT_EQ(error.code(), 7);
    }
}

}  // namespace
}  // namespace CaptureFoundation
