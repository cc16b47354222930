#pragma once

// Stored tasks with the semantics of a top-level Swift `Task {}`.
//
//     auto task = CaptureTask<int64_t>::spawn(runtime.executor(), [weak = weak_from_this()]()
//                                                 -> boost::asio::awaitable<int64_t> {
//         ...
//     }, generation);
//     task.cancel();                      // sticky: the flag stays set
//     co_await task.join();               // waits whatever the outcome, never throws
//     int64_t v = co_await task.value();  // the value, or the body's error rethrown
//
// Cancellation is cooperative, as in Swift:
// - `cancel()` sets a flag that never clears and runs the task's cancellation
//   handlers at once, on the cancelling thread. Cancelling before the body
//   has started (or after it ended) is allowed; the body still runs and sees
//   the flag.
// - Code running inside a task asks `isCurrentTaskCancelled()` or calls
//   `checkCancellation()` (throws CancellationError). Both work from plain
//   functions called by the coroutine, and inside actor members it awaits
//   (the task context travels with `CaptureActor::isolated`).
// - `withTaskCancellationHandler(operation, onCancel)` runs `onCancel` at once
//   when the task is already cancelled, otherwise when `cancel()` is called
//   while `operation` runs. With nested handlers the innermost runs first.
//   The handler must be quick and thread-safe (resume a continuation, cancel
//   a timer); it must not wait. It never runs after its scope has returned:
//   leaving the scope while `cancel()` runs the handler on another thread
//   waits until the handler is done (and its captures are gone), so a
//   handler may capture the scope's locals by reference.
// - Timer waits (`CaptureTimerService::sleepFor`) install such a handler, so
//   cancelling a sleeping task wakes it at once.
//
// A task whose coroutine frame is destroyed before its body ended (its
// runtime went away while it was suspended or before it started) ends with
// `CaptureTaskAbandonedError`: `join()` and `waitBlocking()` return,
// `value()` and `result()` throw it. How owners avoid this is the shutdown
// pattern in CaptureRuntime.h.
//
// Tasks are top-level: a task that awaits another task's `join()`/`value()`
// does not pass its own cancellation on to it, and a task created inside
// another one does not inherit its cancellation.
//
// Detached work and owners: a task must not keep its owner alive. Owners are
// built through a static `create()` returning std::shared_ptr, and the body
// captures `weak_from_this()`; it takes a strong reference only for a span
// of work and drops it before any long wait:
//
//     [weak = weak_from_this()]() -> awaitable<void> {
//         for (;;) {
//             co_await sleeper.sleep(1000);
//             auto self = weak.lock();
//             if (!self || isCurrentTaskCancelled()) co_return;
//             co_await self->tick();
//         }
//     }
//
// Compiler note (g++ 12): inside a full-expression that contains `co_await`,
// a temporary made by a lambda expression or by aggregate initialization
// (`Record{...}`) is destroyed twice. So in coroutines, never write a lambda
// or a braced record temporary in a statement that also awaits; bind it to a
// named local first:
//
//     auto install = [state](CaptureContinuation<void> c) { ... };  // not inside co_await
//     co_await withContinuation<void>(std::move(install));
//
// Temporaries made by constructors (std::string, std::function from a named
// lambda, std::optional) are not affected, nor are statements without
// co_await.
//
// A task's coroutine runs on the executor given to `spawn` (the runtime's
// pool, or a strand; on the pool it moves between threads but is never run by
// two at once). Work the task posts there marks the running thread with the
// task, for the current-task queries. Spawning on an executor that carries
// another task (`co_await this_coro::executor` inside a task) runs the new
// task on the same underlying executor, as a task of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/CaptureError.h"
#include "foundation/async/CaptureContinuation.h"

namespace CaptureFoundation {

// The outcome of a task whose frame was destroyed before its body ended.
class CaptureTaskAbandonedError final : public CaptureError {
public:
    CaptureTaskAbandonedError() : CaptureError("task abandoned: its frame was destroyed before the body ended") {}
    std::string qualifiedTypeName() const override { return "CaptureFoundation.CaptureTaskAbandonedError"; }
    int64_t code() const override { return 0; }
};

class CaptureTaskState;

namespace detail {

// How many tasks of one execution context are alive (spawned, frame not yet
// destroyed) and how many of those ended abandoned. Kept per context, so a
// runtime can say at teardown what it still held.
struct CaptureTaskCensus {
    std::atomic<std::size_t> live{0};
    std::atomic<std::size_t> abandoned{0};
};

// The census of the execution context that `executor` belongs to.
std::shared_ptr<CaptureTaskCensus> taskCensusOf(const boost::asio::any_io_executor& executor);

class TaskFrameGuard;

// Starts `frame` (a task's whole coroutine) detached on `executor` for
// `task`: counts it in the census of the executor's context and runs it
// with the task marked as current. An executor carrying another task is
// unwrapped to the executor beneath.
void launchTaskFrame(const boost::asio::any_io_executor& executor, const std::shared_ptr<CaptureTaskState>& task,
                     boost::asio::awaitable<void> frame);

}  // namespace detail

// The shared, type-independent part of a task: cancellation, handlers,
// completion and waiters.
class CaptureTaskState : public std::enable_shared_from_this<CaptureTaskState> {
public:
    explicit CaptureTaskState(std::optional<int64_t> generation) : generation_(generation) {}
    virtual ~CaptureTaskState() = default;
    CaptureTaskState(const CaptureTaskState&) = delete;
    CaptureTaskState& operator=(const CaptureTaskState&) = delete;

