#pragma once

// Answers, during a readiness check, whether audio really flows: the trial
// capture's event handler marks the probe on every packet, and the check
// waits for the first one, up to a timeout, polling every 10 ms on the
// continuous clock. The answer can lag a packet by one pause; a cancelled
// wait returns what has been seen so far.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>

namespace CaptureFoundation {
class CaptureTimerService;
}

namespace CaptureClientCore {

class AudioCallbackProbe {
public:
    // `timers` must outlive the waits.
    explicit AudioCallbackProbe(CaptureFoundation::CaptureTimerService& timers) : timers_(timers) {}

    // Called for every packet event of the trial capture (gaps and the fence
    // do not mark). Any thread.
    void markCallbackReceived();

    bool didReceiveCallback() const;

    // True as soon as a packet has been seen; false when the timeout passed
    // without one. Checks before the first pause: a marked probe answers at
    // once, and a timeout of 0 or less answers the current flag at once.
    boost::asio::awaitable<bool> wait(int64_t timeoutMilliseconds);

private:
    CaptureFoundation::CaptureTimerService& timers_;
    mutable std::mutex lock_;
    bool didReceiveCallback_ = false;
};

}  // namespace CaptureClientCore
