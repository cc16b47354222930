#pragma once

// The runtime: the one object that owns the threads async code runs on. It is
// built once (by the host or a test) and injected into every constructor that
// needs to run, wait or hop; there is no global io_context.
//
//     CaptureRuntime runtime(4);                         // an io_context and 4 threads
//     auto strand = runtime.makeStrand();                // for an actor
//     co_await runtime.timers().sleepFor(250);           // continuous-clock wait
//
// `CaptureTestRuntime` (CaptureTestRuntime.h) is the same runtime with no
// threads and a virtual clock: the test runs the ready work and moves time
// by hand, and the code under test runs unchanged.
//
// Shutdown: destroying the runtime stops its threads and destroys whatever
// work is still pending (suspended coroutines included) without running it.
// Everything built on a runtime must be stopped or destroyed before it. The
// owners' side of that, followed by every owner of stored tasks:
//
//     // In the owner (an actor): cancel every task, then wait for each.
//     boost::asio::awaitable<void> shutdown() {
//         return isolated([this]() -> boost::asio::awaitable<void> {
//             std::vector<CaptureTask<void>> tasks;
//             tasks.swap(tasks_);
//             for (auto& task : tasks) task.cancel();
//             for (auto& task : tasks) co_await task.join();
//         });
//     }
//
//     // Whoever owns the runtime, on its own thread, before destroying it:
//     runtime.blockOn([owner]() -> awaitable<void> { co_await owner->shutdown(); });
//     owner.reset();
//     // runtime.liveTaskCount() == 0; now the runtime may go.
//
// A task still suspended when the runtime goes has its frame destroyed and
// ends with CaptureTaskAbandonedError, which wakes its joiners (on other
// runtimes too) and waitBlocking() callers. The teardown observer hears how
// many tasks were still alive and how many of those ended that way; a
// difference means frames held outside the runtime (a continuation kept by
// an owner that outlives it), which the rules above forbid.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/async/CaptureTask.h"
#include "foundation/async/CaptureTimerService.h"
#include "foundation/async/ContinuousClock.h"

namespace boost::asio {
class io_context;
}

namespace CaptureFoundation {

// How threads that the runtime does not run (hardware-call threads, platform
// stand-in threads) hand work to it safely: `deliver` runs `post` (which
// posts to the runtime's executors) only while the runtime lives, and the
// runtime's destruction waits for a delivery in progress. False when the
// runtime is gone and nothing ran.
//
// Holders of work that outlives the runtime (a hung hardware call keeps its
// late handler) register an end hook: the runtime runs every hook once, on
// the destroying thread, as the first step of its destruction, while its
// executors and timers still exist, so that what they hold for the runtime
// (continuations, timers) goes while it can. A hook must not block on the
// runtime's own threads.
class CaptureRuntimeLifetime {
public:
    using HookId = uint64_t;

    template <class Post>
    bool deliver(Post&& post) {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        std::forward<Post>(post)();
        return true;
    }
    void end();
    bool hasEnded() const;

    // Keeps `hook` until the runtime ends or it is removed. Nothing (and
    // `hook` dropped) when the runtime has already ended.
    std::optional<HookId> addEndHook(std::function<void()> hook);
    // Drops a hook that has not run; a hook running now is not waited for.
    void removeEndHook(HookId id);

private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    HookId nextHook_ = 1;
    std::vector<std::pair<HookId, std::function<void()>>> hooks_;
};

// A strand on the runtime's pool, for one actor. It is held type-erased (a
// strand over the pool's own executor type, small enough for the
// any_io_executor to hold in place), so that this header needs neither the
// io_context nor the strand headers. Only `CaptureRuntime::makeStrand()`
// makes one.
using CaptureStrand = boost::asio::any_io_executor;

// True while the calling thread runs work of `strand` (one made by
// `makeStrand()`; false for any other executor).
bool isRunningInStrand(const CaptureStrand& strand) noexcept;

// What a runtime's destruction found: the tasks spawned on it whose frames
// still existed once its threads had stopped, and how many of those it
// ended as abandoned by destroying their frames.
struct CaptureRuntimeTeardownReport {
    std::size_t liveTasks = 0;
    std::size_t abandonedTasks = 0;
    bool operator==(const CaptureRuntimeTeardownReport&) const = default;
};

class CaptureRuntime {
public:
    // A runtime with `threadCount` threads (at least 1) running its io_context.
    explicit CaptureRuntime(std::size_t threadCount);
    virtual ~CaptureRuntime();
    CaptureRuntime(const CaptureRuntime&) = delete;
    CaptureRuntime& operator=(const CaptureRuntime&) = delete;

    // The pool executor: tasks and timer callbacks run here.
    boost::asio::any_io_executor executor() const;

    // A new strand on the pool, for one actor.
    CaptureStrand makeStrand() const;

    CaptureTimerService& timers() const;
    const ContinuousClock& continuousClock() const;

    // Shared with threads of other owners that deliver into the runtime.
    const std::shared_ptr<CaptureRuntimeLifetime>& lifetime() const;

    // True on a thread currently running this runtime's work.
    bool isRuntimeThread() const;

    // Tasks spawned on this runtime (its pool or its strands) whose frames
    // still exist: running, suspended or not yet started.
    std::size_t liveTaskCount() const;

    // Called once, at the very end of the runtime's destruction, on the
    // destroying thread (for diagnostics; the runtime is gone by then and
    // must not be touched). Set before the runtime is shared.
    void setTeardownObserver(std::function<void(const CaptureRuntimeTeardownReport&)> observer);

    // Starts a top-level task on the pool.
    template <class F>
    auto spawn(F body, std::optional<int64_t> generation = std::nullopt) {
        using Awaitable = std::invoke_result_t<F&>;
        using T = typename Awaitable::value_type;
        return CaptureTask<T>::spawn(executor(), std::move(body), generation);
    }

    // Runs `body` as a task and waits for its outcome on the calling thread,
    // which must not be a runtime thread (std::logic_error otherwise). On the
    // test runtime the calling thread drives the runtime meanwhile.
    template <class F>
    auto blockOn(F body) {
        if (isRuntimeThread()) throw std::logic_error("CaptureRuntime::blockOn called on a runtime thread");
        auto task = spawn(std::move(body));
        waitUntilFinished(*task.state());
        return task.result();
    }

protected:
    struct ManualDriving {};
    // A runtime whose io_context is run only by the owner's calls.
    CaptureRuntime(ManualDriving, std::unique_ptr<CaptureTimerService> timers);

    boost::asio::io_context& ioContext() const;

    // Waits until `task` has finished. The threaded runtime blocks.
    virtual void waitUntilFinished(const CaptureTaskState& task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace CaptureFoundation
