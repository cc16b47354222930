#pragma once

// Runs platform calls that may block for seconds or never return, without
// ever blocking a runtime thread and without being starved by calls that
// hang.
//
// - Each call gets a thread of its own (detached: a call that never returns
//   keeps its thread; nothing can stop it). At most `capacity` calls are
//   outstanding at once; a call made while that many are still running is
//   answered at once as timed out (`refused`), without starting a thread.
// - The caller awaits the answer with a deadline on the runtime's timer
//   service. It is answered exactly once: the call's result (value or the
//   error it threw) when it returns in time, otherwise "timed out" at the
//   deadline. A result that arrives after the deadline goes to the late hook,
//   posted to the runtime's executor.
// - A call past its deadline that has not returned counts as hung until it
//   returns (`hungCount()`).
//
//     auto answer = co_await runtime.hardwareCalls().call<AudioObjectId>(
//         1000, [] { return backend.createTap(description); },
//         [](HardwareCallAnswer<AudioObjectId> late) { if (late.value) destroyTap(*late.value); });
//     if (answer.timedOut()) ...
//
// The work runs on its own thread: it must not touch actor state.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureFoundation {

template <class T>
struct HardwareCallAnswer {
    using Payload = detail::ContinuationPayload<T>;
    enum class Outcome { returned, threw, timedOut };

    Outcome outcome = Outcome::timedOut;
    std::optional<Payload> value;  // returned
    std::exception_ptr error;      // threw
    bool refused = false;          // timed out without starting: the executor was full

    bool timedOut() const { return outcome == Outcome::timedOut; }

    static HardwareCallAnswer returnedValue(Payload v) {
        HardwareCallAnswer a;
        a.outcome = Outcome::returned;
        a.value.emplace(std::move(v));
        return a;
    }
    static HardwareCallAnswer threwError(std::exception_ptr e) {
        HardwareCallAnswer a;
        a.outcome = Outcome::threw;
        a.error = std::move(e);
        return a;
    }
    static HardwareCallAnswer timedOutAnswer(bool refused) {
        HardwareCallAnswer a;
        a.refused = refused;
        return a;
    }
};

class HardwareCallExecutor {
public:
    HardwareCallExecutor(CaptureRuntime& runtime, std::string label, int64_t capacity);
    ~HardwareCallExecutor();
    HardwareCallExecutor(const HardwareCallExecutor&) = delete;
    HardwareCallExecutor& operator=(const HardwareCallExecutor&) = delete;

    const std::string& label() const { return label_; }
    int64_t capacity() const { return core_->capacity; }

    // Calls started and not yet returned (hung ones included).
    int64_t outstandingCount() const { return core_->outstanding.load(); }
    // Calls past their deadline that have not returned.
    int64_t hungCount() const { return core_->hung.load(); }
    // Calls answered as timed out without starting because the executor was full.
    int64_t refusedCount() const { return core_->refused.load(); }
    // Calls that returned after their deadline.
    int64_t lateReturnCount() const { return core_->lateReturns.load(); }

    template <class T>
    boost::asio::awaitable<HardwareCallAnswer<T>> call(int64_t deadlineMilliseconds, std::function<T()> work,
                                                       std::function<void(HardwareCallAnswer<T>)> onLate = {});

private:
    struct Core {
        explicit Core(int64_t c) : capacity(c) {}
        const int64_t capacity;
        std::mutex mutex;
        std::atomic<int64_t> outstanding{0};
        std::atomic<int64_t> hung{0};
        std::atomic<int64_t> refused{0};
        std::atomic<int64_t> lateReturns{0};

        bool reserve() {
            std::lock_guard lock(mutex);
            if (outstanding.load() >= capacity) return false;
            outstanding.fetch_add(1);
            return true;
        }
    };

    template <class T>
    struct Call {
        std::mutex mutex;
        bool answered = false;
        bool hung = false;
        std::optional<CaptureContinuation<HardwareCallAnswer<T>>> waiter;
        std::optional<CaptureTimerService::TimerId> timer;
    };

    CaptureRuntime& runtime_;
    const std::string label_;
    std::shared_ptr<Core> core_;
};

template <class T>
boost::asio::awaitable<HardwareCallAnswer<T>> HardwareCallExecutor::call(
    int64_t deadlineMilliseconds, std::function<T()> work, std::function<void(HardwareCallAnswer<T>)> onLate) {
    using Answer = HardwareCallAnswer<T>;
    if (!core_->reserve()) {
        core_->refused.fetch_add(1);
        co_return Answer::timedOutAnswer(true);
    }
    auto core = core_;
    auto lifetime = runtime_.lifetime();
    auto executor = runtime_.executor();
    CaptureTimerService& timers = runtime_.timers();
    int64_t deadline = timers.deadlineAfter(deadlineMilliseconds);
    auto state = std::make_shared<Call<T>>();

    auto install = [=, &timers, work = std::move(work), onLate = std::move(onLate)](
                       CaptureContinuation<Answer> waiter) mutable {
        {
            std::lock_guard lock(state->mutex);
            state->waiter = std::move(waiter);
        }
        auto expire = [state, core] {
            std::optional<CaptureContinuation<Answer>> waiter;
            {
                std::lock_guard lock(state->mutex);
                if (state->answered) return;
                state->answered = true;
                state->hung = true;
                core->hung.fetch_add(1);
                waiter.swap(state->waiter);
            }
            if (waiter) waiter->resume(Answer::timedOutAnswer(false));
        };
        auto body = [state, core, lifetime, executor, &timers, work = std::move(work),
                     onLate = std::move(onLate)]() mutable {
            Answer answer;
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    answer = Answer::returnedValue(std::monostate{});
                } else {
                    answer = Answer::returnedValue(work());
                }
            } catch (...) {
                answer = Answer::threwError(std::current_exception());
            }
            work = nullptr;
            bool late = false;
            std::optional<CaptureContinuation<Answer>> waiter;
            std::optional<CaptureTimerService::TimerId> timer;
            {
                std::lock_guard lock(state->mutex);
                late = state->answered;
                state->answered = true;
                if (state->hung) core->hung.fetch_sub(1);
                state->hung = false;
                waiter.swap(state->waiter);
                timer.swap(state->timer);
            }
            core->outstanding.fetch_sub(1);
            if (late) core->lateReturns.fetch_add(1);
            lifetime->deliver([&] {
                if (timer) timers.cancel(*timer);
                if (!late) {
                    if (waiter) waiter->resume(std::move(answer));
                } else if (onLate) {
                    boost::asio::post(executor, [onLate = std::move(onLate), answer = std::move(answer)]() mutable {
                        onLate(std::move(answer));
                    });
                }
            });
        };
        {
            // The timer id is stored before the thread can look for it.
            std::lock_guard lock(state->mutex);
            state->timer = timers.schedule(deadline, expire);
        }
        try {
            std::thread(std::move(body)).detach();
        } catch (const std::system_error&) {
            // No thread to be had: answer as if full.
            std::optional<CaptureContinuation<Answer>> waiter;
            std::optional<CaptureTimerService::TimerId> timer;
            {
                std::lock_guard lock(state->mutex);
                state->answered = true;
                waiter.swap(state->waiter);
                timer.swap(state->timer);
            }
            core->outstanding.fetch_sub(1);
            core->refused.fetch_add(1);
            if (timer) timers.cancel(*timer);
            if (waiter) waiter->resume(Answer::timedOutAnswer(true));
        }
    };
    co_return co_await withContinuation<Answer>(std::move(install));
}

}  // namespace CaptureFoundation
