#pragma once

// The running meeting applications from the platform's workspace. Every call
// reads the workspace afresh; a change notice carries no data and reaches the
// handler on the main executor, always in a later work item (never from
// inside `setChangeHandler` or the workspace's notification), one call per
// notice.
//
// Launches, terminations, activations and deactivations count as changes;
// which application is in front is the workspace's frontmost application.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "CaptureClientCore/desktop/DesktopApplicationWatching.h"
#include "platform/workspace/Workspace.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureClientCore {

class SystemDesktopApplicationWatcher final : public DesktopApplicationWatching,
                                              public std::enable_shared_from_this<SystemDesktopApplicationWatcher> {
public:
    static std::shared_ptr<SystemDesktopApplicationWatcher> create(
        boost::asio::any_io_executor mainExecutor,
        std::shared_ptr<CapturePlatform::Workspace> workspace = CapturePlatform::Workspace::system());
    ~SystemDesktopApplicationWatcher() override;

    // The running applications with a supported bundle identifier (exact,
    // case-sensitive), in the workspace's order; two instances give two entries.
    std::vector<DesktopRunningMeetingApplication> runningMeetingApplications() const override;
    // Observation starts with the first handler; later calls only replace it.
    void setChangeHandler(std::function<void()> handler) override;

private:
    SystemDesktopApplicationWatcher(boost::asio::any_io_executor mainExecutor,
                                    std::shared_ptr<CapturePlatform::Workspace> workspace);
    static void noticeChange(const boost::asio::any_io_executor& main,
                             const std::weak_ptr<SystemDesktopApplicationWatcher>& weak);

    boost::asio::any_io_executor main_;
    std::shared_ptr<CapturePlatform::Workspace> workspace_;
    std::unique_ptr<CaptureFoundation::SerialQueue> queue_;  // where the workspace calls us
    mutable std::mutex mutex_;
    std::function<void()> handler_;                          // guarded by mutex_
    std::optional<CapturePlatform::WorkspaceObserverToken> token_;  // guarded by mutex_
};

}  // namespace CaptureClientCore
