// The meeting mix: the mixer's checkpoint in the spool and its restoration,
// the flush that spools every rendered window as the next frame of the
// meeting-audio source together with the checkpoint after its commit, the
// mailbox consumer with its epoch and instance admission, the 50 ms drain
// timer and the failure that ends a mix which can no longer be kept.

#include <algorithm>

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

// The error must not be null, since rethrowing is the only way to see its type. Only a full spool
// answers true, and callers treat that as a condition the mix can live through; other errors end
// it.
bool isCapacityExceeded(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureSpoolError& spoolError) {
        return spoolError.is(CaptureSpoolError::Case::capacityExceeded);
    } catch (...) {
        return false;
    }
}

// A lane's episode of mix diagnostics ends once its callbacks have agreed
// with its epoch for this long.
constexpr int64_t mixLaneDiagnosticEpisodeQuietMs = 5000;

// The pointer leads into the session's own source list, so it holds only as long as that list is
// unchanged. flushMeetingMix copies the descriptor for this reason.
const CaptureSourceDescriptor* firstMeetingAudioDescriptor(const CaptureSession& session) {
    auto found = std::find_if(session.sources.begin(), session.sources.end(), [](const CaptureSourceDescriptor& d) {
        return d.sourceKind == CaptureSourceKind::meetingAudio;
    });
    return found == session.sources.end() ? nullptr : &*found;
}

}  // namespace

// ---- the checkpoint ------------------------------------------------------------------

CaptureMeetingMixState CaptureSessionController::meetingMixState(const MeetingAudioMixer& mixer,
                                                                 const std::optional<CaptureSession>& given,
                                                                 std::optional<int64_t> committedSequence) const {
    // The caller may pass a session that is not yet, or not the same as, the current one; without
    // it the controller's own is described.
    const std::optional<CaptureSession>& session = given ? given : session_;
    if (!session) throw CaptureClientError::invalidState();
    const CaptureSourceDescriptor* descriptor = firstMeetingAudioDescriptor(*session);
    if (!descriptor) throw CaptureClientError::invalidState();
    CaptureMeetingMixState state;
    state.version = CaptureMeetingMixState::currentVersion;
    state.sessionId = session->sessionId;
    state.meetingId = session->meetingId;
    state.sourceId = descriptor->sourceId;
    state.sourceEpoch = descriptor->sourceEpoch;
    // The flush passes its sequence because the cursor moves only after the append succeeds. Other
    // callers get the last issued number, or 0 before the first frame.
    state.committedSequence =
        committedSequence ? *committedSequence : streams_.cursors(descriptor->sourceId).issued().value_or(0);
    state.microphoneMuted = session->microphoneIsMuted;
    state.mixer = mixer;
    // Each stream that has sent a frame leaves its clock in the checkpoint, so a restored session
    // can continue its timestamps. A stream without a frame is left out, and restoreMeetingMix
    // seeds it if needed.
    for (const auto& [sourceId, stream] : streams_) {
        if (!stream.lastOutgoingFrame) continue;
        const OutgoingFrame& frame = *stream.lastOutgoingFrame;
        state.clocks[sourceId] = CaptureMeetingMixState::SourceClock{frame.sourceEpoch, frame.sourceTimestampMs,
                                                                     frame.capturedAtMs,
                                                                     stream.timestampOffsetMs.value_or(0)};
    }
    return state;
}

void CaptureSessionController::persistMeetingMixState(const std::optional<MeetingAudioMixer>& mixer,
                                                      const std::optional<CaptureSession>& session) {
    assertIsolated(__func__);
    const std::optional<CaptureSession>& target = session ? session : session_;
    // Sessions without this mix have no checkpoint, and for them the call does nothing. For a
    // mixed session a missing spool is an error, not a silent skip.
    if (!target || target->meetingMixVersion != 1) return;
    if (!spool_ || !spoolFeatures_.meetingMix) throw CaptureClientError::spoolUnavailable();
    const CaptureMeetingMixState state = meetingMixState(mixer ? *mixer : meetingMixer_, target);
    spoolFeatures_.meetingMix->saveMixerState(state, CaptureMixerStateSave::append);
    // Cleared only once the save has returned. If it throws, the flag keeps its value and the
    // caller decides.
    meetingMixStateUnsaved_ = false;
}

