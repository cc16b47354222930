// Ingest, the meeting mix and its lanes, lane recording and freshness.
// Per-source ingest (admission, sequences, the continued timeline, the spool
// append and its failures, the send path without a spool) and the booking of
// repair records and discarded gaps. Lane admission and the mixed-window
// flush are in +MeetingMix.cpp and +MixLanes.cpp.

#include <algorithm>
#include <limits>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "foundation/Base64.h"

#include "CaptureClientCore/session/CaptureConnectionAuthoritySupport.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/pilot/LaneRecorderFactory.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace SessionSupport;

// Takes audio chunks from the sources, gives each accepted one a sequence and a timestamp that
// continues across source epochs, and passes it on by one of two paths. With a spool it is
// appended as a record and a drain is scheduled; without one it joins a queue that a single task
// per source sends. A full spool turns lost frames into gaps, while other append errors end in the
// error state. Repair records and discarded gaps are booked into the session and saved. Timestamp
// offsets, queues and the current run of lost frames are kept per source in streams_.
void CaptureSessionController::routeChunk(const CaptureSourceDescriptor& descriptor, CaptureAudioChunk chunk,
                                          uint64_t instance, std::optional<CaptureEvidenceCallbackArrival> arrival) {
    assertIsolated(__func__);
    (void)instance;
    ingest(std::move(chunk), descriptor.sourceId, descriptor.sourceKind, descriptor.sourceEpoch, arrival);
}

namespace {

// Lies 200 below the largest int64_t, so adding a frame's 100 ms to a capped timestamp cannot
// overflow.
constexpr int64_t timestampCeiling = std::numeric_limits<int64_t>::max() - 200;

// a + b capped at the ceiling; an overflow gives the ceiling for a positive
// b, else 0.
int64_t saturatingTimestampSum(int64_t a, int64_t b) {
    std::optional<int64_t> sum = CaptureFoundation::checkedAdd(a, b);
    if (!sum) return b > 0 ? timestampCeiling : 0;
    // Only the upper end is limited: -50 + 20 stays -30, whereas the difference below is also held
    // at 0 or more.
    return std::min(*sum, timestampCeiling);
}

// a - b clamped into 0 ... ceiling; an overflow gives the ceiling for a
// negative b, else 0.
int64_t clampedTimestampDifference(int64_t a, int64_t b) {
    std::optional<int64_t> difference = CaptureFoundation::checkedSub(a, b);
    if (!difference) return b < 0 ? timestampCeiling : 0;
    return std::clamp<int64_t>(*difference, 0, timestampCeiling);
}

// Degraded and reconnecting count as running, so ingest goes on accepting chunks in those states.
bool isRunningSessionState(CaptureSessionState state) {
    return state == CaptureSessionState::active || state == CaptureSessionState::degraded ||
           state == CaptureSessionState::reconnecting;
}

}  // namespace

