#pragma once

// Whether the system has granted this app the capture of other
// applications' audio, as learned from the results of tap creation and
// device start. Every read and write holds the lock; nothing is notified.

#include <mutex>
#include <optional>
#include <string_view>

namespace CaptureCapability {

enum class SystemAudioAuthorizationStatus {
    unknown,  // "unknown"
    granted,  // "granted"
    denied,   // "denied"
};

std::string_view toString(SystemAudioAuthorizationStatus status);
// Exactly the three lower-case raw values.
std::optional<SystemAudioAuthorizationStatus> fromString(std::string_view text, SystemAudioAuthorizationStatus*);

class SystemAudioAuthorizationState {
public:
    explicit SystemAudioAuthorizationState(SystemAudioAuthorizationStatus status = SystemAudioAuthorizationStatus::unknown)
        : storedStatus_(status) {}
    SystemAudioAuthorizationState(const SystemAudioAuthorizationState&) = delete;
    SystemAudioAuthorizationState& operator=(const SystemAudioAuthorizationState&) = delete;

    SystemAudioAuthorizationStatus status() const;
    void recordGranted();
    void recordDenied();
    // Forgets a previous answer.
    void reset();

private:
    mutable std::mutex lock_;
    SystemAudioAuthorizationStatus storedStatus_;
};

}  // namespace CaptureCapability
