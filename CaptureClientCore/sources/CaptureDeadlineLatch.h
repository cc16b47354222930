#pragma once

// A one-shot latch that a thread waits on up to a deadline in uptime (see
// BoundedCallRuntime: the alarm runs on the runtime's timers, virtual in
// tests, where the wait ends when the test moves time past the deadline).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace CaptureClientCore {

class BoundedCallRuntime;

class CaptureDeadlineLatch {
public:
    CaptureDeadlineLatch();

    void signal();
    bool isSignaled() const;

    // Blocks until signalled or until uptime reaches the deadline (at once
    // when it already has), or until the runtime ends; true when signalled.
    // Not on a runtime thread.
    bool waitUntil(const BoundedCallRuntime& runtime, uint64_t deadlineNanoseconds) const;

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        bool signaled = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace CaptureClientCore