// Maps the timestamps of successive epochs onto one timeline by an offset kept per source. Say the
// last frame went out at 5000, captured at 20000, and a new epoch starts with timestamp 0,
// captured at 20300. The elapsed 300 gives 5300 as the continued time and as the offset, so the
// epoch's next frame, at 100, goes out at 5400.
CaptureSessionController::ContinuedTimestamp CaptureSessionController::continuedSourceTimestampMs(
    int64_t timestampMs, const std::string& sourceId, int64_t sourceEpoch, int64_t capturedAtMs,
    int64_t minimumAdvanceMs, std::optional<int64_t> floorMs) {
    assertIsolated(__func__);
    CaptureDeliveredStream& stream = streams_.stream(sourceId);
    const std::optional<OutgoingFrame>& previous = stream.lastOutgoingFrame;
    if (previous && previous->sourceEpoch != sourceEpoch) {
        int64_t elapsed = 0;
        if (std::optional<int64_t> difference = CaptureFoundation::checkedSub(capturedAtMs, previous->capturedAtMs)) {
            elapsed = std::min(*difference, timestampCeiling);
        } else {
            // Subtracting a negative value can only overflow upwards, hence the ceiling; otherwise
            // the true difference is far below zero and 0 stands in for it.
            elapsed = previous->capturedAtMs < 0 ? timestampCeiling : 0;
        }
        // The capture clock may have stepped back, which makes elapsed negative. The minimum
        // advance then decides, and with a minimum of 0 the new epoch continues from the previous
        // frame's time.
        const int64_t advance = std::max(minimumAdvanceMs, elapsed);
        int64_t continued = saturatingTimestampSum(previous->sourceTimestampMs, advance);
        if (floorMs) continued = std::max(continued, *floorMs);
        // The offset is never negative. If the new epoch's own timestamp is already past the
        // continued time, say 9000 against 5300, the offset is 0 and the frame goes out at 9000.
        stream.timestampOffsetMs = clampedTimestampDifference(continued, timestampMs);
    } else if (floorMs && !stream.timestampOffsetMs) {
        // Without an offset so far, the floor sets the first one: floor 2000 and timestamp 500
        // give 1500. A timestamp already above the floor gives 0.
        stream.timestampOffsetMs = clampedTimestampDifference(*floorMs, timestampMs);
    }
    const int64_t adjusted = saturatingTimestampSum(timestampMs, stream.timestampOffsetMs.value_or(0));
    ContinuedTimestamp result{adjusted, 0};
    // The floor can still lie above the adjusted time. With offset 300, timestamp 1000 gives 1300;
    // a floor of 1450 then reports a shift of 150 and raises the offset to 450. The shift goes
    // into the offset so that later frames keep their spacing: timestamp 1100 goes out at 1550.
    if (floorMs && adjusted < *floorMs) {
        int64_t reanchored = 0;
        if (std::optional<int64_t> difference = CaptureFoundation::checkedSub(*floorMs, adjusted)) {
            reanchored = std::min(*difference, timestampCeiling);
        } else {
            reanchored = adjusted < 0 ? timestampCeiling : 0;
        }
        stream.timestampOffsetMs = saturatingTimestampSum(stream.timestampOffsetMs.value_or(0), reanchored);
        result = ContinuedTimestamp{*floorMs, reanchored};
    }
    // Holds the time as sent, not the source's own, since the next epoch continues from it. It is
    // written last because previous refers to this same field.
    stream.lastOutgoingFrame = OutgoingFrame{sourceEpoch, result.timestampMs, capturedAtMs};
    stream.lastSentFrameEndMs = saturatingTimestampSum(result.timestampMs, 100);
    return result;
}

