/*
 * Lets a thread block until another signals or an uptime deadline passes, using one mutex and
 * condition variable for both. The flag is never reset, so a signal sent before the wait still
 * counts.
 */
#include "CaptureClientCore/sources/CaptureDeadlineLatch.h"

#include "CaptureClientCore/sources/BoundedCallRuntime.h"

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

bool CaptureDeadlineLatch::waitUntil(const BoundedCallRuntime& runtime, uint64_t deadlineNanoseconds) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->signaled) return true;
    }
    // Reads the flag again, since a signal may have landed after the first check.
    if (runtime.uptimeNanoseconds() >= deadlineNanoseconds) return isSignaled();
    // The alarm wakes the waiter at the deadline, or when the runtime ends.
    auto wake = std::make_shared<bool>(false);
    // The alarm shares ownership of the state, so a late callback still finds a live mutex even if
    // the latch is gone.
    auto state = state_;
    const auto alarm = runtime.arm(deadlineNanoseconds, [state, wake](bool) {
        {
            std::lock_guard lock(state->mutex);
            *wake = true;
        }
        state->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    if (alarm.expired()) *wake = true;  // nothing armed: the runtime has ended
    state_->changed.wait(lock, [&] { return state_->signaled || *wake; });
    const bool signaled = state_->signaled;
    // The alarm's callback takes this mutex, so it is not held while calling into the runtime.
    lock.unlock();
    runtime.cancel(alarm);
    return signaled;
}

}  // namespace CaptureClientCore
