#pragma once

// The runtime: the one object that owns the threads async code runs on. It is
// built once (by the host or a test) and injected into every constructor that
// needs to run, wait or hop; there is no global io_context.
//
//     CaptureRuntime runtime(4);                         // an io_context and 4 threads
//     auto strand = runtime.makeStrand();                // for an actor
//     co_await runtime.timers().sleepFor(250);           // continuous-clock wait
//     auto answer = co_await runtime.hardwareCalls().call<int64_t>(1000, work);
//
// `CaptureTestRuntime` (CaptureTestRuntime.h) is the same runtime with no
// threads and a virtual clock: the test runs the ready work and moves time
// by hand, and the code under test runs unchanged.
//
// Shutdown: destroying the runtime stops its threads and destroys whatever
// work is still pending (suspended coroutines included) without running it.
// Everything built on a runtime must be stopped or destroyed before it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "foundation/async/CaptureTask.h"
#include "foundation/async/CaptureTimerService.h"
#include "foundation/async/ContinuousClock.h"

namespace CaptureFoundation {

class HardwareCallExecutor;

// How threads that the runtime does not run (hardware-call threads, platform
// stand-in threads) hand work to it safely: `deliver` runs `post` (which
// posts to the runtime's executors) only while the runtime lives, and the
// runtime's destruction waits for a delivery in progress. False when the
// runtime is gone and nothing ran.
class CaptureRuntimeLifetime {
public:
    template <class Post>
    bool deliver(Post&& post) {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        std::forward<Post>(post)();
        return true;
    }
    void end();

private:
    std::mutex mutex_;
    bool ended_ = false;
};

// A strand over the pool's own executor type (small enough for an
// any_io_executor to hold in place).
using CaptureStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

class CaptureRuntime {
public:
    static constexpr int64_t defaultHardwareCallCapacity = 16;

    // A runtime with `threadCount` threads (at least 1) running its io_context.
    explicit CaptureRuntime(std::size_t threadCount,
                            int64_t hardwareCallCapacity = defaultHardwareCallCapacity);
    virtual ~CaptureRuntime();
    CaptureRuntime(const CaptureRuntime&) = delete;
    CaptureRuntime& operator=(const CaptureRuntime&) = delete;

    // The pool executor: tasks and timer callbacks run here.
    boost::asio::any_io_executor executor() const;

    // A new strand on the pool, for one actor.
    CaptureStrand makeStrand() const;

    CaptureTimerService& timers() const;
    const ContinuousClock& continuousClock() const;

    // The executor for platform calls that may hang.
    HardwareCallExecutor& hardwareCalls() const;

    // Shared with threads of other owners that deliver into the runtime.
    const std::shared_ptr<CaptureRuntimeLifetime>& lifetime() const;

    // True on a thread currently running this runtime's work.
    bool isRuntimeThread() const;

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
    CaptureRuntime(ManualDriving, std::unique_ptr<CaptureTimerService> timers, int64_t hardwareCallCapacity);

    boost::asio::io_context& ioContext() const;

    // Waits until `task` has finished. The threaded runtime blocks.
    virtual void waitUntilFinished(const CaptureTaskState& task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace CaptureFoundation
