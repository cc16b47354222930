#pragma once

// The window server's list of on-screen windows, front to back, as the
// speaker cues read it: owner, layer, bounds, opacity and whether the owner
// is the Dock or the window manager that draws Stage Manager.
//
// `SystemPlatformWindowListing` is the production listing. This platform
// has no window server: its list is always unavailable, so every meeting
// window reads as hidden. `InProcessWindowListing` is the listing tests set.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/windowlist/ScreenRect.h"

namespace CapturePlatform {

struct PlatformWindowInfo {
    int32_t ownerPID = 0;
    int64_t layer = 0;  // ordinary application windows are on layer 0
    ScreenRect bounds;
    double alpha = 1.0;  // 1.0 when the window server gives none
    bool ownedByDock = false;           // owner's bundle id "com.apple.dock"
    bool ownedByWindowManager = false;  // owner's bundle id "com.apple.WindowManager"

    bool operator==(const PlatformWindowInfo&) const = default;
};

// The window level of the Dock (the Dock level key's level).
inline constexpr int64_t kDockWindowLevel = 7;

class PlatformWindowListing {
public:
    virtual ~PlatformWindowListing() = default;
    // The on-screen windows, frontmost first; none when the list is
    // unavailable or any entry of it is malformed.
    virtual std::optional<std::vector<PlatformWindowInfo>> onScreenWindows() const = 0;
};

class SystemPlatformWindowListing final : public PlatformWindowListing {
public:
    std::optional<std::vector<PlatformWindowInfo>> onScreenWindows() const override;
};

// A listing tests set; safe to set and read from any thread.
class InProcessWindowListing final : public PlatformWindowListing {
public:
    void setWindows(std::optional<std::vector<PlatformWindowInfo>> windows);
    int64_t readCount() const;

    std::optional<std::vector<PlatformWindowInfo>> onScreenWindows() const override;

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<PlatformWindowInfo>> windows_;  // guarded by mutex_
    mutable int64_t reads_ = 0;                               // guarded by mutex_
};

}  // namespace CapturePlatform
