// Compaction, whole-file rewrites with capacity eviction, and the journal
// append.

#include <algorithm>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"

namespace CaptureClientCore {

namespace {

constexpr size_t kOperationsPerEncodingThread = 64;

bool compactionOrder(const CaptureSpoolRecord* a, const CaptureSpoolRecord* b) {
    if (int c = a->sourceId.compare(b->sourceId); c != 0) return c < 0;
    if (a->sequence != b->sequence) return a->sequence < b->sequence;
    return a->sourceEpoch < b->sourceEpoch;
}

CaptureSpoolAcknowledgement acknowledgementFrame(const CaptureSpoolCursor& cursor, int64_t sequence,
                                                 int64_t epoch, const CaptureEncryptedSpool::EventIdMap& eventIds) {
    std::string eventId;
    auto ids = eventIds.find(cursor);
    if (ids != eventIds.end()) {
        auto id = ids->second.find(sequence);
        if (id != ids->second.end()) eventId = id->second;
    }
    if (eventId.empty()) eventId = "ack:" + cursor.sessionId + ":" + cursor.sourceId + ":" + std::to_string(sequence);
    return {cursor.sessionId, cursor.sourceId, epoch, sequence, eventId};
}

// Encodes the operations, many at once when there are many: a rewrite
// seals every pending record again. `lengths` receives each frame's length.
std::vector<uint8_t> encodeAll(const CaptureSpoolFrameCodec& codec, std::span<const CaptureSpoolOperation> operations,
                               std::vector<int64_t>* lengths) {
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads =
        std::min<size_t>(std::min<size_t>(hardware, 16), operations.size() / kOperationsPerEncodingThread);
    std::vector<std::vector<uint8_t>> slices(std::max<size_t>(threads, 1));
    std::vector<std::exception_ptr> failures(slices.size());
    std::vector<int64_t> frameLengths(operations.size(), 0);
    const size_t per = (operations.size() + slices.size() - 1) / std::max<size_t>(slices.size(), 1);
    auto work = [&](size_t slice) {
        const size_t begin = slice * per;
        const size_t end = std::min(operations.size(), begin + per);
        try {
            // Each slice seals on its own thread with its own writer.
            CaptureSpoolFrameCodec::Writer writer(codec);
            for (size_t i = begin; i < end; ++i) {
                const size_t before = slices[slice].size();
                writer.appendFrame(slices[slice], operations[i]);
                frameLengths[i] = static_cast<int64_t>(slices[slice].size() - before);
            }
        } catch (...) {
            failures[slice] = std::current_exception();
        }
    };
    if (slices.size() == 1) {
        work(0);
    } else {
        std::vector<std::thread> workers;
        size_t started = 1;
        for (; started < slices.size(); ++started) {
            try {
                workers.emplace_back(work, started);
            } catch (const std::system_error&) {
                break;
            }
        }
        for (size_t slice = started; slice < slices.size(); ++slice) work(slice);  // no thread for these
        work(0);
        for (auto& worker : workers) worker.join();
    }
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    if (lengths) *lengths = std::move(frameLengths);
    if (slices.size() == 1) return std::move(slices.front());
    size_t total = 0;
    for (const auto& slice : slices) total += slice.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const auto& slice : slices) out.insert(out.end(), slice.begin(), slice.end());
    return out;
}

// About the length of an operation's frame, for cutting a staged rewrite
// into pieces: audio grows by a third in base64.
constexpr int64_t kFrameOverheadEstimate = 768;

int64_t estimatedRecordFrameBytes(const CaptureSpoolRecord& record) {
    return kFrameOverheadEstimate + static_cast<int64_t>(record.audio.size()) * 4 / 3;
}

int64_t estimatedFrameBytes(const CaptureSpoolOperation& operation) {
    switch (operation.type) {
        case CaptureSpoolOperation::OperationType::append:
            return estimatedRecordFrameBytes(operation.as<CaptureSpoolRecord>());
        case CaptureSpoolOperation::OperationType::repair: {
            int64_t total = kFrameOverheadEstimate;
            for (const auto& record : operation.as<CaptureDeferredAudioRange>().records) {
                total += estimatedRecordFrameBytes(record);
            }
            return total;
        }
        default: return kFrameOverheadEstimate;
    }
}

int64_t gapListBytes(const std::vector<CaptureSessionGap>& gaps) {
    int64_t total = 0;
    for (const auto& gap : gaps) total += CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::gap(gap));
    return total;
}

}  // namespace

// ---- the compacted journal ------------------------------------------------------------

