#pragma once

// Runs a Core Audio or audio-unit call that may block for seconds or never
// return on a thread of its own and gives its caller an answer within a
// deadline. A call that returns in time gives its result; otherwise the
// caller is told at the deadline that there is no answer, and the result
// that arrives later goes to the late handler (which for a start undoes
// what the late call did). A call that never returns stays registered and
// is reported "leaked" when its owner ends a lifecycle generation. Every
// call leaves a "hardware_call" diagnostics event with its operation,
// outcome, elapsed milliseconds and generation.
//
// Calling order: `reserve`, then exactly one of `run` (the answer or the
// no-answer reaches the completion on `deliverOn`; a late answer reaches
// the late handler on the same queue, always after the no-answer) or
// `runBlocking` (the caller's thread waits up to the deadline; a late
// answer reaches the late handler on `lateOn`).
//
// Work runs on a concurrent queue labelled with the given label, a thread
// per call, at most `threadCapacity` at once: a call made while that many
// are still running is answered at once as timed out without starting a
// thread. Deadlines and elapsed times are on the runtime's timer service
// (the continuous clock; virtual in tests); the deadline timers of `run`
// are handed to the serial queue label + ".expiry".
//
// The race between the work and the deadline is decided only by claiming
// the call under its lock; the owner provider is never called with a lock
// of this component held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "CaptureClientCore/sources/CaptureDeadlineLatch.h"
#include "CaptureClientCore/sources/ConcurrentCallQueue.h"
#include "foundation/async/CaptureTimerService.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

class BoundedHardwareCall {
public:
    enum class Operation {
        createReference,    // "create_reference": the microphone's echo-reference tap
        startMicrophone,    // "start_microphone": the microphone input unit
        readRoute,          // "read_route": the output route for an echo-path reading
        readDevices,        // "read_devices": the device list and default input
        startMonitor,       // "start_monitor": registering the device-change listeners
        stopMonitor,        // "stop_monitor": removing them
        readMonitorHealth,  // "read_monitor_health": asking the output-path monitor
        create,             // "create": starting the selected application's process tap
    };

    // A call's value (nothing for void work) or the error it threw.
    template <class T>
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    template <class T>
    using Result = std::variant<Value<T>, std::exception_ptr>;

    static constexpr int64_t defaultThreadCapacity = 16;

private:
    struct TrackedCall {
        virtual ~TrackedCall() = default;
        virtual int64_t startedAt() const = 0;
        virtual bool hasAnswered() const = 0;
    };

    template <class T>
    struct PendingCall final : TrackedCall {
        PendingCall(int64_t started, std::function<T()> w, std::function<void(Result<T>)> late,
                    std::function<void(std::optional<Result<T>>)> done)
            : startedAtNanoseconds(started), work(std::move(w)), onLate(std::move(late)), completion(std::move(done)) {}

        int64_t startedAt() const override { return startedAtNanoseconds; }
        bool hasAnswered() const override {
            std::lock_guard guard(lock);
            return outcome.has_value();
        }

        // Runs the work once; true when the answer is in time.
        bool run() {
            std::optional<Result<T>> result;
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    result.emplace(std::in_place_index<0>, std::monostate{});
                } else {
                    result.emplace(std::in_place_index<0>, work());
                }
            } catch (...) {
                result.emplace(std::in_place_index<1>, std::current_exception());
            }
            bool claimedHere = false;
            {
                std::lock_guard guard(lock);
                outcome = std::move(result);
                if (!claimed) {
                    claimed = true;
                    claimedHere = true;
                }
            }
            if (claimedHere) finished.signal();
            return claimedHere;
        }

        std::optional<Result<T>> currentOutcome() const {
            std::lock_guard guard(lock);
            return outcome;
        }

        const int64_t startedAtNanoseconds;
        CaptureDeadlineLatch finished;
        mutable std::mutex lock;
        bool claimed = false;
        std::optional<Result<T>> outcome;
        bool timeoutDelivered = false;
        bool lateResultPending = false;
        std::function<T()> work;
        std::function<void(Result<T>)> onLate;
        std::function<void(std::optional<Result<T>>)> completion;
    };

    struct Registration {
        std::shared_ptr<TrackedCall> call;
        Operation operation;
        int64_t generation;
        int64_t owner;
        uint64_t order;  // reservation order, for reports
    };

    // What the work threads and timers share with the instance, which may be
    // gone before a hung call returns.
    struct Core {
        Core(std::string l, CaptureFoundation::CaptureTimerService& t, int64_t capacity);
        ~Core();
        const std::string label;
        CaptureFoundation::CaptureTimerService& timers;
        ConcurrentCallQueue queue;
        std::unique_ptr<CaptureFoundation::SerialQueue> expiryQueue;
        mutable std::mutex registryLock;
        std::function<int64_t()> ownerProvider;
        std::map<const TrackedCall*, Registration> registry;
        uint64_t nextOrder = 0;
        std::atomic<int64_t> hungCalls{0};

        void unregister(const TrackedCall* call);
        void log(Operation operation, int64_t generation, std::string_view outcome, int64_t since) const;
    };

