// Appending frames, reading what is pending and acknowledging it; the
// record table and its indexes.

#include <algorithm>
#include <limits>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"

namespace CaptureClientCore {

namespace {

// With session and source fixed, this pair of bounds brackets every key of a cursor, whatever its
// epoch or sequence.
constexpr int64_t kMinimum = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaximum = std::numeric_limits<int64_t>::max();

}  // namespace

// ---- the record table -------------------------------------------------------------------

CaptureEncryptedSpool::RecordTable::iterator CaptureEncryptedSpool::cursorBegin(const CaptureSpoolCursor& cursor) {
    return records_.lower_bound(RecordKeyView{cursor.sessionId, cursor.sourceId, kMinimum, kMinimum});
}

// One past the cursor's last record. A cursor with no records gets the same iterator here and from
// cursorBegin, so the range is empty and not invalid.
CaptureEncryptedSpool::RecordTable::iterator CaptureEncryptedSpool::cursorEnd(const CaptureSpoolCursor& cursor) {
    return records_.upper_bound(RecordKeyView{cursor.sessionId, cursor.sourceId, kMaximum, kMaximum});
}

// Adds the record to the table and keeps the sums, the createdAt counts and the lane in step with
// it. The new values are added before a replaced record's are taken off: replacing 100 audio bytes
// with 40 adds 40, then subtracts 100. A createdAtMs both share goes 1, 2, 1 and is never dropped
// in between.
void CaptureEncryptedSpool::insertRecord(RecordEntry entry) {
    CaptureSpoolRecordKey key = CaptureSpoolRecordKey::of(*entry.record);
    const CaptureSpoolCursor cursor{key.sessionId, key.sourceId};
    ++createdAtCounts_[entry.record->createdAtMs];
    recordAudioBytes_ += static_cast<int64_t>(entry.record->audio.size());
    if (entry.appendFrameBytes >= 0) {
        recordFrameBytes_ += entry.appendFrameBytes;
    } else {
        // A key may be listed twice, or outlive its record: predictedCompactedBytes looks each one
        // up again, and a length is measured only while it is still negative.
        unsizedRecords_.push_back(key);
    }
    // The entry is passed as a copy, which shares the record through its pointer. It must stay
    // whole, because a key already in the table leaves the replacement below to move from it.
    auto [it, inserted] = records_.try_emplace(std::move(key), entry);
    Lane& lane = lanes_[cursor];
    if (!inserted) {
        // A record replaced under its own key (replay, scrubbing).
        auto old = createdAtCounts_.find(it->second.record->createdAtMs);
        if (old != createdAtCounts_.end() && --old->second == 0) createdAtCounts_.erase(old);
        if (it->second.appendFrameBytes >= 0) recordFrameBytes_ -= it->second.appendFrameBytes;
        recordAudioBytes_ -= static_cast<int64_t>(it->second.record->audio.size());
        it->second = std::move(entry);
        // The lane still points at the replaced record, so it has to be rebuilt before anyone
        // reads it.
        lane.stale = true;
        return;
    }
    if (lane.stale) return;
    const CaptureSpoolRecord& added = *it->second.record;
    // A lane only grows at its end, in sequence then epoch order. After (7, 1), a record (8, 1) is
    // pushed, while (5, 1) would land out of order and marks the lane stale instead.
    if (lane.lane.empty() || std::pair(lane.lane.back()->sequence, lane.lane.back()->sourceEpoch) <
                                 std::pair(added.sequence, added.sourceEpoch)) {
        lane.lane.pushBack(it->second.record);
    } else {
        lane.stale = true;
    }
}

// Takes one record out along with its share of every sum. The cursor is copied first because the
// key dies with the entry, and the lane is compared before the erase because it needs the entry's
// pointer.
void CaptureEncryptedSpool::eraseRecord(RecordTable::iterator it) {
    const CaptureSpoolCursor cursor{it->first.sessionId, it->first.sourceId};
    auto count = createdAtCounts_.find(it->second.record->createdAtMs);
    if (count != createdAtCounts_.end() && --count->second == 0) createdAtCounts_.erase(count);
    auto lane = lanes_.find(cursor);
    if (lane != lanes_.end() && !lane->second.stale) {
        // Acknowledgement removes records from the head, which a lane can pop cheaply. Removing
        // one from the middle leaves the lane stale, to be rebuilt at its next use.
        if (!lane->second.lane.empty() && lane->second.lane.front() == it->second.record) {
            lane->second.lane.popFront();
        } else {
            lane->second.stale = true;
        }
    }
    if (it->second.appendFrameBytes >= 0) recordFrameBytes_ -= it->second.appendFrameBytes;
    recordAudioBytes_ -= static_cast<int64_t>(it->second.record->audio.size());
    records_.erase(it);
    if (lane == lanes_.end()) return;
    // A current lane knows its size; a stale one asks the table.
    const bool empty = lane->second.stale ? cursorBegin(cursor) == cursorEnd(cursor) : lane->second.lane.empty();
    if (empty) lanes_.erase(lane);
}

// Relies on a cursor's records being ordered by sequence before epoch: with 3, 4 and 6 pending,
// erasing through 4 removes two and stops at 6. The end iterator lies outside the erased range, so
// it stays valid.
void CaptureEncryptedSpool::eraseRecords(const CaptureSpoolCursor& cursor, int64_t throughSequence) {
    auto it = cursorBegin(cursor);
    const auto end = cursorEnd(cursor);
    while (it != end && it->first.sequence <= throughSequence) {
        auto next = std::next(it);
        eraseRecord(it);
        it = next;
    }
}

// The one sequence an append may use next: one past the highest of the acknowledged sequence, the
// last pending record and the gaps that consume sequences. Acknowledged 5, pending up to 7 and
// such a gap ending at 9 give 10. A source with none of these starts at 1.
int64_t CaptureEncryptedSpool::expectedSequence(const CaptureSpoolCursor& cursor) {
    const auto acknowledged = acknowledgements_.find(cursor);
    const int64_t base = acknowledged == acknowledgements_.end() ? 0 : acknowledged->second;
    int64_t highest = base;
    const auto end = cursorEnd(cursor);
    if (end != cursorBegin(cursor)) highest = std::max(highest, std::prev(end)->first.sequence);
    if (auto list = gapRecords_.find(cursor.sessionId); list != gapRecords_.end()) {
        for (const auto& gap : list->second) {
            if (gap.sourceId == cursor.sourceId && consumesSequences(gap.reason)) {
                highest = std::max(highest, gap.endSequence);
            }
        }
    }
    // Adding 1 to the maximum would overflow, so the result stays there and appendLocked takes it
    // as no sequence left.
    return highest == kMaximum ? kMaximum : highest + 1;
}

// ---- append ---------------------------------------------------------------------------------

std::vector<uint8_t> CaptureEncryptedSpool::lendFrameBuffer() {
    // The member is empty while its buffer is lent. An operation that throws before handing it
    // back loses only the reserved capacity, and the next one allocates anew.
    std::vector<uint8_t> bytes = std::move(frameBuffer_);
    bytes.clear();
    return bytes;
}

void CaptureEncryptedSpool::keepFrameBuffer(std::vector<uint8_t> bytes) {
    // A larger buffer is freed on return, so one big frame does not hold its memory for the life
    // of the spool.
    if (bytes.capacity() <= CaptureSpoolFrameCodec::Writer::keptBufferBytes) frameBuffer_ = std::move(bytes);
}

// The step is declared after the guard, so it is destroyed while the lock is still held.
void CaptureEncryptedSpool::append(const CaptureSpoolRecord& record) {
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    appendLocked(record, std::nullopt);
}

// Needs the lock held. A record enters the table only once its frames are written or a rewrite has
// taken it in, so a failed append can be repeated with the same sequence. A postState is the
// session's mixer state after this record, committed in one frame with it.
void CaptureEncryptedSpool::appendLocked(const CaptureSpoolRecord& record,
                                         const std::optional<CaptureMeetingMixState>& postState) {
    validate(record);
    // Must come before the sequence check: a repeat carries a sequence already used and would be
    // refused as a gap. That is what happens once the record has been acknowledged and has left
    // the table.
    if (auto stored = records_.find(RecordKeyView{record.sessionId, record.sourceId, record.sourceEpoch, record.sequence});
        stored != records_.end()) {
        if (*stored->second.record == record) return;  // a repeated append
        throw CaptureSpoolError::eventConflict();
    }
    const CaptureSpoolCursor cursor{record.sessionId, record.sourceId};
    const int64_t expected = expectedSequence(cursor);
    // The maximum is refused even when it equals the expected value, since expectedSequence also
    // returns it when nothing is left. The highest usable sequence is one below it.
    if (expected == kMaximum || record.sequence != expected) throw CaptureSpoolError::sequenceGap();

    // Checkpoint first, then the record, in one write.
    std::vector<uint8_t> bytes = lendFrameBuffer();
    // The -1 marks an unknown append frame length. It stays so on the mixer path, where the frame
    // written is a delta commit, while a compacted file will hold a plain append frame of another
    // length.
    RecordEntry entry{std::make_shared<const CaptureSpoolRecord>(record), -1};
    writer_->appendCheckpointFrame(bytes, record, postState.has_value());
    if (postState) {
        // The delta is taken against the state held now, so the session must already have one, and
        // it may be replaced only after the write.
        const CaptureMeetingMixState& previous = mixerStates_.at(record.sessionId);
        writer_->appendFrame(bytes, CaptureSpoolOperation::mixedDeltaCommit(
                                        {record, CaptureMeetingMixDelta(previous, *postState)}));
    } else {
        const size_t before = bytes.size();
        writer_->appendAppendFrame(bytes, record);
        entry.appendFrameBytes = static_cast<int64_t>(bytes.size() - before);
    }

    // Comes before the capacity tests because repairing a failed write can change the file's size.
    prepareWrite();
    const int64_t size = static_cast<int64_t>(bytes.size());
    const int64_t margin = evictionMargin();
    // A staged rewrite must commit before the file passes its capacity.
    finishStagedRewriteBeforeGrowing(size, audioCapacityBytes_);
    // A file too large to rewrite inside one operation makes room in pieces:
    // the record goes in once there is room, and is refused until then.
    if (storage_->byteCount() > audioCapacityBytes_ - size && makesRoomInPieces()) {
        makeRoomInPieces(size, audioCapacityBytes_, boundedCapacityEnabled_, margin);
    }
    if (storage_->byteCount() <= audioCapacityBytes_ - size) {
        // A file too large to rewrite in one operation starts evicting a
        // margin before its capacity: the rewrite is staged, and the appends
        // of its duration fit in the margin left.
        // Without eviction, a compaction that frees room starts as early.
        if (!boundedCapacityEnabled_) compactBeforeCapacity(size);
        const int64_t fileBytes = storage_->byteCount();
        // With a capacity of 1000, a margin of 100 and 10 bytes to write, eviction starts once the
        // file passes 890, though the record would fit up to 990.
        if (boundedCapacityEnabled_ && !staged_ && margin > 0 && stagesRewrite(fileBytes) &&
            fileBytes > audioCapacityBytes_ - margin - size) {
            try {
                rewrite(Proposal{}, RewriteLimits{.capacity = audioCapacityBytes_ - margin,
                                                  .mayEvict = true,
                                                  .evictionMargin = margin});
            } catch (const CaptureSpoolError& error) {
                // The record still fits: it goes in, and the next append tries again.
                CaptureDiagnostics::failure("spool_capacity_eviction", error);
            }
        }
        // The 2 counts the checkpoint and the record towards the next forced write. With batching
        // storage the record may not be forced to disk yet when the append returns.
        appendEncodedFrames(bytes, 2, false, CaptureSpoolWriteDurability::batched);
        keepFrameBuffer(std::move(bytes));
        eventIds_[cursor][record.sequence] = record.eventId;
        if (postState) mixerStates_.insert_or_assign(record.sessionId, *postState);
        insertRecord(std::move(entry));
        return;
    }

    // The append would pass the audio capacity: rewrite the retained state
    // with the new record in it, evicting old audio when that is allowed.
    // Without eviction, the known frame lengths tell whether even the
    // compacted file would pass it, before anything is encoded or sealed.
    if (!boundedCapacityEnabled_) {
        // The new record counts as a plain append frame, and its mixer state replaces the
        // session's old one: 5000 predicted, 200 for the record, 300 off and 320 on give 5220.
        int64_t compacted = predictedCompactedBytes() + appendFrameBytes(entry);
        if (postState) {
            if (auto previous = mixerStates_.find(record.sessionId); previous != mixerStates_.end()) {
                compacted -= CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::mixerState(previous->second));
            }
            compacted += CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::mixerState(*postState));
        }
        // The rewrite below sizes exactly; this only spares it the work when
        // the file is plainly full (an acknowledgement frame's epoch digits
        // may still change with the new record).
        if (compacted > audioCapacityBytes_ + 64) throw CaptureSpoolError::capacityExceeded();
    }
    Proposal proposal;
    // The rewrite inserts this entry into the table itself, so insertRecord is not called on this
    // path.
    proposal.added.push_back(std::move(entry));
    if (postState) {
        // A proposal carries the whole map. Changing a copy leaves the current states untouched if
        // the rewrite throws.
        MixerMap mixers = mixerStates_;
        mixers.insert_or_assign(record.sessionId, *postState);
        proposal.mixerStates = std::move(mixers);
    }
    // The new record is in this rewrite only: it is written before the append returns.
    rewrite(std::move(proposal), RewriteLimits{.capacity = audioCapacityBytes_,
                                               .mayEvict = boundedCapacityEnabled_,
                                               .preserving = CaptureSpoolRecordKey::of(record),
                                               .evictionMargin = margin,
                                               .mayStage = false});
    eventIds_[cursor][record.sequence] = record.eventId;
}

