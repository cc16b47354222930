// The lanes of meeting-mix and two-lane sessions: where each admitted chunk
// lands on its lane's timeline (repeats, short advances, drift, the floor,
// the frame clock), its placement on the mixer or as a spooled lane frame,
// its lane recording, and the lane diagnostics and repair counters.

#include <algorithm>
#include <utility>

#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "CaptureClientCore/pilot/LaneRecorderFactory.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace SessionSupport;

namespace {

constexpr int64_t frameMs = 100;
// An advance of 99 ms or more counts as a full frame, so a jitter of 1 ms needs no repair; 98 ms
// and below counts as short.
constexpr int64_t shortAdvanceLimitMs = 99;
// Bounds the sum of absorbed overlaps, not one overlap. With stamps 90 ms apart each frame adds 10
// ms, so twenty fit and the next short one is dropped.
constexpr int64_t driftLimitMs = 200;
constexpr int64_t dropStreakLimit = 3;
constexpr int64_t crossLaneLookbackMs = 500;
// The 200 ms of headroom lets the end of an accepted placement, placement plus one 100 ms frame,
// be computed without overflow.
constexpr int64_t timestampCeiling = std::numeric_limits<int64_t>::max() - 200;
constexpr int64_t shiftLogIntervalMs = 60000;
constexpr int64_t ingressWindowMs = 60000;

LaneRecorderEvent::Lane recorderLane(CaptureSourceKind kind) {
    return kind == CaptureSourceKind::microphone ? LaneRecorderEvent::Lane::mic : LaneRecorderEvent::Lane::meeting;
}

}  // namespace

// An existing session decides by its own version; the negotiated starting version counts only
// while there is none.
bool CaptureSessionController::isTwoLaneSession() const {
    return session_ ? session_->twoLaneVersion == 1 : negotiated_.startingTwoLaneVersion == 1;
}

// Earliest time at which the lane's next frame may start. It combines where this lane already ends
// with how far the other lanes have come, so a lane far behind is pulled to within 500 ms of them.
int64_t CaptureSessionController::mixLaneFloorMs(CaptureSourceKind kind) const {
    int64_t own = 0;
    if (isTwoLaneSession()) {
        const CaptureLaneRecord* lane = lanes_.find(kind);
        // A lane with no record, or with nothing placed yet, starts from 0.
        own = lane ? lane->lastPlacedEndMs.value_or(0) : 0;
    } else {
        // In a mix, time the mixer has already committed is closed to every lane, so the floor is
        // the later of that and this lane's own input end.
        own = std::max(meetingMixer_.committedEndMs(), meetingMixer_.inputEnd(kind).value_or(0));
    }
    const std::optional<int64_t> other = lanes_.lastPlacedEndOfOtherLanes(kind);
    if (!other) return own;
    // If another lane ends at 10000 and this one at 9200, the floor is 9500; if this one ends at
    // 9800, its own end wins.
    return std::max(own, CaptureFoundation::saturatingSub(*other, crossLaneLookbackMs));
}

