#pragma once

// The machine's network path as the capture engine watches it: a monitor
// that, once started on a serial queue, reports the current path on that
// queue and again whenever the path changes.
//
// - `setUpdateHandler` installs (or, with an empty function, removes) the
//   handler; it may be called before or after `start`.
// - `start(queue)` begins reporting on `queue`; a monitor starts once (a
//   second start, or a start after cancel, does nothing). The first report
//   is the current path; later ones follow each change.
// - `cancel()` ends reporting for good. When it returns, no report is being
//   delivered on another thread and none starts later (reports already
//   queued are dropped). Called from inside a report it does not wait for
//   that report to return.
// - Destroying a monitor cancels it.
//
// Two implementations: NetlinkNetworkPathMonitor (the real one, over
// rtnetlink) and ManualNetworkPathMonitor (driven by tests through a
// ManualNetworkPath).

#include <functional>
#include <memory>
#include <string_view>

namespace CaptureFoundation {
class SerialQueue;
}

namespace CapturePlatform {

enum class NetworkPathStatus {
    satisfied,           // the network is usable
    unsatisfied,         // no usable route out
    requiresConnection,  // usable once a connection is brought up
};

std::string_view toString(NetworkPathStatus status);

struct NetworkPath {
    NetworkPathStatus status = NetworkPathStatus::unsatisfied;

    bool operator==(const NetworkPath&) const = default;
};

class NetworkPathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    virtual ~NetworkPathMonitor() = default;

    virtual void setUpdateHandler(UpdateHandler handler) = 0;
    virtual void start(std::shared_ptr<CaptureFoundation::SerialQueue> queue) = 0;
    virtual void cancel() = 0;
};

// Makes a new monitor over all interfaces.
using NetworkPathMonitorFactory = std::function<std::shared_ptr<NetworkPathMonitor>()>;

// The process's real monitor: NetlinkNetworkPathMonitor.
NetworkPathMonitorFactory systemNetworkPathMonitorFactory();

}  // namespace CapturePlatform