// Must run isolated on the controller. A chunk that fails one of the early checks is dropped
// without taking a sequence; from the moment a sequence is issued, the frame is queued, stored or
// handed to the append failure handling.
void CaptureSessionController::ingest(CaptureAudioChunk chunk, const std::string& sourceId, CaptureSourceKind kind,
                                      int64_t sourceEpoch,
                                      const std::optional<CaptureEvidenceCallbackArrival>& evidenceArrival) {
    assertIsolated(__func__);
    // Recorded ahead of the checks, so arrivals that are then refused are counted too.
    if (evidenceArrival && evidenceObserver_) evidenceObserver_->recordWorkerAdmission(*evidenceArrival, kind, sourceEpoch);
    if (!isRunningLifecycle(lifecycle_)) return;
    if (!session_ || !isRunningSessionState(session_->state)) return;
    auto descriptor = std::find_if(session_->sources.begin(), session_->sources.end(),
                                   [&](const CaptureSourceDescriptor& d) {
                                       return d.sourceId == sourceId && d.sourceKind == kind;
                                   });
    if (descriptor == session_->sources.end()) return;
    const std::optional<int64_t> current = lanes_.epoch(kind);
    // The epochs of the lane, the descriptor and the chunk must all agree. This drops a chunk from
    // an earlier epoch that arrives after the lane has moved on.
    if (!current || *current != descriptor->sourceEpoch || sourceEpoch != *current) return;
    // The payload is replaced instead of the chunk being dropped, so a muted microphone still
    // takes sequences and timestamps and counts as live activity.
    if (kind == CaptureSourceKind::microphone) chunk = microphonePacketGate_.replacePayloadIfMuted(std::move(chunk));
    // The source delivers whether or not the frame can go out: its lane is
    // live for the freshness watchdog even while disconnected.
    recordNativeActivity(kind, sourceEpoch);
    // Without a spool a frame goes out only on a live connection; one that
    // cannot go out takes no sequence. The gateway acknowledges a source up
    // to its first missing sequence, and nothing here declares a hole, so a
    // number taken by a frame never sent would hold back the acknowledgement
    // of every later frame.
    if (!spool_ && !gatewaySessionToken_) return;

    std::optional<int64_t> sequence = nextFrameSequence(sourceId);
    if (!sequence) return;  // no sequence is left for this source
    // Issued before the append is tried. A frame that finds the spool full keeps its number, which
    // becomes the sequence of the gap recorded in its place.
    streams_.stream(sourceId).cursors.issue(*sequence);
    const int64_t now = clock_->nowMilliseconds();
    const std::string eventId = frameEventId(session_->sessionId, sourceId, sourceEpoch, *sequence);
    // A chunk without a timestamp gets the time since the session started: started at 10000 and
    // now 12500 gives 2500. A clock reading before the start gives 0.
    const int64_t chunkTimestamp =
        chunk.sourceTimestampMs ? *chunk.sourceTimestampMs : clampedTimestampDifference(now, session_->startedAtMs);
    // Passes no floor, so on this path only a change of epoch sets the offset.
    const int64_t timestampMs =
        continuedSourceTimestampMs(chunkTimestamp, sourceId, sourceEpoch, now, 0).timestampMs;

    if (!spool_) {
        CaptureIngestFrame frame;
        frame.protocolVersion = 1;
        frame.sessionId = session_->sessionId;
        frame.writerGeneration = session_->writerGeneration;
        frame.sourceId = sourceId;
        frame.sourceKind = kind;
        frame.sourceEpoch = sourceEpoch;
        frame.sequence = *sequence;
        frame.eventId = eventId;
        frame.sourceTimestampMs = timestampMs;
        frame.capturedAtMs = now;
        frame.freshness = outboundFreshness(sourceId, kind, sourceEpoch);
        frame.audioBase64 = CaptureFoundation::base64::encode(std::span<const uint8_t>(chunk.data));
        frame.audioFormat = CaptureAudioFormat{"pcm_s16le", 16000, 1, 100};
        if (evidenceObserver_) evidenceObserver_->recordUnsent(kind, sourceEpoch, *sequence, evidenceArrival);
        // The early return above ensures there is a token here. The frame is queued together with
        // it and is sent under that token, even if the controller's token changes meanwhile.
        queueUnspooledFrame(std::move(frame), *gatewaySessionToken_);
        return;
    }

    CaptureSpoolRecord record;
    record.sessionId = session_->sessionId;
    record.meetingId = session_->meetingId;
    record.sourceId = sourceId;
    record.sourceKind = kind;
    record.sourceEpoch = sourceEpoch;
    record.sequence = *sequence;
    record.eventId = eventId;
    record.sourceTimestampMs = timestampMs;
    record.audio = std::move(chunk.data);
    // The same clock reading that continued the timeline. The freshness input measures the age of
    // the backlog from this value.
    record.createdAtMs = now;
    try {
        spool_->append(record);
    } catch (...) {
        handleSpoolAppendFailure(std::current_exception(), record);
        return;
    }
    // Reached only after a successful append, so a run of lost frames is ended by a stored frame
    // and not by another loss.
    endSpoolFullRun(sourceId);
    if (evidenceObserver_) evidenceObserver_->recordUnsent(kind, sourceEpoch, record.sequence, evidenceArrival);
    scheduleDrain(sourceId);
}

