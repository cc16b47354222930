#include "CaptureClientCore/session/CaptureStopPathPolicy.h"

#include <algorithm>

namespace CaptureClientCore {

namespace {

int64_t atLeastOne(int64_t value) { return std::max<int64_t>(1, value); }

}  // namespace

CaptureStopPathPolicy::CaptureStopPathPolicy(int64_t sourceStop, int64_t sourceStart, int64_t drainQuiesce,
                                             int64_t transportClose, int64_t identityLoad, int64_t mutationHandoff,
                                             int64_t finalizationAttempt, int64_t keepAlivePoll,
                                             int64_t disconnectedInitial, int64_t disconnectedMaximum,
                                             std::optional<int64_t> connectedPoll)
    : sourceStopDeadlineMs(atLeastOne(sourceStop)),
      sourceStartDeadlineMs(atLeastOne(sourceStart)),
      drainQuiesceDeadlineMs(atLeastOne(drainQuiesce)),
      transportCloseDeadlineMs(atLeastOne(transportClose)),
      identityLoadDeadlineMs(atLeastOne(identityLoad)),
      sourceMutationHandoffDeadlineMs(atLeastOne(mutationHandoff)),
      finalizationAttemptDeadlineMs(atLeastOne(finalizationAttempt)),
      keepAlivePollIntervalMs(atLeastOne(keepAlivePoll)),
      disconnectedPollInitialIntervalMs(atLeastOne(disconnectedInitial)),
      disconnectedPollMaximumIntervalMs(std::max(atLeastOne(disconnectedInitial), disconnectedMaximum)),
      connectedPollIntervalMs(connectedPoll ? std::optional<int64_t>(atLeastOne(*connectedPoll)) : std::nullopt) {}

const CaptureStopPathPolicy& CaptureStopPathPolicy::defaultPolicy() {
    static const CaptureStopPathPolicy policy;
    return policy;
}

}  // namespace CaptureClientCore
