// The mixer journal of meeting-mix sessions and platform-evidence scrubbing.

#include <algorithm>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"

namespace CaptureClientCore {

std::optional<CaptureMeetingMixState> CaptureEncryptedSpool::mixerState(const std::string& sessionId) {
    std::lock_guard guard(lock_);
    auto stored = mixerStates_.find(sessionId);
    if (stored == mixerStates_.end()) return std::nullopt;
    return stored->second;
}

// Stores the state either by appending one frame, a delta against the stored state or a full first
// state, or by rewriting the file with the state in the proposal. The journal revision is assigned
// here, whatever the caller's state carried.
void CaptureEncryptedSpool::saveMixerState(const CaptureMeetingMixState& state, CaptureMixerStateSave save) {
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    state.validate();
    // Set after validation, so a state that fails it does not switch the journal on.
    mixerJournalActive_ = true;

    CaptureMeetingMixState next = state;
    auto stored = mixerStates_.find(state.sessionId);
    std::optional<CaptureSpoolOperation> operation;
    if (stored != mixerStates_.end()) {
        // A stored revision of 7 gives 8. A stored state without a revision counts as 0 and gives
        // 1.
        next.journalRevision = stored->second.journalRevision.value_or(0) + 1;
        CaptureMeetingMixDelta delta(stored->second, next);
        (void)delta.applying(stored->second, std::nullopt);  // proves the delta before it is written
        operation = CaptureSpoolOperation::mixerDelta(std::move(delta));
    } else {
        next.journalRevision = 1;
        operation = CaptureSpoolOperation::mixerState(next);
    }
    const std::vector<uint8_t> frame = codec_->encodeFrame(*operation);

    prepareWrite();
    const int64_t size = static_cast<int64_t>(frame.size());
    // The size is subtracted from the capacity, not added to the byte count, which keeps the sum
    // from overflowing. With a capacity of 1000 and a frame of 40, the file may hold at most 960
    // bytes beforehand.
    finishStagedRewriteBeforeGrowing(size, audioCapacityBytes_);
    if (storage_->byteCount() > audioCapacityBytes_ - size && makesRoomInPieces()) {
        makeRoomInPieces(size, audioCapacityBytes_, boundedCapacityEnabled_, evictionMargin());
    }
    // A compaction of a large file is staged behind the state's own frame:
    // the frame is what keeps the state until the commit.
    const bool fits = storage_->byteCount() <= audioCapacityBytes_ - size;
    const bool compacting = save == CaptureMixerStateSave::compact;
    // A plain save is appended whenever it fits. A compacting save is appended only if a staged
    // rewrite is already running or this one would be staged; otherwise the direct rewrite below
    // does the compaction.
    if (fits && (!compacting || staged_ || stagesRewrite(predictedCompactedBytes()))) {
        appendEncodedFrames(frame, 1, false, CaptureSpoolWriteDurability::batched);
        mixerStates_.insert_or_assign(next.sessionId, std::move(next));
        if (compacting && !staged_) beginStagedRewrite();
        return;
    }
    // The encoded frame is not used on this path; the full state goes into the proposal. Staging
    // is ruled out because no frame of the new state was appended to keep it until a commit.
    Proposal proposal;
    MixerMap mixers = mixerStates_;
    mixers.insert_or_assign(next.sessionId, next);
    proposal.mixerStates = std::move(mixers);
    rewrite(std::move(proposal),
            RewriteLimits{.capacity = audioCapacityBytes_, .mayEvict = boundedCapacityEnabled_, .mayStage = false});
    mixerStates_.insert_or_assign(next.sessionId, std::move(next));
}

// Commits one mixed record together with the mixer state that follows it. All checks run before
// appendLocked, so a refused pair writes nothing.
void CaptureEncryptedSpool::appendMixed(const CaptureSpoolRecord& record, const CaptureMeetingMixState& postState) {
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    postState.validate();
    if (postState.sessionId != record.sessionId || postState.meetingId != record.meetingId ||
        postState.sourceId != record.sourceId || postState.sourceEpoch != record.sourceEpoch ||
        postState.committedSequence != record.sequence) {
        throw CaptureSpoolError::invalidRecord();
    }
    // A state must already be stored, and the record must follow it directly: after a committed 41
    // only 42 is accepted. The INT64_MAX test comes first so that adding 1 cannot overflow.
    auto stored = mixerStates_.find(record.sessionId);
    if (stored == mixerStates_.end() || stored->second.committedSequence == INT64_MAX ||
        stored->second.committedSequence + 1 != record.sequence) {
        throw CaptureSpoolError::invalidRecord();
    }
    CaptureMeetingMixState next = postState;
    next.journalRevision = stored->second.journalRevision.value_or(0) + 1;
    (void)CaptureMeetingMixDelta(stored->second, next).applying(stored->second, record.sourceTimestampMs);
    // The audio must be the render of the stored oldest window (which the
    // check above found at the frame's timestamp): a load rebuilds a torn
    // mixed frame from that render, and a frame with any other audio would
    // make a tear in it fail the whole file.
    MeetingAudioMixer mixer = stored->second.mixer;
    const std::optional<CaptureAudioChunk> rendered = mixer.next(0, true);
    if (!rendered || rendered->sourceTimestampMs != record.sourceTimestampMs ||
        !std::ranges::equal(rendered->data, record.audio.span())) {
        throw CaptureSpoolError::invalidRecord();
    }
    appendLocked(record, next);
}

// Replaces evidence-carrying records of the session with copies that lack it, both among the
// pending records and in the deferred ranges, and returns how many copies were made.
int64_t CaptureEncryptedSpool::scrubPlatformEvidence(const std::string& sessionId) {
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    int64_t count = 0;
    Proposal proposal;
    // The empty source and the smallest numbers form a key that sorts before the session's own
    // records, so the walk starts at its first one.
    for (auto it = records_.lower_bound(CaptureSpoolRecordKey{sessionId, std::string(), INT64_MIN, INT64_MIN});
         it != records_.end() && it->first.sessionId == sessionId; ++it) {
        const CaptureSpoolRecord& record = *it->second.record;
        if (!record.platformEvidence && !record.platformRoster) continue;
        // Pending records are shared and const, so a new one is built instead of editing in place.
        proposal.added.push_back(
            RecordEntry{std::make_shared<const CaptureSpoolRecord>(record.withoutPlatformEvidence()), -1});
        ++count;
    }
    RangeMap ranges = deferredAudioRanges_;
    for (auto& [key, range] : ranges) {
        if (range.repair.sessionId != sessionId) continue;
        bool carriesEvidence = false;
        for (const auto& frame : range.records) carriesEvidence |= frame.platformEvidence || frame.platformRoster;
        if (!carriesEvidence) continue;
        for (auto& frame : range.records) frame = frame.withoutPlatformEvidence();
        // A range is scrubbed as a whole: if one of its five frames carries evidence, the count
        // grows by five.
        count += static_cast<int64_t>(range.records.size());
    }
    proposal.deferredRanges = std::move(ranges);
    // The rewrite runs even when nothing was scrubbed.
    rewrite(std::move(proposal), RewriteLimits{.capacity = maxBytes_, .mayEvict = boundedCapacityEnabled_});
    return count;
}

}  // namespace CaptureClientCore