// ---- pending --------------------------------------------------------------------------------

std::vector<CaptureSpoolRecord> CaptureEncryptedSpool::pending(const std::string& sessionId,
                                                               const std::optional<std::string>& sourceId) {
    std::lock_guard guard(lock_);
    std::vector<CaptureSpoolRecord> result;
    auto it = sourceId ? cursorBegin({sessionId, *sourceId})
                       : records_.lower_bound(CaptureSpoolRecordKey{sessionId, std::string(), kMinimum, kMinimum});
    for (; it != records_.end() && it->first.sessionId == sessionId; ++it) {
        if (sourceId && it->first.sourceId != *sourceId) break;
        result.push_back(*it->second.record);
    }
    return result;
}

// Built from the lanes, so records are shared where pending copies each one with its audio. A
// stale lane is rebuilt on the way.
CaptureSpoolPendingView CaptureEncryptedSpool::pendingView(const std::string& sessionId,
                                                           const std::optional<std::string>& sourceId) {
    std::lock_guard guard(lock_);
    CaptureSpoolPendingView view;
    auto lane = sourceId ? lanes_.find({sessionId, *sourceId}) : lanes_.lower_bound({sessionId, std::string()});
    for (; lane != lanes_.end() && lane->first.sessionId == sessionId; ++lane) {
        if (sourceId && lane->first.sourceId != *sourceId) break;
        refreshedLane(lane).appendTo(view);
    }
    return view;
}