// A full spool is survivable: the session goes on as degraded and the lost frame is booked as a
// gap. For other errors the loss is not booked; the session goes to the error state and the
// sources are fenced.
void CaptureSessionController::handleSpoolAppendFailure(std::exception_ptr error, const CaptureSpoolRecord& record) {
    assertIsolated(__func__);
    const CaptureSourceKind kind = record.sourceKind;
    bool capacity = false;
    try {
        // Rethrown only to learn its type. An exception that is not a CaptureSpoolError leaves
        // capacity false and takes the error path.
        std::rethrow_exception(error);
    } catch (const CaptureSpoolError& spoolError) {
        capacity = spoolError.is(CaptureSpoolError::Case::capacityExceeded);
    } catch (...) {
    }
    if (!capacity) {
        CaptureDiagnostics::event("spool_append_failed",
                                  "kind=" + kindName(kind) + " code=" + CaptureDiagnostics::code(error),
                                  CaptureDiagnostics::Level::error);
        setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
        // Fencing has to be awaited and this method is not a coroutine, so it runs as a separate
        // task after the states are already set to error.
        spawnIngestFollowUp([](std::shared_ptr<CaptureSessionController> self) -> boost::asio::awaitable<void> {
            co_await self->fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
        });
        return;
    }
    CaptureDeliveredStream& stream = streams_.stream(record.sourceId);
    // Also makes the freshness reported for this source degraded.
    stream.deliveryFailed = true;
    setLifecycleAndSessionState(CaptureClientLifecycle::degraded, CaptureSessionState::degraded);
    CaptureSessionGap gap{record.sessionId,
                          record.sourceId,
                          kind,
                          record.sourceEpoch,
                          record.sequence,
                          record.sequence,
                          record.sourceTimestampMs,
                          saturatingTimestampSum(record.sourceTimestampMs, 100),
                          CaptureGapReason::spoolFull};
    // Consecutive lost frames of one epoch extend one gap instead of adding
    // one gap (and one record save) per frame.
    std::optional<CaptureSessionGap> extending;
    // With a run of 40 to 42, losing frame 43 gives one gap from 40 to 43 that keeps the start
    // time of 40. If 43 was stored and 44 is lost, the sequences do not join and a new gap begins.
    // A change of epoch or session also begins a new one.
    if (const std::optional<CaptureSessionGap>& run = stream.spoolFullRun;
        run && run->sourceEpoch == gap.sourceEpoch && run->sessionId == gap.sessionId &&
        run->endSequence + 1 == gap.startSequence) {
        extending = run;
        gap.startSequence = run->startSequence;
        gap.startedAtMs = run->startedAtMs;
    }
    try {
        // The spool gets the whole widened gap, before the run and the session's list are changed.
        spool_->recordGap(gap);
    } catch (...) {
        // The loss could not be recorded, so the run is forgotten, the session goes to error and
        // this lane stops capturing. The session's gap list is left as it was.
        stream.spoolFullRun.reset();
        setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
        lanes_.setCapturing(kind, false);
        if (sources_.count(kind) != 0) {
            spawnIngestFollowUp([kind](std::shared_ptr<CaptureSessionController> self) -> boost::asio::awaitable<void> {
                co_await self->sources_.at(kind)->stop();
            });
        }
        return;
    }
    stream.spoolFullRun = gap;
    if (!session_) return;
    if (extending) {
        // extending is the gap as it was before this frame, which is the form the session still
        // holds. Searching for the widened gap would find nothing and add a second, overlapping
        // entry.
        auto held = std::find(session_->gaps.begin(), session_->gaps.end(), *extending);
        if (held != session_->gaps.end()) {
            *held = gap;
        } else {
            session_->gaps.push_back(gap);
        }
    } else {
        session_->gaps.push_back(gap);
        // A failed save is tolerated, because the gap is already recorded in the spool and held in
        // session_. Only a new run is saved here; widening one changes just the copy in memory.
        try {
            saveSessionRecord();
        } catch (...) {
        }
    }
    // Requested here as well, since the failed append skipped the request at the end of ingest.
    scheduleDrain(record.sourceId);
}

// Lets synchronous methods start work that must be awaited. The task holds the controller weakly
// until it starts and strongly while the body runs; if the controller is gone by then, the body is
// skipped. The handle is kept in retiredTasks_.
void CaptureSessionController::spawnIngestFollowUp(
    std::function<boost::asio::awaitable<void>(std::shared_ptr<CaptureSessionController>)> body) {
    assertIsolated(__func__);
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    retiredTasks_.push_back(CaptureFoundation::CaptureTask<void>::spawn(
        strand(), [weak, body = std::move(body)]() -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            co_await body(self);
        }));
}

// Errors from the store reach the caller. The handling of a full spool swallows them, while the
// booking of repair records and discarded gaps passes them on.
void CaptureSessionController::saveSessionRecord() {
    assertIsolated(__func__);
    if (!session_) return;
    persistence_->save(currentRecord(*session_));
}

// ---- the send path of a controller without a spool ----------------------------------

void CaptureSessionController::queueUnspooledFrame(CaptureIngestFrame frame, std::string sessionToken) {
    assertIsolated(__func__);
    // Copied out first, because the frame is moved into the queue below while the task still needs
    // the id.
    const std::string sourceId = frame.sourceId;
    CaptureDeliveredStream& stream = streams_.stream(sourceId);
    stream.unspooledFrames.push_back(UnspooledFrame{std::move(frame), std::move(sessionToken)});
    CaptureTaskSlot<void>& slot = stream.unspooledSend;
    // One sender per source keeps its frames in queue order; a sender already running picks up the
    // new frame in its loop. After shutdown no new sender is started.
    if (slot.isPresent() || shutDown_) return;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    slot.spawn(strand(), [weak, sourceId](int64_t generation) {
        return [weak, sourceId, generation]() -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            std::exception_ptr failure;
            try {
                co_await self->sendUnspooledFrames(sourceId);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure && !CaptureFoundation::isCancellation(failure)) {
                CaptureDiagnostics::failure("unspooled_send", failure);
            }
            // The generation keeps a task that has been replaced from clearing its successor's
            // slot, which would let two senders run for one source.
            self->streams_.stream(sourceId).unspooledSend.clearIfCurrent(generation);
        };
    });
}

