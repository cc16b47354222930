#pragma once

// Racing an asynchronous operation against a millisecond deadline on the
// continuous clock, without the caller ever waiting past the deadline.
//
//     auto stop = [source]() -> awaitable<void> { co_await source->stop(); };
//     auto late = [](int64_t elapsedMs) { log("source_stop_late", elapsedMs); };
//     bool inTime = co_await CaptureBoundedAwait::complete(runtime, 5000, stop, late);
//
//     auto load = [store]() -> awaitable<CaptureInstallationIdentity> { co_return co_await store->load(); };
//     auto identity = co_await CaptureBoundedAwait::value<CaptureInstallationIdentity>(
//         runtime, 5000, CaptureClientError::identityUnavailable(), load);
//
// (The operation and the hook are named before the statement that awaits:
// see the compiler note in CaptureTask.h.)
//
// Each call makes one gate and two top-level tasks: the operation task and
// the timer task (a plain sleep of exactly the deadline, on the runtime's
// pool). The first of "operation ended" and "deadline passed" decides; the
// caller waits on the gate for that and nothing else: cancelling the
// caller's task neither cuts the wait short nor reaches the two tasks.
//
// The operation task runs on the caller's executor. Called from an actor's
// isolated body, the operation (and the late hook) therefore run on that
// actor's strand and may touch its state: while the caller waits on the
// gate the strand is free, and the operation interleaves with the actor's
// other work at its suspension points like any other call of the actor,
// also when it runs on past the deadline.
//
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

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
        const boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;

        auto runOperation = [gate, operation = std::move(operation)]() -> boost::asio::awaitable<void> {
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
        };
        auto operationTask = CaptureTask<void>::spawn(caller, std::move(runOperation));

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
