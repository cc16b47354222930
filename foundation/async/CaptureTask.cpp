#include "foundation/async/CaptureTask.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace CaptureFoundation {

namespace {

thread_local CaptureTaskState* runningTask = nullptr;

template <class F>
struct TaskScopedFunction {
    std::shared_ptr<CaptureTaskState> task;
    F function;
    void operator()() {
        CaptureTaskState::Scope scope(task.get());
        function();
    }
};

// An executor that runs everything on `inner` with the thread marked as
// running `task` (none when `task` is null). It never runs work inline: a
// completion "dispatched" to it is posted, so that code resuming after a hop
// (from an actor's strand back to the caller, from one actor to another)
// never runs nested inside the other side's handler and never holds the
// other side's strand. Other properties are forwarded to the inner executor.
class CaptureTaskExecutor {
public:
    using InnerExecutor = boost::asio::any_io_executor;

    CaptureTaskExecutor(InnerExecutor inner, std::shared_ptr<CaptureTaskState> task)
        : shared_(new Shared(boost::asio::require(std::move(inner), boost::asio::execution::blocking.never),
                             std::move(task))) {}

    CaptureTaskExecutor(const CaptureTaskExecutor& other) noexcept : shared_(other.shared_) { retain(); }
    CaptureTaskExecutor(CaptureTaskExecutor&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    CaptureTaskExecutor& operator=(CaptureTaskExecutor other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~CaptureTaskExecutor() { release(); }

    // A preference for possibly-blocking execution is declined.
    CaptureTaskExecutor prefer(const boost::asio::execution::blocking_t::possibly_t&) const { return *this; }

    template <class Property>
        requires boost::asio::can_query<const InnerExecutor&, Property>::value
    decltype(auto) query(const Property& property) const {
        return boost::asio::query(shared_->inner, property);
    }

    template <class Property>
        requires boost::asio::can_require<const InnerExecutor&, Property>::value
    CaptureTaskExecutor require(const Property& property) const {
        return CaptureTaskExecutor(new Shared(boost::asio::require(shared_->inner, property), shared_->task));
    }

    template <class Property>
        requires boost::asio::can_prefer<const InnerExecutor&, Property>::value
    CaptureTaskExecutor prefer(const Property& property) const {
        return CaptureTaskExecutor(new Shared(boost::asio::prefer(shared_->inner, property), shared_->task));
    }

    template <class Function>
    void execute(Function&& function) const {
        shared_->inner.execute(
            TaskScopedFunction<std::decay_t<Function>>{shared_->task, std::forward<Function>(function)});
    }

    friend bool operator==(const CaptureTaskExecutor& a, const CaptureTaskExecutor& b) noexcept {
        if (a.shared_ == b.shared_) return true;
        if (!a.shared_ || !b.shared_) return false;
        return a.shared_->task == b.shared_->task && a.shared_->inner == b.shared_->inner;
    }
    friend bool operator!=(const CaptureTaskExecutor& a, const CaptureTaskExecutor& b) noexcept { return !(a == b); }

    const InnerExecutor& inner() const noexcept { return shared_->inner; }

private:
    // One pointer wide, so that an any_io_executor holds it in place. (A
    // larger target is kept behind a reference count whose release uses a
    // standalone fence, which ThreadSanitizer cannot follow.)
    struct Shared {
        Shared(InnerExecutor i, std::shared_ptr<CaptureTaskState> t) : inner(std::move(i)), task(std::move(t)) {}
        std::atomic<long> references{1};
        InnerExecutor inner;
        std::shared_ptr<CaptureTaskState> task;
    };

    explicit CaptureTaskExecutor(Shared* shared) noexcept : shared_(shared) {}
    void retain() const noexcept {
        if (shared_) shared_->references.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (shared_ && shared_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
    }

    Shared* shared_;
};

// The executor beneath one that carries a task.
boost::asio::any_io_executor withoutTask(const boost::asio::any_io_executor& executor) {
    if (const auto* carrying = executor.target<CaptureTaskExecutor>()) return carrying->inner();
    return executor;
}

// One census per execution context, created on first use.
class CaptureTaskCensusService final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit CaptureTaskCensusService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), census(std::make_shared<detail::CaptureTaskCensus>()) {}

    const std::shared_ptr<detail::CaptureTaskCensus> census;

private:
    void shutdown() override {}
};

boost::asio::execution_context::id CaptureTaskCensusService::id;

// One handler run by `cancel()`: when it ends (also by a throw) the handler
// and its captures are destroyed first, then the run is marked over.
struct HandlerRun {
    std::function<void()> handler;
    std::mutex& mutex;
    uint64_t& running;
    std::condition_variable& done;
    ~HandlerRun() {
        handler = nullptr;
        {
            std::lock_guard lock(mutex);
            running = 0;
        }
        done.notify_all();
    }
};

}  // namespace

namespace detail {

std::shared_ptr<CaptureTaskCensus> taskCensusOf(const boost::asio::any_io_executor& executor) {
    boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<CaptureTaskCensusService>(context).census;
}

void launchTaskFrame(const boost::asio::any_io_executor& executor, const std::shared_ptr<CaptureTaskState>& task,
                     boost::asio::awaitable<void> frame) {
    boost::asio::any_io_executor inner = withoutTask(executor);
    task->census_ = taskCensusOf(inner);
    task->census_->live.fetch_add(1, std::memory_order_relaxed);
    boost::asio::any_io_executor taskExecutor = CaptureTaskExecutor(inner, task);
    // The spawn's completion does nothing: it runs where the task ended (the
    // executor beneath runs it inline there), not as a turn of its own.
    boost::asio::co_spawn(taskExecutor, std::move(frame),
                          boost::asio::bind_executor(std::move(inner), boost::asio::detached));
}

}  // namespace detail

CaptureTaskState::Scope::Scope(CaptureTaskState* task) noexcept : previous_(runningTask) { runningTask = task; }

CaptureTaskState::Scope::~Scope() { runningTask = previous_; }

CaptureTaskState* CaptureTaskState::current() noexcept { return runningTask; }

void CaptureTaskState::cancel() {
    std::vector<uint64_t> order;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        // Innermost (most recently installed) first.
        for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) order.push_back(it->first);
        handlerThread_ = std::this_thread::get_id();
    }
    // Each handler is taken out under the lock just before it runs, so a
    // scope that ends first withdraws it, and a scope that ends while it runs
    // waits for `runningHandler_` to clear.
    for (uint64_t id : order) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(id);
            if (it == handlers_.end()) continue;
            handler = std::move(it->second);
            handlers_.erase(it);
            runningHandler_ = id;
        }
        HandlerRun run{std::move(handler), mutex_, runningHandler_, handlerDone_};
        run.handler();
    }
}