// All checks and all arithmetic that can fail come before the first change to the mixer, the
// streams or the lanes. An empty result means there is nothing to restore, while a checkpoint that
// does not fit the session throws.
std::optional<CaptureMeetingMixState> CaptureSessionController::restoreMeetingMix(const CaptureSession& session,
                                                                                  RestoredMixEpochs epochs) {
    assertIsolated(__func__);
    if (session.meetingMixVersion != 1) return std::nullopt;
    if (!spool_ || !spoolFeatures_.meetingMix) throw CaptureClientError::spoolUnavailable();
    std::optional<CaptureMeetingMixState> state = spoolFeatures_.meetingMix->mixerState(session.sessionId);
    if (!state) return std::nullopt;
    state->validate();
    // The checkpoint must name a meeting-audio source of this session at the same epoch. Applying
    // one of another epoch would continue the wrong numbering.
    const bool describes = std::any_of(session.sources.begin(), session.sources.end(), [&](const CaptureSourceDescriptor& d) {
        return d.sourceId == state->sourceId && d.sourceKind == CaptureSourceKind::meetingAudio &&
               d.sourceEpoch == state->sourceEpoch;
    });
    if (state->meetingId != session.meetingId || !describes) throw CaptureSpoolError::corrupt();
    // Fresh epochs first: nothing changes when one cannot be raised.
    std::map<CaptureSourceKind, int64_t> raised;
    if (epochs == RestoredMixEpochs::fresh) {
        for (const CaptureSourceDescriptor& descriptor : session.sources) {
            auto clock = state->clocks.find(descriptor.sourceId);
            // The descriptor and the checkpoint may have recorded different epochs, and the new
            // one must lie above both: 3 and 5 give 6.
            const int64_t journaled = std::max(descriptor.sourceEpoch, clock == state->clocks.end() ? 0 : clock->second.sourceEpoch);
            std::optional<int64_t> next = CaptureFoundation::checkedAdd(journaled, int64_t{1});
            // An epoch at the top of its range cannot be raised. Throwing here leaves the
            // controller as it was.
            if (!next) throw CaptureSpoolError::corrupt();
            raised[descriptor.sourceKind] = *next;
        }
    }
    meetingMixer_ = state->mixer;
    // Mute wins: if either the session or the checkpoint says muted, the restored mixer is muted.
    if (session.microphoneIsMuted || state->microphoneMuted) meetingMixer_.muteMicrophone();
    // Clocks from before the restore go first, so a stream absent from the checkpoint does not
    // keep an old one.
    streams_.clearOutgoingClocks();
    for (const auto& [sourceId, clock] : state->clocks) {
        CaptureDeliveredStream& stream = streams_.stream(sourceId);
        stream.lastOutgoingFrame = OutgoingFrame{clock.sourceEpoch, clock.sourceTimestampMs, clock.capturedAtMs};
        stream.timestampOffsetMs = clock.offsetMs;
    }
    if (epochs == RestoredMixEpochs::fresh) {
        for (const CaptureSourceDescriptor& descriptor : session.sources) {
            // Callbacks are admitted against this lane epoch, so audio still carrying an epoch
            // from before the restore no longer matches it.
            lanes_.lane(descriptor.sourceKind).epoch = raised[descriptor.sourceKind];
            std::optional<OutgoingFrame>& frame = streams_.stream(descriptor.sourceId).lastOutgoingFrame;
            // A stream without a restored clock starts at timestamp 0, tied to the start of the
            // session.
            if (!frame) frame = OutgoingFrame{descriptor.sourceEpoch, 0, session.startedAtMs};
        }
    }
    // When only the session knew about the mute, the mixer now differs from the saved checkpoint.
    // The flag makes the next mixed append save it first.
    meetingMixStateUnsaved_ = session.microphoneIsMuted && !state->microphoneMuted;
    return state;
}

// ---- the flush -------------------------------------------------------------------------