void CaptureEncryptedSpool::compactedControlOperations(const JournalState& state,
                                                       std::vector<CaptureSpoolOperation>& head,
                                                       std::vector<CaptureSpoolOperation>& tail) {
    static const GapMap noGaps;
    static const RangeMap noRanges;
    static const CursorValues noValues;
    static const EventIdMap noEventIds;
    static const StopMap noStops;
    static const MixerMap noMixers;
    const GapMap& gaps = state.gaps ? *state.gaps : noGaps;
    const RangeMap& ranges = state.deferredRanges ? *state.deferredRanges : noRanges;
    const CursorValues& acknowledgements = state.acknowledgements ? *state.acknowledgements : noValues;
    const CursorValues& epochs = state.acknowledgementEpochs ? *state.acknowledgementEpochs : noValues;
    const EventIdMap& eventIds = state.eventIds ? *state.eventIds : noEventIds;
    const StopMap& stops = state.stopIntents ? *state.stopIntents : noStops;
    const MixerMap& mixers = state.mixerStates ? *state.mixerStates : noMixers;

    head.reserve(head.size() + stops.size() + ranges.size() + acknowledgements.size());
    for (const auto& [session, intent] : stops) head.push_back(CaptureSpoolOperation::stop(intent));
    for (const auto& [session, list] : gaps) {
        for (const auto& gap : list) head.push_back(CaptureSpoolOperation::gap(gap));
    }
    for (const auto& [key, range] : ranges) head.push_back(CaptureSpoolOperation::repair(range));

    if (!acknowledgements.empty()) {
        // Without a remembered epoch, that of the source's first record.
        std::map<CaptureSpoolCursor, int64_t> firstEpochs;
        const bool epochMissing = std::any_of(acknowledgements.begin(), acknowledgements.end(),
                                              [&](const auto& entry) { return !epochs.contains(entry.first); });
        if (epochMissing) {
            for (const CaptureSpoolRecord* record : state.records) {
                firstEpochs.try_emplace(CaptureSpoolCursor{record->sessionId, record->sourceId}, record->sourceEpoch);
            }
        }
        for (const auto& [cursor, sequence] : acknowledgements) {
            int64_t epoch = 1;
            if (auto known = epochs.find(cursor); known != epochs.end()) {
                epoch = known->second;
            } else if (auto first = firstEpochs.find(cursor); first != firstEpochs.end()) {
                epoch = first->second;
            }
            head.push_back(
                CaptureSpoolOperation::acknowledgement(acknowledgementFrame(cursor, sequence, epoch, eventIds)));
        }
    }
    for (const auto& [session, mixerState] : mixers) tail.push_back(CaptureSpoolOperation::mixerState(mixerState));
}

std::vector<CaptureSpoolOperation> CaptureEncryptedSpool::compactedOperations(const JournalState& state) {
    std::vector<CaptureSpoolOperation> operations;
    std::vector<CaptureSpoolOperation> tail;
    operations.reserve(state.records.size());
    compactedControlOperations(state, operations, tail);
    std::vector<const CaptureSpoolRecord*> sorted = state.records;
    std::stable_sort(sorted.begin(), sorted.end(), compactionOrder);
    for (const CaptureSpoolRecord* record : sorted) operations.push_back(CaptureSpoolOperation::append(*record));
    for (auto& operation : tail) operations.push_back(std::move(operation));
    return operations;
}

std::vector<uint8_t> CaptureEncryptedSpool::compactedJournal(const CaptureSpoolFrameCodec& codec,
                                                             const JournalState& state) {
    return encodeAll(codec, compactedOperations(state), nullptr);
}

CaptureEncryptedSpool::JournalState CaptureEncryptedSpool::controlJournalState(
    std::vector<const CaptureSpoolRecord*>& firsts) const {
    JournalState state;
    state.gaps = &gapRecords_;
    state.deferredRanges = &deferredAudioRanges_;
    state.acknowledgements = &acknowledgements_;
    state.acknowledgementEpochs = &acknowledgementEpochs_;
    state.eventIds = &eventIds_;
    state.stopIntents = &stopIntents_;
    state.mixerStates = &mixerStates_;
    // Acknowledgements without a remembered epoch take that of their
    // source's first record: those records are all the control frames need.
    firsts.clear();
    for (const auto& [cursor, sequence] : acknowledgements_) {
        if (acknowledgementEpochs_.contains(cursor)) continue;
        auto first = records_.lower_bound(CaptureSpoolRecordKey{cursor.sessionId, cursor.sourceId, INT64_MIN, INT64_MIN});
        if (first != records_.end() && first->first.sessionId == cursor.sessionId &&
            first->first.sourceId == cursor.sourceId) {
            firsts.push_back(first->second.record.get());
        }
    }
    state.records = firsts;
    return state;
}

CaptureEncryptedSpool::JournalState CaptureEncryptedSpool::currentJournalState(
    std::vector<const CaptureSpoolRecord*>& records) const {
    JournalState state = controlJournalState(records);
    records.clear();
    records.reserve(records_.size());
    for (const auto& [key, entry] : records_) records.push_back(entry.record.get());
    state.records = records;
    return state;
}

int64_t CaptureEncryptedSpool::appendFrameBytes(const RecordEntry& entry) {
    if (entry.appendFrameBytes < 0) {
        const int64_t length = CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(*entry.record));
        const_cast<RecordEntry&>(entry).appendFrameBytes = length;
        // An entry of the table now counts in the sum; a proposed one counts
        // when it is inserted.
        auto stored = records_.find(CaptureSpoolRecordKey::of(*entry.record));
        if (stored != records_.end() && &stored->second == &entry) recordFrameBytes_ += length;
    }
    return entry.appendFrameBytes;
}

