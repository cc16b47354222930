#pragma once

// What one scan of a meeting application finds, and what one read of its
// microphone control says.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/MeetingObserverProvider.h"

namespace CaptureClientCore {

enum class DesktopMeetingHealth {
    healthy,      // "healthy": exactly one microphone control, complete scan
    ambiguous,    // "ambiguous": several meeting windows or several controls in one
    unsupported,  // "unsupported": no usable control
};

std::string_view toString(DesktopMeetingHealth health);
std::optional<DesktopMeetingHealth> fromString(std::string_view text, DesktopMeetingHealth*);

// The state a control shows, or that it could not be read at all.
class DesktopMuteRead {
public:
    static DesktopMuteRead state(MeetingObserverMicrophoneState state) { return DesktopMuteRead(state); }
    static DesktopMuteRead unreachable() { return DesktopMuteRead(std::nullopt); }

    bool isUnreachable() const { return !state_; }
    // The state read; none when unreachable.
    std::optional<MeetingObserverMicrophoneState> stateValue() const { return state_; }

    bool operator==(const DesktopMuteRead&) const = default;

private:
    explicit DesktopMuteRead(std::optional<MeetingObserverMicrophoneState> state) : state_(state) {}
    std::optional<MeetingObserverMicrophoneState> state_;
};

template <class Element>
struct DesktopMuteControl {
    Element element;  // the microphone button
    Element window;   // the window it was found in
};

template <class Element>
struct DesktopMeetingInspection {
    int64_t windows = 0;
    std::optional<DesktopMuteControl<Element>> control;
    MeetingObserverMicrophoneState microphoneState = MeetingObserverMicrophoneState::unknown;
    std::optional<int64_t> microphoneStateReadAtMs;
    DesktopMeetingHealth health = DesktopMeetingHealth::unsupported;
    bool scanIncomplete = false;
    std::vector<uint64_t> windowIdentities;
    bool windowsAttributeAbsent = false;
    std::optional<bool> meetingWindowPresent;
    std::optional<uint64_t> controlWindowIdentity;
    std::vector<uint64_t> minimizedWindowIdentities;
    std::vector<uint64_t> modalWindowIdentities;
    bool lobby = false;
};

}  // namespace CaptureClientCore