// Decides drop or keep from the raw stamps first, then computes the placement, then hands the
// frame to the spool or the mixer. The lane counters for a kept frame change only after that
// handover succeeds, so a refused frame leaves no trace of having been placed.
void CaptureSessionController::placeMixLaneChunk(const CaptureAudioChunk& chunk, const CaptureSourceDescriptor& descriptor,
                                                 const std::optional<CaptureEvidenceCallbackArrival>& arrival, int64_t now) {
    assertIsolated(__func__);
    const CaptureSourceKind kind = descriptor.sourceKind;
    const std::string& sourceId = descriptor.sourceId;
    const int64_t epoch = descriptor.sourceEpoch;
    CaptureLaneRecord& lane = lanes_.lane(kind);
    CaptureLaneRepairCounters& repair = lane.repair;

    // 1, 2. The raw timestamp and its range.
    const int64_t startedAtMs = session_ ? session_->startedAtMs : 0;
    // Without a source stamp the chunk is stamped with the time since the session started, held at
    // 0 if the clock reads earlier than the start.
    const int64_t raw = chunk.sourceTimestampMs ? *chunk.sourceTimestampMs
                                                : std::max<int64_t>(0, CaptureFoundation::saturatingSub(now, startedAtMs));
    const bool fallback = !chunk.sourceTimestampMs || chunk.sourceTimestampIsFallback;
    // Shared by both range checks: the raw stamp here and the computed placement further down.
    auto invalidFrameDrop = [&]() {
        repair.invalidTimestampDrops += 1;
        noteMixLaneDrop(kind, epoch, {.kindName = "invalidFrame", .rawTimestampMs = raw});
    };
    if (raw < 0 || raw >= timestampCeiling) {
        invalidFrameDrop();
        return;
    }

    // 3, 4. Repeats, short advances and drift.
    CaptureDeliveredStream& stream = streams_.stream(sourceId);
    const std::optional<RawMixTimestamp> previous = stream.lastRawMixTimestamp;
    // Drift is measured within one epoch; the first chunk of a source or of a new epoch starts
    // with the full 200 ms allowance.
    if (!previous || previous->sourceEpoch != epoch) repair.overlapShiftDriftMs = 0;
    int64_t shift = 0;
    bool overlapReanchor = false;
    // Two stamps are comparable only when both come from the source itself and share an epoch. A
    // fallback stamp reflects arrival time, so its spacing says nothing about repeated audio.
    if (previous && previous->sourceEpoch == epoch && !previous->isFallback && !fallback) {
        const int64_t delta = CaptureFoundation::saturatingSub(raw, previous->rawTimestampMs);
        // Same or earlier stamp than the last placed chunk. The stored stamp stays as it is, so
        // the next chunk is still compared with the last one that was placed.
        if (delta <= 0) {
            repair.overlapDrops += 1;
            repair.duplicateDrops += 1;
            noteMixLaneDrop(kind, epoch,
                            {.kindName = "duplicate",
                             .rawTimestampMs = raw,
                             .rawDeltaMs = delta,
                             .expectedMs = frameMs,
                             .overlapMs = CaptureFoundation::saturatingSub(frameMs, delta)});
            return;
        }
        if (delta < shortAdvanceLimitMs) {
            // Delta is 1 to 98 here, so the overlap is 2 to 99 ms.
            const int64_t overlap = frameMs - delta;
            const int64_t drift = repair.overlapShiftDriftMs;
            if (drift + overlap <= driftLimitMs) {
                // The shift is not added to the timestamp here; it is remembered for the counters,
                // and the placement itself comes from the continued timestamp and the floor below.
                shift = overlap;
            } else if (previous->dropStreak < dropStreakLimit) {
                // The stamp stays the last placed one (of this epoch, not a
                // fallback), one drop further into its streak.
                RawMixTimestamp dropped = *previous;
                // The streak grows only while chunks stay within 98 ms of the same placed stamp.
                // With the allowance used up and a last placed stamp of 1000, chunks at 1020, 1040
                // and 1060 are dropped.
                dropped.dropStreak += 1;
                stream.lastRawMixTimestamp = dropped;
                repair.overlapDrops += 1;
                noteMixLaneDrop(kind, epoch,
                                {.kindName = "overlap",
                                 .rawTimestampMs = raw,
                                 .rawDeltaMs = delta,
                                 .expectedMs = frameMs,
                                 .overlapMs = overlap});
                return;
            } else {
                // After three drops the next short chunk is kept, 1080 in that example, so a
                // source that keeps advancing in small steps cannot silence its lane for good.
                overlapReanchor = true;
            }
        }
    }

    // 5, 6. The continued placement, never below the lane's floor.
    const std::optional<OutgoingFrame> savedFrame = stream.lastOutgoingFrame;
    // These copies must be taken before the continued timestamp is computed, because that call
    // updates the stream.
    const std::optional<int64_t> savedOffset = stream.timestampOffsetMs;
    const std::optional<int64_t> savedSentEnd = stream.lastSentFrameEndMs;
    // Undoes what placing the frame set on the stream, and its raw
    // timestamp once that is recorded.
    enum class RawTimestamp { unrecorded, recorded };
    // Without this, a frame that was refused would still hold its time on the stream, and the next
    // chunk would be continued from audio that exists nowhere.
    auto rollBack = [&](RawTimestamp rawTimestamp) {
        stream.lastOutgoingFrame = savedFrame;
        stream.timestampOffsetMs = savedOffset;
        stream.lastSentFrameEndMs = savedSentEnd;
        if (rawTimestamp == RawTimestamp::recorded) stream.lastRawMixTimestamp = previous;
    };
    // The floor is read before this frame is placed, so it reflects earlier frames only.
    const int64_t floor = mixLaneFloorMs(kind);
    const ContinuedTimestamp continued = continuedSourceTimestampMs(raw, sourceId, epoch, now, frameMs, floor);
    const int64_t placement = continued.timestampMs;
    const int64_t reanchoredBy = continued.reanchoredByMs;

    // 7, 8.
    if (placement >= timestampCeiling) {
        // The new raw stamp has not been stored yet at this point, so there is none to take back.
        rollBack(RawTimestamp::unrecorded);
        invalidFrameDrop();
        return;
    }
    // Storing the stamp also sets the drop streak back to 0. The fallback flag goes with it, so
    // that the next chunk is not measured against a stamp the source did not give.
    stream.lastRawMixTimestamp = RawMixTimestamp{epoch, raw, fallback, 0};

    // 9. The frame clock of the meeting-audio lane.
    if (kind == CaptureSourceKind::meetingAudio && platformCueHub_) {
        const uint64_t hostNow = monotonicClock_->nowNanoseconds();
        // A moved frame breaks the earlier relation between lane time and wall time. This comes
        // first, so that a usable host time below can record a new relation from the same
        // placement on.
        if (reanchoredBy != 0) platformFrameClock_.markUntrusted(placement);
        // The comparison also protects the unsigned subtraction below: a host time later than the
        // current reading would wrap to a huge age.
        if (fallback || !chunk.sourceHostTimeNanoseconds || hostNow < *chunk.sourceHostTimeNanoseconds) {
            platformFrameClock_.markUntrusted(placement);
        } else {
            const int64_t ageMs = static_cast<int64_t>((hostNow - *chunk.sourceHostTimeNanoseconds) / 1'000'000);
            // The frame's wall time is the arrival time less its age: with now at 50000 and a host
            // time 120 ms old, the placement is tied to 49880.
            platformFrameClock_.record(placement, CaptureFoundation::saturatingSub(now, ageMs));
        }
    }

    // 10. Place it.
    std::optional<SpooledLaneFrame> spooled;
    if (isTwoLaneSession()) {
        spooled = spoolTwoLaneFrame(chunk, descriptor, placement, raw, fallback, now, arrival);
        if (!spooled) {
            // No result means the spool was full. The lane's time is given back and the
            // bookkeeping for placed frames is skipped.
            rollBack(RawTimestamp::recorded);
            return;
        }
    } else {
        CaptureAudioChunk laneChunk;
        laneChunk.data = chunk.data;
        laneChunk.sourceTimestampMs = placement;
        MixLaneProvenance provenance;
        provenance.echoCancellationVerified = chunk.echoCancellationVerified;
        // A fallback stamp is left out, so the mixer does not receive it as a source time.
        if (!fallback) provenance.rawSourceTimestampMs = raw;
        provenance.echoCancellationRefusal = chunk.echoCancellationRefusal;
        provenance.microphoneSilenced = chunk.microphoneSilenced;
        try {
            meetingMixer_.append(laneChunk, kind, now, provenance);
        } catch (const MeetingAudioMixer::Failure& failure) {
            rollBack(RawTimestamp::recorded);
            const bool late = failure.errorCase() == MeetingAudioMixer::Failure::Case::lateFrame;
            // A late or overlapping frame costs just this chunk and the session goes on; any other
            // mixer failure is passed to the caller.
            if (late || failure.errorCase() == MeetingAudioMixer::Failure::Case::overlappingFrame) {
                repair.overlapDrops += 1;
                std::optional<int64_t> delta;
                std::optional<int64_t> overlap;
                // The first chunk of a source has nothing to compare with, so both values stay
                // empty. With a previous stamp of 1000 and a raw stamp of 1060, the delta is 60
                // and the overlap 1100 - 1060 = 40.
                if (previous) {
                    delta = CaptureFoundation::saturatingSub(raw, previous->rawTimestampMs);
                    overlap = CaptureFoundation::saturatingSub(CaptureFoundation::saturatingAdd(previous->rawTimestampMs, frameMs), raw);
                }
                noteMixLaneDrop(kind, epoch,
                                {.kindName = late ? "lateFrame" : "overlappingFrame",
                                 .rawTimestampMs = raw,
                                 .rawDeltaMs = delta,
                                 .expectedMs = frameMs,
                                 .overlapMs = overlap});
                return;
            }
            // The mixer state is saved before the failure leaves this method.
            persistMeetingMixState();
            throw;
        }
        meetingMixStateUnsaved_ = true;
    }

    // 11 to 17. Records and bookkeeping.
    if (laneRecorder_) {
        recordPlacedLaneFrame(kind, descriptor, now, raw, fallback, placement, reanchoredBy, chunk, spooled);
    }
    // Drift is charged only now, once the frame is placed; a chunk the spool or mixer refused uses
    // up none of the allowance.
    if (shift >= 1) {
        repair.overlapShifts += 1;
        repair.overlapShiftedMs = CaptureFoundation::saturatingAdd(repair.overlapShiftedMs, shift);
        repair.overlapShiftDriftMs = CaptureFoundation::saturatingAdd(repair.overlapShiftDriftMs, shift);
        noteMixLaneShift(kind, epoch);
    }
    if (overlapReanchor) {
        repair.overlapReanchors += 1;
        // Keeping the frame starts a new allowance, so the following short advances are absorbed
        // again instead of being dropped at once.
        repair.overlapShiftDriftMs = 0;
        // Marked as kept, this reaches the log but adds nothing to the dropped packets and writes
        // no drop event to the lane recording.
        noteMixLaneDrop(kind, epoch,
                        {.kindName = "overlap_streak", .suffix = " reanchor=1", .frame = MixLaneFrame::kept});
    }
    recordNativeActivity(kind, epoch);
    // This end feeds the floor of the next frame: directly for this lane in a two-lane session,
    // and less 500 ms for the other lanes.
    lane.lastPlacedEndMs = CaptureFoundation::saturatingAdd(placement, frameMs);
    // Must follow the drop notes above, because it closes the lane's drop episode.
    noteMixLanePlacement(kind, epoch, reanchoredBy);
    recordMixLaneIngress(kind, livenessNowMs());
}

