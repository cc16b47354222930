#pragma once

// The link between the app and the browser extension's view of a meeting
// tab, and the one-line status the interface shows for it (English in every
// app language).

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureClientCore/model/MeetingObserverProvider.h"

namespace CaptureClientCore {

class CaptureMeetingLinkState {
public:
    enum class Case { connected, notConnected, stale };

    // The age beyond which a link's last observation no longer counts as current.
    static constexpr int64_t freshnessWindowMs = 6000;

    static CaptureMeetingLinkState connected(int64_t lastObservationAgeMs) {
        return CaptureMeetingLinkState(Case::connected, lastObservationAgeMs);
    }
    static CaptureMeetingLinkState notConnected() { return CaptureMeetingLinkState(Case::notConnected, 0); }
    static CaptureMeetingLinkState stale() { return CaptureMeetingLinkState(Case::stale, 0); }

    Case linkCase() const { return case_; }
    // The age of the last observation of a connected link; 0 otherwise.
    int64_t lastObservationAgeMs() const { return lastObservationAgeMs_; }

    bool isConnected() const { return case_ == Case::connected; }
    // The same case; the ages of two connected links are not compared.
    bool hasSameStatus(const CaptureMeetingLinkState& other) const { return case_ == other.case_; }

    std::string statusLine(std::optional<MeetingObserverProvider> provider) const;
    static std::string notConnectedStatusLine(std::optional<MeetingObserverProvider> provider);

    bool operator==(const CaptureMeetingLinkState&) const = default;

private:
    CaptureMeetingLinkState(Case c, int64_t age) : case_(c), lastObservationAgeMs_(age) {}
    Case case_;
    int64_t lastObservationAgeMs_;
};

}  // namespace CaptureClientCore
