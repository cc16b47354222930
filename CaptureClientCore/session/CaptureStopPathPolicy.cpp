/*
 * Turns given waiting times into a policy with no period below 1 ms, and hands out one shared
 * instance of the defaults. The clamp runs only in the constructor that takes values, so fields
 * assigned later must pass through it again when read.
 */
#include "CaptureClientCore/session/CaptureStopPathPolicy.h"

#include <algorithm>

namespace CaptureClientCore {

int64_t atLeastOneMillisecond(int64_t milliseconds) { return std::max<int64_t>(1, milliseconds); }

// The maximum needs no clamp of its own, since the clamped initial interval is its floor: 0 and -5
// give 1 and 1, 4000 and 1000 give 4000 and 4000.
CaptureStopPathPolicy::CaptureStopPathPolicy(int64_t sourceStop, int64_t sourceStart, int64_t drainQuiesce,
                                             int64_t transportClose, int64_t identityLoad, int64_t mutationHandoff,
                                             int64_t finalizationAttempt, int64_t keepAlivePoll,
                                             int64_t disconnectedInitial, int64_t disconnectedMaximum,
                                             std::optional<int64_t> connectedPoll)
    : sourceStopDeadlineMs(atLeastOneMillisecond(sourceStop)),
      sourceStartDeadlineMs(atLeastOneMillisecond(sourceStart)),
      drainQuiesceDeadlineMs(atLeastOneMillisecond(drainQuiesce)),
      transportCloseDeadlineMs(atLeastOneMillisecond(transportClose)),
      identityLoadDeadlineMs(atLeastOneMillisecond(identityLoad)),
      sourceMutationHandoffDeadlineMs(atLeastOneMillisecond(mutationHandoff)),
      finalizationAttemptDeadlineMs(atLeastOneMillisecond(finalizationAttempt)),
      keepAlivePollIntervalMs(atLeastOneMillisecond(keepAlivePoll)),
      disconnectedPollInitialIntervalMs(atLeastOneMillisecond(disconnectedInitial)),
      disconnectedPollMaximumIntervalMs(std::max(atLeastOneMillisecond(disconnectedInitial), disconnectedMaximum)),
      connectedPollIntervalMs(connectedPoll ? std::optional<int64_t>(atLeastOneMillisecond(*connectedPoll))
                                            : std::nullopt) {}

const CaptureStopPathPolicy& CaptureStopPathPolicy::defaultPolicy() {
    // Built once on the first call, even with concurrent callers, so the returned reference stays
    // valid until static destruction.
    static const CaptureStopPathPolicy policy;
    return policy;
}

}  // namespace CaptureClientCore
