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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/async/CaptureRuntime.h"

namespace CaptureFoundation {

class VirtualTimerService;

class CaptureTestRuntime final : public CaptureRuntime {
public:
    // The virtual clock starts at `startNanoseconds`.
    explicit CaptureTestRuntime(int64_t startNanoseconds = 1'000'000'000'000,
                                int64_t hardwareCallCapacity = defaultHardwareCallCapacity);
    ~CaptureTestRuntime() override;

    // Runs ready work, and timers due at the current virtual time, until
    // there is none. Returns how many items ran.
    std::size_t runUntilIdle();

    // Moves virtual time forward by `milliseconds` (none when below 1): fires
    // the timers that come due in time order, each at its own instant,
    // running the work each releases before the next; then sets the clock to
    // the end and runs what is ready.
    void advance(int64_t milliseconds);

    // Runs work (waiting up to `realLimit` of real time for work posted by
    // other threads) until `condition` holds. Virtual time does not move.
    // False when the limit passed first.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds realLimit = std::chrono::seconds(20));

    int64_t nowNanoseconds() const;
    // Virtual milliseconds since the runtime was made, rounded down.
    int64_t elapsedMilliseconds() const;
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
