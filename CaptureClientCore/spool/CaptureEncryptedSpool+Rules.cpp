// The spool's pure rules: record validity, the gap merge and retirement,
// the gap-acknowledgement identity, eviction choice and capacity gaps.

#include <algorithm>
#include <limits>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"

namespace CaptureClientCore {

namespace {

// The reason is part of the match, so overlapping gaps recorded for different reasons stay
// separate entries. Sequence range and times are left out.
bool sameStream(const CaptureSessionGap& a, const CaptureSessionGap& b) {
    return a.sessionId == b.sessionId && a.sourceId == b.sourceId && a.sourceKind == b.sourceKind &&
           a.sourceEpoch == b.sourceEpoch && a.reason == b.reason;
}

// Overlap or adjacency of two ranges, without overflow at the largest value.
bool overlapsOrTouches(const CaptureSessionGap& last, const CaptureSessionGap& next) {
    // Ranges 1 to 5 and 6 to 9 touch, 1 to 5 and 7 to 9 do not. The guards below skip the addition
    // when an end is already the largest value.
    const bool overlap = last.endSequence >= next.startSequence && next.endSequence >= last.startSequence;
    const bool touchAfter = last.endSequence != std::numeric_limits<int64_t>::max() &&
                            last.endSequence + 1 == next.startSequence;
    const bool touchBefore = next.endSequence != std::numeric_limits<int64_t>::max() &&
                             next.endSequence + 1 == last.startSequence;
    return overlap || touchAfter || touchBefore;
}

// The gap-merge order: source, kind (by wire text), epoch, then start and
// end for equal reasons, else the reason's wire text.
bool gapMergeOrder(const CaptureSessionGap& a, const CaptureSessionGap& b) {
    if (int c = a.sourceId.compare(b.sourceId); c != 0) return c < 0;
    // Comparing the text keeps the order independent of the enumerators' numeric values.
    if (a.sourceKind != b.sourceKind) return toString(a.sourceKind) < toString(b.sourceKind);
    if (a.sourceEpoch != b.sourceEpoch) return a.sourceEpoch < b.sourceEpoch;
    // Gaps of one stream end up side by side in order of their start, which the single pass in
    // mergeGap relies on.
    if (a.reason == b.reason) {
        if (a.startSequence != b.startSequence) return a.startSequence < b.startSequence;
        return a.endSequence < b.endSequence;
    }
    return toString(a.reason) < toString(b.reason);
}

// Whether the value is one of its enumeration's cases: its text reads back
// as itself. A value made by a cast is written as another case's text (or
// as none) and would not.
template <class E>
bool isListed(E value) {
    // The null pointer is there only for its type, which selects the fromString overload for this
    // enumeration.
    return fromString(toString(value), static_cast<E*>(nullptr)) == value;
}

}  // namespace

// Throws on the first rule broken, and apart from the general isValid check it names the field at
// fault.
void CaptureEncryptedSpool::validate(const CaptureSpoolRecord& record) {
    if (!record.isValid()) throw CaptureSpoolError::invalidRecord();
    if (!isListed(record.sourceKind)) throw CaptureSpoolError::invalidRecord("sourceKind");
    // The loader reads optional evidence only when it keeps its rules, and
    // a frame it cannot read leaves nothing but a gap: such evidence is
    // refused here, with the check its reader makes, before a byte is
    // written, rather than lost with the frame's audio at the next launch.
    if (record.voiceEvidence && !record.voiceEvidence->isValid()) {
        throw CaptureSpoolError::invalidRecord("voiceEvidence");
    }
    // Absent evidence passes. Evidence that is present must be valid and have both of its
    // enumerations listed.
    if (const auto& evidence = record.platformEvidence;
        evidence && (!evidence->isValid() || !isListed(evidence->surface) || !isListed(evidence->health))) {
        throw CaptureSpoolError::invalidRecord("platformEvidence");
    }
    if (const auto& roster = record.platformRoster; roster && (!roster->isValid() || !isListed(roster->surface))) {
        throw CaptureSpoolError::invalidRecord("platformRoster");
    }
}

// Looks at the two enumerations only; discard and deferForRepair check the sequence range
// themselves.
void CaptureEncryptedSpool::validateEnumerations(const CaptureSessionGap& gap) {
    if (!isListed(gap.sourceKind)) throw CaptureSpoolError::invalidRecord("sourceKind");
    if (!isListed(gap.reason)) throw CaptureSpoolError::invalidRecord("reason");
}

void CaptureEncryptedSpool::validateEnumerations(const CaptureAudioRepairRecord& repair) {
    if (!isListed(repair.sourceKind)) throw CaptureSpoolError::invalidRecord("sourceKind");
    if (!isListed(repair.reason)) throw CaptureSpoolError::invalidRecord("reason");
}

void CaptureEncryptedSpool::validateEnumerations(const CaptureStopIntent& intent) {
    if (!isListed(intent.reason)) throw CaptureSpoolError::invalidRecord("reason");
}

// Decides which gaps pendingGaps hands out. A reason added to the enumeration falls to the default
// and is held back there until it is listed here.
bool CaptureEncryptedSpool::consumesSequences(CaptureGapReason reason) {
    switch (reason) {
        case CaptureGapReason::spoolFull:
        case CaptureGapReason::liveAgeExceeded:
        case CaptureGapReason::acceptedNotDurableExpired:
        case CaptureGapReason::providerConsumptionAmbiguous: return true;
        default: return false;
    }
}

// Works on its own list and returns the new one. After sorting, a range can only join the last
// merged entry, so one pass is enough: adding 4 to 6 to a held 1 to 3 and 10 to 12 of the same
// stream gives 1 to 6 and 10 to 12.
std::vector<CaptureSessionGap> CaptureEncryptedSpool::mergeGap(const CaptureSessionGap& gap,
                                                               std::vector<CaptureSessionGap> into) {
    into.insert(into.begin(), gap);
    std::stable_sort(into.begin(), into.end(), gapMergeOrder);
    std::vector<CaptureSessionGap> merged;
    merged.reserve(into.size());
    for (auto& g : into) {
        if (!merged.empty()) {
            CaptureSessionGap& last = merged.back();
            if (sameStream(last, g) && overlapsOrTouches(last, g)) {
                // The joined entry covers both ranges and both time spans. The end needs the
                // maximum because the later range may lie wholly inside the earlier one.
                last.startSequence = std::min(last.startSequence, g.startSequence);
                last.endSequence = std::max(last.endSequence, g.endSequence);
                last.startedAtMs = std::min(last.startedAtMs, g.startedAtMs);
                last.endedAtMs = std::max(last.endedAtMs, g.endedAtMs);
                continue;
            }
        }
        merged.push_back(std::move(g));
    }
    return merged;
}

// Built from the gap's fields alone, so the same gap gives the same text each time. Session S,
// source A, epoch 2 and range 10 to 15 give gap:S:A:e2:s10-15: followed by the reason's text.
std::string CaptureEncryptedSpool::gapAcknowledgementEventId(const CaptureSessionGap& gap) {
    return "gap:" + gap.sessionId + ":" + gap.sourceId + ":e" + std::to_string(gap.sourceEpoch) + ":s" +
           std::to_string(gap.startSequence) + "-" + std::to_string(gap.endSequence) + ":" +
           std::string(toString(gap.reason));
}

// Cuts the acknowledged range out of held gaps of the same stream and leaves the others as they
// are. Acknowledging 13 to 15 of a held 10 to 20 leaves 10 to 12 and 16 to 20; a gap covered
// completely disappears.
std::vector<CaptureSessionGap> CaptureEncryptedSpool::retireAcknowledgedGap(const CaptureSessionGap& acknowledged,
                                                                            const std::vector<CaptureSessionGap>& from) {
    std::vector<CaptureSessionGap> result;
    // One extra place is enough for a merged list, where at most one gap of the stream can extend
    // past the acknowledged range on both sides.
    result.reserve(from.size() + 1);
    for (const auto& held : from) {
        const bool overlaps = sameStream(held, acknowledged) && held.startSequence <= acknowledged.endSequence &&
                              acknowledged.startSequence <= held.endSequence;
        if (!overlaps) {
            result.push_back(held);
            continue;
        }
        if (held.startSequence < acknowledged.startSequence) {
            // The remainder keeps the held gap's start and end times, since there is nothing here
            // to divide them by. Subtracting 1 cannot overflow because a smaller start exists.
            CaptureSessionGap before = held;
            before.endSequence = acknowledged.startSequence - 1;
            result.push_back(std::move(before));
        }
        if (held.endSequence > acknowledged.endSequence) {
            CaptureSessionGap after = held;
            // Cannot overflow, because the held end is larger than the acknowledged one.
            after.startSequence = acknowledged.endSequence + 1;
            result.push_back(std::move(after));
        }
    }
    return result;
}

// Chooses in two steps: first the head of each source, then the oldest head. A later record is not
// chosen ahead of its source's head even if it was created earlier, so eviction takes a source
// from the front.
std::optional<CaptureSpoolRecord> CaptureEncryptedSpool::oldestEvictableRecord(
    const RecordMap& records, const std::optional<CaptureSpoolRecordKey>& preserving) {
    // The head of each source: its smallest sequence, then epoch.
    std::map<CaptureSpoolCursor, const CaptureSpoolRecord*> heads;
    for (const auto& [key, record] : records) {
        // The preserved record is passed over entirely, so the next record of its source can
        // become the head.
        if (preserving && key == *preserving) continue;
        // A reference into the map: null on the first record of a source, and assigning it below
        // updates the stored head.
        const CaptureSpoolRecord*& head = heads[CaptureSpoolCursor{record.sessionId, record.sourceId}];
        if (head == nullptr || record.sequence < head->sequence ||
            (record.sequence == head->sequence && record.sourceEpoch < head->sourceEpoch)) {
            head = &record;
        }
    }
    const CaptureSpoolRecord* best = nullptr;
    for (const auto& [cursor, head] : heads) {
        if (best == nullptr) {
            best = head;
            continue;
        }
        // Creation time decides, and the other fields only break ties, so the choice is
        // repeatable. A head at sequence 9 created at 100 goes before another source's head at
        // sequence 5 created at 200.
        const auto rank = [](const CaptureSpoolRecord* r) {
            return std::tie(r->createdAtMs, r->sessionId, r->sourceId, r->sequence, r->sourceEpoch);
        };
        if (rank(head) < rank(best)) best = head;
    }
    // Reached with no candidate when there are no records, or none besides the preserved one.
    if (best == nullptr) return std::nullopt;
    return *best;
}

// Expects the run in ascending order without holes, because the first and last records alone set
// the sequence range.
void CaptureEncryptedSpool::appendCapacityGap(const std::vector<CaptureSpoolRecord>& run,
                                              const CaptureSpoolEvictionCursor& cursor, GapMap& gaps) {
    if (run.empty()) return;
    CaptureSessionGap gap;
    gap.sessionId = cursor.sessionId;
    gap.sourceId = cursor.sourceId;
    gap.sourceKind = cursor.sourceKind;
    gap.sourceEpoch = cursor.sourceEpoch;
    gap.startSequence = run.front().sequence;
    gap.endSequence = run.back().sequence;
    // Sequence order does not prove time order, so the whole run is scanned for its earliest and
    // latest timestamps.
    int64_t earliest = run.front().sourceTimestampMs;
    int64_t latest = run.front().sourceTimestampMs;
    for (const auto& record : run) {
        earliest = std::min(earliest, record.sourceTimestampMs);
        latest = std::max(latest, record.sourceTimestampMs);
    }
    gap.startedAtMs = earliest;
    // The end is the latest timestamp plus 100, so 5000 becomes 5100. Near the top of the range it
    // stops at the largest value instead of overflowing.
    gap.endedAtMs = latest > std::numeric_limits<int64_t>::max() - 100 ? std::numeric_limits<int64_t>::max()
                                                                        : latest + 100;
    gap.reason = CaptureGapReason::spoolFull;
    // Going through mergeGap lets evictions extend an earlier gap: a held spoolFull gap 1 to 4
    // followed by 5 to 6 of the same stream becomes 1 to 6.
    auto& list = gaps[cursor.sessionId];
    list = mergeGap(gap, std::move(list));
}

// Turns evicted records into spoolFull gaps, one for each unbroken run, on its own copy of the
// map. Evicting 3, 4 and 7 of one source gives 3 to 4 and 7 to 7.
CaptureEncryptedSpool::GapMap CaptureEncryptedSpool::gapsByAddingEvictedRecords(
    const std::vector<CaptureSpoolRecord>& evicted, GapMap gaps) {
    if (evicted.empty()) return gaps;
    std::map<CaptureSpoolEvictionCursor, std::vector<CaptureSpoolRecord>> groups;
    for (const auto& record : evicted) {
        // Kind and epoch are part of the group because a gap can state only one of each.
        groups[CaptureSpoolEvictionCursor{record.sessionId, record.sourceId, record.sourceKind, record.sourceEpoch}]
            .push_back(record);
    }
    for (auto& [cursor, records] : groups) {
        // The evicted records may arrive in another order, and finding runs needs them ascending.
        std::stable_sort(records.begin(), records.end(),
                         [](const CaptureSpoolRecord& a, const CaptureSpoolRecord& b) { return a.sequence < b.sequence; });
        std::vector<CaptureSpoolRecord> run;
        for (auto& record : records) {
            // A repeated sequence also ends the run, but the gap it starts overlaps the previous
            // one and is merged back into it.
            const bool continues = !run.empty() && run.back().sequence != std::numeric_limits<int64_t>::max() &&
                                   run.back().sequence + 1 == record.sequence;
            if (!run.empty() && !continues) {
                appendCapacityGap(run, cursor, gaps);
                run.clear();
            }
            run.push_back(std::move(record));
        }
        // Closes the last run, which the loop leaves open because it closes a run only when the
        // next record does not continue it.
        appendCapacityGap(run, cursor, gaps);
    }
    return gaps;
}

}  // namespace CaptureClientCore
