#pragma once

// The session's network path monitor over the platform's path monitor: one
// report per path update, true when the path is satisfied, delivered on the
// monitor's own serial queue "kelbrin.capture.network-path".
//
// `start` replaces a monitor already running (the old one is cancelled and
// reports no more); `cancel` stops the running one. Both may be called from
// any thread, also from inside a report; when `cancel` returns (outside a
// report) no report is running and none follows. Destroying it calls no
// `cancel` (the owner cancels first); releasing the platform monitor still
// stops it, and reports already queued are dropped.

#include <functional>
#include <memory>
#include <mutex>

#include "CaptureClientCore/session/CaptureSessionCollaborators.h"
#include "platform/network_path/NetworkPathMonitor.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureClientCore {

class NWPathCaptureNetworkPathMonitor final : public CaptureNetworkPathMonitoring {
public:
    static constexpr const char* queueLabel = "kelbrin.capture.network-path";

    // Watches the machine's real network path.
    NWPathCaptureNetworkPathMonitor();
    // Makes its platform monitors with `makeMonitor` (tests pass a manual path's factory).
    explicit NWPathCaptureNetworkPathMonitor(CapturePlatform::NetworkPathMonitorFactory makeMonitor);
    ~NWPathCaptureNetworkPathMonitor() override;

    NWPathCaptureNetworkPathMonitor(const NWPathCaptureNetworkPathMonitor&) = delete;
    NWPathCaptureNetworkPathMonitor& operator=(const NWPathCaptureNetworkPathMonitor&) = delete;

    void start(std::function<void(bool)> onChange) override;
    void cancel() override;

    // The queue reports are delivered on.
    CaptureFoundation::SerialQueue& queue() const { return *queue_; }

private:
    const CapturePlatform::NetworkPathMonitorFactory makeMonitor_;
    std::mutex lock_;
    std::shared_ptr<CapturePlatform::NetworkPathMonitor> monitor_;
    const std::shared_ptr<CaptureFoundation::SerialQueue> queue_;
};

}  // namespace CaptureClientCore
