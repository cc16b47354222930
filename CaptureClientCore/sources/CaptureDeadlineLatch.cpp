#include "CaptureClientCore/sources/CaptureDeadlineLatch.h"

#include "foundation/async/CaptureTimerService.h"

namespace CaptureClientCore {

CaptureDeadlineLatch::CaptureDeadlineLatch() : state_(std::make_shared<State>()) {}

void CaptureDeadlineLatch::signal() {
    {
        std::lock_guard lock(state_->mutex);
        state_->signaled = true;
    }
    state_->changed.notify_all();
}

bool CaptureDeadlineLatch::isSignaled() const {
    std::lock_guard lock(state_->mutex);
    return state_->signaled;
}

bool CaptureDeadlineLatch::waitUntil(CaptureFoundation::CaptureTimerService& timers, int64_t deadlineNanoseconds) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->signaled) return true;
    }
    if (timers.nowNanoseconds() >= deadlineNanoseconds) return isSignaled();
    // The timer only wakes the waiter, which then looks at the clock again.
    auto wake = std::make_shared<bool>(false);
    auto state = state_;
    const auto timer = timers.schedule(deadlineNanoseconds, [state, wake] {
        {
            std::lock_guard lock(state->mutex);
            *wake = true;
        }
        state->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->signaled || *wake; });
    const bool signaled = state_->signaled;
    lock.unlock();
    timers.cancel(timer);
    return signaled;
}

}  // namespace CaptureClientCore