// Returns the sequence and platform evidence of the stored frame, or nothing if the spool was full
// and the session could go on. Other failures are thrown.
std::optional<CaptureSessionController::SpooledLaneFrame> CaptureSessionController::spoolTwoLaneFrame(
    const CaptureAudioChunk& chunk, const CaptureSourceDescriptor& descriptor, int64_t placementMs, int64_t rawTimestampMs,
    bool rawStampIsFallback, int64_t capturedAtMs, const std::optional<CaptureEvidenceCallbackArrival>& arrival) {
    assertIsolated(__func__);
    if (!spool_ || !session_) throw CaptureClientError::invalidState();
    const CaptureSourceKind kind = descriptor.sourceKind;
    const std::string& sourceId = descriptor.sourceId;
    auto listed = std::find_if(session_->sources.begin(), session_->sources.end(), [&](const CaptureSourceDescriptor& d) {
        return d.sourceId == sourceId && d.sourceKind == kind;
    });
    if (listed == session_->sources.end()) throw CaptureClientError::invalidState();
    // The epoch comes from the session's own source list, not from the descriptor passed in, so
    // record, event id and evidence agree with the session.
    const int64_t epoch = listed->sourceEpoch;
    std::optional<int64_t> sequence = nextFrameSequence(sourceId);
    if (!sequence) throw CaptureClientError::invalidState();
    // The sequence is issued before the append. If the append then fails for capacity, the number
    // is spent and becomes part of the gap instead of being reused for other audio.
    streams_.stream(sourceId).cursors.issue(*sequence);

    CaptureSpoolRecord record;
    record.sessionId = session_->sessionId;
    record.meetingId = session_->meetingId;
    record.sourceId = sourceId;
    record.sourceKind = kind;
    record.sourceEpoch = epoch;
    record.sequence = *sequence;
    record.eventId = frameEventId(session_->sessionId, sourceId, epoch, *sequence);
    record.sourceTimestampMs = placementMs;
    record.audio = chunk.data;
    record.createdAtMs = capturedAtMs;
    // Evidence is attached to meeting audio only, looked up by the wall time that the frame clock
    // gives for this placement.
    if (kind == CaptureSourceKind::meetingAudio && negotiated_.platformEvidenceVersion == 1 && platformCueHub_) {
        if (std::optional<PlatformFrameEvidence> frame =
                platformCueHub_->outgoingFrame(platformFrameClock_.wallStart(placementMs), clock_->nowMilliseconds())) {
            record.platformEvidence = frame->evidence;
            record.platformRoster = frame->roster;
        }
    }
    if (kind == CaptureSourceKind::microphone) record.echoVerified = chunk.echoCancellationVerified;
    // The record carries both times: its timestamp is the placement on the lane, this is the
    // source's own stamp, left empty when that was a fallback.
    if (!rawStampIsFallback) record.hostTimeMs = rawTimestampMs;
    // The exception is held here so that it can be sorted and handled outside the catch block and
    // still be rethrown unchanged.
    std::exception_ptr failure;
    try {
        spool_->append(record);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool capacity = false;
        try {
            std::rethrow_exception(failure);
        } catch (const CaptureSpoolError& error) {
            capacity = error.is(CaptureSpoolError::Case::capacityExceeded);
        } catch (...) {
        }
        if (!capacity) std::rethrow_exception(failure);
        // The frame is lost: degraded, a spoolFull gap of its sequence (runs
        // of lost frames merge into one gap), announced by the drain.
        handleSpoolAppendFailure(failure, record);
        // Handling the full spool can itself end in the error state or without a session; then the
        // original failure goes to the caller instead of being treated as one lost frame.
        if (lifecycle_ == CaptureClientLifecycle::error || !session_) std::rethrow_exception(failure);
        return std::nullopt;
    }
    // A stored frame ends the run of lost ones, so a later loss starts a new gap.
    endSpoolFullRun(sourceId);
    if (evidenceObserver_) evidenceObserver_->recordUnsent(kind, epoch, *sequence, arrival);
    scheduleDrain(sourceId);
    return SpooledLaneFrame{*sequence, record.platformEvidence, record.platformRoster};
}

