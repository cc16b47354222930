#pragma once

// A serial dispatch queue: one thread of its own that runs submitted work
// one item at a time, in submission order.
//
// async       queue work and return at once
// sync        run work on the queue and wait for it; refused (std::logic_error)
//             when called on the queue's own thread, which would deadlock
// asyncAfter  queue work once a delay has passed (on CLOCK_MONOTONIC, like
//             the platform's dispatch time)
// markers     queue-specific values: code running on a queue finds the value
//             stored under a key with `SerialQueue::currentSpecific(key)`
//
// Destroying a queue runs every item already queued (delayed ones included,
// at their time), then joins its thread; it must not be destroyed on its own
// thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(Work work);
    void asyncAfter(std::chrono::nanoseconds delay, Work work);
    void sync(const Work& work);

    // sync with a result (exceptions thrown by `work` are rethrown to the caller).
    template <class F>
    auto syncResult(F&& work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            std::exception_ptr error;
            sync([&] {
                try { work(); } catch (...) { error = std::current_exception(); }
            });
            if (error) std::rethrow_exception(error);
        } else {
            std::optional<R> result;
            std::exception_ptr error;
            sync([&] {
                try { result.emplace(work()); } catch (...) { error = std::current_exception(); }
            });
            if (error) std::rethrow_exception(error);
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

    using Clock = std::chrono::steady_clock;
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
