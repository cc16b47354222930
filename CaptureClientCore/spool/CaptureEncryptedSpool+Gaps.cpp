// Gaps, gap acknowledgements, discards and repair deferrals.

#include <algorithm>
#include <limits>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"

namespace CaptureClientCore {

namespace {

// Gaps that tie on source, epoch and start, such as two with different reasons, compare equal
// here, so the stable sort in pendingGaps leaves them in their stored order.
bool pendingGapOrder(const CaptureSessionGap& a, const CaptureSessionGap& b) {
    if (int c = a.sourceId.compare(b.sourceId); c != 0) return c < 0;
    if (a.sourceEpoch != b.sourceEpoch) return a.sourceEpoch < b.sourceEpoch;
    return a.startSequence < b.startSequence;
}

}  // namespace

// Changes gapRecords_ only: it takes no lock and writes no frame, so both are up to the caller.
void CaptureEncryptedSpool::mergeGap(const CaptureSessionGap& gap) {
    auto& list = gapRecords_[gap.sessionId];
    list = mergeGap(gap, std::move(list));
    if (list.empty()) gapRecords_.erase(gap.sessionId);
}

// Edits the map it is given, so a caller can pass a copy and put it into a proposal while
// eventIds_ stays as it was. Both ends of the range are included.
void CaptureEncryptedSpool::removeEventIds(EventIdMap& eventIds, const CaptureSpoolCursor& cursor, int64_t start,
                                           int64_t end) const {
    auto ids = eventIds.find(cursor);
    if (ids == eventIds.end()) return;
    // The identity of the acknowledged sequence stays: it is what the
    // acknowledgement frame of a rewritten file carries.
    const auto acknowledged = acknowledgements_.find(cursor);
    // Copied out before the erase, which would destroy the entry. With 5 acknowledged, removing 3
    // to 7 drops 3, 4, 6 and 7 and leaves 5.
    std::optional<std::pair<int64_t, std::string>> kept;
    if (acknowledged != acknowledgements_.end()) {
        auto id = ids->second.find(acknowledged->second);
        if (id != ids->second.end()) kept = *id;
    }
    // Needs start not above end, as otherwise the first iterator could lie behind the second.
    // Sequences without an identity are simply passed over.
    ids->second.erase(ids->second.lower_bound(start), ids->second.upper_bound(end));
    // Has no effect when the acknowledged sequence lay outside the range, because its entry is
    // then still present.
    if (kept) ids->second.insert(*kept);
    if (ids->second.empty()) eventIds.erase(ids);
}

// Merges into a copy first, then writes the frame, and changes memory last. If encoding or
// appending throws, gapRecords_ still holds the list from before the call.
void CaptureEncryptedSpool::recordGap(const CaptureSessionGap& gap) {
    validateEnumerations(gap);
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    // Gives the reference below something to bind to when the session has no gaps, without copying
    // the held list in the other case.
    static const std::vector<CaptureSessionGap> none;
    auto held = gapRecords_.find(gap.sessionId);
    const std::vector<CaptureSessionGap>& list = held == gapRecords_.end() ? none : held->second;
    std::vector<CaptureSessionGap> merged = mergeGap(gap, list);
    // With 10 to 20 held, recording 12 to 15 for the same stream and within the same times merges
    // back to 10 to 20, so no frame is spent on it.
    if (merged == list) return;  // already covered in the same shape

    // The frame carries the gap as it was passed in, not the merged list.
    const std::vector<uint8_t> bytes = codec_->encodeFrame(CaptureSpoolOperation::gap(gap));
    appendEncodedFrames(bytes, 1, true, CaptureSpoolWriteDurability::immediate);
    gapRecords_[gap.sessionId] = std::move(merged);
    // Compaction is tried only once the file is larger than half of maxBytes_, so a short run of
    // gaps does not rewrite the file for each one.
    if (storage_->byteCount() > maxBytes_ / 2) compactAfterWrite("spool_gap_compaction");
}

std::vector<CaptureSessionGap> CaptureEncryptedSpool::gaps(const std::string& sessionId) {
    std::lock_guard guard(lock_);
    auto held = gapRecords_.find(sessionId);
    return held == gapRecords_.end() ? std::vector<CaptureSessionGap>{} : held->second;
}

// Narrower than gaps(): only reasons accepted by consumesSequences are returned. Without a
// sourceId the gaps of all the session's sources are included.
std::vector<CaptureSessionGap> CaptureEncryptedSpool::pendingGaps(const std::string& sessionId,
                                                                  const std::optional<std::string>& sourceId) {
    std::lock_guard guard(lock_);
    std::vector<CaptureSessionGap> result;
    auto held = gapRecords_.find(sessionId);
    if (held == gapRecords_.end()) return result;
    for (const auto& gap : held->second) {
        if (!consumesSequences(gap.reason)) continue;
        if (sourceId && gap.sourceId != *sourceId) continue;
        result.push_back(gap);
    }
    // The stored list groups gaps of one source and epoch by reason before start, so it has to be
    // sorted again to run by start sequence across reasons.
    std::stable_sort(result.begin(), result.end(), pendingGapOrder);
    return result;
}

// Acknowledges a held gap, or the leading part of one. The held range is cut, the source's
// acknowledged sequence and epoch move forward, and the new identity is stored, all on copies that
// go to a single rewrite, so these changes are proposed together.
void CaptureEncryptedSpool::acknowledgeGap(const CaptureSessionGap& gap) {
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    const CaptureSpoolCursor cursor{gap.sessionId, gap.sourceId};
    auto held = gapRecords_.find(gap.sessionId);
    const CaptureSessionGap* answer = nullptr;
    if (held != gapRecords_.end()) {
        for (const auto& candidate : held->second) {
            // The start must match exactly, but the held gap may reach further, as it does when
            // later gaps were merged into it. With 10 to 20 held, 10 to 15 is accepted here and 12
            // to 15 is not.
            if (candidate.sourceId == gap.sourceId && candidate.sourceKind == gap.sourceKind &&
                candidate.sourceEpoch == gap.sourceEpoch && candidate.reason == gap.reason &&
                candidate.startSequence == gap.startSequence && candidate.endSequence >= gap.endSequence) {
                answer = &candidate;
                break;
            }
        }
    }
    const auto acknowledged = acknowledgements_.find(cursor);
    const auto epoch = acknowledgementEpochs_.find(cursor);
    if (answer == nullptr) {
        // Accepted as a repeat only when the source is already past it.
        if (acknowledged != acknowledgements_.end() ? acknowledged->second < gap.endSequence : gap.endSequence >= 1) {
            throw CaptureSpoolError::eventConflict();
        }
        if (epoch != acknowledgementEpochs_.end() ? epoch->second < gap.sourceEpoch : gap.sourceEpoch >= 1) {
            throw CaptureSpoolError::eventConflict();
        }
        return;
    }
    // The search above compares only the end with the held end, so a reversed range such as 10 to
    // 5 can still find an answer and has to be refused before it reaches the retirement.
    if (gap.endSequence < gap.startSequence) throw CaptureSpoolError::eventConflict();

    Proposal proposal;
    GapMap gaps = gapRecords_;
    std::vector<CaptureSessionGap> retired = retireAcknowledgedGap(gap, held->second);
    // A session whose last gap is retired loses its key, so no empty list stays in the map.
    if (retired.empty()) {
        gaps.erase(gap.sessionId);
    } else {
        gaps[gap.sessionId] = std::move(retired);
    }
    proposal.gaps = std::move(gaps);
    // The acknowledged sequence never moves back. If the source is at 30 and a held gap 10 to 15
    // is acknowledged, the gap is retired and the proposal carries no new sequence, epoch or
    // identity.
    const bool advances = acknowledged == acknowledgements_.end() ? gap.endSequence > 0
                                                                  : acknowledged->second < gap.endSequence;
    if (advances) {
        CursorValues acknowledgements = acknowledgements_;
        acknowledgements[cursor] = gap.endSequence;
        CursorValues epochs = acknowledgementEpochs_;
        // A cursor without an epoch starts at 0 through operator[], and the maximum keeps an older
        // gap from lowering an epoch already stored.
        int64_t& storedEpoch = epochs[cursor];
        storedEpoch = std::max(storedEpoch, gap.sourceEpoch);
        EventIdMap eventIds = eventIds_;
        // Filed under the end sequence because that is now the acknowledged one, the entry
        // removeEventIds takes care to keep.
        eventIds[cursor][gap.endSequence] = gapAcknowledgementEventId(gap);
        proposal.acknowledgements = std::move(acknowledgements);
        proposal.acknowledgementEpochs = std::move(epochs);
        proposal.eventIds = std::move(eventIds);
    }
    rewrite(std::move(proposal), RewriteLimits{.capacity = maxBytes_, .mayEvict = boundedCapacityEnabled_});
}

// Finds the pending records that exactly fill the gap's range, or throws. The iterators point into
// records_, so they must be used under the caller's lock and before those entries are erased.
std::vector<CaptureEncryptedSpool::RecordTable::iterator> CaptureEncryptedSpool::selectRun(
    const CaptureSessionGap& gap) {
    const CaptureSpoolCursor cursor{gap.sessionId, gap.sourceId};
    const auto begin = cursorBegin(cursor);
    const auto end = cursorEnd(cursor);
    if (begin == end) throw CaptureSpoolError::sequenceGap();
    // The run must begin at a pending record; it need not be the oldest one
    // (records accepted but not yet durable may come before it).
    auto first = records_.lower_bound(
        CaptureSpoolRecordKey{cursor.sessionId, cursor.sourceId, std::numeric_limits<int64_t>::min(), gap.startSequence});
    // The lower bound of a missing start is some later entry or the end, so the sequence found has
    // to be compared with the one asked for.
    if (first == end || first->first.sequence != gap.startSequence) throw CaptureSpoolError::sequenceGap();
    std::vector<RecordTable::iterator> run;
    for (auto it = first; it != end && it->first.sequence <= gap.endSequence; ++it) {
        const CaptureSpoolRecord& record = *it->second.record;
        // One gap names a single kind and epoch, so a record with another kind or epoch inside the
        // range refuses the whole run instead of being skipped.
        if (record.sourceKind != gap.sourceKind || record.sourceEpoch != gap.sourceEpoch) {
            throw CaptureSpoolError::invalidRecord();
        }
        run.push_back(it);
    }
    // Complete: one record for every sequence of the range.
    const uint64_t span = static_cast<uint64_t>(gap.endSequence) - static_cast<uint64_t>(gap.startSequence);
    if (run.empty() || span != run.size() - 1) throw CaptureSpoolError::invalidRecord();
    return run;
}

// Drops a complete run of pending records and records the gap that stands for them in the same
// rewrite, so the sequences do not vanish unexplained.
void CaptureEncryptedSpool::discard(const CaptureSessionGap& recording) {
    validateEnumerations(recording);
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    // The fourth reason that consumes sequences, spoolFull, is refused here; it is the one
    // appendCapacityGap gives to evicted records.
    const bool discardReason = recording.reason == CaptureGapReason::liveAgeExceeded ||
                               recording.reason == CaptureGapReason::acceptedNotDurableExpired ||
                               recording.reason == CaptureGapReason::providerConsumptionAmbiguous;
    if (recording.startSequence < 1 || recording.endSequence < recording.startSequence || !discardReason) {
        throw CaptureSpoolError::invalidRecord();
    }
    const auto run = selectRun(recording);
    rewriteWithoutRun(Proposal{}, run, recording);
}

// Works like discard, but the run's records are kept as a deferred range under the repair's key.
// The range, the removal and the gap all travel in one proposal.
void CaptureEncryptedSpool::deferForRepair(const CaptureAudioRepairRecord& repair,
                                           const CaptureSessionGap& recording) {
    validateEnumerations(repair);
    validateEnumerations(recording);
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    // The repair and the gap are stored separately, so they must describe the same stream,
    // sequences and times from the start.
    const bool agree = repair.sessionId == recording.sessionId && repair.sourceId == recording.sourceId &&
                       repair.sourceKind == recording.sourceKind && repair.sourceEpoch == recording.sourceEpoch &&
                       repair.startSequence == recording.startSequence &&
                       repair.endSequence == recording.endSequence && repair.startedAtMs == recording.startedAtMs &&
                       repair.endedAtMs == recording.endedAtMs;
    bool reasonsMatch = false;
    switch (repair.reason) {
        case CaptureAudioRepairReason::liveAgeExceeded:
            reasonsMatch = recording.reason == CaptureGapReason::liveAgeExceeded;
            break;
        case CaptureAudioRepairReason::ambiguousProviderConsumption:
            reasonsMatch = recording.reason == CaptureGapReason::providerConsumptionAmbiguous;
            break;
        // No gap reason pairs with this repair reason, so such a repair is refused by the check
        // below.
        case CaptureAudioRepairReason::acceptedNotDurable: reasonsMatch = false; break;
    }
    if (!agree || !reasonsMatch || repair.startSequence <= 0 || repair.endSequence < repair.startSequence) {
        throw CaptureSpoolError::invalidRecord();
    }
    const CaptureDeferredAudioRangeKey key(repair);
    // Must come before selectRun: after a first deferral the records have left records_, and an
    // identical repeat would fail there instead of returning quietly. The same key with a
    // different repair is a conflict.
    if (auto held = deferredAudioRanges_.find(key); held != deferredAudioRanges_.end()) {
        if (held->second.repair == repair) return;  // a repeated deferral
        throw CaptureSpoolError::eventConflict();
    }
    const auto run = selectRun(recording);

    Proposal proposal;
    CaptureDeferredAudioRange range;
    range.repair = repair;
    // Full copies, because the entries behind these iterators are the ones the proposal removes.
    for (const auto& it : run) range.records.push_back(*it->second.record);
    RangeMap ranges = deferredAudioRanges_;
    ranges.emplace(key, std::move(range));
    proposal.deferredRanges = std::move(ranges);
    rewriteWithoutRun(std::move(proposal), run, recording);
}

// Completes the caller's proposal with the removed keys, the merged gap and the trimmed
// identities. Maps are copied before they are edited, so a throw on the way leaves the spool's own
// maps unchanged.
void CaptureEncryptedSpool::rewriteWithoutRun(Proposal proposal, const std::vector<RecordTable::iterator>& run,
                                              const CaptureSessionGap& recording) {
    for (const auto& it : run) proposal.removed.insert(it->first);
    GapMap gaps = gapRecords_;
    gaps[recording.sessionId] = mergeGap(recording, gaps[recording.sessionId]);
    proposal.gaps = std::move(gaps);
    EventIdMap eventIds = eventIds_;
    removeEventIds(eventIds, {recording.sessionId, recording.sourceId}, recording.startSequence,
                   recording.endSequence);
    proposal.eventIds = std::move(eventIds);
    // Eviction is not permitted here, unlike in acknowledgeGap, where it follows
    // boundedCapacityEnabled_.
    rewrite(std::move(proposal), RewriteLimits{.capacity = maxBytes_, .mayEvict = false});
}

// Returns whole copies, audio records included, so the result can be used after the lock is
// released.
std::vector<CaptureDeferredAudioRange> CaptureEncryptedSpool::pendingRepairRanges(
    const std::string& sessionId, const std::optional<std::string>& sourceId) {
    std::lock_guard guard(lock_);
    std::vector<CaptureDeferredAudioRange> result;
    for (const auto& [key, range] : deferredAudioRanges_) {
        if (range.repair.sessionId != sessionId) continue;
        if (sourceId && range.repair.sourceId != *sourceId) continue;
        result.push_back(range);
    }
    // The same order as pendingGapOrder: source, epoch, start sequence.
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        if (int c = a.repair.sourceId.compare(b.repair.sourceId); c != 0) return c < 0;
        if (a.repair.sourceEpoch != b.repair.sourceEpoch) return a.repair.sourceEpoch < b.repair.sourceEpoch;
        return a.repair.startSequence < b.repair.startSequence;
    });
    return result;
}

}  // namespace CaptureClientCore
