/*
 * Builds the one-line link status by joining a provider name with a phrase chosen by the link's
 * case. The name helpers accept a missing provider, so every status has wording even before one is
 * known.
 */
#include "CaptureClientCore/presentation/CaptureMeetingLinkState.h"

namespace CaptureClientCore {

namespace {

std::string displayName(std::optional<MeetingObserverProvider> provider) {
    if (!provider) return "Meeting";
    switch (*provider) {
        case MeetingObserverProvider::googleMeet: return "Meet";
        case MeetingObserverProvider::teams: return "Teams";
        case MeetingObserverProvider::zoom: return "Zoom";
    }
    return "Meeting";
}

// Differs from displayName only without a provider, because the word falls mid-sentence: a stale
// link then reads "Meeting link: stale. Reload the meeting tab."
std::string tabName(std::optional<MeetingObserverProvider> provider) {
    return provider ? displayName(provider) : "meeting";
}

}  // namespace

std::string CaptureMeetingLinkState::statusLine(std::optional<MeetingObserverProvider> provider) const {
    switch (case_) {
        case Case::connected: return displayName(provider) + " link: connected";
        case Case::notConnected:
            return displayName(provider) + " link: not connected. Reload the " + tabName(provider) + " tab.";
        case Case::stale: return displayName(provider) + " link: stale. Reload the " + tabName(provider) + " tab.";
    }
    return notConnectedStatusLine(provider);
}

std::string CaptureMeetingLinkState::notConnectedStatusLine(std::optional<MeetingObserverProvider> provider) {
    return displayName(provider) + " link: not connected.";
}

}  // namespace CaptureClientCore
