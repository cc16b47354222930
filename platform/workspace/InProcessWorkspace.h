#pragma once

// An in-process workspace that tests drive: applications launch and
// terminate, the machine sleeps and wakes, and every change is posted to
// the observers on their queues, in order.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/workspace/Workspace.h"

namespace CapturePlatform {

class InProcessWorkspace final : public Workspace {
public:
    InProcessWorkspace() = default;
    explicit InProcessWorkspace(std::vector<RunningApplication> applications);

    std::vector<RunningApplication> runningApplications() const override;
    std::optional<RunningApplication> runningApplication(int32_t processIdentifier) const override;
    std::optional<RunningApplication> frontmostApplication() const override;
    WorkspaceObserverToken addObserver(CaptureFoundation::SerialQueue* queue, Observer observer) override;
    void removeObserver(WorkspaceObserverToken token) override;

    // Appends the application (a process id already running is refused with
    // std::invalid_argument) and posts didLaunchApplication.
    void launch(RunningApplication application);
    // Removes the application and posts didTerminateApplication (after
    // didDeactivateApplication when it was in front); false when no
    // application runs under that process id.
    bool terminate(int32_t processIdentifier);
    // Brings the application to the front: didDeactivateApplication for the
    // one in front before, then didActivateApplication. False when no
    // application runs under that process id; nothing is posted when it is
    // in front already.
    bool activate(int32_t processIdentifier);
    // No application in front any more (didDeactivateApplication when one was).
    void deactivateFrontmost();
    void sleep();
    void wake();

    int64_t observerCount() const;

private:
    struct Registration {
        CaptureFoundation::SerialQueue* queue = nullptr;
        Observer observer;
        std::mutex callMutex;  // held while the observer runs
        std::atomic<bool> active{true};
    };

    void post(const WorkspaceNotification& notification);

    mutable std::mutex mutex_;
    std::vector<RunningApplication> applications_;
    std::optional<int32_t> frontmost_;
    std::map<uint64_t, std::shared_ptr<Registration>> observers_;
    uint64_t nextToken_ = 0;
};

}  // namespace CapturePlatform
