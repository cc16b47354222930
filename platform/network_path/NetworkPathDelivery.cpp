#include "platform/network_path/NetworkPathDelivery.h"

#include <utility>

#include "foundation/async/SerialQueue.h"

namespace CapturePlatform {

namespace {
// The delivery whose report this thread is running, if any.
thread_local const NetworkPathDelivery* currentDelivery = nullptr;
}  // namespace

std::string_view toString(NetworkPathStatus status) {
    switch (status) {
        case NetworkPathStatus::satisfied: return "satisfied";
        case NetworkPathStatus::unsatisfied: return "unsatisfied";
        case NetworkPathStatus::requiresConnection: return "requiresConnection";
    }
    return "unsatisfied";
}

std::shared_ptr<NetworkPathDelivery> NetworkPathDelivery::create() {
    return std::shared_ptr<NetworkPathDelivery>(new NetworkPathDelivery());
}

void NetworkPathDelivery::setUpdateHandler(NetworkPathMonitor::UpdateHandler handler) {
    NetworkPathMonitor::UpdateHandler previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(handler_, std::move(handler));
    }
    // `previous` (and whatever it captured) is released outside the lock.
}

bool NetworkPathDelivery::start(std::shared_ptr<CaptureFoundation::SerialQueue> queue) {
    if (!queue) return false;
    std::lock_guard lock(mutex_);
    if (started_ || cancelled_) return false;
    started_ = true;
    queue_ = std::move(queue);
    return true;
}

void NetworkPathDelivery::cancel() {
    NetworkPathMonitor::UpdateHandler handler;
    std::shared_ptr<CaptureFoundation::SerialQueue> queue;
    {
        std::unique_lock lock(mutex_);
        cancelled_ = true;
        handler = std::move(handler_);
        handler_ = nullptr;
        queue = std::move(queue_);
        queue_.reset();
        // A report running on another thread finishes before we return;
        // called from inside one of our own reports, we cannot wait for it.
        if (currentDelivery != this) idle_.wait(lock, [&] { return delivering_ == 0; });
    }
    // The handler goes first: letting go of the queue may wait for its
    // pending work, and what the handler holds must not wait with it.
    handler = nullptr;
    queue.reset();
}

void NetworkPathDelivery::report(const NetworkPath& path) {
    std::lock_guard lock(mutex_);
    if (!started_ || cancelled_ || !queue_) return;
    queue_->async([self = shared_from_this(), path] { self->deliver(path); });
}

void NetworkPathDelivery::deliver(const NetworkPath& path) {
    NetworkPathMonitor::UpdateHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || !handler_) return;
        handler = handler_;
        ++delivering_;
    }
    const auto* outer = std::exchange(currentDelivery, this);
    handler(path);
    handler = nullptr;
    currentDelivery = outer;
    {
        std::lock_guard lock(mutex_);
        --delivering_;
    }
    idle_.notify_all();
}

bool NetworkPathDelivery::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool NetworkPathDelivery::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace CapturePlatform