void CaptureSessionController::recordPlacedLaneFrame(CaptureSourceKind kind, const CaptureSourceDescriptor& descriptor,
                                                     int64_t nowMs, int64_t rawTimestampMs, bool fallback,
                                                     int64_t placementMs, int64_t reanchoredByMs,
                                                     const CaptureAudioChunk& chunk,
                                                     const std::optional<SpooledLaneFrame>& spooled) {
    assertIsolated(__func__);
    if (!laneRecorder_) return;
    const int64_t epoch = descriptor.sourceEpoch;
    std::optional<int64_t>& announced = lanes_.lane(kind).recorderEpoch;
    // An empty value differs from any epoch, so the first frame is announced too. The event
    // precedes the frame, which lets a reader of the recording assign the frames that follow.
    if (announced != epoch) {
        announced = epoch;
        LaneRecorderEvent event{"epoch", nowMs};
        event.lane = recorderLane(kind);
        event.sourceId = descriptor.sourceId;
        event.epoch = epoch;
        laneRecorder_->recordEvent(event);
    }
    if (reanchoredByMs != 0) {
        LaneRecorderEvent event{"reanchor", nowMs};
        event.lane = recorderLane(kind);
        event.byMs = reanchoredByMs;
        event.fromT = placementMs;
        laneRecorder_->recordEvent(event);
    }
    LaneFrameHeader header;
    header.t = placementMs;
    header.rawT = rawTimestampMs;
    header.rawFallback = fallback;
    header.hostNs = chunk.sourceHostTimeNanoseconds;
    header.wallMs = nowMs;
    header.sourceId = descriptor.sourceId;
    header.epoch = epoch;
    header.reanchoredByMs = reanchoredByMs;
    header.echoVerified = chunk.echoCancellationVerified;
    if (chunk.echoCancellationRefusal) {
        header.echoRefusal = std::string(CaptureCapability::token(*chunk.echoCancellationRefusal));
    }
    // The sequence and evidence are recorded for meeting audio only; a microphone frame in a
    // two-lane session is spooled as well, but its header leaves them out.
    if (kind == CaptureSourceKind::meetingAudio && spooled && isTwoLaneSession()) {
        header.sequence = spooled->sequence;
        header.platformEvidence = spooled->platformEvidence;
        header.platformRoster = spooled->platformRoster;
    }
    laneRecorder_->recordLaneFrame(kind, header, chunk.data);
}

