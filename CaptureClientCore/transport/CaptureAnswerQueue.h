#pragma once

// The one ordered queue through which the gateway transport hands its
// answers to their callers.
//
// Each caller waits on its own executor, and those executors are often
// the runtime's pool: posting each resumption there independently would let
// two callers answered one after the other run at the same time, and the
// later one could act first. The queue resumes one caller at a time, in the
// order the answers were enqueued: a delivery is posted to its caller's
// executor, runs the caller until its next suspension point (or its end),
// and only then is the next delivery posted. What arrived in order is thus
// seen in order by whoever applies it, whatever threads the callers use.
//
// All members may be called from any thread. A delivery never runs inline
// in `enqueue` and never under the queue's lock.

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace CaptureClientCore {

class CaptureAnswerQueue final : public std::enable_shared_from_this<CaptureAnswerQueue> {
public:
    static std::shared_ptr<CaptureAnswerQueue> create();

    CaptureAnswerQueue(const CaptureAnswerQueue&) = delete;
    CaptureAnswerQueue& operator=(const CaptureAnswerQueue&) = delete;

    // Runs `delivery` on `executor` once every delivery enqueued before it
    // has run to its end.
    void enqueue(boost::asio::any_io_executor executor, std::function<void()> delivery);

private:
    struct Delivery {
        boost::asio::any_io_executor executor;
        std::function<void()> run;
    };

    CaptureAnswerQueue() = default;

    void post(Delivery delivery);
    // Called when a delivery has run: posts the next one, if any.
    void finished();

    std::mutex mutex_;
    std::deque<Delivery> waiting_;  // guarded by mutex_
    bool delivering_ = false;       // guarded by mutex_: one delivery posted and not yet run
};

}  // namespace CaptureClientCore