// Sends one source's queue, one frame at a time, and waits for each reply before taking the next.
// It ends when the queue is empty or its task is cancelled.
boost::asio::awaitable<void> CaptureSessionController::sendUnspooledFrames(std::string sourceId) {
    assertIsolated(__func__);
    while (!CaptureFoundation::isCurrentTaskCancelled()) {
        // Looked up again on each round, so no reference into the stream is held across a
        // suspension.
        std::vector<UnspooledFrame>& queue = streams_.stream(sourceId).unspooledFrames;
        if (queue.empty()) co_return;
        // Taken off the queue before the send, since ingest may add frames while the reply is
        // awaited.
        UnspooledFrame next = std::move(queue.front());
        queue.erase(queue.begin());
        std::exception_ptr failure;
        try {
            CaptureGatewayMessage reply = co_await sendSerialized(next.frame, next.sessionToken);
            // Inside the same try as the send, so a reply that is refused is handled as a failed
            // send too.
            co_await handleUnspooledReply(next.frame, std::move(reply));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The frame is not retried; a cancelled task leaves the loop at
            // its test.
            const FailedSend failed{.kind = CaptureSendKind::unspooled, .sourceId = sourceId};
            co_await handleSendFailure(failure, failed);
        }
    }
}

// Accepts an acknowledgement, or a stop control that carries one. Other replies throw, and
// sendUnspooledFrames passes the exception to handleSendFailure.
boost::asio::awaitable<void> CaptureSessionController::handleUnspooledReply(const CaptureIngestFrame& frame,
                                                                           CaptureGatewayMessage reply) {
    assertIsolated(__func__);
    if (const CaptureIngestAck* ack = reply.asAcknowledgement()) {
        durableDelivery_.applyAcknowledgement(*ack, {frame}, AcknowledgementForm::single);
        recordFirstAcknowledgedFrame(frame.writerGeneration);
        co_return;
    }
    if (const CaptureStopControlMessage* control = reply.asControl()) {
        if (!handoff_ || !session_) throw CaptureClientError::invalidState();
        // Checked before the message has any effect, so an invalid stop neither acknowledges the
        // frame nor stops the session.
        validateStopControl(*control, *handoff_, session_->sources, CaptureTerminalFinalization::refused,
                            negotiated_.dualWatermarkVersion);
        if (!control->acknowledgement) throw CaptureClientError::acknowledgementMismatch();
        // Applied before the stop is handled, so this frame is already counted as acknowledged
        // when stopping begins.
        durableDelivery_.applyAcknowledgement(*control->acknowledgement, {frame}, AcknowledgementForm::single);
        recordFirstAcknowledgedFrame(frame.writerGeneration);
        co_await handleRemoteStop(*control, noDrainExcluded, ControlPollCancellation::cancel);
        co_return;
    }
    if (const CaptureGatewayErrorMessage* error = reply.asError()) {
        throw error->clientError(liveTransportPolicy_.has_value());
    }
    throw CaptureClientError::acknowledgementMismatch();
}

// ---- repair records and discarded gaps -----------------------------------------------

namespace {

// The sequence range and both times must agree exactly; the gap's reason is not compared.
bool repairMatchesGap(const CaptureAudioRepairRecord& record, const CaptureSessionGap& gap) {
    return record.sessionId == gap.sessionId && record.sourceId == gap.sourceId && record.sourceKind == gap.sourceKind &&
           record.sourceEpoch == gap.sourceEpoch && record.startSequence == gap.startSequence &&
           record.endSequence == gap.endSequence && record.startedAtMs == gap.startedAtMs &&
           record.endedAtMs == gap.endedAtMs;
}

// Leaves out the start and end times, so two gaps over the same sequences with the same reason are
// one gap even if their times differ. appendGapOnce then keeps the one already held.
bool sameGapKey(const CaptureSessionGap& a, const CaptureSessionGap& b) {
    return a.sessionId == b.sessionId && a.sourceId == b.sourceId && a.sourceKind == b.sourceKind &&
           a.sourceEpoch == b.sourceEpoch && a.startSequence == b.startSequence && a.endSequence == b.endSequence &&
           a.reason == b.reason;
}

void appendGapOnce(std::vector<CaptureSessionGap>& gaps, const CaptureSessionGap& gap) {
    if (std::none_of(gaps.begin(), gaps.end(), [&](const CaptureSessionGap& held) { return sameGapKey(held, gap); })) {
        gaps.push_back(gap);
    }
}

}  // namespace