int64_t CaptureEncryptedSpool::predictedCompactedBytes() {
    for (const auto& key : unsizedRecords_) {
        if (auto stored = records_.find(key); stored != records_.end()) appendFrameBytes(stored->second);
    }
    unsizedRecords_.clear();
    int64_t total = recordFrameBytes_;
    std::vector<const CaptureSpoolRecord*> firsts;
    const JournalState state = controlJournalState(firsts);
    for (const auto& operation : compactedOperations(state)) {
        if (operation.type == CaptureSpoolOperation::OperationType::append) continue;
        total += CaptureSpoolFrameCodec::frameLength(operation);
    }
    return total;
}

// ---- rewrites ------------------------------------------------------------------------------

void CaptureEncryptedSpool::replaceCompactedState(std::span<const uint8_t> bytes) {
    if (mixerJournalWriteFailed_) throw CaptureSpoolError::storageUnavailable();
    try {
        storage_->replace(bytes);
    } catch (...) {
        if (mixerJournalActive_) mixerJournalWriteFailed_ = true;
        try {
            throw;
        } catch (const CaptureSpoolError&) {
            throw;
        } catch (...) {
            throw CaptureSpoolError::storageUnavailable();
        }
    }
    pendingAcknowledgementWrites_ = 0;
    pendingUnsynchronizedOperations_ = 0;
    tailRepairNeeded_ = false;
}

bool CaptureEncryptedSpool::compactionReclaimsEnough() {
    const int64_t fileBytes = storage_->byteCount();
    // Half: a drain then rewrites about its backlog once in all (a quarter
    // would rewrite it three times over). A file large enough to be
    // rewritten in staged pieces waits for three quarters: a long drain then
    // rewrites about a third of its backlog instead of all of it (the
    // forced pieces bounded the drain's rate), the file holds at most four
    // times what is pending, and the capacity rules compact earlier near
    // the cap.
    const int64_t worthwhile = stagesRewrite(fileBytes) ? fileBytes - fileBytes / 4 : fileBytes / 2;
    // The records alone already leave too little to reclaim.
    if (recordFrameBytes_ > fileBytes - worthwhile) return false;
    return fileBytes - predictedCompactedBytes() >= worthwhile;
}

void CaptureEncryptedSpool::compact(CompactionReason reason) {
    if (reason == CompactionReason::maintenance && !tailRepairNeeded_ &&
        predictedCompactedBytes() >= storage_->byteCount()) {
        return;  // a rewrite that cannot shrink the file is not worth its cost
    }
    if (batchStorage_) {
        batchStorage_->synchronize();
        pendingUnsynchronizedOperations_ = 0;
    }
    std::vector<const CaptureSpoolRecord*> records;
    const JournalState state = currentJournalState(records);
    std::vector<int64_t> lengths;
    const std::vector<CaptureSpoolOperation> operations = compactedOperations(state);
    std::vector<uint8_t> image = encodeAll(*codec_, operations, &lengths);
    if (static_cast<int64_t>(image.size()) > maxBytes_) throw CaptureSpoolError::capacityExceeded();
    replaceCompactedState(image);
    // The file holds the whole state now: a staged rewrite has nothing left to add.
    abandonStagedRewrite();
    rewriteOwed_ = false;
    // Remember each record's frame length for sizing later rewrites.
    for (size_t i = 0; i < operations.size(); ++i) {
        if (operations[i].type != CaptureSpoolOperation::OperationType::append) continue;
        auto found = records_.find(CaptureSpoolRecordKey::of(operations[i].as<CaptureSpoolRecord>()));
        if (found == records_.end()) continue;
        if (found->second.appendFrameBytes >= 0) recordFrameBytes_ -= found->second.appendFrameBytes;
        found->second.appendFrameBytes = lengths[i];
        recordFrameBytes_ += lengths[i];
    }
    unsizedRecords_.clear();  // every record of the table was in the image
}

void CaptureEncryptedSpool::compactAfterWrite(const char* stage) {
    // The operation's own frame is written and applied; a compaction that
    // fails now is recorded and tried again at the next trigger. A rewrite
    // that reclaims only a small share of the file waits: rewriting the
    // whole backlog for every few acknowledged records would cost the square
    // of the backlog in a long drain.
    try {
        if (staged_) return;  // the rewrite under way reclaims it
        if (!tailRepairNeeded_ && !compactionReclaimsEnough()) return;
        if (!tailRepairNeeded_ && stagesRewrite(predictedCompactedBytes())) {
            beginStagedRewrite();
            return;
        }
        compact(CompactionReason::maintenance);
    } catch (const std::exception& error) {
        CaptureDiagnostics::failure(stage, error);
    }
}

