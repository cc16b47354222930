// The delivery pipeline: the per-source drains, the serialized sends with
// their per-source turn, outbound frames and their telemetry, the hand-over
// of acknowledgements and durable progress to the durable half of delivery
// (CaptureDurableDelivery), and the delivery watchdog.

#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <limits>

#include "CaptureClientCore/delivery/CaptureLiveRepairScheduler.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "foundation/Base64.h"
#include "foundation/CheckedArithmetic.h"

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureConnectionAuthoritySupport.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"

namespace CaptureClientCore {

using namespace SessionSupport;

// Registers a handler through which the transport reports durable progress to this controller. The
// handler holds a weak pointer, so a transport that keeps it does not keep the controller alive,
// and a report that arrives after the controller is gone does nothing. Without the durableProgress
// feature the method returns before transportHandlersInstalled_ is set.
boost::asio::awaitable<void> CaptureSessionController::installDurableProgressHandler() {
    assertIsolated(__func__);
    if (!transportFeatures_.durableProgress) co_return;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    CaptureGatewayDurableProgressTransport::ConnectionScopedDurableProgressHandler handler =
        [weak](CaptureIngestAck acknowledgement, std::optional<std::string> sessionToken) -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        // The closure owns copies of the acknowledgement and the token as well as a strong
        // reference, so all three outlive the hop into isolation. handleDurableProgress asserts
        // that isolation, which is why the handler cannot call it directly.
        auto body = [self, acknowledgement, sessionToken]() -> boost::asio::awaitable<void> {
            co_await self->handleDurableProgress(acknowledgement, sessionToken);
        };
        co_await self->isolated(std::move(body));
    };
    transportFeatures_.durableProgress->setConnectionScopedDurableProgressHandler(std::move(handler));
    transportHandlersInstalled_ = true;
}

// Runs without suspending, so the acknowledgement is applied in one step as far as other work on
// the strand can tell. The token travels with it because the report belongs to a connection and is
// not an answer to a send of this class.
boost::asio::awaitable<void> CaptureSessionController::handleDurableProgress(CaptureIngestAck acknowledgement,
                                                                           std::optional<std::string> sessionToken) {
    assertIsolated(__func__);
    durableDelivery_.applyDurableProgress(acknowledgement, sessionToken);
    co_return;
}

// Starts at most one drain per source. A call made while a drain runs, or while a rotated
// credential still needs its reconnect, just leaves drainRequested set. For example, three calls
// during one run lead to a single further run, started by finishDrainRun.
void CaptureSessionController::scheduleDrain(const std::string& sourceId) {
    assertIsolated(__func__);
    if (!spool_) return;
    CaptureDeliveredStream& stream = streams_.stream(sourceId);
    if (rotatedCredentialNeedsReconnect_ || stream.draining) {
        stream.drainRequested = true;
        return;
    }
    // Both flags change before the task is spawned. A second call that comes before the coroutine
    // has begun then finds draining set and does not start a rival run. Clearing drainRequested
    // here means that a request seen later was made during this run.
    stream.draining = true;
    stream.drainRequested = false;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    stream.drainTask.spawn(strand(), [weak, sourceId](int64_t generation) {
        return [weak, sourceId, generation]() -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            // A failed or cancelled drain must still reach the code below. If the exception left
            // the coroutine here, draining would stay true and later calls of scheduleDrain would
            // do no more than remember their request.
            std::exception_ptr failure;
            try {
                co_await self->drain(sourceId);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure && !CaptureFoundation::isCancellation(failure)) CaptureDiagnostics::failure("drain", failure);
            // The generation ties the cleanup to the run that owns the task slot. A run whose slot
            // has passed to another one must not clear draining, because the flag then speaks for
            // its successor.
            if (self->streams_.stream(sourceId).drainTask.clearIfCurrent(generation)) self->finishDrainRun(sourceId);
        };
    });
}

// ---- pending records, the degrade step -------------------------------------------------

CaptureSpoolPendingView CaptureSessionController::pendingView(const std::string& sessionId,
                                                              const std::optional<std::string>& sourceId) {
    assertIsolated(__func__);
    // Having no spool looks the same as having nothing pending. A caller for whom the two differ
    // has to test spool_ itself, as checkDeliveryProgress does.
    if (!spool_) return {};
    if (spoolFeatures_.pendingViews) return spoolFeatures_.pendingViews->pendingView(sessionId, sourceId);
    // A spool without views: its copies, wrapped once, in the views' order
    // (source id, then the spool's order within a source), which readers of
    // every source's records rely on.
    std::vector<CaptureSpoolRecord> copies = spool_->pending(sessionId, sourceId);
    // With a single source the spool's own order is already the wanted one. For several sources
    // the sort has to be stable, since it compares source ids alone and must leave the records of
    // one source in the spool's order.
    if (!sourceId) {
        std::stable_sort(copies.begin(), copies.end(), [](const CaptureSpoolRecord& a, const CaptureSpoolRecord& b) {
            return a.sourceId < b.sourceId;
        });
    }
    CaptureSpoolPendingView view;
    // Cuts the copies into chunks of at most chunkCapacity records. With capacity c and c + 1
    // copies, the first segment covers c entries and the second covers one. An empty list appends
    // no segment and gives an empty view.
    for (size_t begin = 0; begin < copies.size(); begin += CaptureSpoolPendingView::chunkCapacity) {
        auto chunk = std::make_shared<CaptureSpoolPendingView::Chunk>();
        const size_t end = std::min(copies.size(), begin + CaptureSpoolPendingView::chunkCapacity);
        for (size_t at = begin; at < end; ++at) {
            // The record is moved out of copies, which is not read again afterwards. The shared
            // pointers let copies of the view share the records.
            chunk->entries[at - begin] = std::make_shared<const CaptureSpoolRecord>(std::move(copies[at]));
        }
        view.appendSegment({chunk, 0, static_cast<uint32_t>(end - begin)});
    }
    return view;
}

// Marks the source as failed and lowers both the client lifecycle and the session state, if there
// is a session. It does not end a drain: the caller decides that. The mark goes away when a drain
// finds nothing left to send, which also recomputes the lifecycle from health.
void CaptureSessionController::degradeSource(const std::string& sourceId) {
    assertIsolated(__func__);
    streams_.stream(sourceId).deliveryFailed = true;
    setLifecycle(CaptureClientLifecycle::degraded);
    if (session_) session_->state = CaptureSessionState::degraded;
}

namespace {

// Turns "at or above" into "above the number before". For sequences 4, 5 and 7 and the value 5 it
// looks for the first position above 4, which is position 1. The smallest int64 has no number
// before it, so subtracting would overflow; as no sequence lies below it, begin is the answer.
size_t firstPositionAtOrAbove(const CaptureSpoolPendingView& view, size_t begin, size_t end, int64_t sequence) {
    return sequence <= std::numeric_limits<int64_t>::min() ? begin : firstPositionAbove(view, begin, end, sequence - 1);
}

// The same format is declared for whatever record is sent. Nothing here converts audio,
// ingestFrame merely encodes the bytes as base64, so a spooled record must already hold audio in
// this format.
CaptureAudioFormat wireAudioFormat() { return CaptureAudioFormat{"pcm_s16le", 16000, 1, 100}; }

// The delivery line is written at most once in this long.
constexpr int64_t deliveryLogIntervalMs = 1000;

}  // namespace

// ---- serialized sends ------------------------------------------------------------------

boost::asio::awaitable<CaptureGatewayMessage> CaptureSessionController::sendSerialized(CaptureIngestFrame frame,
                                                                                      std::string sessionToken) {
    assertIsolated(__func__);
    // Copied out first because the frame is moved into sendMessage, while the source id is still
    // needed afterwards to give the turn back.
    const std::string sourceId = frame.sourceId;
    // Waits for this source's turn, so two serialized sends of one source do not overlap. Whoever
    // gets the turn must return it, or later sends of the source wait for good: the branch below
    // does so on cancellation, settleSerializedSend does so after the send.
    co_await sendSerializer_.acquire(sourceId);
    // The wait for the turn may have been long, so cancellation is tested again before anything is
    // marked as offered. A send given up here leaves the cursors as they were.
    if (CaptureFoundation::isCurrentTaskCancelled()) {
        sendSerializer_.release(sourceId);
        throw CaptureFoundation::CancellationError();
    }
    // Recorded before the send and not undone on failure, so the cursor tells what was offered,
    // not what arrived. What was answered on the present connection is tracked apart, by
    // recordConnectionOffered.
    streams_.stream(sourceId).cursors.recordOffered(frame.sequence);
    std::optional<CaptureEvidenceTransportWait> wait;
    if (evidenceObserver_) {
        wait = evidenceObserver_->beginTransportWait(frame.sourceKind, frame.sourceEpoch,
                                                     CaptureEvidenceSequenceRange{frame.sequence, frame.sequence}, 1);
    }
    // Taken after the turn was won, right before the send. Read any earlier, it could name a
    // connection that was replaced during the wait, and a good answer would then be thrown away.
    const uint64_t connectionEpoch = gatewayConnectionEpoch_;
    const int64_t sequence = frame.sequence;
    std::optional<CaptureGatewayMessage> answer;
    std::exception_ptr failure;
    try {
        answer = co_await transport_->sendMessage(std::move(frame), sessionToken);
    } catch (...) {
        // The exception is kept rather than passed on at once, because the evidence wait has to be
        // closed and the turn released first. settleSerializedSend does both and then rethrows it.
        failure = std::current_exception();
    }
    co_return settleSerializedSend(sourceId, sequence, connectionEpoch, wait, answer, failure);
}

