/*
 * Runs an io_context on a fixed set of threads, or on none when the owner drives it, and tears it
 * down in a strict order. Bookkeeping that other code must find from a bare executor (the post
 * gate, the handler count) is kept as services of the io_context, so a query for the context is
 * enough to reach it. Teardown first ends the lifetime, then stops and joins the threads, drops
 * the timers, closes the gate and only then destroys the io_context. Foreign threads are kept out
 * by two separate means: the lifetime's mutex for deliveries and the gate for continuation posts.
 */
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureRuntimeHandlerRuns.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "foundation/async/CaptureContinuation.h"

namespace CaptureFoundation {

namespace {
using PoolStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The count of handlers a runtime's threads ran, kept with its io_context.
class HandlerRunCounter final : public boost::asio::execution_context::service {
public:
    using key_type = HandlerRunCounter;
    static inline boost::asio::execution_context::id id;
    explicit HandlerRunCounter(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}
    std::atomic<std::uint64_t> runs{0};

private:
    void shutdown() override {}
};

// Marks an io_context as a runtime's and holds its post gate.
class PostGateService final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit PostGateService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), gate(std::make_shared<detail::CapturePostGate>()) {}

    // Shared because each continuation state keeps its own reference: a resumer still leaving the
    // gate, or arriving after the runtime has gone, touches a gate that exists.
    const std::shared_ptr<detail::CapturePostGate> gate;

private:
    void shutdown() override {}
};

boost::asio::execution_context::id PostGateService::id;

}  // namespace

namespace detail {

std::shared_ptr<CapturePostGate> postGateOf(const boost::asio::any_io_executor& executor) {
    // An empty executor has no context, and querying it would throw.
    if (!executor) return nullptr;
    boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
    // Asking first matters: `use_service` creates a missing service, which would mark a foreign
    // context as a runtime's and give it a gate that nobody closes.
    if (!boost::asio::has_service<PostGateService>(context)) return nullptr;
    return boost::asio::use_service<PostGateService>(context).gate;
}

}  // namespace detail

struct CaptureRuntime::Impl {
    explicit Impl(int concurrencyHint)
        : io(concurrencyHint),
          guard(boost::asio::make_work_guard(io)),
          census(detail::taskCensusOf(io.get_executor())),
          postGate(boost::asio::use_service<PostGateService>(io).gate) {}

    // Declared first, so destroyed last: the guard and the timers below may hold executors that
    // refer to it.
    boost::asio::io_context io;
    // Without outstanding work `run_one` returns 0, and an idle thread would leave its loop for
    // good.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::shared_ptr<CaptureRuntimeLifetime> lifetime = std::make_shared<CaptureRuntimeLifetime>();
    std::unique_ptr<CaptureTimerService> timers;
    std::vector<std::thread> threads;
    std::shared_ptr<detail::CaptureTaskCensus> census;
    // Closed once nothing of the runtime's own runs any more, before its
    // executors go: a thread still posting to them is waited for.
    std::shared_ptr<detail::CapturePostGate> postGate;
    std::function<void(const CaptureRuntimeTeardownReport&)> teardownObserver;
};

CaptureRuntime::CaptureRuntime(std::size_t threadCount)
    : impl_(std::make_unique<Impl>(static_cast<int>(std::max<std::size_t>(threadCount, 1)))) {
    // The timers are in place before the first thread starts.
    impl_->timers = makeSystemTimerService(impl_->io.get_executor());
    std::size_t count = std::max<std::size_t>(threadCount, 1);
    impl_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->threads.emplace_back([io = &impl_->io, i] {
            std::string name = "capture-rt-" + std::to_string(i);
            // Linux accepts at most 15 characters plus the terminator and otherwise sets no name.
            // The prefix takes 11, so indexes up to 9999 appear whole.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            std::atomic<std::uint64_t>& runs = boost::asio::use_service<HandlerRunCounter>(*io).runs;
            while (io->run_one() != 0) runs.fetch_add(1, std::memory_order_relaxed);
        });
    }
}

CaptureRuntime::CaptureRuntime(ManualDriving, std::unique_ptr<CaptureTimerService> timers)
    : impl_(std::make_unique<Impl>(1)) {
    impl_->timers = std::move(timers);
}

