#pragma once

// The desktop's workspace as the capture engine reads it: the running
// applications (process id, bundle identifier, localized name), the one in
// front, and the notifications of an application's launch, termination,
// activation and deactivation and of the machine going to sleep and waking.
//
// Observers are called on the serial queue they registered with, one
// notification at a time, in the order the workspace posted them. Removing
// an observer waits for a call of it that is running on another thread; a
// removed observer is never called again (notifications already queued for
// it are dropped). Removal from the observer's own queue does not wait.
//
// The process has one installed workspace (`Workspace::system()`), by
// default an empty in-process one (InProcessWorkspace): this platform has no
// desktop application registry of its own. The app installs the real one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CaptureFoundation {
class SerialQueue;
}

namespace CapturePlatform {

struct RunningApplication {
    int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;  // none for a process without a bundle
    std::optional<std::string> localizedName;

    bool operator==(const RunningApplication&) const = default;
};

enum class WorkspaceNotificationKind {
    didLaunchApplication,     // "NSWorkspaceDidLaunchApplicationNotification"
    didTerminateApplication,  // "NSWorkspaceDidTerminateApplicationNotification"
    didActivateApplication,   // "NSWorkspaceDidActivateApplicationNotification"
    didDeactivateApplication, // "NSWorkspaceDidDeactivateApplicationNotification"
    willSleep,                // "NSWorkspaceWillSleepNotification"
    didWake,                  // "NSWorkspaceDidWakeNotification"
};

std::string_view toString(WorkspaceNotificationKind kind);

struct WorkspaceNotification {
    WorkspaceNotificationKind kind = WorkspaceNotificationKind::didLaunchApplication;
    // The application launched, terminated, activated or deactivated; none
    // for sleep and wake.
    std::optional<RunningApplication> application;

    bool operator==(const WorkspaceNotification&) const = default;
};

// One registration; removal by token is idempotent.
struct WorkspaceObserverToken {
    uint64_t id = 0;
    bool isValid() const { return id != 0; }
    bool operator==(const WorkspaceObserverToken&) const = default;
};

class Workspace {
public:
    using Observer = std::function<void(const WorkspaceNotification&)>;

    virtual ~Workspace() = default;

    static std::shared_ptr<Workspace> system();
    // Replaces the process's workspace; none goes back to a fresh empty one.
    static void install(std::shared_ptr<Workspace> workspace);

    // In launch order.
    virtual std::vector<RunningApplication> runningApplications() const = 0;
    // The running application with this process id, none when there is none.
    virtual std::optional<RunningApplication> runningApplication(int32_t processIdentifier) const = 0;
    // The application in front, none when no application is.
    virtual std::optional<RunningApplication> frontmostApplication() const = 0;

    // `queue` must outlive the registration; a null queue or an empty
    // observer is refused with std::invalid_argument.
    virtual WorkspaceObserverToken addObserver(CaptureFoundation::SerialQueue* queue, Observer observer) = 0;
    virtual void removeObserver(WorkspaceObserverToken token) = 0;
};

}  // namespace CapturePlatform
