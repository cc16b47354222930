#pragma once

// The process-wide reference to the host's log. Empty until the identity
// is known; while it is empty nothing is logged. Writers hold the lock only
// to read the reference and then write through the log, which has its own.

#include <memory>
#include <mutex>
#include <string_view>

#include "CaptureClientCore/bridge/MeetingObserverHostLog.h"

namespace CaptureClientNativeMessagingHost {

class HostLogBox {
public:
    void install(std::shared_ptr<CaptureClientCore::MeetingObserverHostLog> log);
    std::shared_ptr<CaptureClientCore::MeetingObserverHostLog> log() const;
    bool isOpen() const { return log() != nullptr; }

    // Records through the log when there is one.
    void record(std::string_view event, std::string_view detail) const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<CaptureClientCore::MeetingObserverHostLog> log_;
};

}  // namespace CaptureClientNativeMessagingHost
