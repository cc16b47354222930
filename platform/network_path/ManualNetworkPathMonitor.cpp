/*
 * Simulates a network path that is set by hand and reported to the monitors made from it. Starting
 * a monitor starts its delivery and, if that is accepted, registers the delivery with the path
 * object, which reports the current path at once and later ones as they are set. The path object
 * holds deliveries weakly, while each monitor holds both its delivery and the path object
 * strongly.
 */
#include "platform/network_path/ManualNetworkPathMonitor.h"

#include <algorithm>
#include <utility>

#include "foundation/async/SerialQueue.h"
#include "platform/network_path/NetworkPathDelivery.h"

namespace CapturePlatform {

// The object must be owned by a shared_ptr from the start, because makeMonitor and factory call
// shared_from_this().
std::shared_ptr<ManualNetworkPath> ManualNetworkPath::create(NetworkPath initial) {
    return std::shared_ptr<ManualNetworkPath>(new ManualNetworkPath(initial));
}

std::shared_ptr<ManualNetworkPathMonitor> ManualNetworkPath::makeMonitor() {
    {
        std::lock_guard lock(mutex_);
        ++made_;
    }
    return std::shared_ptr<ManualNetworkPathMonitor>(new ManualNetworkPathMonitor(shared_from_this()));
}

NetworkPathMonitorFactory ManualNetworkPath::factory() {
    // The factory holds a strong reference and keeps the path object alive.
    return [self = shared_from_this()]() -> std::shared_ptr<NetworkPathMonitor> { return self->makeMonitor(); };
}

NetworkPath ManualNetworkPath::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void ManualNetworkPath::setPath(NetworkPath path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    for (const auto& weak : running_) {
        // Reports go out even when the path equals the old one, which reportAgain relies on.
        if (auto delivery = weak.lock()) delivery->report(path_);
    }
}

void ManualNetworkPath::reportAgain() { setPath(path()); }

int64_t ManualNetworkPath::monitorsMade() const {
    std::lock_guard lock(mutex_);
    return made_;
}

int64_t ManualNetworkPath::runningMonitors() const {
    std::lock_guard lock(mutex_);
    // Entries are pruned only when a monitor starts, so expired and cancelled ones may still be
    // listed and are left out here.
    return std::count_if(running_.begin(), running_.end(), [](const auto& weak) {
        auto delivery = weak.lock();
        return delivery && delivery->isStarted() && !delivery->isCancelled();
    });
}

void ManualNetworkPath::startMonitor(const std::shared_ptr<NetworkPathDelivery>& delivery) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [](const auto& weak) {
        auto d = weak.lock();
        return !d || d->isCancelled();
    });
    running_.push_back(delivery);
    // Under the lock, so the first report is queued before any later change.
    delivery->report(path_);
}

ManualNetworkPathMonitor::ManualNetworkPathMonitor(std::shared_ptr<ManualNetworkPath> path)
    : path_(std::move(path)), delivery_(NetworkPathDelivery::create()) {}

ManualNetworkPathMonitor::~ManualNetworkPathMonitor() { delivery_->cancel(); }

void ManualNetworkPathMonitor::setUpdateHandler(UpdateHandler handler) {
    delivery_->setUpdateHandler(std::move(handler));
}

void ManualNetworkPathMonitor::start(std::shared_ptr<CaptureFoundation::SerialQueue> queue) {
    // A delivery that refuses to start is not registered; one listed twice would be handed each
    // path twice.
    if (delivery_->start(std::move(queue))) path_->startMonitor(delivery_);
}

void ManualNetworkPathMonitor::cancel() { delivery_->cancel(); }

bool ManualNetworkPathMonitor::isStarted() const { return delivery_->isStarted(); }

bool ManualNetworkPathMonitor::isCancelled() const { return delivery_->isCancelled(); }

}  // namespace CapturePlatform
