#pragma once

// What both path monitors share: the update handler, the queue reports go
// to, and the start/cancel state, with the delivery rules of
// NetworkPathMonitor (a cancelled monitor starts no report; cancel waits for
// a report running on another thread).

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/network_path/NetworkPathMonitor.h"

namespace CapturePlatform {

class NetworkPathDelivery : public std::enable_shared_from_this<NetworkPathDelivery> {
public:
    static std::shared_ptr<NetworkPathDelivery> create();

    void setUpdateHandler(NetworkPathMonitor::UpdateHandler handler);
    // False when already started or cancelled, or `queue` is empty.
    bool start(std::shared_ptr<CaptureFoundation::SerialQueue> queue);
    void cancel();
    // Queues one report of `path`; nothing once cancelled or before start.
    void report(const NetworkPath& path);

    bool isStarted() const;
    bool isCancelled() const;

private:
    NetworkPathDelivery() = default;
    void deliver(const NetworkPath& path);

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    NetworkPathMonitor::UpdateHandler handler_;
    std::shared_ptr<CaptureFoundation::SerialQueue> queue_;
    bool started_ = false;
    bool cancelled_ = false;
    int delivering_ = 0;
};

}  // namespace CapturePlatform
