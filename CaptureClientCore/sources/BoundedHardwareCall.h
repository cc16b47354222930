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
// thread. Start times, deadlines and elapsed times are in uptime, on the
// given monotonic clock (a call that spans a sleep of the machine is timed
// by the uptime it got, not by the sleep); the waits run on the runtime's
// timers (virtual in tests). The deadline timers of `run` hand their blocks
// to the serial queue label + ".expiry".
//
// A hung call may return after its owner, this instance and the runtime are
// gone. Its answer still reaches the owner's closures while the runtime
// lives; once the runtime has ended it is dropped (a late one still writes
// its "late" event; `droppedAnswerCount` counts them), and the closures the
// calls still held were released as the runtime ended. The work itself is
// released on its own thread when it returns.
//
// A start is reserved with its undo instead of a late handler (`StartUndo`):
// what stops or disposes of whatever the call made. The undo holds and
// touches nothing of the runtime, so it is not dropped with it: it runs once
// for every answer nobody takes, on the delivery queue while the runtime
// lives and on the call's own thread once it has ended, so that a start that
// answers after its owner and the runtime are gone is still undone.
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

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/sources/BoundedCallRuntime.h"
#include "CaptureClientCore/sources/CaptureDeadlineLatch.h"
#include "CaptureClientCore/sources/ConcurrentCallQueue.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureFoundation {
class CaptureRuntime;
}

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
        readProcesses,      // "read_processes": the selected application's process group
    };

    // A call's value (nothing for void work) or the error it threw.
    template <class T>
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    template <class T>
    using Result = std::variant<Value<T>, std::exception_ptr>;

    static constexpr int64_t defaultThreadCapacity = 16;

    // The late handler of a start: undoes what the late call did (stops the
    // unit it started, disposes of the tap it made). It must hold and touch
    // nothing of the runtime: it may run after the runtime has ended.
    template <class T>
    struct StartUndo {
        std::function<void(Result<T>)> undo;
    };

