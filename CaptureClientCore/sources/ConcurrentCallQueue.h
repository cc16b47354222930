#pragma once

// A concurrent queue for calls that may block for seconds or never return:
// every block runs on a thread of its own, so a hung one holds up nothing
// else. With a capacity, at most that many blocks run at once; a block
// submitted while that many are still running is refused (not started, no
// thread made) and the caller answers it as timed out. A block that never
// returns keeps its thread for ever; nothing can stop it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace CaptureClientCore {

class ConcurrentCallQueue {
public:
    // A capacity of 0 or below is unlimited.
    ConcurrentCallQueue(std::string label, int64_t capacity);
    ConcurrentCallQueue(const ConcurrentCallQueue&) = delete;
    ConcurrentCallQueue& operator=(const ConcurrentCallQueue&) = delete;

    const std::string& label() const { return label_; }
    int64_t capacity() const { return capacity_; }

    // Starts `work` on a new thread; false (and `work` not run) when the
    // capacity is reached or no thread can be had.
    bool async(std::function<void()> work);

    // Blocks running now, hung ones included.
    int64_t runningCount() const { return counters_->running.load(); }
    // Blocks refused because the capacity was reached.
    int64_t refusedCount() const { return counters_->refused.load(); }

private:
    struct Counters {
        std::atomic<int64_t> running{0};
        std::atomic<int64_t> refused{0};
    };

    const std::string label_;
    const int64_t capacity_;
    // Shared with the threads, which may outlive the queue.
    std::shared_ptr<Counters> counters_;
};

}  // namespace CaptureClientCore