bool CaptureTaskState::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

uint64_t CaptureTaskState::addCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_.load(std::memory_order_acquire)) {
            uint64_t id = nextHandlerId_++;
            handlers_.emplace(id, std::move(handler));
            return id;
        }
    }
    handler();
    return 0;
}

void CaptureTaskState::removeCancellationHandler(uint64_t id) {
    std::function<void()> removed;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    auto it = handlers_.find(id);
    if (it != handlers_.end()) {
        removed = std::move(it->second);
        handlers_.erase(it);
        return;
    }
    // A handler that cancel() runs on this very thread is on this stack
    // (its scope ends inside it); waiting for it would never end.
    if (handlerThread_ == std::this_thread::get_id()) return;
    handlerDone_.wait(lock, [&] { return runningHandler_ != id; });
}

void CaptureTaskState::addCompletionWaiter(CaptureContinuation<void> waiter) {
    {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
    }
    waiter.resume();
}

void CaptureTaskState::waitBlocking() const {
    std::unique_lock lock(mutex_);
    finishedSignal_.wait(lock, [this] { return finished_; });
}

std::exception_ptr CaptureTaskState::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void CaptureTaskState::setError(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        finished_ = true;
    }
    markFinished();
}

void CaptureTaskState::markFinished() {
    std::vector<CaptureContinuation<void>> waiters;
    {
        std::lock_guard lock(mutex_);
        waiters.swap(waiters_);
        finishedSignal_.notify_all();
    }
    for (auto& waiter : waiters) waiter.resume();
}

void CaptureTaskState::frameDestroyed() noexcept {
    bool abandoned = false;
    {
        std::lock_guard lock(mutex_);
        abandoned = !finished_;
    }
    if (abandoned) {
        if (census_) census_->abandoned.fetch_add(1, std::memory_order_relaxed);
        setError(std::make_exception_ptr(CaptureTaskAbandonedError()));
    }
    if (census_) census_->live.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<CaptureTaskState> currentTask() {
    CaptureTaskState* task = CaptureTaskState::current();
    return task ? task->shared_from_this() : nullptr;
}

bool isCurrentTaskCancelled() noexcept {
    CaptureTaskState* task = CaptureTaskState::current();
    return task != nullptr && task->isCancelled();
}

void checkCancellation() {
    if (isCurrentTaskCancelled()) throw CancellationError();
}

boost::asio::any_io_executor executorKeepingCurrentTask(boost::asio::any_io_executor executor) {
    return CaptureTaskExecutor(withoutTask(executor), currentTask());
}

}  // namespace CaptureFoundation