// Skips records of other sessions and exact duplicates, including duplicates within the same call,
// because each accepted record joins the list being searched. The session is saved once after the
// loop, and only if something was added.
void CaptureSessionController::recordRepairRecords(const std::vector<CaptureAudioRepairRecord>& records) {
    assertIsolated(__func__);
    if (records.empty() || !session_) return;
    bool appended = false;
    for (const CaptureAudioRepairRecord& record : records) {
        if (record.sessionId != session_->sessionId) continue;
        if (std::find(session_->repairRecords.begin(), session_->repairRecords.end(), record) !=
            session_->repairRecords.end()) {
            continue;
        }
        session_->repairRecords.push_back(record);
        appended = true;
    }
    if (appended) saveSessionRecord();
}

// Each gap needs a repair record with the same range and times. The changes are made on a copy, so
// an exception within the loop leaves session_ as it was; gaps already deferred in the spool stay
// deferred. Repeating the call adds neither a record nor a gap twice.
void CaptureSessionController::recordDeferredRepairRanges(const std::vector<CaptureAudioRepairRecord>& records,
                                                          const std::vector<CaptureSessionGap>& gaps) {
    assertIsolated(__func__);
    if (gaps.empty()) return;
    if (!session_ || !spool_ || !spoolFeatures_.repairDisposition) throw CaptureClientError::gapReconciliationUnavailable();
    CaptureSession updated = *session_;
    for (const CaptureSessionGap& gap : gaps) {
        auto record = std::find_if(records.begin(), records.end(),
                                   [&](const CaptureAudioRepairRecord& r) { return repairMatchesGap(r, gap); });
        if (record == records.end()) throw CaptureClientError::gapReconciliationUnavailable();
        spoolFeatures_.repairDisposition->deferForRepair(*record, gap);
        if (std::find(updated.repairRecords.begin(), updated.repairRecords.end(), *record) == updated.repairRecords.end()) {
            updated.repairRecords.push_back(*record);
        }
        appendGapOnce(updated.gaps, gap);
    }
    // Assigned before the save, so session_ holds the new ranges even if saving throws.
    session_ = updated;
    saveSessionRecord();
}

void CaptureSessionController::recordDiscardedGaps(const std::vector<CaptureSessionGap>& gaps) {
    assertIsolated(__func__);
    if (gaps.empty()) return;
    if (!session_ || !spool_ || !spoolFeatures_.disposition) throw CaptureClientError::gapReconciliationUnavailable();
    CaptureSession updated = *session_;
    for (const CaptureSessionGap& gap : gaps) {
        // The spool goes first: if it throws, the gap is not booked in session_ as discarded.
        spoolFeatures_.disposition->discard(gap);
        appendGapOnce(updated.gaps, gap);
    }
    session_ = updated;
    saveSessionRecord();
}

void CaptureSessionController::beginLaneRecording() {
    assertIsolated(__func__);
    if (!laneRecorderFactory_ || !session_) return;
    // An earlier recorder is ended even if the new session turns out not to be recorded.
    endLaneRecording();
    if (session_->meetingMixVersion == 1 || session_->twoLaneVersion == 1) {
        // Cleared before the new recorder begins, so it does not start from epochs noted for an
        // earlier one.
        lanes_.forgetRecorderEpochs();
        laneRecorder_ = laneRecorderFactory_->begin(session_->sessionId, session_->meetingId);
    } else {
        CaptureDiagnostics::event("lane_recorder", "skipped reason=no_meeting_mix");
    }
}

void CaptureSessionController::endLaneRecording() {
    assertIsolated(__func__);
    std::shared_ptr<LaneRecorder> recorder;
    // Swapped out before it is ended, so laneRecorder_ is already empty while the recorder shuts
    // down, and a second call finds nothing to end.
    recorder.swap(laneRecorder_);
    if (!recorder) return;
    if (laneRecorderFactory_) {
        laneRecorderFactory_->end(recorder);  // detaches it from the factory's hub, then ends it
    } else {
        recorder->end();
    }
}

}  // namespace CaptureClientCore