    // The task whose code is running on this thread, if any.
    static CaptureTaskState* current() noexcept;

    void cancel();
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    bool isFinished() const;
    std::optional<int64_t> generation() const { return generation_; }

    // Registers a cancellation handler. When the task is already cancelled the
    // handler runs at once and 0 is returned; otherwise a registration id.
    uint64_t addCancellationHandler(std::function<void()> handler);
    // Withdraws a handler: afterwards it will not run. When `cancel()` is
    // running it on another thread right now, waits until it has returned
    // and been destroyed.
    void removeCancellationHandler(uint64_t id);

    // Resumes `waiter` once the task has finished (at once if it has).
    void addCompletionWaiter(CaptureContinuation<void> waiter);

    // Blocks the calling thread until the task has finished. Only for threads
    // that do not run the task's executor.
    void waitBlocking() const;

    // The body's error of a finished task, null when it succeeded or runs.
    std::exception_ptr error() const;

    // Marks this thread as running `task` for the lifetime of the scope.
    class Scope {
    public:
        explicit Scope(CaptureTaskState* task) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CaptureTaskState* previous_;
    };

protected:
    // Records the body's error and wakes every waiter.
    void setError(std::exception_ptr error);

    // Called by the result holder with `mutex_` released, after it stored the
    // outcome under `mutex_`.
    void markFinished();

    mutable std::mutex mutex_;
    bool finished_ = false;      // guarded by mutex_
    std::exception_ptr error_;   // guarded by mutex_

private:
    friend class detail::TaskFrameGuard;
    friend void detail::launchTaskFrame(const boost::asio::any_io_executor&, const std::shared_ptr<CaptureTaskState>&,
                                        boost::asio::awaitable<void>);

    // The task's frame is gone: a task that had not finished ends abandoned.
    void frameDestroyed() noexcept;

    const std::optional<int64_t> generation_;
    std::atomic<bool> cancelled_{false};
    std::map<uint64_t, std::function<void()>> handlers_;  // guarded by mutex_
    uint64_t nextHandlerId_ = 1;                          // guarded by mutex_
    // The handler `cancel()` is running now (0: none) and the thread running it.
    uint64_t runningHandler_ = 0;                         // guarded by mutex_
    std::thread::id handlerThread_;                       // guarded by mutex_
    mutable std::condition_variable handlerDone_;
    std::vector<CaptureContinuation<void>> waiters_;      // guarded by mutex_
    mutable std::condition_variable finishedSignal_;
    std::shared_ptr<detail::CaptureTaskCensus> census_;   // set once, before the frame runs
};

namespace detail {

template <class T>
class CaptureTaskResult final : public CaptureTaskState {
public:
    using Payload = ContinuationPayload<T>;
    using CaptureTaskState::CaptureTaskState;

    void setValue(Payload value) {
        {
            std::lock_guard lock(mutex_);
            value_.emplace(std::move(value));
            finished_ = true;
        }
        markFinished();
    }

    using CaptureTaskState::setError;