void CaptureEncryptedSpool::prepareWrite() {
    if (mixerJournalWriteFailed_) throw CaptureSpoolError::storageUnavailable();
    if (!tailRepairNeeded_) return;
    if (truncatingStorage_ == nullptr) {
        compact(CompactionReason::tailRepair);
        return;
    }
    // Everything up to the failed write was good: cutting the file back to
    // it (and forcing that to disk) is the whole repair. A crash before the
    // cut leaves the torn bytes, which the load drops.
    try {
        truncatingStorage_->truncate(goodFileBytes_);
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
    tailRepairNeeded_ = false;
    pendingUnsynchronizedOperations_ = 0;
}

void CaptureEncryptedSpool::appendEncodedFrames(std::span<const uint8_t> bytes, int64_t operationCount,
                                                bool allowCompaction, CaptureSpoolWriteDurability durability) {
    prepareWrite();
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (allowCompaction) compactBeforeCapacity(size);
    if (storage_->byteCount() > maxBytes_ - size) {
        if (allowCompaction) {
            finishStagedRewriteBeforeGrowing(size, maxBytes_);
            if (storage_->byteCount() > maxBytes_ - size) {
                // A large file makes room in pieces; a small one at once.
                if (makesRoomInPieces()) {
                    makeRoomInPieces(size, maxBytes_, false, 0);
                } else {
                    compact(CompactionReason::maintenance);
                }
            }
        }
        if (storage_->byteCount() > maxBytes_ - size) throw CaptureSpoolError::capacityExceeded();
    }
    const int64_t sizeBefore = storage_->byteCount();
    bool framesWritten = false;
    try {
        if (batchStorage_) {
            batchStorage_->appendUnsynchronized(bytes);
            framesWritten = true;
            pendingUnsynchronizedOperations_ += std::max<int64_t>(1, operationCount);
            if (durability == CaptureSpoolWriteDurability::immediate ||
                pendingUnsynchronizedOperations_ >= durabilityCheckpointOperationInterval) {
                batchStorage_->synchronize();
                pendingUnsynchronizedOperations_ = 0;
            }
        } else {
            storage_->append(bytes);
        }
    } catch (...) {
        if (mixerJournalActive_) mixerJournalWriteFailed_ = true;
        // Whatever of this write reached the file must not stay in front of
        // the next one, nor be replayed as if it had succeeded.
        if (storage_->byteCount() != sizeBefore) {
            tailRepairNeeded_ = true;
            goodFileBytes_ = sizeBefore;
            // Whole frames whose forced write failed would load as a
            // completed operation if the process ended before the next
            // write: they are cut off now. A cut that fails is left to the
            // next write, as torn bytes are (the load drops those itself).
            if (framesWritten && truncatingStorage_ != nullptr) {
                try {
                    truncatingStorage_->truncate(sizeBefore);
                    tailRepairNeeded_ = false;
                    pendingUnsynchronizedOperations_ = 0;
                } catch (...) {
                }
            }
        }
        try {
            throw;
        } catch (const CaptureSpoolError&) {
            throw;
        } catch (...) {
            throw CaptureSpoolError::storageUnavailable();
        }
    }
}

void CaptureEncryptedSpool::rewrite(Proposal proposal, const RewriteLimits& limits) {
    // The record table after the proposal, in table order.
    std::map<CaptureSpoolRecordKey, RecordEntry*, TableOrder> added;
    for (auto& entry : proposal.added) added[CaptureSpoolRecordKey::of(*entry.record)] = &entry;
    std::vector<RecordEntry*> candidates;
    candidates.reserve(records_.size() + added.size());
    {
        auto next = added.begin();
        for (auto& [key, entry] : records_) {
            while (next != added.end() && TableOrder{}(next->first, key)) candidates.push_back((next++)->second);
            if (next != added.end() && next->first == key) {
                candidates.push_back((next++)->second);
                continue;
            }
            if (proposal.removed.contains(key)) continue;
            candidates.push_back(&entry);
        }
        while (next != added.end()) candidates.push_back((next++)->second);
    }

    const GapMap& baseGaps = proposal.gaps ? *proposal.gaps : gapRecords_;
    const RangeMap& ranges = proposal.deferredRanges ? *proposal.deferredRanges : deferredAudioRanges_;
    const CursorValues& acknowledgements = proposal.acknowledgements ? *proposal.acknowledgements : acknowledgements_;
    const CursorValues& epochs =
        proposal.acknowledgementEpochs ? *proposal.acknowledgementEpochs : acknowledgementEpochs_;
    const EventIdMap& eventIds = proposal.eventIds ? *proposal.eventIds : eventIds_;
    const StopMap& stops = proposal.stopIntents ? *proposal.stopIntents : stopIntents_;
    const MixerMap& mixers = proposal.mixerStates ? *proposal.mixerStates : mixerStates_;

    // ---- sizing: every frame's length follows from its text, so the
    // rewrite finds how much to evict without sealing anything.
    std::vector<bool> evicted(candidates.size(), false);
    std::vector<CaptureSpoolRecord> evictedRecords;
    GapMap gaps = baseGaps;

    auto firstRemaining = [&](const CaptureSpoolCursor& cursor) -> const CaptureSpoolRecord* {
        for (size_t i = 0; i < candidates.size(); ++i) {
            const CaptureSpoolRecord& r = *candidates[i]->record;
            if (!evicted[i] && r.sessionId == cursor.sessionId && r.sourceId == cursor.sourceId) return &r;
        }
        return nullptr;
    };
    auto ackBytes = [&](const CaptureSpoolCursor& cursor, int64_t sequence) {
        int64_t epoch = 1;
        if (auto known = epochs.find(cursor); known != epochs.end()) {
            epoch = known->second;
        } else if (const CaptureSpoolRecord* first = firstRemaining(cursor)) {
            epoch = first->sourceEpoch;
        }
        return CaptureSpoolFrameCodec::frameLength(
            CaptureSpoolOperation::acknowledgement(acknowledgementFrame(cursor, sequence, epoch, eventIds)));
    };

    int64_t recordBytes = 0;
    for (RecordEntry* entry : candidates) recordBytes += appendFrameBytes(*entry);
    int64_t fixedBytes = 0;
    for (const auto& [session, intent] : stops) fixedBytes += CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::stop(intent));
    for (const auto& [key, range] : ranges) fixedBytes += CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::repair(range));
    for (const auto& [session, state] : mixers) {
        fixedBytes += CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::mixerState(state));
    }
    std::map<CaptureSpoolCursor, int64_t> derivedAckBytes;
    for (const auto& [cursor, sequence] : acknowledgements) {
        if (epochs.contains(cursor)) {
            fixedBytes += ackBytes(cursor, sequence);
        } else {
            derivedAckBytes[cursor] = ackBytes(cursor, sequence);
        }
    }
    std::map<std::string, int64_t> sessionGapBytes;
    for (const auto& [session, list] : gaps) sessionGapBytes[session] = gapListBytes(list);
    // Sessions whose gaps eviction changed, sized again when next asked.
    std::set<std::string> resizedGapSessions;
    auto predicted = [&] {
        for (const auto& session : resizedGapSessions) sessionGapBytes[session] = gapListBytes(gaps[session]);
        resizedGapSessions.clear();
        int64_t total = recordBytes + fixedBytes;
        for (const auto& [cursor, bytes] : derivedAckBytes) total += bytes;
        for (const auto& [session, bytes] : sessionGapBytes) total += bytes;
        return total;
    };

    // Eviction order: the heads of each source, earliest spooled first.
    struct Group {
        std::vector<size_t> members;  // candidate indices, in pending order, the spared one left out
        size_t next = 0;
    };
    std::vector<Group> groups;
    auto rankOf = [&](size_t index) {
        const CaptureSpoolRecord& r = *candidates[index]->record;
        return std::tie(r.createdAtMs, r.sessionId, r.sourceId, r.sequence, r.sourceEpoch);
    };
    auto later = [&](size_t a, size_t b) {
        const size_t ia = groups[a].members[groups[a].next];
        const size_t ib = groups[b].members[groups[b].next];
        return rankOf(ib) < rankOf(ia);
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
    bool ordered = false;
    auto prepareOrder = [&] {
        if (ordered) return;
        ordered = true;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const CaptureSpoolRecord& r = *candidates[i]->record;
            if (limits.preserving && CaptureSpoolRecordKey::of(r) == *limits.preserving) continue;
            const bool sameCursor = !groups.empty() && [&] {
                const CaptureSpoolRecord& previous = *candidates[groups.back().members.back()]->record;
                return previous.sessionId == r.sessionId && previous.sourceId == r.sourceId;
            }();
            if (!sameCursor) groups.push_back({});
            groups.back().members.push_back(i);
        }
        for (size_t g = 0; g < groups.size(); ++g) heads.push(g);
    };
    auto evictNext = [&]() -> bool {
        prepareOrder();
        if (heads.empty()) return false;
        const size_t g = heads.top();
        heads.pop();
        const size_t index = groups[g].members[groups[g].next++];
        if (groups[g].next < groups[g].members.size()) heads.push(g);
        evicted[index] = true;
        const CaptureSpoolRecord& victim = *candidates[index]->record;
        evictedRecords.push_back(victim);
        recordBytes -= appendFrameBytes(*candidates[index]);
        appendCapacityGap({victim}, {victim.sessionId, victim.sourceId, victim.sourceKind, victim.sourceEpoch}, gaps);
        resizedGapSessions.insert(victim.sessionId);
        const CaptureSpoolCursor cursor{victim.sessionId, victim.sourceId};
        if (auto derived = derivedAckBytes.find(cursor); derived != derivedAckBytes.end()) {
            derived->second = ackBytes(cursor, acknowledgements.at(cursor));
        }
        return true;
    };

    // The records and the fixed frames alone are a lower bound of the
    // prediction: while they pass a limit, the gaps need not be sized.
    auto above = [&](int64_t limit) { return recordBytes + fixedBytes > limit || predicted() > limit; };
    while (above(limits.capacity)) {
        if (!limits.mayEvict || !evictNext()) throw CaptureSpoolError::capacityExceeded();
    }
    // Room for what follows, so the next appends need no rewrite: a
    // compaction that frees less than the margin evicts the rest of it.
    if (limits.mayEvict) {
        while (above(limits.capacity - limits.evictionMargin) && evictNext()) {
        }
    }

    // A large image is staged: memory takes the new state now, the file at
    // the commit of the staged rewrite (what this rewrite removes comes back
    // after a crash before it; nothing kept is lost).
    const bool staging = limits.mayStage && stagesRewrite(predicted());
    if (staging && mixerJournalWriteFailed_) throw CaptureSpoolError::storageUnavailable();

    // ---- the image, sealed once (and again only if the sizing was off).
    // Evicted records take their remembered identities with them (the
    // acknowledged sequence's identity stays): a reload would not know them.
    auto trimEventIds = [&](EventIdMap& ids) {
        for (const auto& victim : evictedRecords) {
            const CaptureSpoolCursor cursor{victim.sessionId, victim.sourceId};
            auto found = ids.find(cursor);
            if (found == ids.end()) continue;
            auto acknowledged = acknowledgements.find(cursor);
            if (acknowledged != acknowledgements.end() && acknowledged->second == victim.sequence) continue;
            found->second.erase(victim.sequence);
            if (found->second.empty()) ids.erase(found);
        }
    };
    std::vector<uint8_t> image;
    GapMap finalGaps;
    EventIdMap trimmedEventIds;
    while (!staging) {
        finalGaps = gapsByAddingEvictedRecords(evictedRecords, baseGaps);
        std::vector<const CaptureSpoolRecord*> remaining;
        remaining.reserve(candidates.size());
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!evicted[i]) remaining.push_back(candidates[i]->record.get());
        }
        const EventIdMap* finalEventIds = &eventIds;
        if (!evictedRecords.empty()) {
            trimmedEventIds = eventIds;
            trimEventIds(trimmedEventIds);
            finalEventIds = &trimmedEventIds;
        }
        JournalState state;
        state.records = std::move(remaining);
        state.gaps = &finalGaps;
        state.deferredRanges = &ranges;
        state.acknowledgements = &acknowledgements;
        state.acknowledgementEpochs = &epochs;
        state.eventIds = finalEventIds;
        state.stopIntents = &stops;
        state.mixerStates = &mixers;
        image = compactedJournal(*codec_, state);
        if (static_cast<int64_t>(image.size()) <= limits.capacity) break;
        if (!limits.mayEvict || !evictNext()) throw CaptureSpoolError::capacityExceeded();
    }

    if (staging) {
        finalGaps = gapsByAddingEvictedRecords(evictedRecords, baseGaps);
    } else {
        replaceCompactedState(image);
        abandonStagedRewrite();  // the file holds the whole state now
        rewriteOwed_ = false;
    }

    // ---- adopt the new state; nothing above changed memory.
    std::set<CaptureSpoolRecordKey, TableOrder> evictedKeys;
    for (const auto& victim : evictedRecords) evictedKeys.insert(CaptureSpoolRecordKey::of(victim));
    for (const auto& key : proposal.removed) {
        auto it = records_.find(key);
        if (it != records_.end()) eraseRecord(it);
    }
    for (const auto& key : evictedKeys) {
        auto it = records_.find(key);
        if (it != records_.end()) eraseRecord(it);
    }
    for (auto& entry : proposal.added) {
        if (!evictedKeys.contains(CaptureSpoolRecordKey::of(*entry.record))) insertRecord(std::move(entry));
    }
    gapRecords_ = std::move(finalGaps);
    if (proposal.eventIds) eventIds_ = std::move(*proposal.eventIds);
    // `acknowledgements` still refers to the map the image was built from.
    if (!evictedRecords.empty()) trimEventIds(eventIds_);
    if (proposal.deferredRanges) deferredAudioRanges_ = std::move(*proposal.deferredRanges);
    if (proposal.acknowledgements) acknowledgements_ = std::move(*proposal.acknowledgements);
    if (proposal.acknowledgementEpochs) acknowledgementEpochs_ = std::move(*proposal.acknowledgementEpochs);
    if (proposal.stopIntents) stopIntents_ = std::move(*proposal.stopIntents);
    if (proposal.mixerStates) mixerStates_ = std::move(*proposal.mixerStates);

    if (staging) {
        // A staging under way goes on (starting over could keep a busy spool
        // from ever finishing one); the file gets this change from the next.
        rewriteOwed_ = true;
        if (staged_) {
            staged_->coversMemory = false;
        } else {
            beginStagedRewrite();
        }
    }
}

