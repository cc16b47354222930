#pragma once

// What the app reads about the engine at any moment: its lifecycle and one
// consistent picture of the session, built by the controller's snapshot().

#include <cstdint>
#include <optional>
#include <set>

#include "CaptureClientCore/model/CaptureFinalizationJob.h"
#include "CaptureClientCore/model/CaptureReadiness.h"
#include "CaptureClientCore/model/CaptureSession.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureFreshnessProjection.h"
#include "CaptureClientCore/model/CaptureSpoolStatus.h"

namespace CaptureClientCore {

// The engine's overall state as the app sees it. No string values.
enum class CaptureClientLifecycle { idle, active, degraded, reconnecting, stopping, ended, error };

struct CaptureClientSnapshot {
    CaptureClientLifecycle lifecycle = CaptureClientLifecycle::idle;
    std::optional<CaptureReadiness> readiness;  // last computed; absent before the first
    std::optional<CaptureSession> session;
    bool finalizationPending = false;
    std::optional<CaptureFinalizationJobStatus> finalizationJobStatus;
    bool finalizationInFlight = false;
    bool finalizationRetryScheduled = false;
    bool finalizationCompletedByServer = false;
    bool finalizationServerRecoveryAdmitted = false;
    std::set<CaptureSourceKind> capturingSources;
    bool microphoneIsMuted = false;
    std::set<CaptureSourceKind> fallbackSources;
    bool deliveryIsDegraded = false;
    bool deliveryRecoveryIsPending = false;
    std::optional<CaptureSpoolStatus> spoolStatus;
    std::optional<CaptureFreshnessProjection> freshness;
    std::set<CaptureSourceKind> stalledSources;
    int64_t deliveryBacklogMs = 0;  // never negative

    // An idle picture: no readiness, no session, nothing pending.
    CaptureClientSnapshot() = default;

    // Stores every argument unchanged, except that a negative backlog is
    // stored as 0.
    CaptureClientSnapshot(CaptureClientLifecycle lifecycle, std::optional<CaptureReadiness> readiness,
                          std::optional<CaptureSession> session, bool finalizationPending,
                          std::optional<CaptureFinalizationJobStatus> finalizationJobStatus,
                          bool finalizationInFlight, bool finalizationRetryScheduled,
                          bool finalizationCompletedByServer, bool finalizationServerRecoveryAdmitted,
                          std::set<CaptureSourceKind> capturingSources, bool microphoneIsMuted,
                          std::set<CaptureSourceKind> fallbackSources, bool deliveryIsDegraded,
                          bool deliveryRecoveryIsPending, std::optional<CaptureSpoolStatus> spoolStatus,
                          std::optional<CaptureFreshnessProjection> freshness,
                          std::set<CaptureSourceKind> stalledSources, int64_t deliveryBacklogMs);

    bool operator==(const CaptureClientSnapshot&) const = default;
};

}  // namespace CaptureClientCore
