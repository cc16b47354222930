#pragma once

// The health of the microphone's echo-reference path as the reference
// side and the echo gate both see it: its state and why it is not
// healthy, the attempt shown in its log lines, whether echo cancellation
// is declared bypassed, since when the reference is unhealthy and when its
// last packet came. Every change that is logged answers the
// "reference_path" line to write (after the owner's lock is released).
//
// A plain value: its owner guards it (the source's lock) and checks its
// generations before calling it.

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"

namespace CaptureClientCore {

inline constexpr std::string_view kReferencePathStage = "reference_path";

struct ReferencePathLogLine {
    ReferencePathState state = ReferencePathState::stopped;
    ReferencePathReason reason = ReferencePathReason::stop;
    int64_t attempt = 0;
    bool bypass = false;

    bool operator==(const ReferencePathLogLine&) const = default;
    // "state=<state> reason=<reason> attempt=<n> bypass=<0 or 1>".
    std::string detail() const;
};

struct MicrophoneReferencePath {
    // A reference without packets for this long is starved, and an
    // unhealthy one this old is rebuilt.
    static constexpr uint64_t rebuildAfterNanoseconds = 1'500'000'000;
    // An unhealthy reference this old is declared bypassed.
    static constexpr uint64_t bypassAfterNanoseconds = 500'000'000;

    struct Resumed {
        bool bypassWasSet = false;
        ReferencePathLogLine line;
    };

    // The first start of a route installed its tap at `now`.
    ReferencePathLogLine startHealthy(uint64_t now);
    // Something saw the reference unhealthy for `reason` since `since`
    // (the earlier of since and now counts). During a rebuild only the
    // start of the trouble is noted; a repeat of the current reason changes
    // nothing.
    std::optional<ReferencePathLogLine> markUnhealthy(ReferencePathReason reason, uint64_t since, uint64_t now,
                                                      bool rebuildActive);
    // The health tick's verdict: a reason to rebuild, unless a rebuild is in flight.
    std::optional<ReferencePathReason> rebuildReason(uint64_t now, bool rebuildInFlight) const;
    // A rung of the rebuild ladder begins.
    ReferencePathLogLine beginRebuild(ReferencePathReason reason, int64_t rung, uint64_t now);
    // Unhealthy for half a second: echo cancellation is declared bypassed (once).
    std::optional<ReferencePathLogLine> noteBypassSignal(uint64_t now);
    // The canceller passed output it did not cancel.
    std::optional<ReferencePathLogLine> noteUncancelledOutput(uint64_t now);
    // Cancellation works again: healthy, not bypassed (none when it was healthy).
    std::optional<Resumed> resume();
    // The session ends (none when already stopped).
    std::optional<ReferencePathLogLine> finishForStop();

    ReferencePathState state = ReferencePathState::stopped;
    std::optional<ReferencePathReason> reason;
    int64_t attempt = 0;
    bool bypass = false;
    int64_t bypassResetCount = 0;
    std::optional<uint64_t> unhealthySinceNanoseconds;
    std::optional<uint64_t> lastReferenceFrameNanoseconds;

    bool operator==(const MicrophoneReferencePath&) const = default;
};

}  // namespace CaptureClientCore