boost::asio::awaitable<CaptureGatewayMessage> CaptureSessionController::sendSerializedBatch(
    const std::vector<CaptureIngestFrame>& frames, std::string sessionToken) {
    assertIsolated(__func__);
    // An empty batch has no first or last frame to read below. It is refused with the same error
    // as a transport without batch support, before the turn is taken.
    if (frames.empty() || !transportFeatures_.frameBatches) throw CaptureClientError::transportProtocolMismatch();
    // This is a reference into the caller's vector and is used after suspension points. The caller
    // has to keep the vector alive and unchanged until the coroutine ends; drain does so by
    // awaiting the call while its frames are in scope.
    const CaptureIngestFrame& first = frames.front();
    const int64_t lastSequence = frames.back().sequence;
    const std::string sourceId = first.sourceId;
    co_await sendSerializer_.acquire(sourceId);
    if (CaptureFoundation::isCurrentTaskCancelled()) {
        sendSerializer_.release(sourceId);
        throw CaptureFoundation::CancellationError();
    }
    // The last sequence alone stands for the whole batch. That holds because the frames are
    // expected to be consecutive, as contiguousFrameBatchSize picks them: a batch of 5 to 8 is
    // recorded as offered through 8.
    streams_.stream(sourceId).cursors.recordOffered(lastSequence);
    std::optional<CaptureEvidenceTransportWait> wait;
    if (evidenceObserver_) {
        wait = evidenceObserver_->beginTransportWait(frames.back().sourceKind, frames.back().sourceEpoch,
                                                     CaptureEvidenceSequenceRange{first.sequence, lastSequence},
                                                     static_cast<int64_t>(frames.size()));
    }
    const uint64_t connectionEpoch = gatewayConnectionEpoch_;
    std::optional<CaptureGatewayMessage> answer;
    std::exception_ptr failure;
    try {
        // Done while the source's turn is held and before the batch leaves, so no other serialized
        // send of the source can slip in between. An exception from it counts as a failed send and
        // gets the same settlement.
        co_await resyncBatchSendTurn(first, sessionToken);
        CaptureIngestFrameBatch batch;
        // A copy, because the caller needs its frames again to match them with the
        // acknowledgement.
        batch.frames = frames;
        answer = co_await transportFeatures_.frameBatches->sendBatchMessage(std::move(batch), sessionToken);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return settleSerializedSend(sourceId, lastSequence, connectionEpoch, wait, answer, failure);
}

// The common ending of single and batch sends. It closes the evidence wait, releases the source's
// turn, and then returns the answer or throws. The caller must hold the turn and must pass an
// answer whenever failure is empty, since the answer is dereferenced without a check.
CaptureGatewayMessage CaptureSessionController::settleSerializedSend(const std::string& sourceId, int64_t through,
                                                                   uint64_t connectionEpoch,
                                                                   std::optional<CaptureEvidenceTransportWait>& wait,
                                                                   std::optional<CaptureGatewayMessage>& answer,
                                                                   std::exception_ptr failure) {
    assertIsolated(__func__);
    // Resetting the wait after it is finished means that a second call would report nothing, so
    // one wait is closed at most once.
    const auto close = [this, &wait](bool received) {
        if (wait && evidenceObserver_) evidenceObserver_->finishTransportWait(*wait, received);
        wait.reset();
    };
    if (failure) {
        close(false);
        sendSerializer_.release(sourceId);
        std::rethrow_exception(failure);
    }
    // An answer counts if the connection is still the one the send started on. Offered progress is
    // recorded before the turn is released, so the next sender of the source already sees it when
    // it decides on a resync.
    if (gatewayConnectionEpoch_ == connectionEpoch) {
        recordConnectionOffered(sourceId, through, connectionEpoch);
        close(true);
        sendSerializer_.release(sourceId);
        return std::move(*answer);
    }
    // The connection was replaced while the answer was under way. Applying it would mix the old
    // connection's progress into the new one's cursors, so the answer is dropped and the caller
    // sees a failed send. The wait is closed as not received.
    CaptureDiagnostics::event("delivery_fence", "reason=replaced_connection kind=response");
    close(false);
    sendSerializer_.release(sourceId);
    throw CaptureClientError::invalidState();
}

// Returns the length of the leading run that may travel as one batch: same session, source, kind
// and epoch, with sequences rising by one. Sequences 5, 6, 7 and 9 with a maximum of 8 give 3,
// because 9 does not follow 7. A list that is not empty yields at least 1, even for a maximum of
// 0.
size_t CaptureSessionController::contiguousFrameBatchSize(std::span<const CaptureSpoolRecord> records,
                                                          size_t maximumCount) {
    if (records.empty()) return 0;
    const CaptureSpoolRecord& head = records.front();
    size_t count = 1;
    for (; count < records.size() && count < maximumCount; ++count) {
        const CaptureSpoolRecord& next = records[count];
        if (next.sessionId != head.sessionId || next.sourceId != head.sourceId || next.sourceKind != head.sourceKind ||
            next.sourceEpoch != head.sourceEpoch || next.sequence != records[count - 1].sequence + 1) {
            break;
        }
    }
    return count;
}

// Tells whether a send made under this token and generation no longer belongs to the current
// writer. A cleared token counts as replaced. A missing session does not, so callers have to check
// for that themselves.
bool CaptureSessionController::writerWasReplaced(const std::string& sessionToken, int64_t writerGeneration) const {
    if (!session_) return false;
    if (!gatewaySessionToken_ || *gatewaySessionToken_ != sessionToken) return true;
    return session_->writerGeneration != writerGeneration;
}

// Writes the diagnostic line and nothing more; the caller has to leave its loop itself.
void CaptureSessionController::yieldReplacedWriter(const std::string& phase) const {
    CaptureDiagnostics::event("live_drain", "phase=" + phase + " outcome=writer_replaced");
}

// ---- outbound frames and telemetry -----------------------------------------------------

CaptureIngestFrame CaptureSessionController::ingestFrame(const CaptureSpoolRecord& record, int64_t writerGeneration,
                                                         bool replay) {
    assertIsolated(__func__);
    CaptureIngestFrame frame;
    frame.protocolVersion = 1;
    frame.sessionId = record.sessionId;
    // The generation comes from the caller and not from the record. A record that waited in the
    // spool across a change of writer therefore goes out under the writer that sends it now.
    frame.writerGeneration = writerGeneration;
    frame.sourceId = record.sourceId;
    frame.sourceKind = record.sourceKind;
    frame.sourceEpoch = record.sourceEpoch;
    frame.sequence = record.sequence;
    frame.eventId = record.eventId;
    frame.sourceTimestampMs = record.sourceTimestampMs;
    frame.capturedAtMs = record.createdAtMs;
    frame.freshness = outboundFreshness(record.sourceId, record.sourceKind, record.sourceEpoch);
    // The field is left at its default when the frame is not a replay, so just the marked frames
    // carry a value set here.
    if (replay) frame.replay = true;
    // The optional fields below are filled if the matching version was negotiated, and some also
    // depend on the kind of source. Evidence kept in the spool therefore does not reach a gateway
    // that did not agree to receive it.
    if (negotiated_.speakerEvidenceVersion == 1) frame.voiceEvidence = record.voiceEvidence;
    if (negotiated_.platformEvidenceVersion == 1 && record.sourceKind == CaptureSourceKind::meetingAudio) {
        frame.platformEvidence = record.platformEvidence;
        frame.platformRoster = record.platformRoster;
    }
    if (negotiated_.gatewayTwoLaneVersion == 1) {
        if (record.sourceKind == CaptureSourceKind::microphone) frame.echoVerified = record.echoVerified;
        frame.hostTimeMs = record.hostTimeMs;
    }
    frame.audioBase64 = CaptureFoundation::base64::encode(record.audio.span());
    frame.audioFormat = wireAudioFormat();
    return frame;
}

// Returns the sequences that lie further back than the negotiated live tail, counting 100 ms per
// record from the newest. With a tail of 250 and five records the offsets are 0, 100, 200, 300 and
// 400, so the two oldest are marked. An offset equal to the tail is not marked. Without a
// negotiated tail, or with from past the end, the set is empty.
std::set<int64_t> CaptureSessionController::replayMarkedSequences(const std::vector<CaptureSpoolRecord>& records,
                                                                  size_t from) const {
    std::set<int64_t> marked;
    if (!negotiated_.replayLiveTailMs || from >= records.size()) return marked;
    std::vector<int64_t> sequences;
    sequences.reserve(records.size() - from);
    for (size_t at = from; at < records.size(); ++at) sequences.push_back(records[at].sequence);
    std::stable_sort(sequences.begin(), sequences.end(), std::greater<>());
    int64_t offset = 0;
    for (int64_t sequence : sequences) {
        if (offset > *negotiated_.replayLiveTailMs) marked.insert(sequence);
        // The offset grows per record, not by the distance between sequences, so a hole in the
        // numbering does not push older records further back. The addition saturates instead of
        // wrapping into a small offset that would look live.
        offset = CaptureFoundation::saturatingAdd(offset, int64_t{100});
    }
    return marked;
}

// Writes the throttled delivery line after an acknowledged send. It is telemetry, so a failure to
// read the spool ends it quietly and does not reach the send path that called it.
void CaptureSessionController::recordDelivery(const std::string& sessionId, const std::string& sourceId,
                                              int64_t batchSize, int64_t startedAtNanoseconds) {
    assertIsolated(__func__);
    if (!spool_) return;
    // At most one line a second: the pending view is taken only for it.
    const int64_t now = clock_->nowMilliseconds();
    // The first test lets the line through if the wall clock was set back; otherwise logging could
    // fall silent until the clock caught up. With a last line at 5000, a call at 5900 is skipped,
    // while calls at 6000 and at 4000 both log.
    if (lastDeliveryLogAtMs_ && *lastDeliveryLogAtMs_ <= now &&
        now - *lastDeliveryLogAtMs_ < deliveryLogIntervalMs) {
        return;
    }
    CaptureSpoolPendingView pending;
    try {
        pending = pendingView(sessionId, sourceId);
    } catch (...) {
        return;
    }
    // Set after the view was read, so a failed read does not use up the interval and the next
    // delivery may try again.
    lastDeliveryLogAtMs_ = now;
    // The age is that of the first pending record in the view. It is clamped at 0, since a wall
    // clock that was set back can put the record's creation time in the future.
    const int64_t oldest =
        pending.empty() ? 0 : std::max<int64_t>(0, CaptureFoundation::saturatingSub(now, pending.front().createdAtMs));
    const int64_t elapsed = std::max<int64_t>(0, (continuousNowNanoseconds() - startedAtNanoseconds) / 1'000'000);
    CaptureDiagnostics::event("capture_delivery", "pending_count=" + std::to_string(pending.size()) +
                                                      " oldest_pending_ms=" + std::to_string(oldest) +
                                                      " batch_size=" + std::to_string(batchSize) +
                                                      " ack_duration_ms=" + std::to_string(elapsed),
                              CaptureDiagnostics::Level::info, "recordDelivery(sessionId:sourceId:batchSize:startedAt:)");
}

void CaptureSessionController::emitStartLatencyTerminal(const std::string& outcome) {
    assertIsolated(__func__);
    // While source marks are still awaited the outcome is parked instead of emitted. The first
    // parked outcome stays: if "live" is already waiting, a later one is ignored.
    if (!startLatencyAwaitingSourceMarks_) {
        emitStartLatency(outcome);
    } else if (!startLatencyPendingOutcome_) {
        startLatencyPendingOutcome_ = outcome;
    }
}

// ---- send cursors (the acknowledgements are CaptureDurableDelivery's) -----------------

std::optional<int64_t> CaptureSessionController::nextFrameSequence(const std::string& sourceId) const {
    // Throws rather than returning an empty value, so a caller can tell a missing session from
    // cursors that have no next sequence to give. A source without an acknowledgement counts as 0.
    if (!session_) throw CaptureClientError::invalidState();
    return streams_.cursors(sourceId).nextFrameSequence(valueOr0(session_->acknowledgements, sourceId));
}

// Used by drain when dual watermarks are negotiated and there is no session token. What the lost
// connection had accepted without making it durable may have to go out again, so the drain reads
// its cursors after this call.
void CaptureSessionController::rebaseSendCursorOnDurable(const std::string& sourceId) {
    assertIsolated(__func__);
    streams_.stream(sourceId).cursors.rebaseSendOnDurable();
}

// Called once an answer has come in, in contrast to recordOffered, which runs before the send. The
// epoch test keeps a late caller from crediting the current connection with frames sent on an
// earlier one.
void CaptureSessionController::recordConnectionOffered(const std::string& sourceId, int64_t through,
                                                       uint64_t connectionEpoch) {
    assertIsolated(__func__);
    if (connectionEpoch != gatewayConnectionEpoch_) return;
    streams_.stream(sourceId).cursors.recordConnectionOffered(through);
}

boost::asio::awaitable<void> CaptureSessionController::resyncBatchSendTurn(const CaptureIngestFrame& first,
                                                                          std::string sessionToken) {
    assertIsolated(__func__);
    if (!transportFeatures_.batchTurnResync) co_return;
    const CaptureStreamCursors cursors = streams_.cursors(first.sourceId);
    // The highest sequence that needs nothing more on this connection, either because it was
    // offered here or because it is durable. Missing cursors count as 0.
    const int64_t covered =
        std::max(cursors.connectionOffered().value_or(0), std::max<int64_t>(0, cursors.durable().value_or(0)));
    // The turn may be moved to the first frame if everything before it is accounted for. For a
    // first sequence of 21, a covered value of 20 passes, whereas 15 leaves 16 to 20 open, so the
    // transport's turn is left alone and the hole is not skipped.
    if (covered < first.sequence - 1) co_return;
    transportFeatures_.batchTurnResync->resyncBatchSendTurn(first.sessionId, first.writerGeneration, first.sourceId,
                                                            first.sequence, sessionToken);
}

// ---- gaps owed by the drain ------------------------------------------------------------

std::optional<CaptureSessionGap> CaptureSessionController::pendingGap(const std::string& sessionId,
                                                                      const std::string& sourceId) {
    assertIsolated(__func__);
    if (!spoolFeatures_.gapTracking) return std::nullopt;
    std::optional<CaptureSessionGap> earliest;
    for (const CaptureSessionGap& gap : spoolFeatures_.gapTracking->pendingGaps(sessionId, sourceId)) {
        // The spool's list is not assumed to be sorted, so the earliest gap is searched for. On
        // equal starts the first one listed is kept.
        if (!earliest || gap.startSequence < earliest->startSequence) earliest = gap;
    }
    // The next sequence the durable cursor waits for. With durable at 10 it is 11: a gap starting
    // at 11 or below is due now, while a gap starting at 13 has to wait until 11 and 12 are
    // durable. The addition saturates at the top of the range.
    const int64_t due = CaptureFoundation::saturatingAdd(streams_.cursors(sourceId).durable().value_or(0), int64_t{1});
    if (earliest && earliest->startSequence <= due) return earliest;
    return std::nullopt;
}

std::optional<int64_t> CaptureSessionController::gapBoundary(const std::string& sessionId, const std::string& sourceId) {
    assertIsolated(__func__);
    if (!spoolFeatures_.gapTracking) return std::nullopt;
    std::optional<int64_t> earliest;
    for (const CaptureSessionGap& gap : spoolFeatures_.gapTracking->pendingGaps(sessionId, sourceId)) {
        earliest = std::min(earliest.value_or(gap.startSequence), gap.startSequence);
    }
    // The counterpart of pendingGap, with the same due value and the opposite test. For the same
    // state one of the two methods at most returns something: either the earliest gap is due, or
    // it is a boundary that records must not cross yet.
    const int64_t due = CaptureFoundation::saturatingAdd(streams_.cursors(sourceId).durable().value_or(0), int64_t{1});
    if (earliest && *earliest > due) return earliest;
    return std::nullopt;
}

void CaptureSessionController::scheduleDrainIfGapWaits(const std::string& sessionId, const std::string& sourceId) {
    assertIsolated(__func__);
    if (!spoolFeatures_.gapTracking) return;
    // A failed read is swallowed because this call is a mere nudge. A drain reads the gaps itself
    // and there handles a failure by degrading the source.
    try {
        if (pendingGap(sessionId, sourceId)) scheduleDrain(sourceId);
    } catch (...) {
    }
}

// ---- the drain run ---------------------------------------------------------------------

void CaptureSessionController::finishDrainRun(const std::string& sourceId) {
    assertIsolated(__func__);
    CaptureDeliveredStream& stream = streams_.stream(sourceId);
    // Cleared before scheduleDrain is called. With the flag still set, that call would only
    // remember the request, and no run would be left to act on it. If a credential reconnect is
    // owed, scheduleDrain sets drainRequested again and the request survives.
    stream.draining = false;
    if (!stream.drainRequested) return;
    stream.drainRequested = false;
    scheduleDrain(sourceId);
}

// One drain run for a source. A pass picks either the gap that is due or the head batch of records
// and then tries to send it, with retries. State is read afresh in each pass because other work on
// the strand may change it at any suspension. The run ends when nothing is left, on a stop, on
// cancellation, or when the attempts are used up.
boost::asio::awaitable<void> CaptureSessionController::drain(std::string sourceId) {
    assertIsolated(__func__);
    // Numbers the runs so that a reconnect request can say which run it comes from. The counter
    // saturates instead of overflowing.
    drainGenerationSerial_ = CaptureFoundation::saturatingAdd(drainGenerationSerial_, int64_t{1});
    const int64_t drainGeneration = drainGenerationSerial_;
    if (!spool_) co_return;
    // Error is the stronger state, so a failed spool read must not lower it to degraded.
    const auto failedRead = [this, &sourceId]() {
        if (lifecycle_ != CaptureClientLifecycle::error) degradeSource(sourceId);
    };
    while (isRunningLifecycle(lifecycle_)) {
        // ---- one pass
        if (CaptureFoundation::isCurrentTaskCancelled() || !session_) co_return;
        const std::string sessionId = session_->sessionId;
        try {
            // A stored stop intent ends the drain before anything else is read, so records still
            // pending are left to the stop.
            if (spool_->stopIntent(sessionId)) co_return;
        } catch (...) {
            failedRead();
            co_return;
        }
        std::optional<CaptureSessionGap> gap;
        try {
            gap = pendingGap(sessionId, sourceId);
        } catch (...) {
            if (lifecycle_ == CaptureClientLifecycle::error) co_return;
            // The order matters: degradeSource sets the degraded state, and the branch below may
            // then raise it to error. The other way round, the error state would be overwritten.
            degradeSource(sourceId);
            if (clientErrorIs(std::current_exception(), CaptureClientError::Case::gapReconciliationUnavailable)) {
                setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
            }
            co_return;
        }
        std::vector<CaptureSpoolRecord> toSend;
        size_t liveRecordCount = 0;
        if (!gap) {
            std::optional<int64_t> boundary;
            CaptureSpoolPendingView pending;
            try {
                boundary = gapBoundary(sessionId, sourceId);
                pending = pendingView(sessionId, sourceId);
            } catch (...) {
                failedRead();
                co_return;
            }
            // Records at or above the boundary wait until the gap has been reported. With 11, 12
            // and 15 pending and a gap starting at 13, end is 2, so just 11 and 12 may go out.
            // When they are durable, pendingGap returns the gap.
            size_t end = boundary ? firstPositionAtOrAbove(pending, 0, pending.size(), *boundary) : pending.size();
            size_t begin = 0;
            bool nextPass = false;
            if (negotiated_.dualWatermarkVersion == 1) {
                // No token means that the next send goes over a new connection, so the send cursor
                // is rebased before the cursors are copied on the next line. Swapping the two
                // would plan the pass with the old accepted value.
                if (!gatewaySessionToken_) rebaseSendCursorOnDurable(sourceId);
                const CaptureStreamCursors cursors = streams_.cursors(sourceId);
                const int64_t accepted = cursors.accepted().value_or(0);
                if (!liveTransportPolicy_) {
                    begin = firstPositionAbove(pending, 0, end, accepted);
                } else {
                    // The plan reads the view's records in place; of the live
                    // ones only the head batch is copied out, so a pass costs
                    // no copy of the backlog.
                    std::vector<const CaptureSpoolRecord*> records;
                    records.reserve(end);
                    // These are pointers into the view, so pending has to outlive both the vector
                    // and the plan call.
                    for (size_t at = 0; at < end; ++at) records.push_back(&pending[at]);
                    size_t liveCount = 0;
                    const CaptureLiveRepairPlan plan =
                        CaptureLiveRepairScheduler(*liveTransportPolicy_)
                            .plan(records, accepted, cursors.durable().value_or(0), clock_->nowMilliseconds(),
                                  CaptureSessionController::drainBatchLimit, liveCount);
                    liveRecordCount = liveCount;
                    try {
                        // The plan's gaps are stored before anything is sent. If storing fails,
                        // the run ends with the source degraded, so no live record overtakes a gap
                        // that was not written down.
                        recordDeferredRepairRanges(plan.repairRecords, plan.deferredGaps);
                        std::vector<CaptureAudioRepairRecord> uncovered;
                        for (const CaptureAudioRepairRecord& record : plan.repairRecords) {
                            // A repair record that matches a deferred gap in all these fields was
                            // already stored together with that gap by the call above. Leaving it
                            // out here keeps it from being stored a second time by
                            // recordRepairRecords.
                            const bool covered = std::any_of(
                                plan.deferredGaps.begin(), plan.deferredGaps.end(), [&](const CaptureSessionGap& g) {
                                    return g.sessionId == record.sessionId && g.sourceId == record.sourceId &&
                                           g.sourceKind == record.sourceKind && g.sourceEpoch == record.sourceEpoch &&
                                           g.startSequence == record.startSequence &&
                                           g.endSequence == record.endSequence && g.startedAtMs == record.startedAtMs &&
                                           g.endedAtMs == record.endedAtMs;
                                });
                            if (!covered) uncovered.push_back(record);
                        }
                        recordRepairRecords(uncovered);
                        recordDiscardedGaps(plan.discardedGaps);
                    } catch (...) {
                        degradeSource(sourceId);
                        co_return;
                    }
                    // New gaps change what is due and where the boundary lies. The live records
                    // planned here are therefore dropped, and the next pass plans again with the
                    // gaps in place.
                    nextPass = !plan.deferredGaps.empty() || !plan.discardedGaps.empty();
                    toSend = plan.liveRecords;
                    begin = end;  // the plan chose the records
                }
            }
            if (nextPass) continue;
            if (begin < end) {
                // Only the head batch goes out per pass; the replay marks need
                // the whole backlog's size, not copies of it.
                const int64_t batchLimit = negotiated_.frameBatchVersion == 1 && transportFeatures_.frameBatches ? 8 : 1;
                // Eight records at most with batches, otherwise one. If a gap of numbering lies
                // within them, contiguousFrameBatchSize later sends just the leading part, and the
                // rest is picked up again by a following pass.
                const size_t take = std::min(end - begin, static_cast<size_t>(batchLimit));
                toSend.reserve(take);
                for (size_t at = begin; at < begin + take; ++at) toSend.push_back(pending[at]);
                // Counts the whole backlog and not just the records taken. The replay marks
                // measure the distance to the newest record, so the size of the batch alone would
                // make an old backlog look live.
                replayBacklogSize_ = end - begin;
            } else if (!toSend.empty()) {
                replayBacklogSize_ = liveRecordCount;
            }
            // Nothing may go out now, either because the backlog is empty or because the rest has
            // to wait. The source is healthy again, and the run ends; a new call of scheduleDrain
            // starts the next one.
            if (toSend.empty()) {
                streams_.stream(sourceId).deliveryFailed = false;
                setLifecycleFromHealth();
                co_return;
            }
        }

        // ---- attempts
        DrainStep outcome = DrainStep::end;
        // At least one attempt is made even if the policy gives zero or less; otherwise the loop
        // would end the run without trying to send.
        const int64_t maxAttempts = std::max<int64_t>(1, retryPolicy_.maxAttempts());
        for (int64_t attempt = 1; attempt <= maxAttempts; ++attempt) {
            if (CaptureFoundation::isCurrentTaskCancelled() || !isRunningLifecycle(lifecycle_)) co_return;
            // The attempt keeps its own copy of the token. handleSendFailure compares it with the
            // controller's token to see whether a reconnect has replaced it during the send.
            std::optional<std::string> token = gatewaySessionToken_;
            DrainStep step = DrainStep::end;
            if (!token) {
                std::exception_ptr failure;
                try {
                    // The request names this source as the excluded drain because this run is the
                    // one awaiting the reconnect and cannot finish before it returns.
                    const ReconnectRequest request{.excludingDrainSourceId = sourceId,
                                                   .coalescingRecentReconnect = true,
                                                   .drainGeneration = drainGeneration};
                    co_await reconnectTransport(request);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!failure) {
                    // A reconnect can return without leaving a token. Then another attempt is used
                    // up, with its delay. With a token the run starts a new pass, because the
                    // cursors and negotiated versions may have changed.
                    step = gatewaySessionToken_ ? DrainStep::nextPass : DrainStep::nextAttempt;
                } else if (CaptureFoundation::isCurrentTaskCancelled()) {
                    co_return;
                } else if (clientErrorIs(failure, CaptureClientError::Case::gatewayTerminal)) {
                    co_await fenceForAuthorityLoss("drain", sourceId, DrainWait::await);
                    co_return;
                } else if (gap) {
                    // For a gap the source is not degraded here. Even after a failure a token may
                    // be present, set by other work during the wait, and then a new pass can go on
                    // at once.
                    step = gatewaySessionToken_ ? DrainStep::nextPass : DrainStep::nextAttempt;
                } else {
                    if (isTerminalLifecycle(lifecycle_)) co_return;
                    degradeSource(sourceId);
                    step = gatewaySessionToken_ ? DrainStep::nextPass : DrainStep::nextAttempt;
                }
            } else if (gap) {
                std::exception_ptr failure;
                try {
                    const AcknowledgedStop noStop{};
                    co_await sendGap(*gap, *token, noStop);
                } catch (...) {
                    failure = std::current_exception();
                }
                step = DrainStep::nextPass;
                if (failure) {
                    const FailedSend failed{.kind = CaptureSendKind::gap, .sourceId = sourceId, .attemptToken = token};
                    step = co_await handleSendFailure(failure, failed);
                }
            } else {
                if (!session_) co_return;
                const int64_t writerGeneration = session_->writerGeneration;
                const bool batches = negotiated_.frameBatchVersion == 1 && transportFeatures_.frameBatches != nullptr;
                // The span points into toSend and is also handed to handleSendFailure, so toSend
                // must stay unchanged until the attempt is settled. A retry builds its frames
                // again from the same records.
                const std::span<const CaptureSpoolRecord> batch(toSend.data(),
                                                                batches ? contiguousFrameBatchSize(toSend, 8) : 1);
                std::vector<CaptureIngestFrame> frames;
                frames.reserve(batch.size());
                for (size_t at = 0; at < batch.size(); ++at) {
                    // Position from the newest record of the backlog, 100 ms a frame.
                    const int64_t fromNewest = static_cast<int64_t>(replayBacklogSize_) - 1 - static_cast<int64_t>(at);
                    // With a backlog of 50 and a tail of 3000, the first record is 49 places from
                    // the newest, which makes 4900 ms, so it is a replay. A record 30 places away
                    // gives exactly 3000 and is still live.
                    const bool replay = negotiated_.replayLiveTailMs && fromNewest * 100 > *negotiated_.replayLiveTailMs;
                    frames.push_back(ingestFrame(batch[at], writerGeneration, replay));
                }
                if (frames.empty()) co_return;
                std::exception_ptr failure;
                // The pipelined run reads the spool itself and does not use the frames built
                // above. With dual watermarks the drain stays with one batch at a time, so each
                // answer moves the cursors before the next batch is chosen.
                if (batches && negotiated_.dualWatermarkVersion != 1) {
                    try {
                        co_await drainPipelinedFrameBatches(sourceId, *token, writerGeneration);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                } else {
                    const int64_t startedAt = continuousNowNanoseconds();
                    try {
                        std::optional<CaptureGatewayMessage> reply;
                        if (batches) {
                            reply = co_await sendSerializedBatch(frames, *token);
                        } else {
                            reply = co_await sendSerialized(frames.front(), *token);
                        }
                        co_await handleSerializedReply(sourceId, std::move(*reply), frames, startedAt);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                step = DrainStep::nextPass;
                if (failure) {
                    const FailedSend failed{.kind = CaptureSendKind::frame,
                                            .sourceId = sourceId,
                                            .attemptToken = token,
                                            .writerGeneration = writerGeneration,
                                            .batch = batch};
                    step = co_await handleSendFailure(failure, failed);
                }
            }
            if (step != DrainStep::nextAttempt) {
                outcome = step;
                break;
            }
            // No delay follows the last attempt, since nothing would be tried after it.
            if (attempt < maxAttempts) {
                co_await retrySleeper_->sleep(retryPolicy_.delayMilliseconds(attempt));
            }
        }
        // Attempts that run out leave the outcome at end, so the run stops here. The records wait
        // for the next call of scheduleDrain, for example from the delivery watchdog.
        if (outcome != DrainStep::nextPass) co_return;
    }
}

// Handles the one answer to a serialized send: an acknowledgement, a stop control that carries
// one, or an error. Any other message is a mismatch. Exceptions go to the catch in drain and from
// there to handleSendFailure, which picks the next step. The frames must not be empty.
boost::asio::awaitable<void> CaptureSessionController::handleSerializedReply(const std::string& sourceId,
                                                                            CaptureGatewayMessage reply,
                                                                            const std::vector<CaptureIngestFrame>& frames,
                                                                            int64_t startedAtNanoseconds) {
    assertIsolated(__func__);
    const CaptureIngestFrame& last = frames.back();
    const auto applyAndRecord = [&](const CaptureIngestAck& ack) {
        durableDelivery_.applyAcknowledgement(ack, frames, AcknowledgementForm::batch);
        recordFirstAcknowledgedFrame(last.writerGeneration);
        recordDelivery(last.sessionId, last.sourceId, static_cast<int64_t>(frames.size()), startedAtNanoseconds);
    };
    if (const CaptureIngestAck* ack = reply.asAcknowledgement()) {
        applyAndRecord(*ack);
        co_return;
    }
    if (const CaptureStopControlMessage* control = reply.asControl()) {
        if (!handoff_ || !session_) throw CaptureClientError::invalidState();
        // The control is validated, and its acknowledgement required, before anything is applied.
        // A control that does not fit therefore leaves the cursors untouched.
        validateStopControl(*control, *handoff_, session_->sources, CaptureTerminalFinalization::refused,
                            negotiated_.dualWatermarkVersion);
        if (!control->acknowledgement) throw CaptureClientError::acknowledgementMismatch();
        // The batch's progress is applied before the stop is handled, so the stop starts from
        // cursors that already include these frames.
        applyAndRecord(*control->acknowledgement);
        co_await handleRemoteStop(*control, sourceId, ControlPollCancellation::cancel);
        co_return;
    }
    if (const CaptureGatewayErrorMessage* error = reply.asError()) {
        throw error->clientError(liveTransportPolicy_.has_value());
    }
    throw CaptureClientError::acknowledgementMismatch();
}

boost::asio::awaitable<CaptureSessionController::DrainStep> CaptureSessionController::handleSendFailure(
    std::exception_ptr error, const FailedSend& send) {
    assertIsolated(__func__);
    // The ladder reads the controller at each of its rungs.
    class Session final : public CaptureSendFailureSession {
    public:
        Session(CaptureSessionController& controller, const std::exception_ptr& error, const FailedSend& send)
            : controller_(controller), error_(error), send_(send) {}

        bool taskCancelled() const override { return CaptureFoundation::isCurrentTaskCancelled(); }
        bool lifecycleEnding() const override { return isTerminalLifecycle(controller_.lifecycle_); }
        // False means that the controller has moved on to another token, or has none, since the
        // attempt began. The ladder can thus tell a failure of the present connection from one of
        // a connection already replaced.
        bool holdsAttemptToken() const override { return controller_.gatewaySessionToken_ == send_.attemptToken; }
        bool keepsAttemptWriterGeneration() const override {
            return controller_.session_ && controller_.session_->writerGeneration == send_.writerGeneration;
        }
        void markTransportStalled() override { controller_.transportStalled_ = true; }
        // Storing the gaps can throw. The exception becomes a result value here, so the ladder can
        // choose a rung for it instead of being cut short.
        CaptureAmbiguousDispositionResult recordAmbiguousDisposition() override {
            try {
                const AmbiguousDisposition disposition =
                    controller_.recordAmbiguousProviderDisposition(error_, send_.batch);
                return disposition.recordedGap ? CaptureAmbiguousDispositionResult::recordedGap
                                               : CaptureAmbiguousDispositionResult::noGap;
            } catch (...) {
                return CaptureAmbiguousDispositionResult::failed;
            }
        }
        void clearToken() override { controller_.gatewaySessionToken_.reset(); }
        void degradeSource() override { controller_.degradeSource(send_.sourceId); }
        void failSession() override {
            controller_.setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
        }

    private:
        // References are enough because the session object is used by one plain call that does not
        // suspend, while the error and the send are still held by the caller.
        CaptureSessionController& controller_;
        const std::exception_ptr& error_;
        const FailedSend& send_;
    };
    Session session(*this, error, send);
    const CaptureSendFailureOutcome outcome = applySendFailureLadder(send.kind, classifySendFailure(error), session);
    // A failed spooled send comes from the drain of its own source. That drain is awaiting this
    // method, so a fence that waits for drains has to leave it out. An unspooled send has no such
    // drain.
    const std::optional<std::string> excludedDrain =
        send.kind == CaptureSendKind::unspooled ? noDrainExcluded : std::optional<std::string>(send.sourceId);
    // The ladder is an ordinary function and cannot await. It names the fence in its outcome, and
    // the awaiting is done here. After a fence the run ends.
    switch (outcome) {
        case CaptureSendFailureOutcome::end: co_return DrainStep::end;
        case CaptureSendFailureOutcome::nextPass: co_return DrainStep::nextPass;
        case CaptureSendFailureOutcome::nextAttempt: co_return DrainStep::nextAttempt;
        case CaptureSendFailureOutcome::fenceTerminalProvider:
            co_await fenceForTerminalProviderFailure(error, excludedDrain, DrainWait::await);
            co_return DrainStep::end;
        case CaptureSendFailureOutcome::fenceAuthorityLoss:
            co_await fenceForAuthorityLoss("drain", excludedDrain, DrainWait::await);
            co_return DrainStep::end;
    }
    co_return DrainStep::end;
}

namespace {

// The events of one pipelined run, produced by its children on the strand
// and consumed by the body in the order they finished.
struct PipelineEvent {
    // A response carries the message and the frames it answers. A failure carries the error and
    // leaves the frames empty, because they are moved into the event on success alone. A tick
    // carries neither.
    enum class Kind { response, tick, failure } kind = Kind::tick;
    std::vector<CaptureIngestFrame> frames;
    int64_t startedAtNanoseconds = 0;
    std::optional<CaptureGatewayMessage> message;
    std::exception_ptr error;
};

// State shared by the pipelined run and its children. The children hold it weakly, so one that
// finishes after the run has gone drops its event. It has no lock and relies on all access
// happening on the strand.
struct PipelineGroup {
    std::vector<PipelineEvent> events;  // in finishing order; consumed from the front
    // An index moves on instead of the front element being erased. The queue is empty when
    // consumed equals the number of events; entries before it have been moved from.
    size_t consumed = 0;
    std::optional<CaptureFoundation::CaptureContinuation<void>> waiter;
    std::vector<CaptureFoundation::CaptureTask<void>> children;
    // Counts children that have not finished, the tick included, so it can be higher than the
    // number of batches in flight. At zero with an empty queue nothing could wake the run any
    // more.
    int64_t running = 0;

    // The event is stored and counted before the waiter is woken, so the run finds it at once. The
    // waiter is taken out of its slot first because the resumed run may install a new one, which a
    // later reset would destroy.
    void finish(PipelineEvent event) {
        events.push_back(std::move(event));
        running -= 1;
        if (waiter) {
            auto parked = std::move(*waiter);
            waiter.reset();
            parked.resume();
        }
    }
};

}  // namespace

// Sends several batches of a source without waiting for each answer. It fills a window of at most
// 16 batches and 64 frames, then handles one event at a time and refills. It does not take the
// source's turn in the send serializer. Answers may finish in any order, and one is applied when
// its event is consumed.
boost::asio::awaitable<void> CaptureSessionController::drainPipelinedFrameBatches(std::string sourceId,
                                                                                 std::string sessionToken,
                                                                                 int64_t writerGeneration) {
    assertIsolated(__func__);
    if (!spool_ || !transportFeatures_.frameBatches || !session_) throw CaptureClientError::invalidState();
    // Copied before the pause below, so the starting cursor reflects the acknowledgements at
    // entry, whatever happens to the session during the wait.
    const std::map<std::string, int64_t> acknowledgements = session_->acknowledgements;
    const bool waited = co_await runtime_.timers().sleepFor(100);
    if (!waited) throw CaptureFoundation::CancellationError();
    // The highest sequence this run has handed out. It moves ahead of the acknowledgements, and
    // that keeps records which are sent but still pending in the spool from being picked twice.
    int64_t cursor = 0;
    if (const std::optional<int64_t> accepted = streams_.cursors(sourceId).accepted();
        negotiated_.dualWatermarkVersion == 1 && accepted) {
        cursor = *accepted;
    } else if (auto found = acknowledgements.find(sourceId); found != acknowledgements.end()) {
        cursor = found->second;
    }
    // The cursors a handshake resets no longer describe answers sent before
    // it: a run that sees a new connection yields to the next pass.
    const uint64_t connectionEpoch = gatewayConnectionEpoch_;
    auto group = std::make_shared<PipelineGroup>();
    int64_t batchesInFlight = 0;
    int64_t framesInFlight = 0;
    bool tickPending = false;
    CaptureGatewayFrameBatchTransport* batchTransport = transportFeatures_.frameBatches;
    // Keeps the transport alive for the children.
    std::shared_ptr<CaptureGatewayTransport> transportHold = transport_;
    // Errors are kept here instead of leaving at once, because the children have to be cancelled
    // and joined before the coroutine ends.
    std::exception_ptr ending;
    bool remoteStop = false;
    std::optional<CaptureStopControlMessage> stopControl;
    try {
        for (;;) {
            // ---- the scheduling step
            if (!isRunningLifecycle(lifecycle_)) break;
            if (CaptureFoundation::isCurrentTaskCancelled()) throw CaptureFoundation::CancellationError();
            if (writerWasReplaced(sessionToken, writerGeneration) || gatewayConnectionEpoch_ != connectionEpoch) {
                yieldReplacedWriter("schedule");
                break;
            }
            // With a session present, the check above has already compared token and generation
            // and would have left the loop. What remains to be caught here is a session that has
            // disappeared, and that is an error, not a quiet yield.
            if (!session_ || gatewaySessionToken_ != sessionToken || session_->writerGeneration != writerGeneration) {
                throw CaptureClientError::transportProtocolMismatch();
            }
            const std::string sessionId = session_->sessionId;
            if (spool_->stopIntent(sessionId)) break;
            std::optional<int64_t> firstGap;
            if (spoolFeatures_.gapTracking) {
                for (const CaptureSessionGap& gap : spoolFeatures_.gapTracking->pendingGaps(sessionId, sourceId)) {
                    firstGap = std::min(firstGap.value_or(gap.startSequence), gap.startSequence);
                }
            }
            const CaptureSpoolPendingView pending = pendingView(sessionId, sourceId);
            // The view is read again in each round, so records spooled since the last round join
            // the window. Those up to the cursor are skipped even though they are still pending.
            size_t begin = firstPositionAbove(pending, 0, pending.size(), cursor);
            // A gap caps the window at its start, since the records behind it must not go out
            // before it is reported. Searching from begin, along with the max, keeps end from
            // falling below begin.
            const size_t end = firstGap ? std::max(begin, firstPositionAtOrAbove(pending, begin, pending.size(), *firstGap))
                                        : pending.size();
            bool windowFull = false;
            while (batchesInFlight < 16 && framesInFlight < 64 && begin < end) {
                // With 60 frames in flight the next batch may hold 4 instead of 8, so the frame
                // limit is not exceeded. The loop condition guarantees room for at least one.
                const int64_t room = std::min<int64_t>(8, 64 - framesInFlight);
                std::vector<CaptureSpoolRecord> batch;
                batch.push_back(pending[begin]);
                for (size_t at = begin + 1; at < end && static_cast<int64_t>(batch.size()) < room; ++at) {
                    const CaptureSpoolRecord& next = pending[at];
                    const CaptureSpoolRecord& head = batch.front();
                    if (next.sessionId != head.sessionId || next.sourceId != head.sourceId ||
                        next.sourceKind != head.sourceKind || next.sourceEpoch != head.sourceEpoch ||
                        next.sequence != batch.back().sequence + 1) {
                        break;
                    }
                    batch.push_back(next);
                }
                // Replay marks count records from the newest pending one.
                const size_t backlog = end - begin;
                std::vector<CaptureIngestFrame> frames;
                frames.reserve(batch.size());
                for (size_t at = 0; at < batch.size(); ++at) {
                    const int64_t fromNewest = static_cast<int64_t>(backlog) - 1 - static_cast<int64_t>(at);
                    const bool replay = negotiated_.replayLiveTailMs && fromNewest * 100 > *negotiated_.replayLiveTailMs;
                    frames.push_back(ingestFrame(batch[at], writerGeneration, replay));
                }
                // Advanced before the child is spawned. If the batch fails, the cursor is not set
                // back: the run ends, and a later pass starts from the acknowledgements again.
                cursor = batch.back().sequence;
                streams_.stream(sourceId).cursors.recordOffered(cursor);
                begin += batch.size();
                batchesInFlight += 1;
                framesInFlight += static_cast<int64_t>(frames.size());
                std::optional<CaptureEvidenceTransportWait> wait;
                std::shared_ptr<CaptureNativeEvidenceObserver> observer = evidenceObserver_;
                if (observer) {
                    wait = observer->beginTransportWait(batch.back().sourceKind, batch.back().sourceEpoch,
                                                        CaptureEvidenceSequenceRange{batch.front().sequence,
                                                                                     batch.back().sequence},
                                                        static_cast<int64_t>(frames.size()));
                }
                // Counted before the spawn, because finish subtracts one when the child is done.
                group->running += 1;
                CaptureFoundation::CaptureRuntime* runtime = &runtime_;
                std::weak_ptr<PipelineGroup> weakGroup = group;
                // The child owns what it needs, namely the frames, the token, the evidence wait
                // and a hold on the transport. It hands its result over as an event and does not
                // touch the controller.
                auto child = [weakGroup, batchTransport, transportHold, frames = std::move(frames), sessionToken,
                              wait, observer, runtime]() mutable -> boost::asio::awaitable<void> {
                    PipelineEvent event;
                    event.startedAtNanoseconds = runtime->continuousClock().nowNanoseconds();
                    try {
                        CaptureIngestFrameBatch message;
                        // The message gets a copy because the original frames travel back in the
                        // event, where the run needs them to match the acknowledgement.
                        message.frames = frames;
                        event.message = co_await batchTransport->sendBatchMessage(std::move(message), sessionToken);
                        event.kind = PipelineEvent::Kind::response;
                        event.frames = std::move(frames);
                        if (wait && observer) observer->finishTransportWait(*wait, true);
                    } catch (...) {
                        event.kind = PipelineEvent::Kind::failure;
                        event.error = std::current_exception();
                        if (wait && observer) observer->finishTransportWait(*wait, false);
                    }
                    if (auto owner = weakGroup.lock()) owner->finish(std::move(event));
                };
                group->children.push_back(CaptureFoundation::CaptureTask<void>::spawn(strand(), std::move(child)));
                if (batchesInFlight >= 16) {
                    windowFull = true;
                    break;
                }
            }
            // Nothing could be sent and no answer is due, so the run is finished. The drain then
            // makes another pass, which deals with a due gap or finds the source empty.
            if (batchesInFlight == 0) break;
            // While the window has room, a tick wakes the run after 100 ms to look for new records
            // even if no answer has come. tickPending keeps it to one at a time. With a full
            // window an answer must come first, so no tick is needed.
            if (!windowFull && batchesInFlight < 16 && framesInFlight < 64 && !tickPending) {
                tickPending = true;
                group->running += 1;
                CaptureFoundation::CaptureRuntime* runtime = &runtime_;
                std::weak_ptr<PipelineGroup> weakGroup = group;
                auto tick = [weakGroup, runtime]() -> boost::asio::awaitable<void> {
                    const bool slept = co_await runtime->timers().sleepFor(100);
                    PipelineEvent event;
                    event.kind = slept ? PipelineEvent::Kind::tick : PipelineEvent::Kind::failure;
                    if (!slept) event.error = std::make_exception_ptr(CaptureFoundation::CancellationError());
                    if (auto owner = weakGroup.lock()) owner->finish(std::move(event));
                };
                group->children.push_back(CaptureFoundation::CaptureTask<void>::spawn(strand(), std::move(tick)));
            }
            // ---- the next event
            if (group->consumed == group->events.size()) {
                if (group->running == 0) break;
                auto install = [group](CaptureFoundation::CaptureContinuation<void> waiter) {
                    group->waiter = std::move(waiter);
                };
                // A cancelled run wakes up to end at its next scheduling step.
                CaptureFoundation::CaptureStrand wakeStrand = strand();
                // The cancel callback posts to the strand because the waiter belongs to it. If an
                // event has woken the run in the meantime, the slot is empty and the posted call
                // does nothing, so the continuation is not resumed twice.
                std::function<void()> onCancel = [group, wakeStrand]() {
                    boost::asio::post(wakeStrand, [group]() {
                        if (!group->waiter) return;
                        auto parked = std::move(*group->waiter);
                        group->waiter.reset();
                        parked.resume();
                    });
                };
                boost::asio::awaitable<void> wait = CaptureFoundation::withContinuation<void>(std::move(install));
                co_await CaptureFoundation::withTaskCancellationHandler(std::move(wait), std::move(onCancel));
            }
            // A wake-up by cancellation brings no event. Going back to the top lets the scheduling
            // step see the cancellation and throw.
            if (group->consumed == group->events.size()) continue;
            PipelineEvent event = std::move(group->events[group->consumed]);
            group->consumed += 1;
            if (event.kind == PipelineEvent::Kind::tick) {
                tickPending = false;
                continue;
            }
            if (event.kind == PipelineEvent::Kind::failure) {
                if (event.frames.empty() && tickPending && CaptureFoundation::isCancellation(event.error)) {
                    tickPending = false;
                }
                // Once the writer was replaced, failures of its sends are expected. The run yields
                // without an error, so the drain goes on to its next pass instead of the failure
                // ladder.
                if (writerWasReplaced(sessionToken, writerGeneration)) {
                    yieldReplacedWriter("response");
                    break;
                }
                std::rethrow_exception(event.error);
            }
            batchesInFlight -= 1;
            framesInFlight -= static_cast<int64_t>(event.frames.size());
            // An answer can still arrive for batches sent before a new handshake. It must not be
            // applied to cursors that now describe another connection, so it is dropped and the
            // run yields.
            if (gatewayConnectionEpoch_ != connectionEpoch) {
                yieldReplacedWriter("response");
                break;
            }
            if (event.frames.empty()) throw CaptureClientError::acknowledgementMismatch();
            const CaptureIngestFrame& last = event.frames.back();
            const CaptureGatewayMessage& message = *event.message;
            if (const CaptureIngestAck* ack = message.asAcknowledgement()) {
                durableDelivery_.applyAcknowledgement(*ack, event.frames, AcknowledgementForm::batch);
                recordFirstAcknowledgedFrame(last.writerGeneration);
                recordDelivery(last.sessionId, last.sourceId, static_cast<int64_t>(event.frames.size()),
                               event.startedAtNanoseconds);
                continue;
            }
            if (const CaptureStopControlMessage* control = message.asControl()) {
                if (!handoff_ || !session_) throw CaptureClientError::invalidState();
                validateStopControl(*control, *handoff_, session_->sources, CaptureTerminalFinalization::refused,
                                    negotiated_.dualWatermarkVersion);
                if (!control->acknowledgement) throw CaptureClientError::acknowledgementMismatch();
                durableDelivery_.applyAcknowledgement(*control->acknowledgement, event.frames, AcknowledgementForm::batch);
                recordFirstAcknowledgedFrame(last.writerGeneration);
                recordDelivery(last.sessionId, last.sourceId, static_cast<int64_t>(event.frames.size()),
                               event.startedAtNanoseconds);
                // The stop is just noted here. It is carried out after the loop, when the
                // remaining children have been cancelled and joined, so no batch of this run is
                // still under way when the stop is handled.
                remoteStop = true;
                stopControl = *control;
                break;
            }
            if (const CaptureGatewayErrorMessage* error = message.asError()) {
                throw error->clientError(liveTransportPolicy_.has_value());
            }
            throw CaptureClientError::acknowledgementMismatch();
        }
    } catch (...) {
        ending = std::current_exception();
    }
    // Ending: the children are cancelled and joined; late answers are dropped
    // and their frames stay spooled for a later pass.
    std::vector<CaptureFoundation::CaptureTask<void>> children;
    // Cancelling all children before joining the first lets them wind down together. Joining one
    // by one after each cancel would add up their delays.
    children.swap(group->children);
    for (auto& child : children) child.cancel();
    for (auto& child : children) co_await child.join();
    // The error comes before the stop: if both were set, the exception would win and the remote
    // stop would not be handled here.
    if (ending) std::rethrow_exception(ending);
    if (remoteStop && stopControl) {
        co_await handleRemoteStop(*stopControl, sourceId, ControlPollCancellation::cancel);
    }
}

// ---- the delivery watchdog -------------------------------------------------------------

void CaptureSessionController::scheduleDeliveryWatchdog() {
    assertIsolated(__func__);
    // Restarts the watchdog from nothing. The old windows and the last tick are dropped, so the
    // first check neither finds a stall from earlier nor takes the pause before the restart for
    // sleep. After shutdown the old task is retired and no new one starts.
    retire(deliveryWatchdogTask_);
    streams_.clearDeliveryWatches();
    deliveryWatchLastTick_.reset();
    if (shutDown_) return;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    std::shared_ptr<CaptureRetrySleeper> sleeper = deliveryWatchdogSleeper_;
    deliveryWatchdogTask_.spawn(strand(), [weak, sleeper](int64_t generation) {
        return [weak, sleeper, generation]() -> boost::asio::awaitable<void> {
            for (;;) {
                // The loop holds the sleeper but no strong reference to the controller while it
                // sleeps. The controller can therefore be destroyed between checks, and the lock
                // that follows ends the loop.
                co_await sleeper->sleep(5000);
                if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
                auto self = weak.lock();
                if (!self) co_return;
                const bool keep = co_await self->checkDeliveryProgress();
                if (!keep || CaptureFoundation::isCurrentTaskCancelled()) {
                    // A watchdog that ends on its own frees its slot. A cancelled one leaves the
                    // slot alone, since it may already belong to a newer watchdog.
                    if (!keep) self->deliveryWatchdogTask_.clearIfCurrent(generation);
                    co_return;
                }
            }
        };
    });
}

// One watchdog check. It returns false when the lifecycle is no longer running, which ends the
// loop, and true otherwise, even when it could not judge anything. Normally it compares the time
// since each source last made durable progress with a threshold and reconnects if one of them is
// over it.
boost::asio::awaitable<bool> CaptureSessionController::checkDeliveryProgress() {
    assertIsolated(__func__);
    if (!isRunningLifecycle(lifecycle_)) co_return false;
    const int64_t liveness = static_cast<int64_t>(livenessClock_->nowNanoseconds() / 1'000'000);
    const int64_t host = static_cast<int64_t>(monotonicClock_->nowNanoseconds() / 1'000'000);
    const auto storeTick = [this, liveness, host]() { deliveryWatchLastTick_ = DeliveryWatchTick{liveness, host}; };
    if (deliveryWatchLastTick_) {
        // The time by which one clock ran ahead of the other since the last tick is taken as time
        // asleep. If liveness advanced by 65000 ms and host by 5000 ms, that makes 60000 ms. Above
        // 2000 ms the windows restart, because the sources had no chance to deliver during that
        // time.
        const int64_t asleep = CaptureFoundation::saturatingSub(
            CaptureFoundation::saturatingSub(liveness, deliveryWatchLastTick_->livenessMs),
            CaptureFoundation::saturatingSub(host, deliveryWatchLastTick_->hostMs));
        if (asleep > 2000) {
            restartDeliveryWindows();
            CaptureDiagnostics::event("delivery_watchdog", "phase=wake_grace asleep_ms=" + std::to_string(asleep));
            storeTick();
            co_return true;
        }
    }
    if (!spool_ || !session_) {
        storeTick();
        co_return true;
    }
    CaptureSpoolPendingView pending;
    try {
        pending = pendingView(session_->sessionId);
    } catch (...) {
        storeTick();
        co_return true;
    }
    // Per source: position of its first record, and how many it has.
    struct Owed {
        size_t first = 0;
        size_t count = 0;
        int64_t oldestCreatedAtMs = 0;
    };
    std::map<std::string, Owed> owed;
    for (size_t at = 0; at < pending.size(); ++at) {
        const CaptureSpoolRecord& record = pending[at];
        // Inserts the source with its first position and a count of 0, or finds the entry already
        // there; the next line counts the record in both cases. The first position and the oldest
        // time are kept apart, as the first record need not be the oldest.
        auto [entry, fresh] = owed.try_emplace(record.sourceId, Owed{at, 0, record.createdAtMs});
        entry->second.count += 1;
        entry->second.oldestCreatedAtMs = std::min(entry->second.oldestCreatedAtMs, record.createdAtMs);
        (void)fresh;
    }
    // A source that owes nothing cannot stall. The mark makes a later check open a fresh window
    // when records appear again, so idle time is not counted as a stall.
    for (auto& [sourceId, stream] : streams_) {
        if (stream.deliveryWatch && owed.count(sourceId) == 0) {
            stream.deliveryWatch->owed = CaptureDeliveryWatch::Owed::nothing;
        }
    }
    const bool rotating = credentialRotationInProgress_;
    const bool reconnecting = reconnectTask_.isPresent();
    const bool connectedIdle = gatewaySessionToken_ && !reconnecting && !rotating;
    const bool drainsQuiet = !streams_.anyDrainPending();
    // Records are waiting, there is no connection, and neither a reconnect nor a drain is at work
    // on it. Starting the drains is enough, since a drain without a token reconnects on its own.
    const bool disconnectedQuiet = !gatewaySessionToken_ && !reconnecting && !rotating && drainsQuiet && !owed.empty();
    if (disconnectedQuiet) {
        CaptureDiagnostics::event("delivery_watchdog",
                                  "phase=replay reason=disconnected sources=" + std::to_string(owed.size()));
        for (const auto& [sourceId, entry] : owed) scheduleDrain(sourceId);
        storeTick();
        co_return true;
    }
    const int64_t deadline =
        liveTransportPolicy_ ? liveTransportPolicy_->acknowledgementDeadlineMilliseconds() : int64_t{30000};
    // The acknowledgement deadline plus 5000 ms, but at least 15000. Without a live policy the
    // deadline is 30000, which gives 35000; a deadline of 8000 gives 13000 and is raised to 15000.
    const int64_t base = std::max<int64_t>(15000, CaptureFoundation::saturatingAdd(deadline, int64_t{5000}));
    bool stalled = false;
    for (const auto& [sourceId, entry] : owed) {
        CaptureDeliveredStream& stream = streams_.stream(sourceId);
        if (!stream.deliveryWatch) {
            stream.deliveryWatch = CaptureDeliveryWatch{liveness, CaptureDeliveryWatch::Owed::records, 0};
            continue;
        }
        CaptureDeliveryWatch& watch = *stream.deliveryWatch;
        if (watch.owed == CaptureDeliveryWatch::Owed::nothing) {
            watch.windowStartMs = liveness;
            watch.owed = CaptureDeliveryWatch::Owed::records;
            continue;
        }
        // The window keeps running during a reconnect or a credential rotation but is not judged,
        // because the lack of progress then has a known cause.
        if (!connectedIdle) continue;
        // The threshold doubles with each stall, up to three times. A base of 35000 gives 35000,
        // 70000, 140000 and then 280000, so a source that does not recover causes reconnects less
        // and less often. markDurableProgress sets the count back to 0.
        const int64_t shift = std::min<int64_t>(watch.stalls, 3);
        // Tests before shifting whether the result would fit, since a shift past the int64 range
        // would give a meaningless threshold.
        const int64_t threshold = base > (std::numeric_limits<int64_t>::max() >> shift)
                                      ? std::numeric_limits<int64_t>::max()
                                      : base << shift;
        const int64_t since = CaptureFoundation::saturatingSub(liveness, watch.windowStartMs);
        if (since < threshold) continue;
        stalled = true;
        watch.stalls += 1;
        const CaptureSpoolRecord& first = pending[entry.first];
        CaptureDiagnostics::event(
            "delivery_stall",
            "reason=no_progress source=" + kindName(first.sourceKind) + " oldest_ms=" +
                std::to_string(std::max<int64_t>(
                    0, CaptureFoundation::saturatingSub(clock_->nowMilliseconds(), entry.oldestCreatedAtMs))) +
                " since_durable_ms=" + std::to_string(since) + " pending=" + std::to_string(entry.count) +
                " accepted=" + std::to_string(stream.cursors.accepted().value_or(0)) +
                " durable=" + std::to_string(stream.cursors.durable().value_or(0)) +
                " stalls=" + std::to_string(watch.stalls) +
                " lifecycle=" + std::string(lifecycleName(lifecycle_)),
            CaptureDiagnostics::Level::error);
        // A new window starts at the stall, so the same silence is not reported again at the next
        // check.
        watch.windowStartMs = liveness;
        watch.owed = CaptureDeliveryWatch::Owed::records;
    }
    if (!stalled) {
        storeTick();
        co_return true;
    }
    // Cleared before the close suspends, so work that runs meanwhile does not send with the token
    // of a connection being shut down. One stalled source is enough to replace the connection for
    // all.
    gatewaySessionToken_.reset();
    co_await transport_->close();
    std::exception_ptr failure;
    try {
        const ReconnectRequest request{};
        co_await reconnectTransport(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        CaptureDiagnostics::event("delivery_watchdog",
                                  "phase=reconnect outcome=failure code=" + CaptureDiagnostics::code(failure));
    }
    // Done even after a failed reconnect, which is merely logged. The drains go over all known
    // sources, not just the stalled ones, because the others lost their connection too.
    for (const auto& [kind, source] : sources_) scheduleDrain(source->sourceId());
    storeTick();
    co_return true;
}

// Opens a new window now and clears the stall count, which brings the threshold back to its base.
// What the source owes is carried over, or set to nothing for a source without a watch, and the
// next check corrects it.
void CaptureSessionController::markDurableProgress(const std::string& sourceId) {
    assertIsolated(__func__);
    const int64_t now = static_cast<int64_t>(livenessClock_->nowNanoseconds() / 1'000'000);
    std::optional<CaptureDeliveryWatch>& watch = streams_.stream(sourceId).deliveryWatch;
    const CaptureDeliveryWatch::Owed owed = watch ? watch->owed : CaptureDeliveryWatch::Owed::nothing;
    watch = CaptureDeliveryWatch{now, owed, 0};
}

void CaptureSessionController::restartDeliveryWindows() {
    assertIsolated(__func__);
    const int64_t now = static_cast<int64_t>(livenessClock_->nowNanoseconds() / 1'000'000);
    for (auto& [sourceId, stream] : streams_) {
        // Only the start moves. The stall count stays, because waking from sleep is no proof that
        // delivery works again.
        if (stream.deliveryWatch) stream.deliveryWatch->windowStartMs = now;
    }
}


void CaptureSessionController::recordFirstAcknowledgedFrame(int64_t writerGeneration) {
    assertIsolated(__func__);
    // An acknowledgement for frames of an earlier writer says nothing about the start of the
    // current one, so it is ignored.
    if (!startLatencyRecorder_ || !session_ || session_->writerGeneration != writerGeneration) return;
    startLatencyRecorder_->mark(CaptureStartLatencyRecorder::Stage::firstFrameSent, monotonicClock_->nowNanoseconds());
    if (startLatencyAwaitingSourceMarks_) {
        // An outcome that was parked earlier is not replaced by "live". This is the same
        // first-wins rule as in emitStartLatencyTerminal.
        if (!startLatencyPendingOutcome_) startLatencyPendingOutcome_ = "live";
    } else {
        emitStartLatency("live");
    }
}

void CaptureSessionController::retireGapPrefixes(const std::string& sessionId, const std::string& sourceId,
                                                 int64_t durableThrough) {
    assertIsolated(__func__);
    // Sequences start counting at 1 here, so a durable value of 0 or below covers nothing.
    if (durableThrough < 1 || !spool_ || !spoolFeatures_.gapTracking) return;
    for (CaptureSessionGap gap : spoolFeatures_.gapTracking->pendingGaps(sessionId, sourceId)) {
        if (gap.startSequence > durableThrough) continue;
        // The loop works on a copy, so the clipped end describes just the part now covered. For a
        // gap from 5 to 12 and a durable value of 8, the part from 5 to 8 is acknowledged and 9 to
        // 12 remains owed. A gap from 9 on was skipped above.
        gap.endSequence = std::min(gap.endSequence, durableThrough);
        spoolFeatures_.gapTracking->acknowledgeGap(gap);
    }
}

// ---- gap requests ----------------------------------------------------------------------

CaptureGapRequest CaptureSessionController::gapRequest(const CaptureSessionGap& gap) const {
    assertIsolated(__func__);
    CaptureGapRequest request;
    request.sessionId = gap.sessionId;
    // The session is read without a check, so the caller must make sure there is one. sendGap does
    // this before it builds the request.
    request.writerGeneration = session_->writerGeneration;
    request.sourceId = gap.sourceId;
    request.sourceKind = gap.sourceKind;
    // The epoch passes through the source's cursors and may differ from the one stored in the gap,
    // so the request and not the gap tells what was sent. applyGapAcknowledgement gets both for
    // that reason.
    request.sourceEpoch = streams_.cursors(gap.sourceId).gapRequestEpoch(gap.sourceEpoch);
    request.startSequence = gap.startSequence;
    request.endSequence = gap.endSequence;
    request.startedAtMs = gap.startedAtMs;
    request.endedAtMs = gap.endedAtMs;
    request.reason = gap.reason;
    return request;
}

// Reports one gap and applies its acknowledgement. If gaps cannot be reported at all, by version,
// transport, missing session or reason, it throws before taking a turn. Gaps share the send
// serializer with frames, so a gap does not overlap a serialized frame send of the same source.
boost::asio::awaitable<void> CaptureSessionController::sendGap(CaptureSessionGap gap, std::string sessionToken,
                                                              AcknowledgedStop stop) {
    assertIsolated(__func__);
    if (negotiated_.gapReconciliationVersion != 1 || !transportFeatures_.gaps || !session_ ||
        !CaptureGapRequest::isReconcilable(gap.reason)) {
        throw CaptureClientError::gapReconciliationUnavailable();
    }
    const CaptureGapRequest request = gapRequest(gap);
    co_await sendSerializer_.acquire(gap.sourceId);
    if (CaptureFoundation::isCurrentTaskCancelled()) {
        sendSerializer_.release(gap.sourceId);
        throw CaptureFoundation::CancellationError();
    }
    const uint64_t connectionEpoch = gatewayConnectionEpoch_;
    std::optional<CaptureGapAcknowledgement> answer;
    std::exception_ptr failure;
    try {
        answer = co_await transportFeatures_.gaps->sendGap(request, sessionToken);
    } catch (...) {
        failure = std::current_exception();
    }
    // The turn is released before the result is looked at, so it is given back on success, on
    // failure and for a replaced connection alike.
    sendSerializer_.release(gap.sourceId);
    if (failure) std::rethrow_exception(failure);
    // The same fence as for frames: an acknowledgement from a replaced connection is not applied.
    // Nothing suspends between this test and applyGapAcknowledgement, so the connection cannot
    // change in between.
    if (gatewayConnectionEpoch_ != connectionEpoch) {
        CaptureDiagnostics::event("delivery_fence", "reason=replaced_connection kind=gap");
        throw CaptureClientError::invalidState();
    }
    durableDelivery_.applyGapAcknowledgement(*answer, request, gap, stop);
}

// Handles a failure after which it is unknown whether the provider consumed the records. Simply
// sending them again could deliver them twice, so the interval is stored as gaps or repair records
// instead. Other errors, an empty batch, a missing live policy or a session without dual
// watermarks give a result with nothing recorded.
CaptureSessionController::AmbiguousDisposition CaptureSessionController::recordAmbiguousProviderDisposition(
    std::exception_ptr error, std::span<const CaptureSpoolRecord> records) {
    assertIsolated(__func__);
    AmbiguousDisposition result;
    if (negotiated_.dualWatermarkVersion != 1 || !liveTransportPolicy_ || records.empty()) return result;
    // An exception_ptr does not show its type, so it is thrown again to be examined. Errors of
    // other types end in the catch-all and count as not ambiguous.
    try {
        std::rethrow_exception(error);
    } catch (const CaptureClientError& caught) {
        if (!caught.is(CaptureClientError::Case::providerFailure) || !caught.failure() ||
            caught.failure()->consumptionCertainty != CaptureProviderConsumptionCertainty::unknown) {
            return result;
        }
    } catch (...) {
        return result;
    }
    std::vector<CaptureSpoolRecord> sorted(records.begin(), records.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CaptureSpoolRecord& a, const CaptureSpoolRecord& b) { return a.sequence < b.sequence; });
    const CaptureLiveRepairPlan plan =
        CaptureLiveRepairScheduler(*liveTransportPolicy_).planAmbiguousProviderInterval(sorted);
    if (!plan.deferredGaps.empty()) recordDeferredRepairRanges(plan.repairRecords, plan.deferredGaps);
    recordDiscardedGaps(plan.discardedGaps);
    // recordedGap tells handleSendFailure's ladder that the spool now holds a gap for these
    // records. recorded is wider and is also true when the plan has repair records without a gap.
    result.recordedGap = !plan.deferredGaps.empty() || !plan.discardedGaps.empty();
    result.recorded = result.recordedGap || !plan.repairRecords.empty();
    return result;
}

}  // namespace CaptureClientCore
