#include "CaptureClientCore/transport/CaptureAnswerQueue.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace CaptureClientCore {

std::shared_ptr<CaptureAnswerQueue> CaptureAnswerQueue::create() {
    return std::shared_ptr<CaptureAnswerQueue>(new CaptureAnswerQueue());
}

void CaptureAnswerQueue::enqueue(boost::asio::any_io_executor executor, std::function<void()> delivery) {
    Delivery next{std::move(executor), std::move(delivery)};
    {
        std::lock_guard lock(mutex_);
        if (delivering_) {
            waiting_.push_back(std::move(next));
            return;
        }
        delivering_ = true;
    }
    post(std::move(next));
}

namespace {

// Posts the next delivery when the posted one has run, or when it is
// destroyed unrun (its executor's context went first): the callers behind
// it are still resumed, or ended with their own executors.
class FinishOnce {
public:
    explicit FinishOnce(std::function<void()> finished) : finished_(std::move(finished)) {}
    FinishOnce(FinishOnce&& other) noexcept : finished_(std::exchange(other.finished_, nullptr)) {}
    FinishOnce& operator=(FinishOnce&&) = delete;
    FinishOnce(const FinishOnce&) = delete;
    FinishOnce& operator=(const FinishOnce&) = delete;
    ~FinishOnce() {
        if (finished_) finished_();
    }

private:
    std::function<void()> finished_;
};

}  // namespace

void CaptureAnswerQueue::post(Delivery delivery) {
    // The posted work keeps the queue alive: the deliveries behind this one
    // are still to be posted when it has run.
    auto self = shared_from_this();
    boost::asio::any_io_executor executor = std::move(delivery.executor);
    FinishOnce finish([self]() { self->finished(); });
    boost::asio::post(executor, [finish = std::move(finish), run = std::move(delivery.run)]() mutable {
        // The next delivery goes out however this one ends.
        FinishOnce done = std::move(finish);
        run();
    });
}

void CaptureAnswerQueue::finished() {
    Delivery next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            delivering_ = false;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    post(std::move(next));
}

}  // namespace CaptureClientCore
