#pragma once

// A gate that threads wait at until the test opens it, once. It notifies
// under its lock, so a waiter may destroy the gate as soon as it sees it
// open.

#include <condition_variable>
#include <mutex>

namespace CaptureTestSupport {

class OpenOnceGate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace CaptureTestSupport