void CaptureSessionController::flushMeetingMix(const MeetingMixFlush& flush) {
    assertIsolated(__func__);
    // Outside a mixed session with a working spool there is nothing to flush, and that is no error
    // here, unlike in persistMeetingMixState.
    if (!session_ || session_->meetingMixVersion != 1 || !spool_ || !spoolFeatures_.meetingMix) return;
    const CaptureSourceDescriptor* found = firstMeetingAudioDescriptor(*session_);
    if (!found) return;
    // A copy, because the loop calls methods that may change the session while the descriptor is
    // still needed.
    const CaptureSourceDescriptor descriptor = *found;
    for (;;) {
        // With a given time every round uses the same moment, so the loop ends once the windows
        // due by then are rendered. Without one the clock is read anew for each window.
        const int64_t now = flush.asOfMs ? *flush.asOfMs : clock_->nowMilliseconds();
        std::optional<MeetingMixRender> render = meetingMixer_.renderNext(now, flush.windows == MeetingMixWindows::all);
        if (!render || !session_) return;
        // The number is only looked up here. It is issued after the append, or by the lost-window
        // path when the spool is full.
        std::optional<int64_t> sequence = nextFrameSequence(descriptor.sourceId);
        if (!sequence) throw CaptureClientError::invalidState();
        const int64_t windowStart = render->chunk.sourceTimestampMs.value_or(0);

        CaptureSpoolRecord record;
        record.sessionId = session_->sessionId;
        record.meetingId = session_->meetingId;
        record.sourceId = descriptor.sourceId;
        record.sourceKind = CaptureSourceKind::meetingAudio;
        record.sourceEpoch = descriptor.sourceEpoch;
        record.sequence = *sequence;
        // The id follows from the session, source, epoch and sequence alone, so the same frame has
        // the same id however often it is built.
        record.eventId = frameEventId(session_->sessionId, descriptor.sourceId, descriptor.sourceEpoch, *sequence);
        record.sourceTimestampMs = windowStart;
        // Evidence is attached only when it was negotiated and a hub exists. The window's start is
        // first turned into wall time, since the hub is asked in that time and not in the mixer's.
        if (negotiated_.platformEvidenceVersion == 1 && platformCueHub_) {
            if (std::optional<PlatformFrameEvidence> frame =
                    platformCueHub_->outgoingFrame(platformFrameClock_.wallStart(windowStart), clock_->nowMilliseconds())) {
                record.platformEvidence = frame->evidence;
                record.platformRoster = frame->roster;
            }
        }
        // The window is committed on a copy. Until the spool has accepted the frame the live mixer
        // still holds it, so an error that leaves this loop does not lose the window.
        MeetingAudioMixer committed = meetingMixer_;
        committed.commit(windowStart);
        record.audio = std::move(render->chunk.data);
        record.createdAtMs = clock_->nowMilliseconds();
        record.voiceEvidence = render->voiceEvidence;
        // The state describes the mixer after this window and already names its sequence, so that
        // frame and checkpoint reach the spool in one append.
        const CaptureMeetingMixState postState = meetingMixState(committed, session_, *sequence);

        // The spool journals the post state as a delta against the state it
        // holds, which must already hold this window: lane audio placed
        // since the last save is saved first.
        std::exception_ptr failure;
        try {
            if (meetingMixStateUnsaved_) persistMeetingMixState();
            spoolFeatures_.meetingMix->appendMixed(record, postState);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Only a full spool is survivable. Other errors leave here with the cursor and the
            // live mixer still before this window.
            if (!isCapacityExceeded(failure)) std::rethrow_exception(failure);
            commitMixedWindowLostToFullSpool(record, std::move(committed), failure);
            // Handling the lost window may itself have ended the session. Then the loop must stop;
            // otherwise it goes on with the next window.
            if (lifecycle_ == CaptureClientLifecycle::error) std::rethrow_exception(failure);
            continue;
        }
        meetingMixStateUnsaved_ = false;
        // A frame has found room again, so a run of lost frames before it is closed.
        endSpoolFullRun(descriptor.sourceId);
        if (laneRecorder_) {
            MixedFrameHeader header;
            header.sequence = *sequence;
            header.t = windowStart;
            header.wallMs = clock_->nowMilliseconds();
            header.platformEvidence = record.platformEvidence;
            header.platformRoster = record.platformRoster;
            header.voiceEvidence = record.voiceEvidence;
            laneRecorder_->recordMixedFrame(header, record.audio.span());
        }
        // From here the frame counts as issued. Cursor and mixer move together, after the append,
        // so a number is not spent on a frame that was neither stored nor marked as a gap.
        streams_.stream(descriptor.sourceId).cursors.issue(*sequence);
        meetingMixer_ = std::move(committed);
        if (evidenceObserver_) {
            evidenceObserver_->recordUnsent(CaptureSourceKind::meetingAudio, descriptor.sourceEpoch, *sequence, std::nullopt);
        }
        // Delivery is requested for each window once it is in the spool and its number is issued.
        scheduleDrain(descriptor.sourceId);
    }
}