// ---- staged rewrites ----------------------------------------------------------------------

size_t CaptureEncryptedSpool::StagedRewrite::size() const { return head.size() + recordCount + tail.size(); }

bool CaptureEncryptedSpool::StagedRewrite::laterHead(size_t a, size_t b) const {
    const CaptureSpoolRecord& ra = lanes[a][positions[a]];
    const CaptureSpoolRecord& rb = lanes[b][positions[b]];
    if (compactionOrder(&rb, &ra)) return true;
    if (compactionOrder(&ra, &rb)) return false;
    return b < a;  // equal keys of two sessions: table order
}

void CaptureEncryptedSpool::StagedRewrite::startMerge() {
    positions.assign(lanes.size(), 0);
    heads.clear();
    recordCount = 0;
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
        recordCount += lanes[lane].size();
        if (!lanes[lane].empty()) heads.push_back(lane);
    }
    auto later = [this](size_t a, size_t b) { return laterHead(a, b); };
    std::make_heap(heads.begin(), heads.end(), later);
}

CaptureSpoolOperation CaptureEncryptedSpool::StagedRewrite::take(size_t index) {
    if (index < head.size()) return head[index];
    index -= head.size();
    if (index >= recordCount) return tail[index - recordCount];
    // The records are taken in order, merged from the sources' views.
    auto later = [this](size_t a, size_t b) { return laterHead(a, b); };
    std::pop_heap(heads.begin(), heads.end(), later);
    const size_t lane = heads.back();
    CaptureSpoolOperation operation = CaptureSpoolOperation::append(lanes[lane][positions[lane]++]);
    if (positions[lane] < lanes[lane].size()) {
        std::push_heap(heads.begin(), heads.end(), later);
    } else {
        heads.pop_back();
    }
    return operation;
}

