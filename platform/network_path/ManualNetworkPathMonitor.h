#pragma once

// A network path tests set by hand, and the monitors that watch it.
//
//   auto path = ManualNetworkPath::create();
//   auto monitor = path->makeMonitor();       // or path->factory()
//   path->setPath({NetworkPathStatus::unsatisfied});
//
// Every started, uncancelled monitor reports the current path once when it
// starts and again on each `setPath` (also when the path did not change) and
// `reportAgain`, on its own queue, in the order the path was set.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/network_path/NetworkPathMonitor.h"

namespace CapturePlatform {

class NetworkPathDelivery;
class ManualNetworkPathMonitor;

class ManualNetworkPath : public std::enable_shared_from_this<ManualNetworkPath> {
public:
    static std::shared_ptr<ManualNetworkPath> create(
        NetworkPath initial = NetworkPath{NetworkPathStatus::satisfied});

    std::shared_ptr<ManualNetworkPathMonitor> makeMonitor();
    NetworkPathMonitorFactory factory();

    NetworkPath path() const;
    void setPath(NetworkPath path);
    // One more report of the current path to every running monitor.
    void reportAgain();

    int64_t monitorsMade() const;
    // Monitors started and not yet cancelled (or destroyed).
    int64_t runningMonitors() const;

private:
    friend class ManualNetworkPathMonitor;
    explicit ManualNetworkPath(NetworkPath initial) : path_(initial) {}
    void startMonitor(const std::shared_ptr<NetworkPathDelivery>& delivery);

    mutable std::mutex mutex_;
    NetworkPath path_;
    int64_t made_ = 0;
    std::vector<std::weak_ptr<NetworkPathDelivery>> running_;
};

class ManualNetworkPathMonitor final : public NetworkPathMonitor {
public:
    ~ManualNetworkPathMonitor() override;

    void setUpdateHandler(UpdateHandler handler) override;
    void start(std::shared_ptr<CaptureFoundation::SerialQueue> queue) override;
    void cancel() override;

    bool isStarted() const;
    bool isCancelled() const;

private:
    friend class ManualNetworkPath;
    explicit ManualNetworkPathMonitor(std::shared_ptr<ManualNetworkPath> path);

    const std::shared_ptr<ManualNetworkPath> path_;
    const std::shared_ptr<NetworkPathDelivery> delivery_;
};

}  // namespace CapturePlatform
