#pragma once

// Timers on the continuous clock.
//
// Every wait of the system goes through the runtime's timer service, so that
// a test runtime can drive time by hand. `sleepFor` / `sleepUntil` are the
// waits a coroutine uses; `schedule` / `cancel` are the primitive both the
// system timer (an Asio timer over CLOCK_BOOTTIME) and the virtual timer
// implement.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/async/ContinuousClock.h"

namespace boost::asio {
class any_io_executor;
}

namespace CaptureFoundation {

class CaptureTimerService {
public:
    using TimerId = uint64_t;

    virtual ~CaptureTimerService() = default;

    virtual const ContinuousClock& clock() const = 0;
    int64_t nowNanoseconds() const { return clock().nowNanoseconds(); }

    // Calls `fire` once, from a thread of the service, when the continuous
    // clock reaches `deadlineNanoseconds` (soon when it already has). `fire`
    // must be quick: resume a continuation, post work.
    virtual TimerId schedule(int64_t deadlineNanoseconds, std::function<void()> fire) = 0;

    // Withdraws a scheduled timer. True when it had not fired: `fire` will not
    // be called and is released. False when it fired or is firing.
    virtual bool cancel(TimerId id) = 0;

    // Suspends the calling coroutine for `milliseconds` on the continuous
    // clock, with no tolerance. Never throws. Returns true when the time
    // passed, false when the current task is cancelled (before or during the
    // wait: cancellation ends the wait at once). At most 0 ms returns at once
    // without suspending.
    boost::asio::awaitable<bool> sleepFor(int64_t milliseconds);

    // The same up to an instant of the continuous clock.
    boost::asio::awaitable<bool> sleepUntil(int64_t deadlineNanoseconds);

    // `milliseconds` from now as a deadline in nanoseconds, saturating.
    int64_t deadlineAfter(int64_t milliseconds) const;
};

// The timer service on the system's continuous clock, running its timers on
// `executor` (an io_context's).
std::unique_ptr<CaptureTimerService> makeSystemTimerService(const boost::asio::any_io_executor& executor);

}  // namespace CaptureFoundation
