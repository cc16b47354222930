#pragma once

// One virtual time source for a test: a test runtime (its timers run on the
// virtual continuous clock) and the system's clocks built on the same time,
// so that a test moves them all with one call:
//
//     CaptureTestClocks clocks;
//     Thing thing(clocks.runtime(), clocks.wallClock(), clocks.monotonicClock(), clocks.continuousClock());
//     clocks.advance(250);   // every clock moves 250 ms; timers fire in order
//     clocks.sleep(60'000);  // the machine sleeps a minute: wall and
//                            // continuous time move, uptime stands still
//
// The clocks may be read from any thread and outlive the runtime (see
// `destroyRuntime`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "foundation/async/CaptureTestRuntime.h"

namespace CaptureTestSupport {

class CaptureTestClocks {
public:
    struct Start {
        int64_t wallMilliseconds = 1'700'000'000'000;     // 2023-11-14 22:13:20 UTC
        int64_t continuousNanoseconds = 1'000'000'000'000;  // uptime starts at the same reading
    };

    CaptureTestClocks();
    explicit CaptureTestClocks(Start start);
    ~CaptureTestClocks();
    CaptureTestClocks(const CaptureTestClocks&) = delete;
    CaptureTestClocks& operator=(const CaptureTestClocks&) = delete;

    // Not after `destroyRuntime`.
    CaptureFoundation::CaptureTestRuntime& runtime() const;

    // Wall time (Unix-epoch milliseconds): moves with the continuous clock,
    // and by `adjustWallClock`.
    const std::shared_ptr<const CaptureClientCore::CaptureClock>& wallClock() const { return wall_; }
    // Host time in nanoseconds: uptime, which stands still in `sleep`.
    const std::shared_ptr<const CaptureClientCore::CaptureMonotonicClock>& monotonicClock() const { return monotonic_; }
    // Continuous host time in nanoseconds: the timers' clock, counting through `sleep`.
    const std::shared_ptr<const CaptureClientCore::CaptureMonotonicClock>& continuousClock() const { return continuous_; }

    // Every clock moves by `milliseconds` (none below 1); the runtime's
    // timers fire in time order, each at its own instant.
    void advance(int64_t milliseconds);
    // The machine sleeps for `milliseconds`: wall and continuous time move,
    // uptime does not; timers that came due fire at the wake, late.
    void sleep(int64_t milliseconds);
    // The wall clock alone is set forward (or back, below 0), as when the
    // user changes the date.
    void adjustWallClock(int64_t milliseconds);

    std::size_t runUntilIdle();
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds realLimit = std::chrono::seconds(20));

    // Destroys the runtime (its end hooks run, its pending timers and work
    // go); the clocks stay readable and stand still from then on.
    void destroyRuntime();

private:
    std::unique_ptr<CaptureFoundation::CaptureTestRuntime> runtime_;
    std::shared_ptr<std::atomic<int64_t>> wallAdjustment_;
    std::shared_ptr<const CaptureClientCore::CaptureClock> wall_;
    std::shared_ptr<const CaptureClientCore::CaptureMonotonicClock> monotonic_;
    std::shared_ptr<const CaptureClientCore::CaptureMonotonicClock> continuous_;
};

}  // namespace CaptureTestSupport
