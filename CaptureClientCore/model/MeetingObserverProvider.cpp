/*
 * Maps meeting providers and microphone states to their raw texts and back. Provider parsing
 * compares against the output of toString, while the microphone states spell their texts in both
 * directions.
 */
#include "CaptureClientCore/model/MeetingObserverProvider.h"

namespace CaptureClientCore {

std::string_view toString(MeetingObserverProvider provider) {
    switch (provider) {
        case MeetingObserverProvider::googleMeet: return "google_meet";
        case MeetingObserverProvider::teams: return "teams";
        case MeetingObserverProvider::zoom: return "zoom";
    }
    // Only a value outside the enumerators gets here.
    return "google_meet";
}

// The unnamed pointer is never read; its type alone picks the overload. A provider absent from
// allMeetingObserverProviders could not be parsed.
std::optional<MeetingObserverProvider> fromString(std::string_view text, MeetingObserverProvider*) {
    for (auto provider : allMeetingObserverProviders) {
        if (toString(provider) == text) return provider;
    }
    return std::nullopt;
}

std::string_view toString(MeetingObserverMicrophoneState state) {
    switch (state) {
        case MeetingObserverMicrophoneState::muted: return "muted";
        case MeetingObserverMicrophoneState::live: return "live";
        case MeetingObserverMicrophoneState::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<MeetingObserverMicrophoneState> fromString(std::string_view text, MeetingObserverMicrophoneState*) {
    // These literals must stay equal to those in toString, or a written state would not read back.
    if (text == "muted") return MeetingObserverMicrophoneState::muted;
    if (text == "live") return MeetingObserverMicrophoneState::live;
    if (text == "unknown") return MeetingObserverMicrophoneState::unknown;
    return std::nullopt;
}

}  // namespace CaptureClientCore
