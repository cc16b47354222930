#pragma once

// Racing an asynchronous operation against a millisecond deadline on the
// continuous clock, without the caller ever waiting past the deadline.
//
//     bool inTime = co_await CaptureBoundedAwait::complete(runtime, 5000,
//         [source]() -> awaitable<void> { co_await source->stop(); },
//         [](int64_t elapsedMs) { log("source_stop_late", elapsedMs); });
//
//     auto identity = co_await CaptureBoundedAwait::value<CaptureInstallationIdentity>(runtime, 5000,
//         CaptureClientError::identityUnavailable(),
//         [store]() -> awaitable<CaptureInstallationIdentity> { co_return co_await store->load(); });
//
// Each call makes one gate and two top-level tasks on the runtime's pool: the
// operation task and the timer task (a plain sleep of exactly the deadline).
// The first of "operation ended" and "deadline passed" decides; the caller
// waits on the gate for that and nothing else: cancelling the caller's task
// neither cuts the wait short nor reaches the two tasks.
//
// - `complete` answers true when the operation ended in time. A late
//   operation keeps running to its end and is never cancelled; when it ends
//   the late hook (if given) is called once with the whole milliseconds since
//   the call began (rounded down, never below 0).
// - `value` gives the operation's value, rethrows the operation's own error
//   unchanged, or throws the given timeout error when the deadline passes
//   first, and then cancels the operation task (which is not awaited; what it
//   reports later is discarded). An operation that ends in time is never
//   cancelled.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureFirstOutcome.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureFoundation {

namespace detail {

// The once-only meeting point of an operation, its deadline timer and the one
// caller waiting for whichever comes first.
template <class T>
class CaptureDeadlineGate {
public:
    using Payload = ContinuationPayload<T>;

    // A value of T or an error.
    struct Outcome {
        std::optional<Payload> value;
        std::exception_ptr error;
    };

    // Stores the first outcome and wakes the waiter; true only for that call.
    bool finish(Outcome outcome) { return first_.finish(std::move(outcome)); }

    // Suspends until an outcome exists (at once when it does) and gives it.
    // Not cut short by cancellation.
    boost::asio::awaitable<Outcome> wait() { return first_.wait(); }

private:
    CaptureFirstOutcome<Outcome> first_;
};

// The failure a timed-out `complete` records in its gate; never seen outside.
struct BoundedAwaitDeadlinePassed {};

}  // namespace detail

struct CaptureBoundedAwait {
    template <class T>
    using Operation = std::function<boost::asio::awaitable<T>()>;

    template <class T>
    static boost::asio::awaitable<T> value(CaptureRuntime& runtime, int64_t withinMilliseconds,
                                           std::exception_ptr timeoutError, Operation<T> operation) {
        using Gate = detail::CaptureDeadlineGate<T>;
        using Outcome = typename Gate::Outcome;
        auto gate = std::make_shared<Gate>();

        auto operationTask = runtime.spawn([gate, operation = std::move(operation)]() -> boost::asio::awaitable<void> {
            Outcome outcome;
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await operation();
                    outcome.value.emplace();
                } else {
                    outcome.value.emplace(co_await operation());
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            gate->finish(std::move(outcome));
        });

        CaptureTimerService& timers = runtime.timers();
        auto timerTask = runtime.spawn([gate, timeoutError, operationTask, &timers,
                                        withinMilliseconds]() -> boost::asio::awaitable<void> {
            co_await timers.sleepFor(withinMilliseconds);
            if (gate->finish(Outcome{std::nullopt, timeoutError})) operationTask.cancel();
        });

        Outcome outcome = co_await gate->wait();
        timerTask.cancel();
        if (outcome.error) std::rethrow_exception(outcome.error);
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*outcome.value);
        }
    }

    // The same with the timeout error given as a value.
    template <class T, class TimeoutError>
        requires(!std::is_same_v<std::decay_t<TimeoutError>, std::exception_ptr>)
    static boost::asio::awaitable<T> value(CaptureRuntime& runtime, int64_t withinMilliseconds,
                                           TimeoutError timeoutError, Operation<T> operation) {
        return value<T>(runtime, withinMilliseconds, std::make_exception_ptr(std::move(timeoutError)),
                        std::move(operation));
    }

    static boost::asio::awaitable<bool> complete(CaptureRuntime& runtime, int64_t withinMilliseconds,
                                                 Operation<void> operation,
                                                 std::function<void(int64_t)> onLateCompletion = {});
};

}  // namespace CaptureFoundation
