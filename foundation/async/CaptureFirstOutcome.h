#pragma once

// The once-only meeting point of several racers (an operation, its timer, a
// pong handler ...) and the one waiter that wants whichever finishes first.
// The first `finish` stores its outcome and wakes the waiter, outside the
// lock; later ones change nothing and answer false. `wait` gives the stored
// outcome at once when there is one. The wait is not cut short by
// cancellation: a racer must finish it.

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "foundation/async/CaptureContinuation.h"

namespace CaptureFoundation {

template <class Outcome>
class CaptureFirstOutcome {
public:
    bool finish(Outcome outcome) {
        std::optional<CaptureContinuation<Outcome>> waiter;
        {
            std::lock_guard lock(mutex_);
            if (outcome_) return false;
            outcome_ = outcome;
            waiter.swap(continuation_);
        }
        if (waiter) waiter->resume(std::move(outcome));
        return true;
    }

    boost::asio::awaitable<Outcome> wait() {
        auto install = [this](CaptureContinuation<Outcome> waiter) {
            std::optional<Outcome> existing;
            {
                std::lock_guard lock(mutex_);
                if (outcome_) {
                    existing = outcome_;
                } else {
                    continuation_ = std::move(waiter);
                }
            }
            if (existing) waiter.resume(std::move(*existing));
        };
        co_return co_await withContinuation<Outcome>(std::move(install));
    }

private:
    std::mutex mutex_;
    std::optional<Outcome> outcome_;                            // guarded by mutex_
    std::optional<CaptureContinuation<Outcome>> continuation_;  // guarded by mutex_
};

}  // namespace CaptureFoundation