void CaptureSessionController::endSpoolFullRun(const std::string& sourceId) {
    assertIsolated(__func__);
    CaptureDeliveredStream* stream = streams_.find(sourceId);
    if (!stream || !stream->spoolFullRun) return;
    // The run of frames lost to the full spool ended: its merged gap reaches the record once.
    const bool extended = stream->spoolFullRun->endSequence != stream->spoolFullRun->startSequence;
    // The comparison is made before the run is dropped. A run from 40 to 40 never grew and needs
    // no further save; one from 40 to 43 was widened in memory and does.
    stream->spoolFullRun.reset();
    if (!extended) return;
    // A failed save is let pass. In the flush the frame is already in the spool at this point, and
    // a throw would leave its sequence unissued and its window still in the mixer.
    try {
        saveSessionRecord();
    } catch (...) {
    }
}

void CaptureSessionController::commitMixedWindowLostToFullSpool(const CaptureSpoolRecord& record,
                                                                MeetingAudioMixer committed, std::exception_ptr error) {
    assertIsolated(__func__);
    // The mix goes on: the window leaves the mixer, its sequence is spent
    // and becomes a spoolFull gap, and the spool is brought up to the live
    // state before the next mixed append.
    streams_.stream(record.sourceId).cursors.issue(record.sequence);
    meetingMixer_ = std::move(committed);
    meetingMixStateUnsaved_ = true;
    // Called last, when mixer, cursor and flag already stand past the window, so whatever the
    // handler starts sees the state after the loss.
    handleSpoolAppendFailure(error, record);
}

// ---- the mailbox consumer and admission ---------------------------------------------