const CaptureSpoolPendingLane& CaptureEncryptedSpool::refreshedLane(std::map<CaptureSpoolCursor, Lane>::iterator lane) {
    // Walks all of the source's pending records, a cost paid only after a change the lane could
    // not follow.
    if (lane->second.stale) {
        lane->second.lane.clear();
        for (auto it = cursorBegin(lane->first), end = cursorEnd(lane->first); it != end; ++it) {
            lane->second.lane.pushBack(it->second.record);
        }
        lane->second.stale = false;
    }
    return lane->second.lane;
}

// ---- acknowledge ------------------------------------------------------------------------------

void CaptureEncryptedSpool::acknowledge(const CaptureSpoolAcknowledgement& acknowledgement) {
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    const CaptureSpoolCursor cursor{acknowledgement.sessionId, acknowledgement.sourceId};
    const int64_t sequence = acknowledgement.sequence;
    const auto storedEntry = acknowledgements_.find(cursor);
    // With nothing acknowledged the base is 0, so a sequence of 0 or less counts as already
    // covered.
    const int64_t stored = storedEntry == acknowledgements_.end() ? 0 : storedEntry->second;
    auto remembered = [&]() -> const std::string* {
        auto ids = eventIds_.find(cursor);
        if (ids == eventIds_.end()) return nullptr;
        auto id = ids->second.find(sequence);
        return id == ids->second.end() ? nullptr : &id->second;
    };

    // With 8 stored, an acknowledgement of 5 is ignored whatever its identity. One of 8 passes
    // only with the remembered identity; a different or forgotten one is a conflict.
    if (sequence <= stored) {
        // Already covered: a repeat, or a stale acknowledgement.
        const std::string* known = remembered();
        if (known && *known == acknowledgement.eventId) return;
        if (sequence < stored) return;
        throw CaptureSpoolError::eventConflict();
    }

    // New progress: the identity must be the one of the record at that
    // sequence (any epoch), or the one remembered for it.
    const std::string* expected = nullptr;
    auto pendingRecord =
        records_.lower_bound(RecordKeyView{cursor.sessionId, cursor.sourceId, kMinimum, sequence});
    // The search lands on the next key when nothing is pending at this sequence: looking for 6
    // among 5 and 7 finds 7, perhaps even another source's record. Hence all three comparisons.
    if (pendingRecord != records_.end() && pendingRecord->first.sessionId == cursor.sessionId &&
        pendingRecord->first.sourceId == cursor.sourceId && pendingRecord->first.sequence == sequence) {
        expected = &pendingRecord->second.record->eventId;
    } else {
        expected = remembered();
    }
    if (expected == nullptr || *expected != acknowledgement.eventId) throw CaptureSpoolError::eventConflict();

    std::vector<uint8_t> bytes = lendFrameBuffer();
    writer_->appendAcknowledgementFrame(bytes, acknowledgement);
    // Written before memory changes: if this throws, the records stay pending and the
    // acknowledgement can be sent again. Compaction is allowed here, so a full file can first make
    // room for the frame.
    appendEncodedFrames(bytes, 1, true, CaptureSpoolWriteDurability::batched);
    keepFrameBuffer(std::move(bytes));

    acknowledgements_[cursor] = sequence;
    int64_t& epoch = acknowledgementEpochs_[cursor];
    // The epoch never goes down: with 3 known, an acknowledgement from epoch 2 leaves 3.
    epoch = std::max(epoch, acknowledgement.sourceEpoch);
    // Replaces all identities of the source with this one, which a repeat is checked against.
    // Later pending records carry their own, and those are found through the table.
    eventIds_[cursor] = {{sequence, acknowledgement.eventId}};
    eraseRecords(cursor, sequence);

    // The count is cleared by a rewrite, not by this check, so when compaction declines or fails
    // the following acknowledgements ask again. With maxBytes_ at 1000, a file above 750 bytes
    // asks regardless of the count. A failure there does not undo the acknowledgement.
    ++pendingAcknowledgementWrites_;
    if (pendingAcknowledgementWrites_ >= acknowledgementCheckpointInterval ||
        storage_->byteCount() > static_cast<int64_t>(static_cast<double>(maxBytes_) * 0.75)) {
        compactAfterWrite("spool_acknowledgement_compaction");
    }
}

