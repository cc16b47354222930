/*
 * Holds the English and Japanese words by which Zoom and Teams controls are recognised, and
 * derives the microphone state from a button's description. The adapters are instantiated here for
 * the system reader's element.
 */
#include "CaptureClientCore/desktop/DesktopMeetingAdapter.h"

#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

MeetingObserverMicrophoneState DesktopMeetingControlMatching::microphoneState(const std::string* description) const {
    if (description == nullptr) return MeetingObserverMicrophoneState::unknown;
    std::string text = CaptureFoundation::text::trimmed(*description);
    // The button's text names what a press would do, so "Unmute mic" means muted. Whole texts are
    // compared, so the Japanese live text for Teams, which is also the beginning of its muted
    // text, cannot match a muted button.
    if (mutedDescriptions.contains(text)) return MeetingObserverMicrophoneState::muted;
    if (liveDescriptions.contains(text)) return MeetingObserverMicrophoneState::live;
    return MeetingObserverMicrophoneState::unknown;
}

const DesktopMeetingControlMatching& DesktopMeetingControlMatching::zoom() {
    // Must live as long as the adapters, which keep a reference to the matcher and not a copy; a
    // function-local static lasts until the program exits.
    static const DesktopMeetingControlMatching matcher{
        .mutedDescriptions = {"Unmute my audio", "自分のオーディオをミュート解除する"},
        .liveDescriptions = {"Mute my audio", "自分のオーディオをミュートする"},
        .leaveDescriptions = {"End", "終了"},
        .muteIdentifier = "audio",
        .leaveIdentifier = "leave",
        .toolbarLabels = {},
        .meetingWindowIdentifiers = {"zm.meeting.window.main"},
        .lobbyControlIdentifiers = {"Audio"},
        .lobbyControlDOMIdentifiers = {},
    };
    return matcher;
}

const DesktopMeetingControlMatching& DesktopMeetingControlMatching::teams() {
    static const DesktopMeetingControlMatching matcher{
        .mutedDescriptions = {"Unmute mic", "マイクのミュートを解除"},
        .liveDescriptions = {"Mute mic", "マイクのミュート"},
        .leaveDescriptions = {"Leave", "退出します"},
        .muteIdentifier = std::nullopt,
        .leaveIdentifier = std::nullopt,
        .toolbarLabels = {"Meeting controls", "会議コントロール"},
        .meetingWindowIdentifiers = {},
        .lobbyControlIdentifiers = {},
        .lobbyControlDOMIdentifiers = {"prejoin-join-button"},
    };
    return matcher;
}

// The reader the system runs on.
template class ZoomDesktopAdapter<SystemAccessibilityReaderElement>;
template class TeamsDesktopAdapter<SystemAccessibilityReaderElement>;

}  // namespace CaptureClientCore