// ---- lane diagnostics -------------------------------------------------------------------

void CaptureSessionController::noteMixLaneDrop(CaptureSourceKind kind, int64_t sourceEpoch, const MixLaneDrop& drop) {
    assertIsolated(__func__);
    if (drop.rawTimestampMs && drop.frame == MixLaneFrame::dropped && laneRecorder_) {
        LaneRecorderEvent event{"drop", clock_->nowMilliseconds()};
        event.lane = recorderLane(kind);
        event.reason = std::string(drop.kindName);
        event.rawT = *drop.rawTimestampMs;
        laneRecorder_->recordEvent(event);
    }
    std::optional<CaptureMixLaneDropEpisode>& reported = lanes_.lane(kind).dropEpisode;
    if (!reported) reported.emplace();
    CaptureMixLaneDropEpisode& episode = *reported;
    // A kept frame can open an episode and change the logged kind, but it does not touch the
    // totals. Three dropped frames give 3 packets and 300 ms.
    if (drop.frame == MixLaneFrame::dropped) {
        episode.droppedPackets += 1;
        episode.droppedMs = CaptureFoundation::saturatingAdd(episode.droppedMs, frameMs);
        episode.lastDropKindName = drop.kindName;
        episode.sourceEpoch = sourceEpoch;
    }
    // Only the last logged kind is remembered: duplicate, duplicate, overlap, duplicate gives
    // three lines.
    if (episode.latchedKindName == drop.kindName) return;
    std::string detail = "lane=" + kindName(kind) + " epoch=" + std::to_string(sourceEpoch) + " kind=";
    detail += drop.kindName;
    if (drop.rawDeltaMs) detail += " raw_delta_ms=" + std::to_string(*drop.rawDeltaMs);
    if (drop.expectedMs) detail += " expected_ms=" + std::to_string(*drop.expectedMs);
    if (drop.overlapMs) detail += " overlap_ms=" + std::to_string(*drop.overlapMs);
    detail += drop.suffix;
    CaptureDiagnostics::event("meeting_mix_drop", detail, CaptureDiagnostics::Level::error);
    episode.latchedKindName = drop.kindName;
}

