#pragma once

// The rebuild ladder of the microphone's echo reference: each rung stops
// the reference tap and starts a new one; a rung that fails, or whose new
// tap delivers nothing within its probation, waits a back-off that doubles
// per rung (1, 2, 4, 8, 16 s, then 30 s for ever) before the next may
// begin. Every begin and every finish moves the token, so that the late
// completion of an older rung is refused. Only a reset (a first start, a
// capture stop, the session's end, echo cancellation working again) ends
// the ladder; a rung that saw frames leaves it running, so a later failure
// waits for the grown back-off.
//
// A plain value: its owner guards it (the source's lock) and checks its
// own generations before calling it.

#include <cstdint>
#include <optional>

namespace CaptureClientCore {

enum class ReferenceRebuildOutcome {
    ladderReset,           // a first start succeeded, or capture stops
    attemptFailed,         // the rung could not start a tap
    rebuiltWithoutFrames,  // the new tap delivered nothing in its probation
    rebuiltWithFrames,     // the new tap delivered
};

struct MicrophoneReferenceRebuildLadder {
    // Slack added to every wait for the next rung.
    static constexpr int64_t schedulingSlackMilliseconds = 10;
    // How long a rebuilt tap has to deliver a frame.
    static constexpr int64_t probationMilliseconds = 1000;

    struct Rung {
        int64_t rung = 0;
        int64_t token = 0;
        bool operator==(const Rung&) const = default;
    };

    // The wait after a finished rung: min(2^min(max(rung, 0), 16), 30) seconds.
    static uint64_t backoffNanoseconds(int64_t rung);

    // Begins the next rung when none is in flight and, on a running ladder,
    // its back-off has passed (rung 0 on an idle ladder); none otherwise.
    std::optional<Rung> begin(uint64_t now);
    // The outcome of a rung; false when refused (another rung's token, or
    // none in flight). Anything but a reset schedules the next back-off.
    bool finishAttempt(ReferenceRebuildOutcome outcome, std::optional<int64_t> token, uint64_t now);
    // The rebuilt tap was installed at `now`; its probation starts.
    void noteRebuiltTapInstalled(uint64_t now) { createdAtNanoseconds = now; }
    // The probation's verdict: frames arrived after the tap was installed.
    bool rebuiltTapDeliveredFrames(std::optional<uint64_t> lastReferenceFrameNanoseconds) const;
    // The delay before the next rung may begin: the rest of the back-off
    // plus the slack, or the slack alone.
    int64_t nextRungDelayMilliseconds(uint64_t now) const;
    // Stopping the backends of an ended session: the rung in flight is
    // dropped and the ladder starts from rung 0, without ending it.
    void dropRungForTeardown();

    int64_t attempt = 0;
    bool inFlight = false;
    std::optional<uint64_t> nextAttemptAtNanoseconds;
    bool ladderRunning = false;
    int64_t token = 0;
    std::optional<uint64_t> createdAtNanoseconds;

    bool operator==(const MicrophoneReferenceRebuildLadder&) const = default;
};

}  // namespace CaptureClientCore