    Payload result() const {
        std::lock_guard lock(mutex_);
        if (!finished_) throw std::logic_error("CaptureTask result read before the task finished");
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

private:
    std::optional<Payload> value_;  // guarded by mutex_
};

// Held by a task's coroutine frame (as a parameter, so it exists from the
// frame's creation): when the frame is destroyed, the task leaves the census,
// and a task whose body never ended ends abandoned.
class TaskFrameGuard {
public:
    explicit TaskFrameGuard(std::shared_ptr<CaptureTaskState> task) noexcept : task_(std::move(task)) {}
    TaskFrameGuard(TaskFrameGuard&& other) noexcept : task_(std::move(other.task_)) {}
    TaskFrameGuard(const TaskFrameGuard&) = delete;
    TaskFrameGuard& operator=(const TaskFrameGuard&) = delete;
    TaskFrameGuard& operator=(TaskFrameGuard&&) = delete;
    ~TaskFrameGuard() {
        if (task_) task_->frameDestroyed();
    }

private:
    std::shared_ptr<CaptureTaskState> task_;
};

}  // namespace detail

// The task running on this thread (null outside tasks).
std::shared_ptr<CaptureTaskState> currentTask();

// True when code runs inside a task that has been cancelled.
bool isCurrentTaskCancelled() noexcept;

// Throws CancellationError when the current task has been cancelled.
void checkCancellation();

// `executor` carrying the current task (or marking "no task" outside tasks),
// so that work run there (an actor's strand, another pool) answers the
// current-task queries for the caller's task. Never runs work inline: a
// completion "dispatched" to it is posted, so that code resuming after a hop
// (from an actor's strand back to the caller, from one actor to another)
// never runs nested inside the other side's handler and never holds the
// other side's strand.
boost::asio::any_io_executor executorKeepingCurrentTask(boost::asio::any_io_executor executor);

namespace detail {

class CancellationRegistration {
public:
    CancellationRegistration(std::shared_ptr<CaptureTaskState> task, uint64_t id) noexcept
        : task_(std::move(task)), id_(id) {}
    ~CancellationRegistration() {
        if (task_ && id_ != 0) task_->removeCancellationHandler(id_);
    }
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;

private:
    std::shared_ptr<CaptureTaskState> task_;
    uint64_t id_;
};

}  // namespace detail

// Runs `operation` with `onCancel` installed as a cancellation handler of the
// current task (see the top of this file). Outside a task the operation just
// runs and the handler is never called.
template <class T>
boost::asio::awaitable<T> withTaskCancellationHandler(boost::asio::awaitable<T> operation,
                                                      std::function<void()> onCancel) {
    std::shared_ptr<CaptureTaskState> task = currentTask();
    uint64_t id = task ? task->addCancellationHandler(std::move(onCancel)) : 0;
    detail::CancellationRegistration registration(task, id);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
    } else {
        co_return co_await std::move(operation);
    }
}

template <class T = void>
class CaptureTask {
public:
    using Payload = detail::ContinuationPayload<T>;

    // Starts `body` (a callable returning awaitable<T>) as a new top-level
    // task on `executor`. The callable is kept alive until the body ends.
    template <class F>
    static CaptureTask spawn(const boost::asio::any_io_executor& executor, F body,
                             std::optional<int64_t> generation = std::nullopt) {
        auto state = std::make_shared<detail::CaptureTaskResult<T>>(generation);
        detail::launchTaskFrame(executor, state, run(detail::TaskFrameGuard(state), state, std::move(body)));
        return CaptureTask(std::move(state));
    }

    void cancel() const { state_->cancel(); }
    bool isCancelled() const { return state_->isCancelled(); }
    bool isFinished() const { return state_->isFinished(); }
    std::optional<int64_t> generation() const { return state_->generation(); }

    // Waits until the task has ended, whatever the outcome. Never throws and
    // is not cut short by the waiter's own cancellation.
    boost::asio::awaitable<void> join() const {
        auto state = state_;
        auto install = [state](CaptureContinuation<void> waiter) { state->addCompletionWaiter(std::move(waiter)); };
        co_await withContinuation<void>(std::move(install));
    }

    // Waits, then gives the value or rethrows the body's error.
    boost::asio::awaitable<T> value() const {
        auto state = state_;
        auto install = [state](CaptureContinuation<void> waiter) { state->addCompletionWaiter(std::move(waiter)); };
        co_await withContinuation<void>(std::move(install));
        if constexpr (std::is_void_v<T>) {
            state->result();
        } else {
            co_return state->result();
        }
    }

    // The outcome of a finished task: the value, or the body's error
    // rethrown. std::logic_error while the task still runs.
    T result() const {
        if constexpr (std::is_void_v<T>) {
            state_->result();
        } else {
            return state_->result();
        }
    }

    // The body's error of a finished task, null when it succeeded or runs.
    std::exception_ptr error() const { return state_->error(); }

    // Blocks a thread outside the task's executor until the task has ended.
    void waitBlocking() const { state_->waitBlocking(); }

    std::shared_ptr<CaptureTaskState> state() const { return state_; }

    friend bool operator==(const CaptureTask& a, const CaptureTask& b) { return a.state_ == b.state_; }

private:
    explicit CaptureTask(std::shared_ptr<detail::CaptureTaskResult<T>> state) : state_(std::move(state)) {}

    // The task's whole coroutine. `guard` lives in the frame from its
    // creation: should the frame be destroyed before the body ends, the task
    // ends abandoned.
    template <class F>
    static boost::asio::awaitable<void> run(detail::TaskFrameGuard guard,
                                            std::shared_ptr<detail::CaptureTaskResult<T>> state, F body) {
        (void)guard;
        std::exception_ptr error;
        std::optional<Payload> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await body();
                value.emplace();
            } else {
                value.emplace(co_await body());
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            state->setError(std::move(error));
        } else {
            state->setValue(std::move(*value));
        }
        // The task has ended and nothing waits on the spawn's own completion
        // (it does nothing): the frame may go in this turn. Without this, a
        // body that finished without leaving the executor would cost one more
        // turn of it, posted only to end the frame.
        const boost::asio::detail::awaitable_thread_has_context_switched switchedFlag;
        (co_await switchedFlag) = true;
    }

    std::shared_ptr<detail::CaptureTaskResult<T>> state_;
};

}  // namespace CaptureFoundation
