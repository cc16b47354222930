#pragma once

// A serial dispatch queue: one thread of its own that runs submitted work
// one item at a time, in submission order.
//
// async       queue work and return at once
// sync        run work on the queue and wait for it; refused (std::logic_error)
//             when called on the queue's own thread, which would deadlock.
//             An exception thrown by the work is rethrown to the caller.
// asyncAfter  queue work once a delay has passed, or at a deadline (on
//             CLOCK_MONOTONIC, like the platform's dispatch time). Delayed
//             work runs in deadline order, equal deadlines in submission
//             order, each no earlier than its deadline.
// markers     queue-specific values: code running on a queue finds the value
//             stored under a key with `SerialQueue::currentSpecific(key)`
//
// Work given to `async`/`asyncAfter` must not throw (as with the platform's
// queues, an escaping exception ends the process).
//
// Destroying a queue runs every item already queued (delayed ones included,
// at their time), then joins its thread; it must not be destroyed on its own
// thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace CaptureFoundation {

class SerialQueue {
public:
    using Work = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(Work work);
    void asyncAfter(std::chrono::nanoseconds delay, Work work);
    void asyncAfter(Clock::time_point deadline, Work work);
    void sync(const Work& work);

    // sync with a result (exceptions thrown by `work` are rethrown to the caller).
    template <class F>
    auto syncResult(F&& work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            sync([&] { work(); });
        } else {
            std::optional<R> result;
            sync([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    bool isCurrent() const;
    static SerialQueue* current();

    // Queue-specific markers. `setSpecific` may be called from any thread.
    void setSpecific(const void* key, intptr_t value);
    static std::optional<intptr_t> currentSpecific(const void* key);

private:
    void run();

    const std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> ready_;
    std::multimap<std::pair<Clock::time_point, uint64_t>, Work> delayed_;
    uint64_t nextOrder_ = 0;
    bool stopping_ = false;
    std::map<const void*, intptr_t> specifics_;
    std::thread thread_;
};

}  // namespace CaptureFoundation
