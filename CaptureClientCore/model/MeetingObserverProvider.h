#pragma once

// The meeting-observer vocabulary shared by the bridge, desktop meeting
// detection and the UI models: which web meeting service a page belongs to
// and the page's microphone state.

#include <array>
#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

enum class MeetingObserverProvider {
    googleMeet,  // "google_meet"
    teams,       // "teams"
    zoom,        // "zoom"
};

// Every provider, in this order.
inline constexpr std::array<MeetingObserverProvider, 3> allMeetingObserverProviders{
    MeetingObserverProvider::googleMeet, MeetingObserverProvider::teams, MeetingObserverProvider::zoom};

// The raw value.
std::string_view toString(MeetingObserverProvider provider);
// Exact, case-sensitive match of a raw value; anything else gives nothing.
std::optional<MeetingObserverProvider> fromString(std::string_view text, MeetingObserverProvider*);

enum class MeetingObserverMicrophoneState {
    muted,    // "muted"
    live,     // "live"
    unknown,  // "unknown": the page cannot tell
};

std::string_view toString(MeetingObserverMicrophoneState state);
std::optional<MeetingObserverMicrophoneState> fromString(std::string_view text, MeetingObserverMicrophoneState*);

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::MeetingObserverProvider);
CAPTURE_JSON_ENUM(CaptureClientCore::MeetingObserverMicrophoneState);