void CaptureSessionController::consumeMeetingMixCallbacks(MeetingMixMailbox mailbox) {
    // Takes everything the mailbox holds in one turn, applies it in order, saves the mixer once
    // for the whole batch and then accounts for audio that found no room. It places audio but
    // renders none, so callers flush afterwards.
    assertIsolated(__func__);
    if (!usesMixAdmission()) return;
    // Restarts put off earlier come before the queued audio, since that audio is judged against
    // the epochs they set.
    applyDeferredSourceRestarts();
    CaptureOrderedMailbox<MeetingMixCallback>::Taken taken =
        meetingMixCallbacks_.take(mailbox == MeetingMixMailbox::close);
    for (MeetingMixCallback& callback : taken.events) {
        if (const auto* event = std::get_if<CaptureSourceRestartEvent>(&callback)) {
            // Restart events travel in the same queue as audio. Applying one in its place means
            // the chunks behind it meet the new epoch and those before it the old.
            applySourceRestart(*event);
            continue;
        }
        MeetingMixAudioCallback& audio = std::get<MeetingMixAudioCallback>(callback);
        const CaptureSourceDescriptor& descriptor = audio.descriptor;
        // The worker took the callback, whatever the gates below decide.
        if (audio.callbackArrival && evidenceObserver_) {
            evidenceObserver_->recordWorkerAdmission(*audio.callbackArrival, descriptor.sourceKind, descriptor.sourceEpoch);
        }
        // Checked for each callback and not once per batch, so a lifecycle that changes midway
        // stops the remaining chunks from being placed.
        if (!isRunningLifecycle(lifecycle_) || !session_) continue;
        // Both id and kind must match, so a callback of a source that has left the session is
        // passed over.
        const bool listed = std::any_of(session_->sources.begin(), session_->sources.end(), [&](const CaptureSourceDescriptor& d) {
            return d.sourceId == descriptor.sourceId && d.sourceKind == descriptor.sourceKind;
        });
        if (!listed) continue;
        if (!admitDivergentMixCallback(descriptor, audio.sourceInstance)) continue;
        if (descriptor.sourceKind == CaptureSourceKind::microphone) {
            // The gate is asked when the chunk is taken, not when it was captured. The payload is
            // replaced and the chunk still placed, so a muted microphone keeps its position in
            // time.
            audio.chunk = microphonePacketGate_.replacePayloadIfMuted(std::move(audio.chunk));
        }
        placeMixLaneChunk(audio.chunk, descriptor, audio.callbackArrival, clock_->nowMilliseconds());
    }
    if (!taken.events.empty()) {
        try {
            // One save covers the batch, even when the gates turned every chunk away, because
            // restart events may have changed state too.
            persistMeetingMixState();
        } catch (...) {
            // A full spool holds the save back; the next mixed append that
            // finds room is preceded by it.
            if (!isCapacityExceeded(std::current_exception())) throw;
            meetingMixStateUnsaved_ = true;
        }
    }
    if (taken.overflowed) {
        mixRepairSessionCounts_.mailboxOverflows += 1;
        CaptureDiagnostics::event("meeting_mix_drop", "kind=mailboxCapacityExceeded", CaptureDiagnostics::Level::error);
    }
    // Lane audio the full mailbox dropped: in a two-lane session the lost
    // chunks are marked by a gap of the sequences they would have taken. A
    // meeting mix renders the window with the lane silent there and loses no
    // frame.
    for (CaptureSourceKind kind : {CaptureSourceKind::microphone, CaptureSourceKind::meetingAudio}) {
        // The counter is read and cleared in one step, as it may be raised from another thread. It
        // is cleared before the checks, so drops that are not to be marked do not carry over into
        // a later session or lane.
        const int64_t dropped = mailboxDroppedAudio_[kind == CaptureSourceKind::microphone ? 0 : 1].exchange(0);
        if (dropped <= 0 || !isTwoLaneSession() || !session_ || !isRunningLifecycle(lifecycle_)) continue;
        auto descriptor = std::find_if(session_->sources.begin(), session_->sources.end(),
                                       [kind](const CaptureSourceDescriptor& d) { return d.sourceKind == kind; });
        if (descriptor == session_->sources.end()) continue;
        const std::string sourceId = descriptor->sourceId;
        // The mark stands for frames dropped before they were numbered, so
        // it takes the numbers they would have taken: the frame rule (past
        // the issued, durable and recorded numbers), not the gap rule of an
        // interruption gap. Neither raises the issued cursor; which rule
        // each takes shows in the numbers on the wire and on disk, so each
        // keeps its own.
        std::optional<int64_t> first = nextFrameSequence(sourceId);
        // Both ends belong to the gap: first 120 with 3 dropped gives 122. If no number is
        // available or the sum overflows, no gap is marked.
        std::optional<int64_t> last = first ? CaptureFoundation::checkedAdd(*first, dropped - 1) : std::nullopt;
        if (!last) continue;
        CaptureSessionGap gap;
        gap.sessionId = session_->sessionId;
        gap.sourceId = sourceId;
        gap.sourceKind = kind;
        gap.sourceEpoch = descriptor->sourceEpoch;
        gap.startSequence = *first;
        gap.endSequence = *last;
        const CaptureLaneRecord* lane = lanes_.find(kind);
        // The gap begins where the lane's last placed audio ended, or at 0 when nothing was
        // placed.
        gap.startedAtMs = lane ? lane->lastPlacedEndMs.value_or(0) : 0;
        // Each dropped chunk counts as 100 ms, so 3 chunks after 5000 end at 5300.
        gap.endedAtMs = CaptureFoundation::saturatingAdd(gap.startedAtMs, CaptureFoundation::saturatingMul(dropped, int64_t{100}));
        gap.reason = CaptureGapReason::sourceInterrupted;
        try {
            // The spool comes first. If it refuses the gap, the session is not given one either,
            // so the two stay in agreement.
            spool_->recordGap(gap);
        } catch (...) {
            CaptureDiagnostics::failure("meeting_mix_drop_gap", std::current_exception());
            continue;
        }
        // The mark uses up no numbers, as a source interruption never does:
        // the spool's next sequence passes over only the gaps it accounts
        // for itself (a full spool, a discard, a repair), a relaunch numbers
        // on from what the spool holds, and the gateway is never sent this
        // gap, so it must see the next frame follow the last one sent. The
        // next frame therefore takes the mark's first number, as the next
        // frame after a failed start takes its interruption gap's number.
        session_->gaps.push_back(gap);
        // The gap is already in the spool and in the session in memory, so a failed save of the
        // record does not stop the work on the other lane.
        try {
            saveSessionRecord();
        } catch (...) {
        }
        scheduleDrain(sourceId);
    }
}

