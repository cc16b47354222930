/*
 * Runs one platform path monitor at a time and turns its updates into a bool for the caller. The
 * installed monitor sits in `monitor_` under `lock_`; `start` and `cancel` swap it out there, then
 * silence and cancel it with the lock released. One serial queue, made at construction, serves
 * each monitor that `start` creates, so reports of successive monitors share one delivery order.
 */
#include "CaptureClientCore/session/NWPathCaptureNetworkPathMonitor.h"

#include <utility>

#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

NWPathCaptureNetworkPathMonitor::NWPathCaptureNetworkPathMonitor()
    : NWPathCaptureNetworkPathMonitor(CapturePlatform::systemNetworkPathMonitorFactory()) {}

NWPathCaptureNetworkPathMonitor::NWPathCaptureNetworkPathMonitor(CapturePlatform::NetworkPathMonitorFactory makeMonitor)
    : makeMonitor_(std::move(makeMonitor)),
      queue_(std::make_shared<CaptureFoundation::SerialQueue>(queueLabel)) {}

NWPathCaptureNetworkPathMonitor::~NWPathCaptureNetworkPathMonitor() = default;

void NWPathCaptureNetworkPathMonitor::start(std::function<void(bool)> onChange) {
    // With an empty factory or a null result, `start` returns here and a monitor already running
    // stays in place.
    auto monitor = makeMonitor_ ? makeMonitor_() : nullptr;
    if (!monitor) return;
    // Set before the monitor starts, so no update comes without a handler. It holds `onChange`
    // rather than this object.
    monitor->setUpdateHandler([onChange = std::move(onChange)](const CapturePlatform::NetworkPath& path) {
        if (onChange) onChange(path.status == CapturePlatform::NetworkPathStatus::satisfied);
    });
    std::shared_ptr<CapturePlatform::NetworkPathMonitor> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(monitor_, monitor);
    }
    // Cancelled outside the lock: cancelling waits for a report of the old
    // monitor running on the queue, and that report may call back in here.
    if (previous) {
        previous->setUpdateHandler(nullptr);
        previous->cancel();
    }
    monitor->start(queue_);
}

void NWPathCaptureNetworkPathMonitor::cancel() {
    std::shared_ptr<CapturePlatform::NetworkPathMonitor> monitor;
    {
        std::lock_guard guard(lock_);
        // Emptying the slot under the lock gives the monitor to one caller; a second `cancel`
        // finds null and returns.
        monitor = std::exchange(monitor_, nullptr);
    }
    if (!monitor) return;
    monitor->setUpdateHandler(nullptr);
    monitor->cancel();
}

}  // namespace CaptureClientCore
