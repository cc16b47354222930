#pragma once

// The interfaces through which the session controller talks to the spool.
// The spool serializes every call under its own lock, so callers may call
// from any thread or task. Every operation may throw (in practice a
// CaptureSpoolError) unless it says it cannot fail.
//
// The capability interfaces beside CaptureAudioSpool are separate bases: a
// caller holding a CaptureAudioSpool asks for them with dynamic_cast.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureAudioRepairRecord.h"
#include "CaptureClientCore/delivery/CaptureDeferredAudioRange.h"
#include "CaptureClientCore/model/CaptureSessionGap.h"
#include "CaptureClientCore/delivery/CaptureSpoolAcknowledgement.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"
#include "CaptureClientCore/model/CaptureSpoolStatus.h"
#include "CaptureClientCore/model/CaptureStopIntent.h"

namespace CaptureClientCore {

// The durable store the session controller writes frames to and reads them
// back from. A conformer that overrides one of the two pruneExpired
// overloads should bring the other into scope (`using
// CaptureAudioSpool::pruneExpired;`) so that neither hides the other.
class CaptureAudioSpool {
public:
    virtual ~CaptureAudioSpool() = default;

    // Stores one frame durably.
    virtual void append(const CaptureSpoolRecord& record) = 0;
    // The session's records not yet acknowledged: of one source, or of every
    // source when `sourceId` is absent.
    virtual std::vector<CaptureSpoolRecord> pending(const std::string& sessionId,
                                                    const std::optional<std::string>& sourceId) = 0;
    // Releases what the gateway has made durable.
    virtual void acknowledge(const CaptureSpoolAcknowledgement& acknowledgement) = 0;
    // Keeps a gap until the gateway acknowledges it.
    virtual void recordGap(const CaptureSessionGap& gap) = 0;
    // The session's gaps held.
    virtual std::vector<CaptureSessionGap> gaps(const std::string& sessionId) = 0;
    // Journals that a session must stop.
    virtual void markStop(const CaptureStopIntent& intent) = 0;
    // The journaled stop of a session, if any.
    virtual std::optional<CaptureStopIntent> stopIntent(const std::string& sessionId) = 0;
    // Applies the retention rule to one session; returns the records it removed.
    virtual std::vector<CaptureSpoolRecord> pruneExpired(const std::string& sessionId,
                                                         int64_t nowMilliseconds) = 0;
    // The same for every session. Unless overridden: does nothing and
    // returns an empty list.
    virtual std::vector<CaptureSpoolRecord> pruneExpired(int64_t nowMilliseconds);
    // Bytes the spool occupies.
    virtual int64_t byteCount() = 0;
    // Unless overridden: byteCount() (its failure passed on), maxBytes the
    // largest int64, zero counts and capacity `normal`.
    virtual CaptureSpoolStatus status();
};

// Gaps of the reasons that consume sequence numbers (spoolFull,
// liveAgeExceeded, acceptedNotDurableExpired, providerConsumptionAmbiguous).
class CaptureAudioGapTracking {
public:
    virtual ~CaptureAudioGapTracking() = default;

    // The held gaps of those reasons, of one source or (absent) of all.
    virtual std::vector<CaptureSessionGap> pendingGaps(const std::string& sessionId,
                                                       const std::optional<std::string>& sourceId) = 0;
    // The gateway has acknowledged this gap; the spool retires it.
    virtual void acknowledgeGap(const CaptureSessionGap& gap) = 0;
};

class CaptureAudioDispositionSpool : public CaptureAudioGapTracking {
public:
    // Drops the pending records the gap covers and keeps the gap.
    virtual void discard(const CaptureSessionGap& recording) = 0;
};

class CaptureAudioRepairDispositionSpool : public CaptureAudioDispositionSpool {
public:
    // Sets the pending records the repair record covers aside as a deferred
    // range, and keeps the gap.
    virtual void deferForRepair(const CaptureAudioRepairRecord& repair, const CaptureSessionGap& recording) = 0;
    // The deferred ranges held, of one source or (absent) of all.
    virtual std::vector<CaptureDeferredAudioRange> pendingRepairRanges(
        const std::string& sessionId, const std::optional<std::string>& sourceId) = 0;
};

class CaptureSpoolCapacityControl {
public:
    virtual ~CaptureSpoolCapacityControl() = default;

    // Turns eviction of the oldest audio when full on or off. Cannot fail.
    virtual void setBoundedCapacityEnabled(bool enabled) noexcept = 0;
};

class CapturePlatformEvidenceScrubbing {
public:
    virtual ~CapturePlatformEvidenceScrubbing() = default;

    // Rewrites the session's held records through withoutPlatformEvidence();
    // returns how many records were rewritten.
    virtual int64_t scrubPlatformEvidence(const std::string& sessionId) = 0;
};

}  // namespace CaptureClientCore
