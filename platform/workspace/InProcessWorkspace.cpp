/*
 * Keeps running applications, an optional front process id and a map of observers behind one
 * mutex, and turns changes into notifications on the observers' serial queues. The methods that
 * change state call post while still holding mutex_, while the callbacks run from the queues
 * without it. Each registration is shared with its queued deliveries and carries a call mutex and
 * an active flag, through which removeObserver cancels what is still queued and waits for a
 * running call. A separate global lock guards the process-wide workspace, which is created on
 * first use.
 */
#include "platform/workspace/InProcessWorkspace.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/async/SerialQueue.h"

namespace CapturePlatform {

namespace {

std::mutex systemMutex;
// Null means that none is installed; system() then makes an empty one.
std::shared_ptr<Workspace> installedSystem;

}  // namespace

std::string_view toString(WorkspaceNotificationKind kind) {
    switch (kind) {
        case WorkspaceNotificationKind::didLaunchApplication:
            return "NSWorkspaceDidLaunchApplicationNotification";
        case WorkspaceNotificationKind::didTerminateApplication:
            return "NSWorkspaceDidTerminateApplicationNotification";
        case WorkspaceNotificationKind::didActivateApplication:
            return "NSWorkspaceDidActivateApplicationNotification";
        case WorkspaceNotificationKind::didDeactivateApplication:
            return "NSWorkspaceDidDeactivateApplicationNotification";
        case WorkspaceNotificationKind::willSleep:
            return "NSWorkspaceWillSleepNotification";
        // Breaks to the return below the switch, so the function ends in a return for a value
        // outside the enumerators too.
        case WorkspaceNotificationKind::didWake:
            break;
    }
    return "NSWorkspaceDidWakeNotification";
}

std::shared_ptr<Workspace> Workspace::system() {
    std::lock_guard lock(systemMutex);
    // The check and the creation share one lock, so two threads calling at once get the same
    // workspace.
    if (!installedSystem) installedSystem = std::make_shared<InProcessWorkspace>();
    return installedSystem;
}

void Workspace::install(std::shared_ptr<Workspace> workspace) {
    // Receives the old workspace and releases it after the inner scope has unlocked systemMutex.
    // If this was the last reference, its destructor can call system() without a deadlock.
    std::shared_ptr<Workspace> previous;
    {
        std::lock_guard lock(systemMutex);
        previous = std::move(installedSystem);
        installedSystem = std::move(workspace);
    }
}

InProcessWorkspace::InProcessWorkspace(std::vector<RunningApplication> applications) {
    for (auto& application : applications) {
        // Compares with the entries accepted so far: ids 7, 8, 7 throw at the third. No lock is
        // needed, as no other thread can hold the object during construction.
        const bool duplicate = std::any_of(applications_.begin(), applications_.end(), [&](const RunningApplication& a) {
            return a.processIdentifier == application.processIdentifier;
        });
        if (duplicate) throw std::invalid_argument("a running application already has this process id");
        applications_.push_back(std::move(application));
    }
}

std::vector<RunningApplication> InProcessWorkspace::runningApplications() const {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so the caller can walk the list while other threads launch or
    // terminate.
    return applications_;
}

std::optional<RunningApplication> InProcessWorkspace::runningApplication(int32_t processIdentifier) const {
    std::lock_guard lock(mutex_);
    for (const auto& application : applications_) {
        if (application.processIdentifier == processIdentifier) return application;
    }
    return std::nullopt;
}

std::optional<RunningApplication> InProcessWorkspace::frontmostApplication() const {
    std::lock_guard lock(mutex_);
    if (!frontmost_) return std::nullopt;
    // frontmost_ holds just a process id; the name and bundle come from the list.
    for (const auto& application : applications_) {
        if (application.processIdentifier == *frontmost_) return application;
    }
    return std::nullopt;
}

WorkspaceObserverToken InProcessWorkspace::addObserver(CaptureFoundation::SerialQueue* queue, Observer observer) {
    if (!queue) throw std::invalid_argument("a workspace observer needs a queue");
    if (!observer) throw std::invalid_argument("a workspace observer needs a callback");
    auto registration = std::make_shared<Registration>();
    registration->queue = queue;
    registration->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    // Incremented before use, so the first id is 1 and 0 stays the invalid token.
    const uint64_t id = ++nextToken_;
    observers_.emplace(id, std::move(registration));
    return WorkspaceObserverToken{id};
}

void InProcessWorkspace::removeObserver(WorkspaceObserverToken token) {
    std::shared_ptr<Registration> registration;
    {
        std::lock_guard lock(mutex_);
        auto it = observers_.find(token.id);
        // An unknown or already removed token ends here, which makes removal idempotent.
        if (it == observers_.end()) return;
        registration = std::move(it->second);
        // Deliveries that have not begun see the flag and skip the call.
        registration->active.store(false);
        observers_.erase(it);
    }
    // On its own serial queue no call of it runs concurrently; elsewhere wait
    // for a call already running.
    if (registration->queue->isCurrent()) return;
    // Taken after mutex_ is released: a running observer may call back into this workspace, and
    // waiting with mutex_ held would deadlock both. The lock is not recursive, hence the return
    // above for removal from within the observer's own call.
    std::lock_guard call(registration->callMutex);
}

int64_t InProcessWorkspace::observerCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(observers_.size());
}