// Decides by two marks, the epoch and the source instance. With 7 expected, a callback at 7 needs
// the running or the stranded instance; one at 8 from the running instance raises the lane to 8;
// one at 6 passes only if it comes from the instance stranded at 6. It has side effects: counters,
// diagnostics and a possible lane restart.
bool CaptureSessionController::admitDivergentMixCallback(const CaptureSourceDescriptor& descriptor, uint64_t instance) {
    assertIsolated(__func__);
    const CaptureSourceKind kind = descriptor.sourceKind;
    const int64_t epoch = descriptor.sourceEpoch;
    CaptureLaneRecord& lane = lanes_.lane(kind);
    // A lane without an epoch takes the callback's own as expected, so its first callback is
    // judged by instance alone.
    const int64_t expected = lane.epoch.value_or(epoch);
    const bool running = lane.startedInstance == instance;
    // Copied before the repair below can change the lane.
    const std::optional<CaptureStrandedSourceInstance> stranded = lane.strandedInstance;
    const bool strandedMatch = stranded && stranded->instance == instance;
    const int64_t now = clock_->nowMilliseconds();

    if (epoch == expected) {
        // The right epoch is not enough: an instance that is neither running nor stranded was
        // replaced, and its late audio would overlap that of its successor.
        if (!running && !strandedMatch) return dropSupersededMixCallback(descriptor, expected);
        // Agreement ends an episode only after a quiet time. With the last trouble at 20000, an
        // agreeing callback at 24999 leaves it open and one at 25000 closes it, after which
        // trouble is reported again.
        if (!lane.lastDiagnosticAtMs ||
            CaptureFoundation::saturatingSub(now, *lane.lastDiagnosticAtMs) >= mixLaneDiagnosticEpisodeQuietMs) {
            clearMixLaneDiagnosticEpisode(kind);
        }
        return true;
    }
    lane.repair.epochDivergences += 1;
    lane.lastDiagnosticAtMs = now;
    // The exchange returns the old value, so one event is sent per episode while the counter above
    // still records each divergent callback.
    if (!std::exchange(lane.epochDivergenceReported, true)) {
        lane.repair.diagnosticEpisodes += 1;
        CaptureDiagnostics::event("mix_lane_epoch_divergence",
                                  "kind=" + kindName(kind) + " callbackEpoch=" + std::to_string(epoch) +
                                      " expectedEpoch=" + std::to_string(expected) +
                                      " lifecycle=" + std::string(lifecycleName(lifecycle_)) +
                                      " runningInstance=" + boolText(running),
                                  CaptureDiagnostics::Level::error);
    }
    if (epoch > expected) {
        // Only the running instance may move the lane forward. A newer epoch from any other
        // instance says nothing about the source now in use.
        if (!running) return dropSupersededMixCallback(descriptor, expected);
        // The running source is ahead of the lane, as happens when its restart was not applied
        // here. The missing event is made up from the callback and takes the ordinary restart
        // path, keeping the lane's present fallback setting.
        CaptureSourceRestartEvent repair;
        repair.sourceId = descriptor.sourceId;
        repair.sourceKind = kind;
        repair.sourceEpoch = epoch;
        repair.isAvailable = true;
        repair.reason = "mix_lane_epoch_repair";
        repair.usedDefaultFallback = lane.usingFallback;
        applySourceRestart(repair);
        // The restart path may decline the event, so the lane's epoch is read again. The chunk is
        // admitted only if the lane really reached its epoch.
        if (lane.epoch == epoch) {
            lane.repair.epochRepairs += 1;
            return true;
        }
        return false;
    }
    // An older epoch is acceptable only for the stranded instance, which goes on delivering under
    // the epoch it was stranded with.
    if (stranded && stranded->epoch == epoch) {
        if (strandedMatch) {
            lane.repair.epochRepairs += 1;
            return true;
        }
        // The epoch fits but the instance does not, so the drop counts both as stale and as
        // superseded.
        noteStaleEpochDrop(descriptor);
        return dropSupersededMixCallback(descriptor, expected);
    }
    noteStaleEpochDrop(descriptor);
    return false;
}

