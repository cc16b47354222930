#include "foundation/async/CaptureTask.h"

namespace CaptureFoundation {

namespace {
thread_local CaptureTaskState* runningTask = nullptr;
}

CaptureTaskState::Scope::Scope(CaptureTaskState* task) noexcept : previous_(runningTask) { runningTask = task; }

CaptureTaskState::Scope::~Scope() { runningTask = previous_; }

CaptureTaskState* CaptureTaskState::current() noexcept { return runningTask; }

void CaptureTaskState::cancel() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        // Innermost (most recently installed) first.
        for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) handlers.push_back(it->second);
    }
    for (auto& handler : handlers) handler();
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
    std::function<void()> removed;
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return;
    removed = std::move(it->second);
    handlers_.erase(it);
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

void CaptureTaskState::markFinished() {
    std::vector<CaptureContinuation<void>> waiters;
    {
        std::lock_guard lock(mutex_);
        waiters.swap(waiters_);
        finishedSignal_.notify_all();
    }
    for (auto& waiter : waiters) waiter.resume();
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
    return CaptureTaskExecutor(std::move(executor), currentTask());
}

}  // namespace CaptureFoundation
