/*
 * Builds a filled-in snapshot from values the caller hands over, moving the sets and optionals
 * into the fields and applying one rule, the floor on the backlog.
 */
#include "CaptureClientCore/model/CaptureClientSnapshot.h"

#include <algorithm>

namespace CaptureClientCore {

// Several bool parameters stand side by side, so two swapped arguments still compile; keep call
// sites in the declared order. The floor turns a backlog of -5 into 0 and leaves 250 as it is, so
// snapshots built with -5 and 0 and otherwise equal arguments compare equal. It acts only here:
// the fields are public, and a later direct write to deliveryBacklogMs is not checked.
CaptureClientSnapshot::CaptureClientSnapshot(
    CaptureClientLifecycle lifecycle_, std::optional<CaptureReadiness> readiness_,
    std::optional<CaptureSession> session_, bool finalizationPending_,
    std::optional<CaptureFinalizationJobStatus> finalizationJobStatus_, bool finalizationInFlight_,
    bool finalizationRetryScheduled_, bool finalizationCompletedByServer_, bool finalizationServerRecoveryAdmitted_,
    std::set<CaptureSourceKind> capturingSources_, bool microphoneIsMuted_,
    std::set<CaptureSourceKind> fallbackSources_, bool deliveryIsDegraded_, bool deliveryRecoveryIsPending_,
    std::optional<CaptureSpoolStatus> spoolStatus_, std::optional<CaptureFreshnessProjection> freshness_,
    std::set<CaptureSourceKind> stalledSources_, int64_t deliveryBacklogMs_)
    : lifecycle(lifecycle_),
      readiness(std::move(readiness_)),
      session(std::move(session_)),
      finalizationPending(finalizationPending_),
      finalizationJobStatus(std::move(finalizationJobStatus_)),
      finalizationInFlight(finalizationInFlight_),
      finalizationRetryScheduled(finalizationRetryScheduled_),
      finalizationCompletedByServer(finalizationCompletedByServer_),
      finalizationServerRecoveryAdmitted(finalizationServerRecoveryAdmitted_),
      capturingSources(std::move(capturingSources_)),
      microphoneIsMuted(microphoneIsMuted_),
      fallbackSources(std::move(fallbackSources_)),
      deliveryIsDegraded(deliveryIsDegraded_),
      deliveryRecoveryIsPending(deliveryRecoveryIsPending_),
      spoolStatus(std::move(spoolStatus_)),
      freshness(std::move(freshness_)),
      stalledSources(std::move(stalledSources_)),
      deliveryBacklogMs(std::max<int64_t>(deliveryBacklogMs_, 0)) {}

}  // namespace CaptureClientCore