private:
    struct TrackedCall {
        virtual ~TrackedCall() = default;
        virtual uint64_t startedAt() const = 0;
        virtual bool hasAnswered() const = 0;
    };

    template <class T>
    struct PendingCall final : TrackedCall {
        using Late = BoundedCallRuntime::OneShot<Result<T>>;
        using Completion = BoundedCallRuntime::OneShot<std::optional<Result<T>>>;

        PendingCall(uint64_t started, std::function<T()> w, std::shared_ptr<Late> late, std::shared_ptr<Completion> done,
                    std::function<void(Result<T>)> startUndo)
            : startedAtNanoseconds(started),
              work(std::move(w)),
              onLate(std::move(late)),
              completion(std::move(done)),
              undo(std::move(startUndo)) {}

        uint64_t startedAt() const override { return startedAtNanoseconds; }
        bool hasAnswered() const override {
            std::lock_guard guard(lock);
            return outcome.has_value();
        }

        // Runs the work once (on the call's thread, which then releases it);
        // true when the answer is in time.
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
            work = nullptr;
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

        // Undoes the answer nobody takes, once; false without an undo.
        bool runUndo() {
            std::function<void(Result<T>)> taken;
            std::optional<Result<T>> result;
            {
                std::lock_guard guard(lock);
                taken.swap(undo);
                result = outcome;
            }
            if (!taken || !result) return false;
            taken(std::move(*result));
            return true;
        }
        // The answer was taken (or the work never ran): the undo goes unrun.
        void dropUndo() {
            std::function<void(Result<T>)> taken;
            std::lock_guard guard(lock);
            taken.swap(undo);
        }

        const uint64_t startedAtNanoseconds;
        CaptureDeadlineLatch finished;
        mutable std::mutex lock;
        bool claimed = false;
        std::optional<Result<T>> outcome;
        bool timeoutDelivered = false;
        bool lateResultPending = false;
        std::function<T()> work;
        const std::shared_ptr<Late> onLate;
        const std::shared_ptr<Completion> completion;
        std::function<void(Result<T>)> undo;  // under `lock`; not the runtime's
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
        Core(std::string l, std::shared_ptr<BoundedCallRuntime> r, int64_t capacity);
        ~Core();
        const std::string label;
        const std::shared_ptr<BoundedCallRuntime> runtime;
        ConcurrentCallQueue queue;
        std::unique_ptr<CaptureFoundation::SerialQueue> expiryQueue;
        mutable std::mutex registryLock;
        std::function<int64_t()> ownerProvider;
        std::map<const TrackedCall*, Registration> registry;
        uint64_t nextOrder = 0;
        std::atomic<int64_t> hungCalls{0};
        std::atomic<int64_t> droppedAnswers{0};

        void unregister(const TrackedCall* call);
        void log(Operation operation, int64_t generation, std::string_view outcome, uint64_t since) const;
        void count(BoundedCallRuntime::CallOutcome outcome);
    };

    // The late answer of a call past its deadline (after the no-answer), on
    // the delivery queue: the "late" event, then the late handler.
    template <class T>
    static void deliverLate(Core& core, PendingCall<T>& call, Operation operation, int64_t generation);
    // A late answer that has come back, from the call's thread: to the
    // delivery queue while the runtime lives, or delivered here at once
    // once it has ended (nobody is told; a start's undo still runs).
    template <class T>
    static void handOnLate(const std::shared_ptr<Core>& core, const std::shared_ptr<PendingCall<T>>& call,
                           Operation operation, int64_t generation, CaptureFoundation::SerialQueue& queue);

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

    // `uptimeClock` is the owner's monotonic clock (host time, stands still
    // in sleep). The runtime need not outlive the calls.
    BoundedHardwareCall(std::string label, CaptureFoundation::CaptureRuntime& runtime,
                        std::shared_ptr<const CaptureMonotonicClock> uptimeClock,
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
    // A start: its late answer, and an answer in time that nobody takes
    // because the runtime has ended, are undone by `undo`, also after the
    // runtime has ended.
    template <class T>
    ReservedCall<T> reserve(Operation operation, int64_t generation, std::function<T()> work, StartUndo<T> undo,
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
    // Answers (in time or late) that came after the runtime had ended and
    // reached nobody (an answer a start's undo took is not among them).
    int64_t droppedAnswerCount() const { return core_->droppedAnswers.load(); }
    int64_t pendingRegistrationCount() const;

    // The serial queue of the deadline timers of `run` (label + ".expiry").
    CaptureFoundation::SerialQueue& expiryQueue() { return *core_->expiryQueue; }

private:
    template <class T>
    ReservedCall<T> reserveCall(Operation operation, int64_t generation, std::function<T()> work,
                                std::function<void(Result<T>)> onLate,
                                std::function<void(std::optional<Result<T>>)> completion,
                                std::function<void(Result<T>)> undo);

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
    return reserveCall<T>(operation, generation, std::move(work), std::move(onLate), std::move(completion), {});
}

template <class T>
BoundedHardwareCall::ReservedCall<T> BoundedHardwareCall::reserve(Operation operation, int64_t generation,
                                                                  std::function<T()> work, StartUndo<T> undo,
                                                                  std::function<void(std::optional<Result<T>>)> completion) {
    return reserveCall<T>(operation, generation, std::move(work), {}, std::move(completion), std::move(undo.undo));
}

template <class T>
BoundedHardwareCall::ReservedCall<T> BoundedHardwareCall::reserveCall(Operation operation, int64_t generation,
                                                                      std::function<T()> work,
                                                                      std::function<void(Result<T>)> onLate,
                                                                      std::function<void(std::optional<Result<T>>)> completion,
                                                                      std::function<void(Result<T>)> undo) {
    auto call = std::make_shared<PendingCall<T>>(core_->runtime->uptimeNanoseconds(), std::move(work),
                                                 core_->runtime->adopt(std::move(onLate)),
                                                 core_->runtime->adopt(std::move(completion)), std::move(undo));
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
void BoundedHardwareCall::deliverLate(Core& core, PendingCall<T>& call, Operation operation, int64_t generation) {
    // The event is written also when the answer is dropped: it tells that
    // the call did return.
    core.log(operation, generation, "late", call.startedAtNanoseconds);
    if (call.runUndo()) return;  // a start's late handler is its undo
    if (auto outcome = call.currentOutcome()) core.count(call.onLate->call(std::move(*outcome)));
}

template <class T>
void BoundedHardwareCall::handOnLate(const std::shared_ptr<Core>& core, const std::shared_ptr<PendingCall<T>>& call,
                                     Operation operation, int64_t generation, CaptureFoundation::SerialQueue& queue) {
    if (core->runtime->hasEnded()) {
        deliverLate(*core, *call, operation, generation);
        return;
    }
    queue.async([core, call, operation, generation] { deliverLate(*core, *call, operation, generation); });
}

template <class T>
void BoundedHardwareCall::run(const ReservedCall<T>& reserved, int64_t deadlineMilliseconds,
                              std::shared_ptr<CaptureFoundation::SerialQueue> deliverOn) {
    auto core = core_;
    auto call = reserved.call_;
    const Operation operation = reserved.operation_;
    const int64_t generation = reserved.generation_;
    if (core->runtime->hasEnded()) {
        core->unregister(call.get());  // nothing starts, nobody is told
        return;
    }
    auto body = [core, call, operation, generation, deliverOn] {
        const bool inTime = call->run();
        core->unregister(call.get());
        if (inTime) {
            // An answer nobody will take (the runtime has ended) is undone
            // here, on the call's thread.
            if (core->runtime->hasEnded()) {
                if (!call->runUndo()) core->count(BoundedCallRuntime::CallOutcome::dropped);
                return;
            }
            deliverOn->async([core, call, operation, generation] {
                if (core->runtime->hasEnded()) {
                    if (!call->runUndo()) core->count(BoundedCallRuntime::CallOutcome::dropped);
                    return;
                }
                auto outcome = call->currentOutcome();
                core->log(operation, generation, outcome && outcome->index() == 0 ? "ok" : "failed",
                          call->startedAtNanoseconds);
                const auto delivered = call->completion->call(std::move(outcome));
                if (delivered != BoundedCallRuntime::CallOutcome::dropped) {
                    call->dropUndo();
                } else if (!call->runUndo()) {  // the runtime ended just now
                    core->count(delivered);
                }
                call->onLate->release();  // no late answer will come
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
        handOnLate(core, call, operation, generation, *deliverOn);
    };
    // The no-answer, on the delivery queue; a late answer that came in the
    // meantime follows it at once.
    auto expire = [core, call, operation, generation, deliverOn] {
        {
            std::lock_guard guard(call->lock);
            if (call->claimed) return;
            call->claimed = true;
            core->hungCalls.fetch_add(1);
        }
        deliverOn->async([core, call, operation, generation] {
            if (!core->runtime->hasEnded()) {
                core->log(operation, generation, "timeout", call->startedAtNanoseconds);
                call->completion->call(std::nullopt);
            }
            {
                std::lock_guard guard(call->lock);
                call->timeoutDelivered = true;
                if (!call->lateResultPending) return;
                call->lateResultPending = false;
            }
            deliverLate(*core, *call, operation, generation);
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
        call->dropUndo();  // nothing started: nothing to undo
        deliverOn->async([core, call, operation, generation] {
            if (!core->runtime->hasEnded()) core->log(operation, generation, "timeout", call->startedAtNanoseconds);
            call->completion->call(std::nullopt);
            call->onLate->release();
        });
        return;
    }
    // When the runtime ends first nobody is told: the answer, whenever it
    // comes, is dropped.
    core->runtime->arm(core->runtime->deadlineAfter(deadlineMilliseconds), [core, expire](bool reached) {
        if (reached) core->expiryQueue->async(expire);
    });
}

template <class T>
std::optional<BoundedHardwareCall::Result<T>> BoundedHardwareCall::runBlocking(
    const ReservedCall<T>& reserved, int64_t deadlineMilliseconds, std::shared_ptr<CaptureFoundation::SerialQueue> lateOn) {
    auto core = core_;
    auto call = reserved.call_;
    const Operation operation = reserved.operation_;
    const int64_t generation = reserved.generation_;
    if (core->runtime->hasEnded()) {
        core->unregister(call.get());
        return std::nullopt;
    }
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
        handOnLate(core, call, operation, generation, *lateOn);
    };
    const uint64_t deadline = core->runtime->deadlineAfter(deadlineMilliseconds);
    if (!core->queue.async(body)) {
        {
            std::lock_guard guard(call->lock);
            call->claimed = true;
            call->timeoutDelivered = true;
        }
        core->unregister(call.get());
        core->log(operation, generation, "timeout", call->startedAtNanoseconds);
        call->onLate->release();
        call->dropUndo();  // nothing started: nothing to undo
        return std::nullopt;
    }
    // Ends at the deadline, or early when the runtime ends: a timeout then too.
    if (!call->finished.waitUntil(*core->runtime, deadline)) {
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
    call->onLate->release();  // answered in time: no late answer will come
    call->dropUndo();         // the caller takes the answer, and undoes it when it must
    auto outcome = call->currentOutcome();
    if (!outcome) {
        core->log(operation, generation, "timeout", call->startedAtNanoseconds);
        return std::nullopt;
    }
    core->log(operation, generation, outcome->index() == 0 ? "ok" : "failed", call->startedAtNanoseconds);
    return outcome;
}

}  // namespace CaptureClientCore