public:
    template <class T>
    class ReservedCall {
    public:
        Operation operation() const { return operation_; }
        int64_t generation() const { return generation_; }

    private:
        friend class BoundedHardwareCall;
        ReservedCall(std::shared_ptr<PendingCall<T>> call, Operation operation, int64_t generation)
            : call_(std::move(call)), operation_(operation), generation_(generation) {}
        std::shared_ptr<PendingCall<T>> call_;
        Operation operation_;
        int64_t generation_;
    };

    // `timers` must outlive every call made here.
    BoundedHardwareCall(std::string label, CaptureFoundation::CaptureTimerService& timers,
                        int64_t threadCapacity = defaultThreadCapacity);
    ~BoundedHardwareCall();
    BoundedHardwareCall(const BoundedHardwareCall&) = delete;
    BoundedHardwareCall& operator=(const BoundedHardwareCall&) = delete;

    const std::string& label() const { return core_->label; }

    // The owner's current lifecycle generation, 0 once the owner is gone.
    void setOwnerProvider(std::function<int64_t()> provider);

    // Registers the call with the owner tag the provider answers now (0
    // without a provider). `generation` only shows in the event lines.
    template <class T>
    ReservedCall<T> reserve(Operation operation, int64_t generation, std::function<T()> work,
                            std::function<void(Result<T>)> onLate,
                            std::function<void(std::optional<Result<T>>)> completion = {});

    // Asynchronous: exactly one of the answer or the no-answer (an empty
    // optional) reaches the completion on `deliverOn`; a late answer then
    // reaches the late handler there. A deadline below 0 counts as 0.
    template <class T>
    void run(const ReservedCall<T>& reserved, int64_t deadlineMilliseconds,
             std::shared_ptr<CaptureFoundation::SerialQueue> deliverOn);

    // Blocking: the answer, or nothing when the deadline passed first (a late
    // answer then reaches the late handler on `lateOn`). Not on a runtime thread.
    template <class T>
    std::optional<Result<T>> runBlocking(const ReservedCall<T>& reserved, int64_t deadlineMilliseconds,
                                         std::shared_ptr<CaptureFoundation::SerialQueue> lateOn);

    // Removes every registration whose owner tag is not newer than
    // `notNewerThan`, and reports each one that has not answered as
    // "leaked", once.
    void reportLeakedCalls(int64_t notNewerThan);

    // Calls past their deadline that have not returned.
    int64_t hungCallCount() const { return core_->hungCalls.load(); }
    // Calls answered at once as timed out because the thread capacity was reached.
    int64_t refusedCallCount() const { return core_->queue.refusedCount(); }
    // Calls running now, hung ones included.
    int64_t runningCallCount() const { return core_->queue.runningCount(); }
    int64_t pendingRegistrationCount() const;

    // The serial queue of the deadline timers of `run` (label + ".expiry").
    CaptureFoundation::SerialQueue& expiryQueue() { return *core_->expiryQueue; }

private:
    std::shared_ptr<Core> core_;
};

std::string_view toString(BoundedHardwareCall::Operation operation);
// Exact raw values only.
std::optional<BoundedHardwareCall::Operation> fromString(std::string_view text, BoundedHardwareCall::Operation*);

// ---- Templates ----------------------------------------------------------

template <class T>
BoundedHardwareCall::ReservedCall<T> BoundedHardwareCall::reserve(Operation operation, int64_t generation,
                                                                  std::function<T()> work,
                                                                  std::function<void(Result<T>)> onLate,
                                                                  std::function<void(std::optional<Result<T>>)> completion) {
    auto call = std::make_shared<PendingCall<T>>(core_->timers.nowNanoseconds(), std::move(work), std::move(onLate),
                                                 std::move(completion));
    std::function<int64_t()> provider;
    {
        std::lock_guard guard(core_->registryLock);
        provider = core_->ownerProvider;
    }
    const int64_t owner = provider ? provider() : 0;
    {
        std::lock_guard guard(core_->registryLock);
        core_->registry.emplace(call.get(), Registration{call, operation, generation, owner, core_->nextOrder++});
    }
    return ReservedCall<T>(std::move(call), operation, generation);
}

