/*
 * Supplies window lists: the system listing always reports none, while the in-process one returns
 * a copy of what was last set, under a mutex.
 */
#include "platform/windowlist/PlatformWindowListing.h"

namespace CapturePlatform {

std::optional<std::vector<PlatformWindowInfo>> SystemPlatformWindowListing::onScreenWindows() const {
    return std::nullopt;
}

void InProcessWindowListing::setWindows(std::optional<std::vector<PlatformWindowInfo>> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}

int64_t InProcessWindowListing::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::optional<std::vector<PlatformWindowInfo>> InProcessWindowListing::onScreenWindows() const {
    std::lock_guard lock(mutex_);
    // Reads that return none are counted too.
    ++reads_;
    return windows_;
}

}  // namespace CapturePlatform
