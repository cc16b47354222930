/*
 * Waits for an operation to end or a deadline to pass, whichever comes first, and reports which it
 * was. Two tasks share one gate, and the first to finish it decides the result; the operation
 * keeps running after a missed deadline and can then report how late it ended.
 */
#include "foundation/async/CaptureBoundedAwait.h"

namespace CaptureFoundation {

boost::asio::awaitable<bool> CaptureBoundedAwait::complete(CaptureRuntime& runtime, int64_t withinMilliseconds,
                                                           Operation<void> operation,
                                                           std::function<void(int64_t)> onLateCompletion) {
    using Gate = detail::CaptureDeadlineGate<void>;
    using Outcome = Gate::Outcome;
    // Shared ownership is needed because either task may still hold the gate after this call has
    // returned.
    auto gate = std::make_shared<Gate>();
    const ContinuousClock& clock = runtime.continuousClock();
    // Taken before the operation is spawned, so the reported lateness includes time spent waiting
    // to start.
    const int64_t start = clock.nowNanoseconds();
    const boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;

    auto runOperation = [gate, &clock, start, operation = std::move(operation),
                         onLateCompletion = std::move(onLateCompletion)]() -> boost::asio::awaitable<void> {
        try {
            co_await operation();
        } catch (...) {
            // The operation is not meant to throw; if it does, it has ended
            // all the same.
        }
        // A false result means the deadline was recorded first, so the hook runs only for a late
        // end.
        if (!gate->finish(Outcome{std::monostate{}, nullptr}) && onLateCompletion) {
            onLateCompletion(elapsedWholeMilliseconds(start, clock.nowNanoseconds()));
        }
    };
    // Nothing ever cancels the operation task: its handle is dropped at once.
    CaptureTask<void>::spawn(caller, std::move(runOperation));

    CaptureTimerService& timers = runtime.timers();
    auto timerTask = runtime.spawn([gate, &timers, withinMilliseconds]() -> boost::asio::awaitable<void> {
        co_await timers.sleepFor(withinMilliseconds);
        gate->finish(Outcome{std::nullopt, std::make_exception_ptr(detail::BoundedAwaitDeadlinePassed{})});
    });

    Outcome outcome = co_await gate->wait();
    // The outcome is already fixed here, so a timer that still reaches the gate changes nothing.
    timerTask.cancel();
    // Only the deadline stores an error, so an operation that threw in time still yields true.
    co_return !outcome.error;
}

}  // namespace CaptureFoundation
