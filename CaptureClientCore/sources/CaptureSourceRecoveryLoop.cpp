/*
 * Runs at most one tracked retry task for its owner: start spawns the coroutine body, which
 * sleeps, calls the attempt and repeats until success or cancellation. task_ and generation_
 * change under lock_, and the random generation lets an ending body clear its own task but not one
 * started after a cancel.
 */
#include "CaptureClientCore/sources/CaptureSourceRecoveryLoop.h"

#include <algorithm>

#include "foundation/async/CaptureRuntime.h"

namespace CaptureClientCore {

std::shared_ptr<CaptureSourceRecoveryLoop> CaptureSourceRecoveryLoop::create(CaptureFoundation::CaptureRuntime& runtime,
                                                                             CaptureRetryPolicy policy,
                                                                             std::shared_ptr<CaptureRetrySleeper> sleeper) {
    // The constructor is private, so make_shared cannot reach it; shared ownership is required
    // because start calls weak_from_this.
    return std::shared_ptr<CaptureSourceRecoveryLoop>(new CaptureSourceRecoveryLoop(runtime, policy, std::move(sleeper)));
}

CaptureSourceRecoveryLoop::CaptureSourceRecoveryLoop(CaptureFoundation::CaptureRuntime& runtime, CaptureRetryPolicy policy,
                                                     std::shared_ptr<CaptureRetrySleeper> sleeper)
    : runtime_(runtime), lifetime_(runtime.lifetime()), policy_(policy), sleeper_(std::move(sleeper)) {}

void CaptureSourceRecoveryLoop::start(Attempt attempt) {
    std::lock_guard guard(lock_);
    if (task_) return;
    const CaptureFoundation::Uuid generation = CaptureFoundation::Uuid::random();
    std::weak_ptr<CaptureSourceRecoveryLoop> weak = weak_from_this();
    const bool started = lifetime_->deliver([&] {
        task_.emplace(runtime_.spawn([weak, attempt = std::move(attempt), generation]() mutable {
            return body(weak, std::move(attempt), generation);
        }));
    });
    // lock_ is still held, so a body that ends at once on another thread waits in
    // clearCompletedTask until the generation is stored. Otherwise it would see a mismatch and
    // leave task_ set.
    if (started) generation_ = generation;
}

void CaptureSourceRecoveryLoop::cancel() {
    std::optional<CaptureFoundation::CaptureTask<void>> task;
    {
        std::lock_guard guard(lock_);
        // The task is taken out under the lock but cancelled after its release. Resetting the
        // generation turns the old body's later clearCompletedTask into a no-op.
        task.swap(task_);
        generation_.reset();
    }
    if (task) task->cancel();
}

bool CaptureSourceRecoveryLoop::isRunning() const {
    std::lock_guard guard(lock_);
    return task_.has_value();
}

void CaptureSourceRecoveryLoop::clearCompletedTask(const CaptureFoundation::Uuid& generation) {
    // Declared outside the locked block, so the task handle is destroyed after lock_ is released.
    std::optional<CaptureFoundation::CaptureTask<void>> finished;
    {
        std::lock_guard guard(lock_);
        if (generation_ != generation) return;  // a newer loop has started since
        finished.swap(task_);
        generation_.reset();
    }
}

boost::asio::awaitable<void> CaptureSourceRecoveryLoop::body(std::weak_ptr<CaptureSourceRecoveryLoop> weak, Attempt attempt,
                                                             CaptureFoundation::Uuid generation) {
    // From here the coroutine owns the loop object, which therefore lives until the body ends.
    auto self = weak.lock();
    if (!self) co_return;
    if (CaptureFoundation::isCurrentTaskCancelled()) {
        self->clearCompletedTask(generation);
        co_return;
    }
    for (int64_t n = 1;; n = n < INT64_MAX ? n + 1 : n) {
        // With maxAttempts 5, rounds 5, 6, 7 and later all use the delay of round 5.
        co_await self->sleeper_->sleep(self->policy_.delayMilliseconds(std::min(n, self->policy_.maxAttempts())));
        if (CaptureFoundation::isCurrentTaskCancelled()) break;
        const bool recovered = co_await attempt();
        if (recovered || CaptureFoundation::isCurrentTaskCancelled()) break;
    }
    self->clearCompletedTask(generation);
}

}  // namespace CaptureClientCore