CaptureRuntime::~CaptureRuntime() {
    // No more deliveries from foreign threads (the end hooks run now, while
    // everything still exists), then no more handlers.
    impl_->lifetime->end();
    impl_->guard.reset();
    impl_->io.stop();
    // A thread cannot join itself, so the last owner must not release the runtime from one of its
    // own handlers.
    for (auto& thread : impl_->threads) thread.join();
    impl_->timers.reset();
    // What is left now stays unfinished unless its frame is destroyed: the
    // io_context destroys the pending handlers (and the suspended coroutines
    // they hold) when Impl goes, which ends those tasks as abandoned.
    const std::shared_ptr<detail::CaptureTaskCensus> census = impl_->census;
    // The observer and the census are taken out of Impl here because both are used after it is
    // destroyed.
    auto observer = std::move(impl_->teardownObserver);
    CaptureRuntimeTeardownReport report;
    report.liveTasks = census->live.load(std::memory_order_acquire);
    // The census counts abandoned tasks over the runtime's whole life, so only the growth from
    // here on is reported. With 1 before and 3 after, 2 are reported; if 3 tasks were live, one
    // frame is held elsewhere.
    const std::size_t abandonedBefore = census->abandoned.load(std::memory_order_acquire);
    // Frames destroyed below may still resume joiners: those waiting on this runtime meet the
    // closed gate and are not posted, while those on another runtime pass through that runtime's
    // own gate.
    impl_->postGate->close();
    impl_.reset();
    report.abandonedTasks = census->abandoned.load(std::memory_order_acquire) - abandonedBefore;
    if (observer) observer(report);
}

boost::asio::any_io_executor CaptureRuntime::executor() const { return impl_->io.get_executor(); }

CaptureStrand CaptureRuntime::makeStrand() const {
    return CaptureStrand(boost::asio::make_strand(impl_->io.get_executor()));
}

bool isRunningInStrand(const CaptureStrand& strand) noexcept {
    // The target type must match exactly what `makeStrand` wraps; a strand wrapped in a
    // task-carrying executor therefore answers false.
    const PoolStrand* target = strand.target<PoolStrand>();
    return target != nullptr && target->running_in_this_thread();
}

CaptureTimerService& CaptureRuntime::timers() const { return *impl_->timers; }

const ContinuousClock& CaptureRuntime::continuousClock() const { return impl_->timers->clock(); }

std::uint64_t handlerRunCount(const CaptureRuntime& runtime) {
    boost::asio::execution_context& context =
        boost::asio::query(runtime.executor(), boost::asio::execution::context_as<boost::asio::execution_context&>);
    // Creates the counter if no thread has done so yet, which then reads 0. The relaxed load gives
    // a momentary count and orders nothing else.
    return boost::asio::use_service<HandlerRunCounter>(context).runs.load(std::memory_order_relaxed);
}

bool CaptureRuntime::isRuntimeThread() const { return impl_->io.get_executor().running_in_this_thread(); }

const std::shared_ptr<CaptureRuntimeLifetime>& CaptureRuntime::lifetime() const { return impl_->lifetime; }

std::size_t CaptureRuntime::liveTaskCount() const { return impl_->census->live.load(std::memory_order_acquire); }

void CaptureRuntime::setTeardownObserver(std::function<void(const CaptureRuntimeTeardownReport&)> observer) {
    impl_->teardownObserver = std::move(observer);
}

// Taking the mutex waits for a `deliver` in progress, which holds it while posting. The hooks run
// in order of registration with the mutex released, so a hook may call back into this object; a
// second call finds none left.
void CaptureRuntimeLifetime::end() {
    std::vector<std::pair<HookId, std::function<void()>>> hooks;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        hooks.swap(hooks_);
    }
    for (auto& [id, hook] : hooks) hook();
}

bool CaptureRuntimeLifetime::hasEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::optional<CaptureRuntimeLifetime::HookId> CaptureRuntimeLifetime::addEndHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    // Checked under the lock that `end` takes to set the flag, so a hook is either collected by
    // `end` or refused, never kept and forgotten.
    if (ended_) return std::nullopt;
    const HookId id = nextHook_++;
    hooks_.emplace_back(id, std::move(hook));
    return id;
}

void CaptureRuntimeLifetime::removeEndHook(HookId id) {
    // Declared before the lock so that it is destroyed after the unlock: the hook's captures may
    // call back into this object when they go, and the mutex is not recursive.
    std::function<void()> removed;
    std::lock_guard lock(mutex_);
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (it->first == id) {
            removed = std::move(it->second);
            hooks_.erase(it);
            return;
        }
    }
}

boost::asio::io_context& CaptureRuntime::ioContext() const { return impl_->io; }

// Blocks until the task is marked finished, by completion or by abandonment; progress depends on
// the pool's threads, which is why `blockOn` refuses to run on one of them.
void CaptureRuntime::waitUntilFinished(const CaptureTaskState& task) { task.waitBlocking(); }

}  // namespace CaptureFoundation
