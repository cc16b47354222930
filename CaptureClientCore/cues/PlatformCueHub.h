#pragma once

// The one meeting point of cue sources and outgoing frames. Sources push
// reports in (the browser extension's speaking messages, which the desktop
// app forwards, and the Accessibility scanner); once per outgoing frame the
// session controller asks for that frame's evidence and due roster.
//
// The hub keeps one tracker per session, accepts cues only while the
// gateway has granted platform evidence for the session, holds outgoing
// frames (at most 10) until the tracker vouches for them, skips unhealthy
// frames that add nothing while carrying their rosters, and counts what it
// could not describe for the session summary.
//
// One lock guards everything; `report` and the acceptance observer run
// after it is released, on the calling thread, and may call back in.
//
// Allowed sources: the controller or the app may name the only sources
// (documents or processes) whose reports a session takes. While such a set
// is in force a report from any other source is refused and counted, so a
// different browser tab cannot put names or rosters into the session's
// frames; without one, the most recent source to report wins the tracker.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverSpeakingMessage.h"
#include "CaptureClientCore/cues/PlatformCueReport.h"
#include "CaptureClientCore/cues/PlatformCueTracker.h"

namespace CaptureClientCore {

class PlatformCueHub {
public:
    using Report = std::function<void(const std::string&)>;
    using AcceptingObserver = std::function<void(bool)>;

    // Without `report`, lines go to the diagnostics event stage
    // "platform_speakers" at level info.
    explicit PlatformCueHub(Report report = {});

    PlatformCueHub(const PlatformCueHub&) = delete;
    PlatformCueHub& operator=(const PlatformCueHub&) = delete;

    bool isAccepting() const;
    std::optional<PlatformCueSourceIdentity> boundSource() const;
    int64_t pendingFrameCount() const;

    void setAcceptingObserver(AcceptingObserver observer);
    // Turns acceptance on or off for a session; a new session id starts a
    // fresh tracker, and leaving an accepting period writes its summary.
    void setAccepting(bool accepting, const std::optional<std::string>& sessionId);

    // The only sources whose reports are taken (none: any source). A bound
    // source outside a new set is unbound at once.
    void setAllowedSources(std::optional<std::vector<PlatformCueSourceIdentity>> sources);

    // Offers a report; true when the tracker accepted it.
    bool ingest(const PlatformCueReport& report, const PlatformCueSourceIdentity& from, int64_t nowMs);
    // A decoded speaking message of the extension document `documentKey`.
    bool ingest(const MeetingObserverSpeakingMessage& message, const std::string& documentKey, int64_t nowMs);
    // Counts one dropped speaking report under `reason`.
    void noteDropped(std::string_view reason);

    void unbind(const PlatformCueSourceIdentity& source);
    // Unbinds the bound source when it is any extension document.
    void unbindExtensionDocuments();

    // Queues one outgoing frame and returns the evidence that goes with it,
    // if any; that evidence describes the frame `lagFrames` frames back.
    std::optional<PlatformFrameEvidence> outgoingFrame(std::optional<int64_t> wallStartMs, int64_t nowMs);

    // The session summary counters so far.
    struct Counters {
        int64_t forcedGapFrames = 0;
        int64_t skippedUnhealthyFrames = 0;
        int64_t undescribedFrames = 0;
        bool operator==(const Counters&) const = default;
    };
    Counters counters() const;
    // A copy of the tracker, for tests and diagnostics.
    PlatformCueTracker trackerSnapshot() const;

    static constexpr std::string_view stage = "platform_speakers";

private:
    void flushPending();  // lock_ held
    void emit(const std::vector<std::string>& lines) const;

    const Report report_;
    mutable std::mutex lock_;
    PlatformCueTracker tracker_;
    std::optional<std::string> sessionId_;
    bool accepting_ = false;
    PlatformSpeakingDropCounter drops_;
    std::vector<std::optional<int64_t>> pendingFrames_;
    std::optional<CapturePlatformRoster> carriedRoster_;
    int64_t loggedSlotExhaustions_ = 0;
    Counters counters_;
    AcceptingObserver acceptingObserver_;
    std::optional<std::vector<PlatformCueSourceIdentity>> allowedSources_;
};

}  // namespace CaptureClientCore