// The result is false in every case, which lets the admission return this call directly as its
// refusal.
bool CaptureSessionController::dropSupersededMixCallback(const CaptureSourceDescriptor& descriptor, int64_t expected) {
    assertIsolated(__func__);
    const CaptureSourceKind kind = descriptor.sourceKind;
    CaptureLaneRecord& lane = lanes_.lane(kind);
    lane.repair.supersededInstanceDrops += 1;
    // Each drop moves the start of the quiet time, so an episode stays open while superseded
    // callbacks keep coming.
    lane.lastDiagnosticAtMs = clock_->nowMilliseconds();
    // This flag is separate from the one for epoch divergence, so an episode can report each kind
    // once.
    if (!std::exchange(lane.supersededInstanceReported, true)) {
        lane.repair.diagnosticEpisodes += 1;
        CaptureDiagnostics::event("mix_lane_callback_dropped",
                                  "kind=" + kindName(kind) + " reason=superseded_instance callbackEpoch=" +
                                      std::to_string(descriptor.sourceEpoch) + " expectedEpoch=" + std::to_string(expected) +
                                      " lifecycle=" + std::string(lifecycleName(lifecycle_)),
                                  CaptureDiagnostics::Level::error);
    }
    return false;
}

void CaptureSessionController::noteStaleEpochDrop(const CaptureSourceDescriptor& descriptor) {
    assertIsolated(__func__);
    lanes_.lane(descriptor.sourceKind).repair.staleEpochDrops += 1;
    noteMixLaneDrop(descriptor.sourceKind, descriptor.sourceEpoch, {.kindName = "staleEpoch"});
}

// ---- the drain timer, the drainer and the failure -----------------------------------

void CaptureSessionController::scheduleMeetingMixDrain() {
    assertIsolated(__func__);
    // At most one timer is pending, and none while the mixer is empty. It fires once;
    // drainMeetingMix arms the next while windows remain.
    if (meetingMixer_.windowCount() == 0 || meetingMixDrainTask_.isPresent() || shutDown_) return;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    // The runtime is passed by pointer because the controller is held only weakly during the
    // sleep. It has to outlive the task.
    CaptureFoundation::CaptureRuntime* runtime = &runtime_;
    meetingMixDrainTask_.spawn(strand(), [weak, runtime](int64_t) {
        return [weak, runtime]() -> boost::asio::awaitable<void> {
            const bool slept = co_await runtime->timers().sleepFor(50);
            if (!slept || CaptureFoundation::isCurrentTaskCancelled()) co_return;
            // From here the strong reference keeps the controller alive until the drain, with all
            // its awaits, is done.
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->drainMeetingMix();
        };
    });
}