void CaptureSessionController::endMixLaneDropEpisode(CaptureSourceKind kind) {
    assertIsolated(__func__);
    CaptureLaneRecord* lane = lanes_.find(kind);
    if (!lane || !lane->dropEpisode) return;
    // Copied because the reset below destroys the episode that the log line still needs.
    const CaptureMixLaneDropEpisode episode = *lane->dropEpisode;
    lane->dropEpisode.reset();
    CaptureDiagnostics::event("meeting_mix_drop_end",
                              "lane=" + kindName(kind) + " epoch=" + std::to_string(episode.sourceEpoch) +
                                  " kind=" + episode.lastDropKindName + " dropped=" + std::to_string(episode.droppedPackets) +
                                  " ms=" + std::to_string(episode.droppedMs),
                              CaptureDiagnostics::Level::error);
}

void CaptureSessionController::noteMixLaneShift(CaptureSourceKind kind, int64_t sourceEpoch) {
    assertIsolated(__func__);
    const int64_t now = clock_->nowMilliseconds();
    CaptureLaneRecord& lane = lanes_.lane(kind);
    // At most one line a minute for each lane. Shifts in between are not lost, since the line
    // reports running totals.
    if (lane.lastShiftLogAtMs && CaptureFoundation::saturatingSub(now, *lane.lastShiftLogAtMs) < shiftLogIntervalMs) {
        return;
    }
    lane.lastShiftLogAtMs = now;
    const CaptureLaneRepairCounters& repair = lane.repair;
    CaptureDiagnostics::event("mix_lane_shift",
                              "lane=" + kindName(kind) + " epoch=" + std::to_string(sourceEpoch) +
                                  " shifts=" + std::to_string(repair.overlapShifts) +
                                  " shifted_ms=" + std::to_string(repair.overlapShiftedMs) +
                                  " drift_ms=" + std::to_string(repair.overlapShiftDriftMs),
                              CaptureDiagnostics::Level::error);
}

