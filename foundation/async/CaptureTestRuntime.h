#pragma once

// The runtime for tests: no threads of its own and a virtual continuous
// clock. The test thread runs the ready work and moves time:
//
//     CaptureTestRuntime runtime;
//     auto task = runtime.spawn([&]() -> awaitable<void> { co_await runtime.timers().sleepFor(250); });
//     runtime.runUntilIdle();   // the task runs up to its sleep
//     runtime.advance(249);     // not yet
//     runtime.advance(1);       // the timer fires, the task resumes and ends
//
// Code under test takes the runtime as a `CaptureRuntime&` and runs
// unchanged. Work that real threads post (hardware calls, queues) arrives
// whenever they post it; `runUntil` waits for such work for a bounded real
// time.
//
// Virtual time has two readings: the continuous clock, which the timers run
// on, and uptime, which moves with it except while the machine is suspended
// (`suspend`). Clocks built on `virtualTime()` may outlive the runtime.
// tests/support/clocks/CaptureTestClocks.h builds the system's wall,
// monotonic and continuous clocks on it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/async/CaptureRuntime.h"

namespace CaptureFoundation {

class VirtualTimerService;

// The time of a test runtime, readable from any thread. Only the runtime
// moves it.
class CaptureVirtualTime final : public ContinuousClock {
public:
    explicit CaptureVirtualTime(int64_t startNanoseconds) : continuous_(startNanoseconds), uptime_(startNanoseconds) {}

    // The continuous clock: counts through a suspend.
    int64_t nowNanoseconds() const override { return continuous_.load(std::memory_order_acquire); }
    // Uptime: stands still while the machine is suspended.
    int64_t uptimeNanoseconds() const { return uptime_.load(std::memory_order_acquire); }

private:
    friend class VirtualTimerService;
    // Both readings move to `continuous` (uptime by the same amount).
    void advanceTo(int64_t continuous);
    // Only the continuous reading moves.
    void suspendUntil(int64_t continuous);

    std::atomic<int64_t> continuous_;
    std::atomic<int64_t> uptime_;
};

class CaptureTestRuntime final : public CaptureRuntime {
public:
    // The virtual clocks start at `startNanoseconds`.
    explicit CaptureTestRuntime(int64_t startNanoseconds = 1'000'000'000'000);
    ~CaptureTestRuntime() override;

    // Runs ready work, and timers due at the current virtual time, until
    // there is none. Returns how many items ran.
    std::size_t runUntilIdle();

    // Moves virtual time forward by `milliseconds` (none when below 1): fires
    // the timers that come due in time order, each at its own instant,
    // running the work each releases before the next; then sets the clock to
    // the end and runs what is ready.
    void advance(int64_t milliseconds);

    // The machine sleeps for `milliseconds` (none when below 1): nothing runs
    // meanwhile; at the wake the continuous clock has moved by that much and
    // uptime has not, and the timers that came due during the sleep fire
    // then, late, in time order, all at the wake instant.
    void suspend(int64_t milliseconds);

    // Runs work (waiting up to `realLimit` of real time for work posted by
    // other threads) until `condition` holds. Virtual time does not move.
    // False when the limit passed first.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds realLimit = std::chrono::seconds(20));

    // The continuous clock.
    int64_t nowNanoseconds() const;
    int64_t uptimeNanoseconds() const;
    // Virtual milliseconds of the continuous clock since the runtime was
    // made, rounded down.
    int64_t elapsedMilliseconds() const;
    const std::shared_ptr<const CaptureVirtualTime>& virtualTime() const;
    // Timers scheduled and not yet fired or cancelled.
    std::size_t pendingTimerCount() const;

protected:
    // Drives the runtime until the task ends; std::logic_error when it stays
    // unfinished (it waits for virtual time, which blockOn does not move).
    void waitUntilFinished(const CaptureTaskState& task) override;

private:
    VirtualTimerService& virtualTimers() const;
    const int64_t startNanoseconds_;
};

}  // namespace CaptureFoundation