int64_t CaptureEncryptedSpool::byteCount() {
    std::lock_guard guard(lock_);
    return storage_->byteCount();
}

// Copies everything under one lock, so the parts agree with each other and later changes to the
// spool do not reach the result.
CaptureEncryptedSpool::Snapshot CaptureEncryptedSpool::snapshot() {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    for (const auto& [key, entry] : records_) snapshot.records.emplace(key, *entry.record);
    snapshot.acknowledgements = acknowledgements_;
    snapshot.acknowledgementEpochs = acknowledgementEpochs_;
    // Identities a pending record carries itself, and those below the
    // source's acknowledged sequence, are left out: whether the table also
    // remembers them changes nothing the spool does.
    for (const auto& [cursor, ids] : eventIds_) {
        const auto acknowledged = acknowledgements_.find(cursor);
        for (const auto& [sequence, id] : ids) {
            // Strictly below: the identity at the acknowledged sequence itself is kept, because
            // acknowledge still compares a repeat with it.
            if (acknowledged != acknowledgements_.end() && sequence < acknowledged->second) continue;
            auto pendingRecord =
                records_.lower_bound(CaptureSpoolRecordKey{cursor.sessionId, cursor.sourceId, INT64_MIN, sequence});
            const bool carried = pendingRecord != records_.end() && pendingRecord->first.sessionId == cursor.sessionId &&
                                 pendingRecord->first.sourceId == cursor.sourceId &&
                                 pendingRecord->first.sequence == sequence && pendingRecord->second.record->eventId == id;
            if (!carried) snapshot.eventIds[cursor][sequence] = id;
        }
    }
    snapshot.stopIntents = stopIntents_;
    snapshot.gapRecords = gapRecords_;
    snapshot.deferredAudioRanges = deferredAudioRanges_;
    for (const auto& [session, state] : mixerStates_) snapshot.mixerStates.emplace(session, state.toJson());
    snapshot.mixerJournalActive = mixerJournalActive_;
    snapshot.mixerJournalWriteFailed = mixerJournalWriteFailed_;
    return snapshot;
}

}  // namespace CaptureClientCore