bool CaptureEncryptedSpool::stagesRewrite(int64_t imageBytes) const {
    return stagedStorage_ != nullptr && imageBytes > rewritePieceBytes_;
}

void CaptureEncryptedSpool::abandonStagedRewrite() noexcept {
    if (!staged_) return;
    stagedStorage_->abandonReplacement();
    staged_.reset();
}

void CaptureEncryptedSpool::beginStagedRewrite() {
    abandonStagedRewrite();
    if (rewriteRetryCountdown_ > 0) return;  // a recent one failed: the file waits a while
    try {
        stagedStorage_->beginReplacement();
        // The records are not copied: the snapshot holds a pending view of
        // each source (a few pointers per 256 records, sharing the table's
        // records), and each piece makes the operations of its own records.
        StagedRewrite next;
        std::vector<const CaptureSpoolRecord*> firsts;
        compactedControlOperations(controlJournalState(firsts), next.head, next.tail);
        next.lanes.reserve(lanes_.size());
        for (auto lane = lanes_.begin(); lane != lanes_.end(); ++lane) {
            CaptureSpoolPendingView view;
            refreshedLane(lane).appendTo(view);
            next.lanes.push_back(std::move(view));
        }
        next.startMerge();
        next.liveOffset = storage_->byteCount();
        for (const auto& operation : next.head) next.remainingBytes += estimatedFrameBytes(operation);
        for (const auto& operation : next.tail) next.remainingBytes += estimatedFrameBytes(operation);
        next.remainingBytes += static_cast<int64_t>(next.recordCount) * kFrameOverheadEstimate + recordAudioBytes_ * 4 / 3;
        staged_ = std::move(next);
        pendingAcknowledgementWrites_ = 0;
    } catch (const std::exception& error) {
        stagedStorage_->abandonReplacement();
        CaptureDiagnostics::failure("spool_staged_rewrite", error);
        rewriteRetryCountdown_ = acknowledgementCheckpointInterval;
    }
}

