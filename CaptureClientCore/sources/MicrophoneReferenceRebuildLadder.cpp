/*
 * Paces rebuilds of the echo reference, one at a time, with a wait that grows after each finished
 * attempt. begin hands out a rung and a token, and finishAttempt closes it and sets the earliest
 * next start. The token rises at each begin, accepted finish and teardown, so a completion
 * carrying an older one is refused unless it resets the ladder.
 */
#include "CaptureClientCore/sources/MicrophoneReferenceRebuildLadder.h"

#include <algorithm>

namespace CaptureClientCore {

uint64_t MicrophoneReferenceRebuildLadder::backoffNanoseconds(int64_t rung) {
    // The clamp keeps the shift in range. Rungs 0 to 4 wait 1, 2, 4, 8 and 16 s; from rung 5 on,
    // 32 and more is cut to 30 s.
    const int64_t exponent = std::min<int64_t>(std::max<int64_t>(rung, 0), 16);
    const int64_t seconds = std::min<int64_t>(int64_t{1} << exponent, 30);
    return static_cast<uint64_t>(seconds) * 1'000'000'000ull;
}

std::optional<MicrophoneReferenceRebuildLadder::Rung> MicrophoneReferenceRebuildLadder::begin(uint64_t now) {
    if (inFlight) return std::nullopt;
    int64_t rung = 0;
    if (ladderRunning) {
        // A running ladder climbs only when a next time is set and reached.
        if (!nextAttemptAtNanoseconds || now < *nextAttemptAtNanoseconds) return std::nullopt;
        rung = attempt + 1;
    }
    inFlight = true;
    ladderRunning = true;
    attempt = rung;
    token += 1;
    createdAtNanoseconds.reset();
    nextAttemptAtNanoseconds.reset();
    return Rung{rung, token};
}

bool MicrophoneReferenceRebuildLadder::finishAttempt(ReferenceRebuildOutcome outcome, std::optional<int64_t> rungToken,
                                                     uint64_t now) {
    // Accepted whatever the token, even with nothing in flight.
    if (outcome == ReferenceRebuildOutcome::ladderReset) {
        token += 1;
        inFlight = false;
        createdAtNanoseconds.reset();
        nextAttemptAtNanoseconds.reset();
        ladderRunning = false;
        attempt = 0;
        return true;
    }
    // Without a token, whichever attempt is in flight is finished.
    if (!inFlight || (rungToken && *rungToken != token)) return false;
    token += 1;
    inFlight = false;
    createdAtNanoseconds.reset();
    nextAttemptAtNanoseconds = now + backoffNanoseconds(attempt);
    return true;
}

bool MicrophoneReferenceRebuildLadder::rebuiltTapDeliveredFrames(std::optional<uint64_t> lastReferenceFrameNanoseconds) const {
    // Needs a frame strictly later than the creation time, so packets of the previous tap do not
    // count.
    return createdAtNanoseconds && lastReferenceFrameNanoseconds && *createdAtNanoseconds < *lastReferenceFrameNanoseconds;
}

int64_t MicrophoneReferenceRebuildLadder::nextRungDelayMilliseconds(uint64_t now) const {
    if (nextAttemptAtNanoseconds && *nextAttemptAtNanoseconds > now) {
        // Division drops the part below a millisecond: 2,700,000 ns left gives 2 plus the slack.
        return static_cast<int64_t>((*nextAttemptAtNanoseconds - now) / 1'000'000) + schedulingSlackMilliseconds;
    }
    return schedulingSlackMilliseconds;
}

void MicrophoneReferenceRebuildLadder::dropRungForTeardown() {
    // Disowns a rung still under way. Unlike a ladder reset, ladderRunning is left as it was.
    token += 1;
    inFlight = false;
    createdAtNanoseconds.reset();
    nextAttemptAtNanoseconds.reset();
    attempt = 0;
}

}  // namespace CaptureClientCore
