// The doors of the durable half of delivery: each checks the gateway's
// answer, advances the watermarks where its answer carries them, and hands
// what it learnt to the one release step (CaptureDurableDelivery+Release.cpp).

#include "CaptureClientCore/session/CaptureDurableDelivery.h"

#include <algorithm>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureGapAcknowledgement.h"
#include "CaptureClientCore/model/CaptureGapRequest.h"
#include "CaptureClientCore/model/CaptureHandshakeResponse.h"
#include "CaptureClientCore/model/CaptureStopControlMessage.h"
#include "CaptureClientCore/session/CaptureDeliveredStreams.h"
#include "CaptureClientCore/session/CaptureDurableReleasePolicy.h"
#include "CaptureClientCore/session/CaptureSessionPolicies.h"

namespace CaptureClientCore {

CaptureDurableDelivery::CaptureDurableDelivery(CaptureDurableDeliveryHost& host, CaptureDeliveredStreams& streams)
    : host_(host), streams_(streams) {}

// ---- acknowledgements and watermarks ---------------------------------------------------

CaptureProgressWatermarkAdvance CaptureDurableDelivery::advanceWatermarks(const CaptureIngestAck& ack,
                                                                         const std::string& sourceId) {
    // Rebuilds a tracker from the stream's cursors, lets it apply the answer and stores the
    // accepted side. The durable point is returned for the caller to hand to releaseDurable.
    host_.assertIsolated(__func__);
    const bool dual = host_.negotiatedVersions().dualWatermarkVersion == 1;
    const CaptureStreamCursors& cursors = streams_.stream(sourceId).cursors;
    const std::optional<int64_t> durableEntry = cursors.durable();
    const int64_t priorDurable = std::max<int64_t>(0, durableEntry.value_or(0));
    const int64_t priorAccepted = cursors.accepted() ? *cursors.accepted() : durableEntry.value_or(0);
    CaptureProgressWatermarkTracker tracker;
    tracker.mode = dual ? CaptureProgressWatermarkMode::dualV1 : CaptureProgressWatermarkMode::legacy;
    // Accepted must not start behind durable: with durable 7 and accepted 5 the tracker starts at
    // 7 and 7. With no accepted cursor it starts from the durable one, and with neither from 0.
    tracker.acceptedThrough = std::max(priorAccepted, priorDurable);
    tracker.durableThrough = priorDurable;
    // When no offer is recorded, the answer's own sequence serves as the limit.
    const int64_t offered = cursors.offered().value_or(ack.sequence);
    // A legacy acknowledgement beyond what was offered answers nothing sent.
    if (!dual && ack.acknowledgedSequence > offered) throw CaptureClientError::acknowledgementMismatch();
    // The legacy check above throws before any cursor has moved.
    const CaptureProgressWatermarkAdvance advance = tracker.apply(ack, offered);
    // Measured against the value copied on entry: going from 4 to 6 is progress, while a repeated
    // answer at 6 is not and marks nothing.
    const bool progressed = advance.durableThrough > durableEntry.value_or(0);
    if (progressed) host_.markDurableProgress(sourceId);
    // Stored even without durable progress, because the accepted point can move alone.
    storeAcceptedCursor(advance.acceptedThrough, advance.durableThrough, sourceId);
    return advance;
}

// Chooses the cursor rule by the same version test that sets the tracker's mode in
// advanceWatermarks; the two must stay in step, or a point computed in one mode would be stored by
// the rule of the other. The durable point is passed on in dual mode only.
void CaptureDurableDelivery::storeAcceptedCursor(int64_t accepted, int64_t durableThrough, const std::string& sourceId) {
    host_.assertIsolated(__func__);
    CaptureStreamCursors& cursors = streams_.stream(sourceId).cursors;
    if (host_.negotiatedVersions().dualWatermarkVersion != 1) {
        cursors.adoptLegacyAcceptedWatermark(accepted);
    } else {
        cursors.adoptDualAcceptedWatermark(accepted, durableThrough);
    }
}

// ---- frames, single and batch ----------------------------------------------------------

void CaptureDurableDelivery::applyAcknowledgement(const CaptureIngestAck& ack,
                                                  const std::vector<CaptureIngestFrame>& frames,
                                                  AcknowledgementForm form, const CaptureAcknowledgedStop& stop) {
    // Takes the answer to one frame or to a batch. Every check here precedes advanceWatermarks, so
    // an answer that does not fit the frames throws with the cursors untouched.
    host_.assertIsolated(__func__);
    // Refuses an empty list before front() and back() are read, and a list of more than 32 frames.
    if (frames.empty() || frames.size() > 32) throw CaptureClientError::acknowledgementMismatch();
    const CaptureIngestFrame& first = frames.front();
    for (size_t at = 1; at < frames.size(); ++at) {
        const CaptureIngestFrame& frame = frames[at];
        // The frames must be one unbroken run of a single stream, epoch and writer generation: 8,
        // 9, 10 passes, 8, 10 throws. The answer is compared with the last frame alone, so this is
        // what lets it stand for the earlier ones.
        if (frame.sessionId != first.sessionId || frame.writerGeneration != first.writerGeneration ||
            frame.sourceId != first.sourceId || frame.sourceKind != first.sourceKind ||
            frame.sourceEpoch != first.sourceEpoch || frame.sequence != frames[at - 1].sequence + 1) {
            throw CaptureClientError::acknowledgementMismatch();
        }
    }
    const CaptureIngestFrame& frame = frames.back();
    if (ack.protocolVersion != 1 || ack.type != "ack" || ack.sessionId != frame.sessionId ||
        ack.sourceId != frame.sourceId || ack.sequence != frame.sequence || ack.eventId != frame.eventId) {
        throw CaptureClientError::acknowledgementMismatch();
    }
    // The release goes by the durable point returned here, not by the last frame's sequence; in
    // dual mode the two points are tracked apart.
    const CaptureProgressWatermarkAdvance advance = advanceWatermarks(ack, frame.sourceId);
    // The live session may be null here, where the other doors throw. The release step then still
    // moves the cursors and the spool but skips the session's acknowledgements and the save.
    const DurableRelease release{
        .door = form == AcknowledgementForm::batch ? DurableReleaseDoor::frameBatch : DurableReleaseDoor::frameSingle,
        .sessionId = frame.sessionId,
        .sourceId = frame.sourceId,
        .durableThrough = advance.durableThrough,
        .acceptedThrough = advance.acceptedThrough,
        .session = host_.liveSession(),
        .terms = DurableReleaseTerms{frame.sourceKind, frame.sourceEpoch},
        .gatewayEpoch = frame.sourceEpoch,
        .stop = &stop,
    };
    releaseDurable(release);
}

// ---- durable progress ------------------------------------------------------------------

void CaptureDurableDelivery::applyDurableProgress(const CaptureIngestAck& ack,
                                                  const std::optional<std::string>& streamToken) {
    // Takes a durable answer that comes with no frames to compare it with, so it is checked
    // against the live session's sources and the form of its event id instead.
    host_.assertIsolated(__func__);
    const std::optional<std::string>& sessionToken = host_.gatewaySessionToken();
    // An answer tied to a token other than the current one belongs to a replaced connection. It is
    // logged and dropped before the checks below, which would throw. Without a token this test is
    // skipped.
    if (streamToken && (!sessionToken || *sessionToken != *streamToken)) {
        CaptureDiagnostics::event("delivery_fence", "reason=replaced_connection kind=durable_progress sequence=" +
                                                        std::to_string(ack.sequence));
        return;
    }
    CaptureSession* session = host_.liveSession();
    // Only a connection that negotiated dual watermarks may report durable progress apart from a
    // frame's answer.
    if (host_.negotiatedVersions().dualWatermarkVersion != 1 || ack.phase != CaptureIngestAcknowledgementPhase::durable ||
        !session || ack.protocolVersion != 1 || ack.type != "ack" || ack.sessionId != session->sessionId) {
        throw CaptureClientError::acknowledgementMismatch();
    }
    const std::string& sourceId = ack.sourceId;
    auto descriptor = std::find_if(session->sources.begin(), session->sources.end(),
                                   [&](const CaptureSourceDescriptor& d) { return d.sourceId == sourceId; });
    // The source must be one the session lists, and its sequence at least 1.
    if (descriptor == session->sources.end() || ack.sequence <= 0) throw CaptureClientError::acknowledgementMismatch();
    const std::string prefix = session->sessionId + ":" + sourceId + ":";
    const std::string suffix = ":s" + std::to_string(ack.sequence);
    // For session S1, source mic and sequence 12 the id must start with "S1:mic:" and end with
    // ":s12"; what lies between is not compared. The length test, at least 7 + 4 = 11 characters
    // here, keeps the two parts from overlapping and the subtraction below from wrapping around.
    if (ack.eventId.size() < prefix.size() + suffix.size() || ack.eventId.compare(0, prefix.size(), prefix) != 0 ||
        ack.eventId.compare(ack.eventId.size() - suffix.size(), suffix.size(), suffix) != 0) {
        throw CaptureClientError::acknowledgementMismatch();
    }
    // Kind, epoch and session id are copied before the advance, which calls into the host, so the
    // release does not lean on the iterator or the session pointer afterwards. The session is
    // asked for again below.
    const CaptureSourceKind kind = descriptor->sourceKind;
    const int64_t epoch = descriptor->sourceEpoch;
    const std::string sessionId = session->sessionId;
    const CaptureProgressWatermarkAdvance advance = advanceWatermarks(ack, sourceId);
    // No gateway epoch is given, so the release step leaves that cursor alone, and no stop, so a
    // save it makes uses an empty one.
    const DurableRelease release{
        .door = DurableReleaseDoor::durableProgress,
        .sessionId = sessionId,
        .sourceId = sourceId,
        .durableThrough = advance.durableThrough,
        .acceptedThrough = advance.acceptedThrough,
        .session = host_.liveSession(),
        .terms = DurableReleaseTerms{kind, epoch},
    };
    releaseDurable(release);
}

// ---- a handshake's answer --------------------------------------------------------------

void CaptureDurableDelivery::applyHandshakeAcknowledgements(const std::map<std::string, int64_t>& acknowledgements,
                                                            const std::vector<CaptureSourceDescriptor>& descriptors,
                                                            const CaptureAcknowledgedStop& stop) {
    // Applies the sequence the gateway reports for each source. The release steps work on a copy
    // of the session, which becomes the live one after the last source.
    host_.assertIsolated(__func__);
    const CaptureSession* live = host_.liveSession();
    if (!live) throw CaptureClientError::invalidState();
    // The whole map is checked before anything moves, so one unknown source or negative sequence
    // refuses the answer for all of them. A sequence of 0 is allowed.
    for (const auto& [sourceId, sequence] : acknowledgements) {
        const bool known = std::any_of(descriptors.begin(), descriptors.end(),
                                       [&](const CaptureSourceDescriptor& d) { return d.sourceId == sourceId; });
        if (!known || sequence < 0) throw CaptureClientError::acknowledgementMismatch();
    }
    // Covers every described source, including those the answer does not acknowledge, and comes
    // before the releases.
    for (const CaptureSourceDescriptor& descriptor : descriptors) {
        streams_.stream(descriptor.sourceId).cursors.adoptHandshakeEpoch(descriptor.sourceEpoch);
    }
    // Two copies with different duties: onEntry stays unchanged, so the spooled records of each
    // source are checked against the same session, while updated gathers the new acknowledgements
    // from one source to the next.
    const CaptureSession onEntry = *live;
    CaptureSession updated = *live;
    for (const auto& [sourceId, acknowledged] : acknowledgements) {
        // A handshake gives one number per source, used for both points: {mic: 12} means accepted
        // and durable through 12.
        const DurableRelease release{
            .door = DurableReleaseDoor::handshake,
            .sessionId = updated.sessionId,
            .sourceId = sourceId,
            .durableThrough = acknowledged,
            .acceptedThrough = acknowledged,
            .session = &updated,
            .checkedAgainst = &onEntry,
        };
        releaseDurable(release);
    }
    // One save for every source, once each is through.
    host_.adoptLiveSession(updated);
    host_.persistAcknowledgement(updated, stop);
}

void CaptureDurableDelivery::applyHandshakeStopAcknowledgement(const CaptureStopControlMessage& control,
                                                               const CaptureAcknowledgedStop& stop) {
    // Applies the acknowledgement carried by a stop control, once the control itself has passed
    // validation against the handoff and the live sources.
    host_.assertIsolated(__func__);
    const CaptureSession* live = host_.liveSession();
    const CaptureHandoff* handoff = host_.currentHandoff();
    if (!live || !handoff) throw CaptureClientError::invalidState();
    validateStopControl(control, *handoff, live->sources, CaptureTerminalFinalization::allowed,
                        host_.negotiatedVersions().dualWatermarkVersion);
    // A control without an acknowledgement is still validated above, but moves nothing.
    if (!control.acknowledgement) return;
    const CaptureIngestAck& ack = *control.acknowledgement;
    const std::string sourceId = ack.sourceId;
    const CaptureProgressWatermarkAdvance advance = advanceWatermarks(ack, sourceId);
    // The floor is what the live session already holds, or 0 for a source it does not name. With
    // 20 held, a durable point of 20 ends here and 21 goes on. The watermarks have been advanced
    // by then in either case.
    const auto held = live->acknowledgements.find(sourceId);
    const int64_t floor = held == live->acknowledgements.end() ? 0 : held->second;
    if (advance.durableThrough <= floor) return;
    CaptureAudioSpool* spool = host_.spool();
    // Going past the floor needs a spooled record as proof, so without a spool the answer is
    // refused.
    if (!spool) throw CaptureClientError::acknowledgementMismatch();
    const std::vector<CaptureSpoolRecord> pending = spool->pending(ack.sessionId, sourceId);
    // The record answered must still be pending and match in both sequence and event id. The list
    // is read before the release removes records from the spool, and is handed on so that the
    // release walks the same records.
    const bool answered = std::any_of(pending.begin(), pending.end(), [&](const CaptureSpoolRecord& record) {
        return record.sequence == ack.sequence && record.eventId == ack.eventId;
    });
    if (!answered || advance.acceptedThrough < ack.sequence) throw CaptureClientError::acknowledgementMismatch();
    // The release step writes to this copy, and makes it the live session if its row saves at
    // once.
    CaptureSession updated = *live;
    const DurableRelease release{
        .door = DurableReleaseDoor::handshakeStopControl,
        .sessionId = ack.sessionId,
        .sourceId = sourceId,
        .durableThrough = advance.durableThrough,
        .acceptedThrough = advance.acceptedThrough,
        .session = &updated,
        .pendingRead = &pending,
        .stop = &stop,
    };
    releaseDurable(release);
}

void CaptureDurableDelivery::applyHandshakeAnswer(const CaptureHandshakeResponse& response,
                                                  const std::vector<CaptureSourceDescriptor>& descriptors,
                                                  const CaptureAcknowledgedStop& stop) {
    // The order matters: the first half adopts the acknowledged session, from which the stop half
    // then reads its floor. A stop that only repeats the handshake's point therefore releases
    // nothing more.
    host_.assertIsolated(__func__);
    applyHandshakeAcknowledgements(response.acknowledgements, descriptors, stop);
    if (response.control) applyHandshakeStopAcknowledgement(*response.control, stop);
}

// ---- a gap's acknowledgement -----------------------------------------------------------

void CaptureDurableDelivery::applyGapAcknowledgement(const CaptureGapAcknowledgement& ack,
                                                     const CaptureGapRequest& request, const CaptureSessionGap& gap,
                                                     const CaptureAcknowledgedStop& stop) {
    // Takes the gateway's answer to a reported gap, which settles the missing range as if it had
    // been delivered.
    host_.assertIsolated(__func__);
    if (!ack.matches(request)) throw CaptureClientError::acknowledgementMismatch();
    CaptureAudioGapTracking* gapTracking = host_.gapTracking();
    CaptureSession* session = host_.liveSession();
    // Both are required before the gap is acknowledged, so a missing one throws with the tracking
    // and the session's list unchanged.
    if (!gapTracking || !session) throw CaptureClientError::gapReconciliationUnavailable();
    gapTracking->acknowledgeGap(gap);
    // A repeated answer must not list the gap twice. Gaps count as the same only if stream, epoch,
    // range and reason all agree: 5 to 9 with another reason is a separate entry.
    const bool listed = std::any_of(session->gaps.begin(), session->gaps.end(), [&](const CaptureSessionGap& g) {
        return g.sessionId == gap.sessionId && g.sourceId == gap.sourceId && g.sourceKind == gap.sourceKind &&
               g.sourceEpoch == gap.sourceEpoch && g.startSequence == gap.startSequence &&
               g.endSequence == gap.endSequence && g.reason == gap.reason;
    });
    // Added to the live session ahead of the release, so a save made there includes the gap.
    if (!listed) session->gaps.push_back(gap);
    // No watermark tracker is involved: the end of the requested range serves as both points, so a
    // gap from 5 to 9 releases through 9.
    const DurableRelease release{
        .door = DurableReleaseDoor::gapAcknowledgement,
        .sessionId = request.sessionId,
        .sourceId = request.sourceId,
        .durableThrough = request.endSequence,
        .acceptedThrough = request.endSequence,
        .session = session,
        .stop = &stop,
    };
    releaseDurable(release);
}

}  // namespace CaptureClientCore