void CaptureEncryptedSpool::advanceStagedRewrite(bool catchingUp) {
    if (!staged_) return;
    try {
        if (tailRepairNeeded_ || mixerJournalWriteFailed_) throw CaptureSpoolError::storageUnavailable();
        StagedRewrite& rewrite = *staged_;
        const size_t count = rewrite.size();
        // Catching up seals one large piece, many frames in parallel; no
        // operation writes more than that.
        const int64_t largest = catchUpBytes();
        int64_t piece = catchingUp ? largest : rewritePieceBytes_;
        const int64_t liveBefore = storage_->byteCount();
        if (!catchingUp && rewrite.steps > 0 && liveBefore > rewrite.liveOffset) {
            // Stay ahead of the file's capacity: at the rate the file grows
            // per operation, the rest is written before half the room the
            // file has left is used.
            const int64_t perStep = (liveBefore - rewrite.liveOffset + rewrite.steps - 1) / rewrite.steps;
            // (Inside the control reserve, only control frames still come.)
            const int64_t limit = liveBefore < audioCapacityBytes_ ? audioCapacityBytes_ : maxBytes_;
            const int64_t room = std::max<int64_t>(0, limit - liveBefore);
            const int64_t stepsLeft = std::max<int64_t>(1, room / perStep / 2);
            piece = std::min(largest, std::max(piece, rewrite.remainingBytes / stepsLeft));
        }
        ++rewrite.steps;
        stagedPieceWritten_ = true;
        if (rewrite.next < count) {
            std::vector<CaptureSpoolOperation> operations;
            int64_t estimate = 0;
            while (rewrite.next + operations.size() < count && estimate < piece) {
                operations.push_back(rewrite.take(rewrite.next + operations.size()));
                estimate += estimatedFrameBytes(operations.back());
            }
            rewrite.remainingBytes -= estimate;
            const size_t end = rewrite.next + operations.size();
            const std::vector<uint8_t> bytes = encodeAll(*codec_, operations, nullptr);
            stagedStorage_->appendToReplacement(bytes);
            rewrite.next = end;
        }
        if (rewrite.next < count) return;
        // The frames written since the snapshot follow it in the new file.
        const int64_t liveSize = storage_->byteCount();
        if (stagedStorage_->replacementByteCount() + (liveSize - rewrite.liveOffset) > maxBytes_) {
            throw CaptureSpoolError::capacityExceeded();
        }
        stagedStorage_->commitReplacement(rewrite.liveOffset);
        if (rewrite.coversMemory) rewriteOwed_ = false;
        staged_.reset();
        pendingUnsynchronizedOperations_ = 0;
    } catch (...) {
        abandonStagedRewrite();
        rewriteRetryCountdown_ = acknowledgementCheckpointInterval;
        try {
            throw;
        } catch (const CaptureSpoolError&) {
            throw;
        } catch (...) {
            throw CaptureSpoolError::storageUnavailable();
        }
    }
}