void InProcessWorkspace::post(const WorkspaceNotification& notification) {
    // Called with mutex_ held, so that posts reach every queue in the order
    // the changes were made.
    for (const auto& [id, registration] : observers_) {
        // The lambda owns a reference to the registration and a copy of the notification, since
        // the map entry and the argument can be gone when it runs.
        registration->queue->async([registration, notification] {
            // Locked before the flag is read. In the other order, removeObserver could return
            // between the check and the call, and a removed observer would still run.
            std::lock_guard call(registration->callMutex);
            if (registration->active.load()) registration->observer(notification);
        });
    }
}

void InProcessWorkspace::launch(RunningApplication application) {
    std::lock_guard lock(mutex_);
    for (const auto& running : applications_) {
        if (running.processIdentifier == application.processIdentifier) {
            throw std::invalid_argument("a running application already has this process id");
        }
    }
    // Copied, because the next line moves the application into the notification.
    applications_.push_back(application);
    post(WorkspaceNotification{WorkspaceNotificationKind::didLaunchApplication, std::move(application)});
}

bool InProcessWorkspace::terminate(int32_t processIdentifier) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(applications_.begin(), applications_.end(), [&](const RunningApplication& application) {
        return application.processIdentifier == processIdentifier;
    });
    if (it == applications_.end()) return false;
    // Moved out first, as erase invalidates the iterator and the notifications still need the
    // application.
    RunningApplication application = std::move(*it);
    applications_.erase(it);
    // An empty frontmost_ compares unequal to every id, so this needs no separate test.
    if (frontmost_ == processIdentifier) {
        frontmost_.reset();
        post(WorkspaceNotification{WorkspaceNotificationKind::didDeactivateApplication, application});
    }
    post(WorkspaceNotification{WorkspaceNotificationKind::didTerminateApplication, std::move(application)});
    return true;
}

bool InProcessWorkspace::activate(int32_t processIdentifier) {
    std::lock_guard lock(mutex_);
    std::optional<RunningApplication> next;
    std::optional<RunningApplication> previous;
    // One pass copies both applications. With 7 in front, activate(9) posts the deactivation of 7,
    // then the activation of 9; a second activate(9) returns true and posts nothing.
    for (const auto& application : applications_) {
        if (application.processIdentifier == processIdentifier) next = application;
        if (frontmost_ && application.processIdentifier == *frontmost_) previous = application;
    }
    if (!next) return false;
    if (frontmost_ == processIdentifier) return true;
    frontmost_ = processIdentifier;
    if (previous) post(WorkspaceNotification{WorkspaceNotificationKind::didDeactivateApplication, std::move(previous)});
    post(WorkspaceNotification{WorkspaceNotificationKind::didActivateApplication, std::move(next)});
    return true;
}

void InProcessWorkspace::deactivateFrontmost() {
    std::lock_guard lock(mutex_);
    if (!frontmost_) return;
    for (const auto& application : applications_) {
        if (application.processIdentifier == *frontmost_) {
            post(WorkspaceNotification{WorkspaceNotificationKind::didDeactivateApplication, application});
        }
    }
    // Cleared after the loop, which still compares against the id.
    frontmost_.reset();
}

void InProcessWorkspace::sleep() {
    std::lock_guard lock(mutex_);
    post(WorkspaceNotification{WorkspaceNotificationKind::willSleep, std::nullopt});
}

void InProcessWorkspace::wake() {
    std::lock_guard lock(mutex_);
    post(WorkspaceNotification{WorkspaceNotificationKind::didWake, std::nullopt});
}

}  // namespace CapturePlatform
