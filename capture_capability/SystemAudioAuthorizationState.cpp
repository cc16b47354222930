/*
 * Keeps the last recorded answer about audio capture permission behind a mutex, and maps the
 * status values to and from text. It never queries the system: callers report results through
 * recordGranted and recordDenied, the latest call wins, and reset returns to unknown.
 */
#include "capture_capability/SystemAudioAuthorizationState.h"

#include <array>
#include <utility>

namespace CaptureCapability {

namespace {
constexpr std::array<std::pair<SystemAudioAuthorizationStatus, std::string_view>, 3> statusNames{{
    {SystemAudioAuthorizationStatus::unknown, "unknown"},
    {SystemAudioAuthorizationStatus::granted, "granted"},
    {SystemAudioAuthorizationStatus::denied, "denied"},
}};
}  // namespace

std::string_view toString(SystemAudioAuthorizationStatus status) {
    for (const auto& [value, name] : statusNames) {
        if (value == status) return name;
    }
    return "";
}

// The match is exact, so "Granted" or an empty text gives nullopt rather than unknown.
std::optional<SystemAudioAuthorizationStatus> fromString(std::string_view text, SystemAudioAuthorizationStatus*) {
    for (const auto& [value, name] : statusNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

SystemAudioAuthorizationStatus SystemAudioAuthorizationState::status() const {
    // Returns a copy taken under the lock; another thread may record a new answer right after.
    std::lock_guard guard(lock_);
    return storedStatus_;
}

void SystemAudioAuthorizationState::recordGranted() {
    std::lock_guard guard(lock_);
    storedStatus_ = SystemAudioAuthorizationStatus::granted;
}

void SystemAudioAuthorizationState::recordDenied() {
    std::lock_guard guard(lock_);
    storedStatus_ = SystemAudioAuthorizationStatus::denied;
}

void SystemAudioAuthorizationState::reset() {
    std::lock_guard guard(lock_);
    storedStatus_ = SystemAudioAuthorizationStatus::unknown;
}

}  // namespace CaptureCapability