void CaptureEncryptedSpool::dropStagedRewriteAfterFailedWrite() noexcept {
    // The next write rewrites the whole file (or none is allowed).
    if (tailRepairNeeded_ || mixerJournalWriteFailed_) abandonStagedRewrite();
}

void CaptureEncryptedSpool::stepStagedRewrite() noexcept {
    try {
        if (tailRepairNeeded_ || mixerJournalWriteFailed_) {
            dropStagedRewriteAfterFailedWrite();
            return;
        }
        if (!staged_ && rewriteRetryCountdown_ > 0) --rewriteRetryCountdown_;
        if (!staged_ && rewriteOwed_) beginStagedRewrite();
        // An operation that already caught up wrote its share.
        if (!stagedPieceWritten_) advanceStagedRewrite(false);
    } catch (const std::exception& error) {
        CaptureDiagnostics::failure("spool_staged_rewrite", error);
    }
}

void CaptureEncryptedSpool::compactBeforeCapacity(int64_t bytes) {
    if (staged_ || tailRepairNeeded_ || mixerJournalWriteFailed_) return;
    const int64_t fileBytes = storage_->byteCount();
    if (!stagesRewrite(fileBytes)) return;  // a small file is rewritten whole when it must be
    const int64_t margin = evictionMargin();
    if (fileBytes <= audioCapacityBytes_ - margin - bytes) return;
    // Worth it when it frees a margin; inside the control reserve, where
    // only control frames still fit, when it frees a quarter of the
    // reserve: the commit then comes before the reserve runs out.
    const int64_t worthwhile = fileBytes > audioCapacityBytes_ - bytes ? controlReserveBytes / 4
                                                                       : std::max(margin, controlReserveBytes);
    if (fileBytes - predictedCompactedBytes() >= worthwhile) beginStagedRewrite();
}

void CaptureEncryptedSpool::finishStagedRewriteBeforeGrowing(int64_t bytes, int64_t capacity) {
    if (storage_->byteCount() <= capacity - bytes) return;
    if (!staged_ && rewriteOwed_) beginStagedRewrite();
    if (!staged_ || stagedPieceWritten_) return;
    try {
        advanceStagedRewrite(true);
    } catch (const std::exception& error) {
        // The operation goes on against the file as it is.
        CaptureDiagnostics::failure("spool_staged_rewrite", error);
    }
}

int64_t CaptureEncryptedSpool::catchUpBytes() const {
    return std::max<int64_t>(rewritePieceBytes_, rewritePieceBytes_ * catchUpPieces);
}

bool CaptureEncryptedSpool::makesRoomInPieces() const {
    return stagedStorage_ != nullptr && stagesRewrite(storage_->byteCount());
}

void CaptureEncryptedSpool::makeRoomInPieces(int64_t bytes, int64_t capacity, bool mayEvict, int64_t margin) {
    if (storage_->byteCount() <= capacity - bytes) return;
    // A staging under way (or owed) already carries what memory holds: its
    // commit is what makes room, and the operation before it caught up.
    if (!staged_ && !rewriteOwed_) {
        // Memory takes the room now (evicted records become capacity gaps);
        // the file gets it at the commit. Even with no margin asked for, a
        // staging frees a piece: a staging per record would refuse most
        // of them.
        const int64_t free = mayEvict ? std::max(margin, std::min(rewritePieceBytes_, audioCapacityBytes_ / 8)) : 0;
        // Without eviction the rewrite refuses when the compacted file would
        // not fit: the known frame lengths give that answer without a walk
        // over every pending record.
        if (!mayEvict && predictedCompactedBytes() > capacity - bytes) throw CaptureSpoolError::capacityExceeded();
        rewrite(Proposal{}, RewriteLimits{.capacity = capacity - bytes, .mayEvict = mayEvict, .evictionMargin = free});
        if (staged_ && !stagedPieceWritten_) {
            try {
                advanceStagedRewrite(true);
            } catch (const std::exception& error) {
                CaptureDiagnostics::failure("spool_staged_rewrite", error);
            }
        }
    }
    // Until the commit nothing more fits: the frame is refused.
    if (storage_->byteCount() > capacity - bytes) throw CaptureSpoolError::capacityExceeded();
}

}  // namespace CaptureClientCore
