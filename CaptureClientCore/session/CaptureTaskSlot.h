#pragma once

// The one holder of a long-lived task of the session controller: replacing
// a task cancels the one it replaces, every task carries the generation it
// was started under, a task that ends clears the slot only while it is still
// the current one, and shutdown takes every task out to be joined. A slot's
// generations only grow, across cancel and vacate alike, so a task that
// ends late never takes itself for a later one and clears that one's slot:
// a slot is emptied in place, never replaced by a new one.
//
//     int64_t generation = slot.spawn(strand, [weak](int64_t generation) {
//         return [weak, generation]() -> awaitable<void> { ... };
//     });
//     ...
//     slot.clearIfCurrent(generation);   // at the end of the task's body
//
// The slot is actor state: it is touched only on the owner's strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore {

template <class T = void>
class CaptureTaskSlot {
public:
    using Task = CaptureFoundation::CaptureTask<T>;

    CaptureTaskSlot() = default;
    CaptureTaskSlot(const CaptureTaskSlot&) = delete;
    CaptureTaskSlot& operator=(const CaptureTaskSlot&) = delete;

    // Cancels the task held, if any, and starts a new one. `makeBody` gets
    // the new generation and returns the task's body.
    template <class MakeBody>
    int64_t spawn(const boost::asio::any_io_executor& executor, MakeBody makeBody) {
        cancel();
        const int64_t generation = ++generation_;
        task_.emplace(Task::spawn(executor, makeBody(generation), generation));
        return generation;
    }

    // Cancels the task held and empties the slot; gives the task so that the
    // caller may join it. The generation moves on, so a task that ends later
    // finds itself stale.
    std::optional<Task> cancel() {
        std::optional<Task> taken = vacate();
        if (taken) taken->cancel();
        return taken;
    }

    // Empties the slot without cancelling, whatever it holds; gives the task
    // so that the caller may keep it to be joined. The generation moves on,
    // as with `cancel`.
    std::optional<Task> vacate() {
        std::optional<Task> taken;
        taken.swap(task_);
        if (taken) ++generation_;
        return taken;
    }

    // Empties the slot without cancelling, when `generation` is still current.
    bool clearIfCurrent(int64_t generation) {
        if (generation != generation_ || !task_) return false;
        task_.reset();
        return true;
    }

    bool isCurrent(int64_t generation) const { return task_.has_value() && generation == generation_; }
    bool isPresent() const { return task_.has_value(); }
    int64_t generation() const { return generation_; }
    const std::optional<Task>& task() const { return task_; }

private:
    std::optional<Task> task_;
    int64_t generation_ = 0;
};

// Joins every task given, whatever their outcome.
template <class T>
boost::asio::awaitable<void> joinAll(std::vector<CaptureFoundation::CaptureTask<T>> tasks) {
    for (auto& task : tasks) co_await task.join();
}

}  // namespace CaptureClientCore