template <class T>
void BoundedHardwareCall::run(const ReservedCall<T>& reserved, int64_t deadlineMilliseconds,
                              std::shared_ptr<CaptureFoundation::SerialQueue> deliverOn) {
    auto core = core_;
    auto call = reserved.call_;
    const Operation operation = reserved.operation_;
    const int64_t generation = reserved.generation_;
    auto deliverLate = [core, call, operation, generation] {
        core->log(operation, generation, "late", call->startedAtNanoseconds);
        if (auto outcome = call->currentOutcome(); outcome && call->onLate) call->onLate(std::move(*outcome));
    };
    auto body = [core, call, operation, generation, deliverOn, deliverLate] {
        const bool inTime = call->run();
        core->unregister(call.get());
        if (inTime) {
            deliverOn->async([core, call, operation, generation] {
                auto outcome = call->currentOutcome();
                core->log(operation, generation, outcome && outcome->index() == 0 ? "ok" : "failed",
                          call->startedAtNanoseconds);
                if (call->completion) call->completion(std::move(outcome));
            });
            return;
        }
        {
            std::lock_guard guard(call->lock);
            core->hungCalls.fetch_sub(1);
            if (!call->timeoutDelivered) {
                call->lateResultPending = true;  // the timeout block hands the late answer on
                return;
            }
        }
        deliverOn->async(deliverLate);
    };
    // The no-answer, on the delivery queue; a late answer that came in the
    // meantime follows it at once.
    auto expire = [core, call, operation, generation, deliverOn, deliverLate] {
        {
            std::lock_guard guard(call->lock);
            if (call->claimed) return;
            call->claimed = true;
            core->hungCalls.fetch_add(1);
        }
        deliverOn->async([core, call, operation, generation, deliverLate] {
            core->log(operation, generation, "timeout", call->startedAtNanoseconds);
            if (call->completion) call->completion(std::nullopt);
            {
                std::lock_guard guard(call->lock);
                call->timeoutDelivered = true;
                if (!call->lateResultPending) return;
                call->lateResultPending = false;
            }
            deliverLate();
        });
    };
    if (!core->queue.async(body)) {
        // The thread capacity is reached: answered at once as timed out,
        // nothing started, nothing left to report.
        {
            std::lock_guard guard(call->lock);
            call->claimed = true;
            call->timeoutDelivered = true;
        }
        core->unregister(call.get());
        deliverOn->async([core, call, operation, generation] {
            core->log(operation, generation, "timeout", call->startedAtNanoseconds);
            if (call->completion) call->completion(std::nullopt);
        });
        return;
    }
    const int64_t deadline = core->timers.deadlineAfter(std::max<int64_t>(deadlineMilliseconds, 0));
    core->timers.schedule(deadline, [core, expire] { core->expiryQueue->async(expire); });
}

template <class T>
std::optional<BoundedHardwareCall::Result<T>> BoundedHardwareCall::runBlocking(
    const ReservedCall<T>& reserved, int64_t deadlineMilliseconds, std::shared_ptr<CaptureFoundation::SerialQueue> lateOn) {
    auto core = core_;
    auto call = reserved.call_;
    const Operation operation = reserved.operation_;
    const int64_t generation = reserved.generation_;
    auto body = [core, call, operation, generation, lateOn] {
        const bool inTime = call->run();
        core->unregister(call.get());
        if (inTime) return;  // the waiting caller takes it
        {
            std::lock_guard guard(call->lock);
            core->hungCalls.fetch_sub(1);
            if (!call->timeoutDelivered) {
                call->lateResultPending = true;
                return;
            }
        }
        lateOn->async([core, call, operation, generation] {
            core->log(operation, generation, "late", call->startedAtNanoseconds);
            if (auto outcome = call->currentOutcome(); outcome && call->onLate) call->onLate(std::move(*outcome));
        });
    };
    const int64_t deadline = core->timers.deadlineAfter(std::max<int64_t>(deadlineMilliseconds, 0));
    if (!core->queue.async(body)) {
        {
            std::lock_guard guard(call->lock);
            call->claimed = true;
            call->timeoutDelivered = true;
        }
        core->unregister(call.get());
        core->log(operation, generation, "timeout", call->startedAtNanoseconds);
        return std::nullopt;
    }
    if (!call->finished.waitUntil(core->timers, deadline)) {
        bool timedOut = false;
        {
            std::lock_guard guard(call->lock);
            if (!call->claimed) {
                call->claimed = true;
                call->timeoutDelivered = true;
                timedOut = true;
                core->hungCalls.fetch_add(1);
            }
        }
        if (timedOut) {
            core->log(operation, generation, "timeout", call->startedAtNanoseconds);
            return std::nullopt;
        }
        // The work answered just as the deadline passed: as if in time.
    }
    auto outcome = call->currentOutcome();
    if (!outcome) {
        core->log(operation, generation, "timeout", call->startedAtNanoseconds);
        return std::nullopt;
    }
    core->log(operation, generation, outcome->index() == 0 ? "ok" : "failed", call->startedAtNanoseconds);
    return outcome;
}

}  // namespace CaptureClientCore