// Called for a frame that was placed, which is what ends a run of drops. It also counts runs of
// moved frames rather than the frames themselves.
void CaptureSessionController::noteMixLanePlacement(CaptureSourceKind kind, int64_t sourceEpoch, int64_t reanchoredByMs) {
    assertIsolated(__func__);
    endMixLaneDropEpisode(kind);
    CaptureLaneRecord& lane = lanes_.lane(kind);
    if (reanchoredByMs < 1) {
        lane.reanchoring = false;
        return;
    }
    // Sets the flag and reads its old value in one step. Moves of 0, 40, 30, 0 and 20 ms count as
    // two reanchors, logged with 40 and 20.
    if (std::exchange(lane.reanchoring, true)) return;
    lane.repair.laneReanchors += 1;
    CaptureDiagnostics::event("lane_reanchor",
                              "lane=" + kindName(kind) + " epoch=" + std::to_string(sourceEpoch) +
                                  " shift_ms=" + std::to_string(reanchoredByMs),
                              CaptureDiagnostics::Level::error);
}

// Clears the report marks of one lane; its drop episode, shift log time and repair counters stay
// as they are.
void CaptureSessionController::clearMixLaneDiagnosticEpisode(CaptureSourceKind kind) {
    assertIsolated(__func__);
    CaptureLaneRecord& lane = lanes_.lane(kind);
    lane.lastDiagnosticAtMs.reset();
    lane.epochDivergenceReported = false;
    lane.supersededInstanceReported = false;
}

void CaptureSessionController::recordMixLaneIngress(CaptureSourceKind kind, int64_t now) {
    assertIsolated(__func__);
    CaptureLaneRecord& lane = lanes_.lane(kind);
    // On a lane's first chunk this equals now, so a recovery logged below would report 0 ms.
    const int64_t previous = lane.lastChunkAtMs.value_or(now);
    lane.lastChunkAtMs = now;
    std::vector<int64_t>& times = lane.admittedFrameTimes;
    // Pruning on arrival keeps the list to the last minute; a time exactly 60000 ms old stays.
    std::erase_if(times, [now](int64_t t) { return CaptureFoundation::saturatingSub(now, t) > ingressWindowMs; });
    times.push_back(now);
    const std::optional<CaptureLaneWatchdogEntry> old = lane.watchdog;
    CaptureLaneWatchdogEntry fresh;
    fresh.restartInFlight = old && old->restartInFlight;
    if (fresh.restartInFlight) fresh.lastAttemptAtMs = old->lastAttemptAtMs;
    // A new entry ends any recorded silence. A restart still in flight is carried over with the
    // time of its last attempt, so an arriving chunk does not make it look finished.
    lane.watchdog = fresh;
    // The old entry is consulted because the new one no longer holds the silence.
    if (old && old->silentSinceMs) {
        lane.repair.laneRecoveries += 1;
        CaptureDiagnostics::event("lane_live",
                                  "lane=" + kindName(kind) + " after_ms=" +
                                      std::to_string(std::max<int64_t>(0, CaptureFoundation::saturatingSub(now, previous))),
                                  CaptureDiagnostics::Level::error);
    }
    // The update is sent only when a stall was actually cleared, not for every chunk.
    if (lanes_.clearNativeStalled(kind)) sendCurrentFreshnessUpdate();
    scheduleLaneWatchdog();
}

int64_t CaptureSessionController::admittedFrameCount(CaptureSourceKind kind, int64_t now) const {
    const CaptureLaneRecord* lane = lanes_.find(kind);
    if (!lane) return 0;
    // Filters again by age, because the list is pruned only when a chunk arrives: on a lane that
    // has gone quiet the count still falls to 0. The limit matches the pruning, with 60000 ms
    // included.
    return std::count_if(lane->admittedFrameTimes.begin(), lane->admittedFrameTimes.end(),
                         [now](int64_t t) { return CaptureFoundation::saturatingSub(now, t) <= ingressWindowMs; });
}

}  // namespace CaptureClientCore
