#pragma once

// The durable half of delivery: the six doors through which the gateway's
// answers move a stream's durable position (a frame's and a batch's
// acknowledgement, unsolicited durable progress, a handshake's
// acknowledgements and its stop control's, a gap's acknowledgement), each
// door's checks, the watermark advance, and the one release step they share
// (CaptureDurableReleasePolicy.h says how each door takes each step).
//
// It owns no session state. The controller hands it the streams table it
// keeps and implements its host (CaptureDurableDeliveryHost.h), through which
// it reaches the session, the spool, the save and the rest. It runs on the
// controller's strand, checked at each entry, and never suspends: the
// drains, the reconnect and the stopped drain stay in the controller and
// call its doors.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureIngestAck.h"
#include "CaptureClientCore/model/CaptureIngestFrame.h"
#include "CaptureClientCore/model/CaptureProgressWatermarkTracker.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/session/CaptureDurableDeliveryHost.h"

namespace CaptureClientCore {

class CaptureDeliveredStreams;
struct CaptureGapAcknowledgement;
struct CaptureGapRequest;
struct CaptureHandshakeResponse;
struct CaptureStopControlMessage;

// Declared in CaptureDurableReleasePolicy.h, which only the component's own
// files include: a change to one door's row rebuilds them alone.
enum class DurableReleaseDoor;
struct DurableReleaseSteps;

class CaptureDurableDelivery {
public:
    // One frame's answer acknowledges each spooled record up to the durable
    // cursor; a batch's, only the last.
    enum class AcknowledgementForm { single, batch };

    // `host` and `streams` are the controller's and outlive the component.
    CaptureDurableDelivery(CaptureDurableDeliveryHost& host, CaptureDeliveredStreams& streams);
    CaptureDurableDelivery(const CaptureDurableDelivery&) = delete;
    CaptureDurableDelivery& operator=(const CaptureDurableDelivery&) = delete;

    // ---- the doors (CaptureDurableDelivery.cpp)
    // A frame's or a batch's acknowledgement of `frames`, sent together.
    void applyAcknowledgement(const CaptureIngestAck& ack, const std::vector<CaptureIngestFrame>& frames,
                              AcknowledgementForm form, const CaptureAcknowledgedStop& stop = {});
    // The gateway's unsolicited durable progress, on the connection whose
    // token `streamToken` names (if it names one).
    void applyDurableProgress(const CaptureIngestAck& ack, const std::optional<std::string>& streamToken);
    // A handshake's answer: its acknowledgements for `descriptors`, then the
    // acknowledgement its stop control carries, if any.
    void applyHandshakeAnswer(const CaptureHandshakeResponse& response,
                              const std::vector<CaptureSourceDescriptor>& descriptors,
                              const CaptureAcknowledgedStop& stop);
    // A gap's acknowledgement, answering `request` for `gap`.
    void applyGapAcknowledgement(const CaptureGapAcknowledgement& ack, const CaptureGapRequest& request,
                                 const CaptureSessionGap& gap, const CaptureAcknowledgedStop& stop);

private:
    void applyHandshakeAcknowledgements(const std::map<std::string, int64_t>& acknowledgements,
                                        const std::vector<CaptureSourceDescriptor>& descriptors,
                                        const CaptureAcknowledgedStop& stop);
    void applyHandshakeStopAcknowledgement(const CaptureStopControlMessage& control,
                                           const CaptureAcknowledgedStop& stop);
    CaptureProgressWatermarkAdvance advanceWatermarks(const CaptureIngestAck& ack, const std::string& sourceId);
    void storeAcceptedCursor(int64_t accepted, int64_t durableThrough, const std::string& sourceId);

    // ---- the one release step (CaptureDurableDelivery+Release.cpp)
    // Every door, once it has checked the gateway's answer, hands over what
    // it learnt; the door's row of `durableReleaseSteps` says how each step
    // is taken.
    struct DurableReleaseTerms {
        CaptureSourceKind kind;
        int64_t epoch;
    };
    struct DurableRelease {
        DurableReleaseDoor door;
        const std::string& sessionId;
        const std::string& sourceId;
        int64_t durableThrough;   // what the gateway holds durably now
        int64_t acceptedThrough;  // what it accepted (the frame moves)
        // The session whose acknowledgement rises: the live one, or a
        // handshake's working copy, stored as the live one when it is saved.
        CaptureSession* session;
        // The kind and epoch the answer is in, where the door's answer names
        // them (its row says whether it does): the failure clears only for
        // the current epoch, and the evidence is recorded in their terms.
        std::optional<DurableReleaseTerms> terms = std::nullopt;
        // The epoch the gateway accepted frames in, raised by a frame answer.
        std::optional<int64_t> gatewayEpoch = std::nullopt;
        // The records a door already read from the spool, for the every-pending
        // scan; else they are read.
        const std::vector<CaptureSpoolRecord>* pendingRead = nullptr;
        // The session each released record must belong to, if any.
        const CaptureSession* checkedAgainst = nullptr;
        // The stop the record is saved under; none for a live session.
        const CaptureAcknowledgedStop* stop = nullptr;
    };
    void releaseDurable(const DurableRelease& release);
    // Gives the kind and epoch of the record it released last, if any.
    std::optional<DurableReleaseTerms> releaseDurableSpool(const DurableRelease& release,
                                                           const DurableReleaseSteps& steps);

    CaptureDurableDeliveryHost& host_;
    CaptureDeliveredStreams& streams_;
};

}  // namespace CaptureClientCore
