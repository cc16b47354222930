/*
 * Filters the workspace's running applications down to supported meeting applications and forwards
 * workspace notifications as bare change calls. A notification arrives on the watcher's own serial
 * queue, hops to the main executor through `noticeChange`, and there calls whichever handler is
 * stored at that moment. The mutex covers the handler and the observer token, which also records
 * whether observation has begun.
 */
#include "CaptureClientCore/desktop/SystemDesktopApplicationWatcher.h"

#include <boost/asio/post.hpp>

#include <utility>

#include "CaptureClientCore/desktop/DesktopMeetingApplications.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

std::shared_ptr<SystemDesktopApplicationWatcher> SystemDesktopApplicationWatcher::create(
    boost::asio::any_io_executor mainExecutor, std::shared_ptr<CapturePlatform::Workspace> workspace) {
    // The constructor is private, so `make_shared` cannot reach it. Shared ownership is required,
    // because `setChangeHandler` relies on `weak_from_this`.
    return std::shared_ptr<SystemDesktopApplicationWatcher>(
        new SystemDesktopApplicationWatcher(std::move(mainExecutor), std::move(workspace)));
}

SystemDesktopApplicationWatcher::SystemDesktopApplicationWatcher(
    boost::asio::any_io_executor mainExecutor, std::shared_ptr<CapturePlatform::Workspace> workspace)
    : main_(std::move(mainExecutor)), workspace_(std::move(workspace)) {}

SystemDesktopApplicationWatcher::~SystemDesktopApplicationWatcher() {
    // `queue_` is destroyed only after this body, so the queue outlives the registration that uses
    // it.
    std::optional<CapturePlatform::WorkspaceObserverToken> token;
    {
        std::lock_guard lock(mutex_);
        token = token_;
        handler_ = nullptr;
    }
    // Removal waits for a notification being delivered on the queue.
    if (token) workspace_->removeObserver(*token);
}

std::vector<DesktopRunningMeetingApplication> SystemDesktopApplicationWatcher::runningMeetingApplications() const {
    // Read once, so that at most one listed application is in front.
    const auto frontmost = workspace_->frontmostApplication();
    const std::optional<int32_t> front =
        frontmost ? std::optional<int32_t>(frontmost->processIdentifier) : std::nullopt;
    const auto& supported = DesktopMeetingApplications::bundleIdentifiers();
    std::vector<DesktopRunningMeetingApplication> out;
    for (const auto& application : workspace_->runningApplications()) {
        if (!application.bundleIdentifier || !supported.contains(*application.bundleIdentifier)) continue;
        // Compared by process, not bundle: with process 812 in front, instances 640 and 812 of one
        // application give false and true. With nothing in front, every entry gets false.
        out.push_back(DesktopRunningMeetingApplication{*application.bundleIdentifier, application.processIdentifier,
                                                       front == std::optional<int32_t>(application.processIdentifier)});
    }
    return out;
}

void SystemDesktopApplicationWatcher::setChangeHandler(std::function<void()> handler) {
    bool registerNow = false;
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        registerNow = !token_.has_value();
        // An empty token claims the registration before the lock is released, so a second caller
        // sees a value and does not add another observer. The real token replaces it below.
        if (registerNow) token_ = CapturePlatform::WorkspaceObserverToken{};
    }
    if (!registerNow) return;
    if (!queue_) queue_ = std::make_unique<CaptureFoundation::SerialQueue>("com.kelbrin.capture.desktop-application-watcher");
    // The observer holds only a weak reference, so being registered does not keep the watcher
    // alive.
    std::weak_ptr<SystemDesktopApplicationWatcher> weak = weak_from_this();
    auto main = main_;
    auto token = workspace_->addObserver(queue_.get(), [main, weak](const CapturePlatform::WorkspaceNotification& n) {
        using Kind = CapturePlatform::WorkspaceNotificationKind;
        switch (n.kind) {
            case Kind::didLaunchApplication:
            case Kind::didTerminateApplication:
            case Kind::didActivateApplication:
            case Kind::didDeactivateApplication:
                noticeChange(main, weak);
                return;
            case Kind::willSleep:
            case Kind::didWake:
                return;
        }
    });
    {
        std::lock_guard lock(mutex_);
        token_ = token;
    }
}

// Only the main executor takes a strong reference, so the watcher is never
// released on the workspace's queue.
void SystemDesktopApplicationWatcher::noticeChange(const boost::asio::any_io_executor& main,
                                                   const std::weak_ptr<SystemDesktopApplicationWatcher>& weak) {
    boost::asio::post(main, [weak]() {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(self->mutex_);
            // Copied so that the call runs without the lock; a handler may then call
            // `setChangeHandler` itself without deadlocking.
            handler = self->handler_;
        }
        if (handler) handler();
    });
}

}  // namespace CaptureClientCore
