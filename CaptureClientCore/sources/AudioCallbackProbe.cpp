/*
 * Keeps a mutex-guarded flag that packet callbacks set and a coroutine polls between timer sleeps.
 */
#include "CaptureClientCore/sources/AudioCallbackProbe.h"

#include "foundation/CheckedArithmetic.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureClientCore {

namespace {
constexpr int64_t kPollMilliseconds = 10;
}

void AudioCallbackProbe::markCallbackReceived() {
    std::lock_guard guard(lock_);
    // Nothing sets it back to false, so each trial needs its own probe.
    didReceiveCallback_ = true;
}

bool AudioCallbackProbe::didReceiveCallback() const {
    std::lock_guard guard(lock_);
    return didReceiveCallback_;
}

boost::asio::awaitable<bool> AudioCallbackProbe::wait(int64_t timeoutMilliseconds) {
    const int64_t deadline = timers_.deadlineAfter(timeoutMilliseconds);
    for (;;) {
        // With a timeout of 25 ms the checks fall at about 0, 10, 20 and 30 ms, so giving up can
        // overrun by one pause.
        if (didReceiveCallback() || timers_.nowNanoseconds() >= deadline) break;
        const bool slept = co_await timers_.sleepFor(kPollMilliseconds);
        if (!slept) break;  // the waiting task was cancelled
    }
    co_return didReceiveCallback();
}

}  // namespace CaptureClientCore
