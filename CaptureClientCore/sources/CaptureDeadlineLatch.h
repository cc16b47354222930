#pragma once

// A one-shot latch that a thread waits on up to a deadline of the timer
// service's clock (the continuous clock; a virtual one in tests, where the
// wait ends when the test moves time past the deadline).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace CaptureFoundation {
class CaptureTimerService;
}

namespace CaptureClientCore {

class CaptureDeadlineLatch {
public:
    CaptureDeadlineLatch();

    void signal();
    bool isSignaled() const;

    // Blocks until signalled or until the clock reaches the deadline (at once
    // when it already has); true when signalled. Not on a runtime thread.
    bool waitUntil(CaptureFoundation::CaptureTimerService& timers, int64_t deadlineNanoseconds) const;

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        bool signaled = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace CaptureClientCore
