#pragma once

// Which supported meeting applications are running, under which process,
// and which one is in front; and a notice (carrying no data) each time that
// may have changed. The handler runs on the main executor.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CaptureClientCore {

struct DesktopRunningMeetingApplication {
    std::string bundleIdentifier;
    int32_t processIdentifier = 0;
    bool isFrontmost = false;

    bool operator==(const DesktopRunningMeetingApplication&) const = default;
};

class DesktopApplicationWatching {
public:
    virtual ~DesktopApplicationWatching() = default;
    virtual std::vector<DesktopRunningMeetingApplication> runningMeetingApplications() const = 0;
    // Replaces any handler given before.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace CaptureClientCore