boost::asio::awaitable<void> CaptureSessionController::drainMeetingMix() {
    assertIsolated(__func__);
    // The turn's own task leaves the slot: it must not cancel itself.
    if (meetingMixDrainTask_.isPresent()) {
        keepUntilShutdown(*meetingMixDrainTask_.task());
        // An empty slot is also what lets scheduleMeetingMixDrain arm the next timer at the end of
        // this turn.
        meetingMixDrainTask_.clearIfCurrent(meetingMixDrainTask_.generation());
    }
    if (!isRunningLifecycle(lifecycle_)) co_return;
    // Read before the mailbox is emptied, so the time spent placing audio does not make further
    // windows due in this turn.
    const int64_t now = clock_->nowMilliseconds();
    std::exception_ptr failure;
    try {
        // Waiting audio must be placed before the flush; otherwise a window could be rendered and
        // committed without chunks that had already arrived.
        consumeMeetingMixCallbacks(MeetingMixMailbox::keepOpen);
        flushMeetingMix({.asOfMs = now});
        scheduleMeetingMixDrain();
    } catch (...) {
        // A coroutine cannot await inside a catch block, so the error is carried out and handled
        // below.
        failure = std::current_exception();
    }
    if (failure) co_await failMeetingMix(failure);
}

boost::asio::awaitable<void> CaptureSessionController::runMeetingMixDrainer() {
    assertIsolated(__func__);
    std::exception_ptr failure;
    try {
        // The same three steps as the timer's turn, but started by arriving callbacks. There is no
        // lifecycle check ahead of them: the consumer makes it for each audio callback.
        consumeMeetingMixCallbacks(MeetingMixMailbox::keepOpen);
        flushMeetingMix({.asOfMs = clock_->nowMilliseconds()});
        scheduleMeetingMixDrain();
    } catch (...) {
        failure = std::current_exception();
    }
    // A mix that failed already is over: its sources are fenced once.
    if (failure && lifecycle_ != CaptureClientLifecycle::error) co_await failMeetingMix(failure);
}

void CaptureSessionController::keepUntilShutdown(const CaptureFoundation::CaptureTask<void>& task) {
    assertIsolated(__func__);
    // Finished tasks are dropped on each call, so the list grows only with tasks that still run
    // and that shutdown must join.
    std::erase_if(retiredTasks_, [](const CaptureFoundation::CaptureTask<void>& held) { return held.isFinished(); });
    retiredTasks_.push_back(task);
}

void CaptureSessionController::startMeetingMixDrainer() {
    assertIsolated(__func__);
    if (shutDown_) return;
    // One drainer per batch of callbacks: finished ones are let go here.
    std::erase_if(retiredTasks_, [](const CaptureFoundation::CaptureTask<void>& held) { return held.isFinished(); });
    spawnIngestFollowUp([](std::shared_ptr<CaptureSessionController> self) -> boost::asio::awaitable<void> {
        co_await self->runMeetingMixDrainer();
    });
}

// Names the mixer's own failures by their case. An error of any other type falls through to its
// plain type name, so the diagnostic carries a kind in each case. The error must not be null.
std::string CaptureSessionController::meetingMixFailureKind(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MeetingAudioMixer::Failure& failure) {
        switch (failure.errorCase()) {
            case MeetingAudioMixer::Failure::Case::invalidFrame: return "invalidFrame";
            case MeetingAudioMixer::Failure::Case::lateFrame: return "lateFrame";
            case MeetingAudioMixer::Failure::Case::overlappingFrame: return "overlappingFrame";
            case MeetingAudioMixer::Failure::Case::capacityExceeded: return "capacityExceeded";
        }
    } catch (...) {
    }
    return plainErrorTypeName(error);
}

void CaptureSessionController::noteMeetingMixFailure(const std::exception_ptr& error) {
    CaptureDiagnostics::event("meeting_mix_failure", "kind=" + meetingMixFailureKind(error),
                              CaptureDiagnostics::Level::error);
}

boost::asio::awaitable<void> CaptureSessionController::failMeetingMix(std::exception_ptr error) {
    assertIsolated(__func__);
    noteMeetingMixFailure(error);
    CaptureDiagnostics::event("meeting_mix_failed", "type=" + plainErrorTypeName(error), CaptureDiagnostics::Level::info);
    // The state turns to error before the await below. Turns that run on the strand while the
    // sources are being fenced then see it: the timer's turn ends early, and a drainer that fails
    // does not start a second fencing.
    setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
    // When the failure came from a drainer, a timer may still be pending and would otherwise wake
    // for a mix that is over.
    retire(meetingMixDrainTask_);
    co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
}

}  // namespace CaptureClientCore
