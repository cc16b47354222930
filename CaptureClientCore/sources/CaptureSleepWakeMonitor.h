#pragma once

// Sleep of the computer as the capture sources see it: one interval per
// sleep, from the will-sleep to the did-wake notification, stamped with the
// host clock (the one that stops in sleep, as the callbacks' host times),
// delivered to the single handler of the running `start`.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "platform/workspace/Workspace.h"

namespace CaptureClientCore {

struct CaptureSleepWakeInterval {
    uint64_t startedAtHostTimeNanoseconds = 0;
    uint64_t endedAtHostTimeNanoseconds = 0;  // never before the start

    bool operator==(const CaptureSleepWakeInterval&) const = default;
};

class CaptureSleepWakeMonitoring {
public:
    using Handler = std::function<void(const CaptureSleepWakeInterval&)>;
    virtual ~CaptureSleepWakeMonitoring() = default;
    // Replaces an earlier handler; the handler may be called on any thread.
    virtual void start(Handler onSleepWake) = 0;
    virtual void stop() = 0;
};

// Over the workspace's will-sleep and did-wake notifications. The observers
// run on one process-wide serial queue and hold the monitor weakly; a
// notification of an older start, or after stop, does nothing. The handler
// runs outside the monitor's lock and may call back into it.
class MacOSCaptureSleepWakeMonitor final : public CaptureSleepWakeMonitoring,
                                           public std::enable_shared_from_this<MacOSCaptureSleepWakeMonitor> {
public:
    static std::shared_ptr<MacOSCaptureSleepWakeMonitor> create(std::shared_ptr<CapturePlatform::Workspace> notificationCenter,
                                                                std::shared_ptr<const CaptureMonotonicClock> clock);
    ~MacOSCaptureSleepWakeMonitor() override;

    void start(Handler onSleepWake) override;
    void stop() override;

    MacOSCaptureSleepWakeMonitor(std::shared_ptr<CapturePlatform::Workspace> notificationCenter,
                                 std::shared_ptr<const CaptureMonotonicClock> clock);

private:
    void recordSleep(uint64_t generation);
    void recordWake(uint64_t generation);

    const std::shared_ptr<CapturePlatform::Workspace> notificationCenter_;
    const std::shared_ptr<const CaptureMonotonicClock> clock_;
    std::mutex lock_;
    uint64_t generation_ = 0;
    std::vector<CapturePlatform::WorkspaceObserverToken> observerTokens_;
    std::optional<uint64_t> sleepStartedAtHostTimeNanoseconds_;
    Handler onSleepWake_;
};

}  // namespace CaptureClientCore
