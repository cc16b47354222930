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

void CaptureAnswerQueue::post(Delivery delivery) {
    // The posted work keeps the queue alive: the deliveries behind this one
    // are still to be posted when it has run.
    auto self = shared_from_this();
    boost::asio::any_io_executor executor = std::move(delivery.executor);
    boost::asio::post(executor, [self, run = std::move(delivery.run)]() {
        // The next delivery goes out however this one ends.
        struct Finish {
            CaptureAnswerQueue& queue;
            ~Finish() { queue.finished(); }
        } finish{*self};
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
