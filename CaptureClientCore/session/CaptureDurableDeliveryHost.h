#pragma once

// What the durable half of delivery (CaptureDurableDelivery) reaches of the
// controller that runs it: every member its doors and its release step read
// or move, and nothing else. The controller implements this interface; the
// component holds no session state of its own.
//
// Every member is called on the controller's strand only; the component
// checks that through `assertIsolated` at each of its entries.

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureHandoff.h"
#include "CaptureClientCore/model/CaptureSession.h"
#include "CaptureClientCore/model/CaptureStopIntent.h"
#include "CaptureClientCore/session/CaptureNegotiatedVersions.h"
#include "CaptureClientCore/spool/CaptureSpoolPendingView.h"

namespace CaptureClientCore {

class CaptureAudioGapTracking;
class CaptureAudioSpool;
class CaptureNativeEvidenceObserver;

// The stop an acknowledgement is applied under, saved with the session
// record: a stopped session's drain and handshake name theirs, a live
// session has none and the record keeps what it holds.
struct CaptureAcknowledgedStop {
    std::optional<CaptureStopIntent> intent;
    std::optional<CaptureTerminationReason> termination;
};

class CaptureDurableDeliveryHost {
public:
    // Aborts the process, with the controller's "controller_isolation_violated"
    // line naming `function`, when called off the controller's strand.
    virtual void assertIsolated(const char* function) const = 0;

    // ---- the session
    // The live session, if any (the gap door lists its gap in it).
    virtual CaptureSession* liveSession() = 0;
    // A door's working copy becomes the live session.
    virtual void adoptLiveSession(const CaptureSession& session) = 0;
    virtual const CaptureNegotiatedVersions& negotiatedVersions() const = 0;
    // The handoff the session runs under, if any.
    virtual const CaptureHandoff* currentHandoff() const = 0;
    // The token of the current gateway connection, if any.
    virtual const std::optional<std::string>& gatewaySessionToken() const = 0;
    // Saves the session record after an applied acknowledgement.
    virtual void persistAcknowledgement(const CaptureSession& session, const CaptureAcknowledgedStop& stop) = 0;

    // ---- health, windows and the waiting work
    // Clears the transport stall and sets the lifecycle from health (which
    // reads each stream's delivery failure).
    virtual void refreshDeliveryHealth() = 0;
    // Restarts the stream's delivery window: its audio made durable progress.
    virtual void markDurableProgress(const std::string& sourceId) = 0;
    // Starts the stream's drain when a gap waits to be sent.
    virtual void scheduleDrainIfGapWaits(const std::string& sessionId, const std::string& sourceId) = 0;
    // Wakes the stopped drain's waiter of the stream, if one waits.
    virtual void wakeDurableProgressWaiter(const std::string& sourceId) = 0;
    // The observer of the pipeline's facts, if any.
    virtual CaptureNativeEvidenceObserver* evidenceObserver() = 0;

    // ---- the spool
    virtual CaptureAudioSpool* spool() = 0;
    virtual CaptureAudioGapTracking* gapTracking() = 0;
    // The session's pending records of the source, shared with the spool.
    virtual CaptureSpoolPendingView pendingView(const std::string& sessionId,
                                                const std::optional<std::string>& sourceId) = 0;
    // Acknowledges the durable part of the source's pending gaps.
    virtual void retireGapPrefixes(const std::string& sessionId, const std::string& sourceId,
                                   int64_t durableThrough) = 0;

protected:
    ~CaptureDurableDeliveryHost() = default;
};

}  // namespace CaptureClientCore
