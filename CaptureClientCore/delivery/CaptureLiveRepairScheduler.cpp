/*
 * Splits pending records into those still fresh enough to send live and those too old, and turns
 * the old ones into gaps or repair records as the policy says. Both plan overloads sort pointers
 * to the caller's records and hand them to planSorted, which classes them by sequence and age and
 * joins neighbours into runs. planAmbiguousProviderInterval skips the classing and treats its
 * whole input alike. Only live records are copied into the plan; the others appear as sequence and
 * time ranges.
 */
#include "CaptureClientCore/delivery/CaptureLiveRepairScheduler.h"

#include <algorithm>
#include <limits>

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

namespace {

using CaptureFoundation::checkedAdd;
using CaptureFoundation::saturatingAdd;
using CaptureFoundation::saturatingSub;

// Added to the latest source timestamp so that a span also covers its last frame.
constexpr int64_t kFrameMilliseconds = 100;

using RecordList = std::vector<const CaptureSpoolRecord*>;
using Run = std::span<const CaptureSpoolRecord* const>;

bool bySequence(const CaptureSpoolRecord* a, const CaptureSpoolRecord* b) { return a->sequence < b->sequence; }

// The records in ascending sequence; equal sequences keep their input order.
RecordList sortedBySequence(RecordList records) {
    // Input already in order skips the sort.
    if (!std::is_sorted(records.begin(), records.end(), bySequence)) {
        std::stable_sort(records.begin(), records.end(), bySequence);
    }
    return records;
}

RecordList sortedBySequence(std::span<const CaptureSpoolRecord> records) {
    RecordList list;
    list.reserve(records.size());
    // The list points into the caller's span, so those records must stay in place while it is
    // used.
    for (const auto& record : records) list.push_back(&record);
    return sortedBySequence(std::move(list));
}

// A record created at 1200 has age 0 when now is 1000, so a clock behind the record makes it
// fresh, not old. The subtraction saturates instead of overflowing.
int64_t ageOf(const CaptureSpoolRecord& record, int64_t nowMilliseconds) {
    return std::max<int64_t>(0, saturatingSub(nowMilliseconds, record.createdAtMs));
}

// Takes the smallest and largest timestamps, not the first and last, because sequence order does
// not promise time order: 500, 700, 600 gives 500 to 800. An empty range gives 0 to 100. The
// projection lets records and pointers to them share this code.
template <class Range, class Project>
CaptureGapSpan spanOf(const Range& records, Project project) {
    auto it = std::begin(records);
    if (it == std::end(records)) return CaptureGapSpan{0, kFrameMilliseconds};
    int64_t smallest = project(*it).sourceTimestampMs;
    int64_t largest = smallest;
    for (++it; it != std::end(records); ++it) {
        smallest = std::min(smallest, project(*it).sourceTimestampMs);
        largest = std::max(largest, project(*it).sourceTimestampMs);
    }
    return CaptureGapSpan{smallest, saturatingAdd(largest, kFrameMilliseconds)};
}

// A record continues a run when it has the same session, source, kind and
// epoch as the run's last record and the very next sequence.
bool continues(const CaptureSpoolRecord& last, const CaptureSpoolRecord& next) {
    // At the largest int64 there is no next sequence, so the run ends there instead of wrapping
    // round.
    auto following = checkedAdd(last.sequence, 1);
    return following && *following == next.sequence && last.sessionId == next.sessionId &&
           last.sourceId == next.sourceId && last.sourceKind == next.sourceKind &&
           last.sourceEpoch == next.sourceEpoch;
}

// Each run is a view into the list passed in, which must outlive the result unchanged. Sequences
// 4, 5, 7 give the runs 4 to 5 and 7; an empty list gives none.
std::vector<Run> runs(const RecordList& records) {
    std::vector<Run> result;
    size_t start = 0;
    // Goes one step past the last index so that the final run is closed as well; the end test
    // comes first and keeps records[i] in range.
    for (size_t i = 1; i <= records.size(); ++i) {
        if (i == records.size() || !continues(*records[i - 1], *records[i])) {
            result.emplace_back(records.data() + start, i - start);
            start = i;
        }
    }
    return result;
}

// One element per run, in run order. CaptureSessionGap and
// CaptureAudioRepairRecord share their nine fields in the same order.
template <class Element, class Reason>
void appendCoalesced(std::vector<Element>& out, const RecordList& records, Reason reason) {
    for (const Run& run : runs(records)) {
        const CaptureSpoolRecord& first = *run.front();
        const CaptureSpoolRecord& last = *run.back();
        const CaptureGapSpan span = spanOf(run, [](const CaptureSpoolRecord* r) -> const CaptureSpoolRecord& { return *r; });
        // The fields are filled by position, so reordering them in either element type would put
        // values in the wrong place.
        out.push_back(Element{first.sessionId, first.sourceId, first.sourceKind, first.sourceEpoch, first.sequence,
                              last.sequence, span.startedAtMs, span.endedAtMs, reason});
    }
}

}  // namespace

CaptureGapSpan gapSpanMilliseconds(std::span<const CaptureSpoolRecord> records) {
    return spanOf(records, [](const CaptureSpoolRecord& r) -> const CaptureSpoolRecord& { return r; });
}

CaptureLiveRepairPlan CaptureLiveRepairScheduler::plan(std::span<const CaptureSpoolRecord> records,
                                                       int64_t acceptedThrough, int64_t durableThrough,
                                                       int64_t nowMilliseconds) const {
    size_t liveCount = 0;
    // With the largest size_t as limit all live records are copied, and the count is not needed.
    return planSorted(sortedBySequence(records), acceptedThrough, durableThrough, nowMilliseconds,
                      std::numeric_limits<size_t>::max(), liveCount);
}

CaptureLiveRepairPlan CaptureLiveRepairScheduler::plan(std::span<const CaptureSpoolRecord* const> records,
                                                       int64_t acceptedThrough, int64_t durableThrough,
                                                       int64_t nowMilliseconds, size_t liveLimit,
                                                       size_t& liveCount) const {
    return planSorted(sortedBySequence(RecordList(records.begin(), records.end())), acceptedThrough, durableThrough,
                      nowMilliseconds, liveLimit, liveCount);
}

// Takes records in ascending sequence, which the joining into runs depends on. With durableThrough
// 3 and acceptedThrough 6, records up to 3 are left out, 4 to 6 matter only when past the
// accepted-not-durable limit, and 7 onwards are live or too old by the live limit. An accepted
// record still within its limit appears nowhere in the plan.
CaptureLiveRepairPlan CaptureLiveRepairScheduler::planSorted(const std::vector<const CaptureSpoolRecord*>& sorted,
                                                             int64_t acceptedThrough, int64_t durableThrough,
                                                             int64_t nowMilliseconds, size_t liveLimit,
                                                             size_t& liveCount) const {
    RecordList acceptedTooLong;  // A
    RecordList neverAcceptedTooOld;  // B
    RecordList live;
    for (const CaptureSpoolRecord* record : sorted) {
        if (record->sequence > durableThrough && record->sequence <= acceptedThrough &&
            ageOf(*record, nowMilliseconds) > policy.maximumAcceptedNotDurableAgeMilliseconds()) {
            acceptedTooLong.push_back(record);
        }
    }
    for (const CaptureSpoolRecord* record : sorted) {
        if (record->sequence > acceptedThrough && ageOf(*record, nowMilliseconds) > policy.maximumLiveAgeMilliseconds()) {
            neverAcceptedTooOld.push_back(record);
        }
    }
    for (const CaptureSpoolRecord* record : sorted) {
        if (record->sequence > acceptedThrough && ageOf(*record, nowMilliseconds) <= policy.maximumLiveAgeMilliseconds()) {
            live.push_back(record);
        }
    }

    CaptureLiveRepairPlan result;
    switch (policy.oldAudioDisposition()) {
        case CaptureOldAudioDisposition::discardWithGap:
            appendCoalesced(result.discardedGaps, acceptedTooLong, CaptureGapReason::acceptedNotDurableExpired);
            appendCoalesced(result.discardedGaps, neverAcceptedTooOld, CaptureGapReason::liveAgeExceeded);
            break;
        case CaptureOldAudioDisposition::deferForRepair:
            appendCoalesced(result.repairRecords, acceptedTooLong, CaptureAudioRepairReason::acceptedNotDurable);
            appendCoalesced(result.repairRecords, neverAcceptedTooOld, CaptureAudioRepairReason::liveAgeExceeded);
            // Only records that were never accepted get a gap beside their repair record; accepted
            // ones get the repair record alone.
            appendCoalesced(result.deferredGaps, neverAcceptedTooOld, CaptureGapReason::liveAgeExceeded);
            break;
    }
    // Counted before the limit applies, so the caller can tell how many were held back: 10 live
    // records with a limit of 4 give 4 copies and a liveCount of 10.
    liveCount = live.size();
    result.liveRecords.reserve(std::min(live.size(), liveLimit));
    for (const CaptureSpoolRecord* record : live) {
        if (result.liveRecords.size() >= liveLimit) break;
        result.liveRecords.push_back(*record);
    }
    return result;
}

CaptureLiveRepairPlan CaptureLiveRepairScheduler::planAmbiguousProviderInterval(
    std::span<const CaptureSpoolRecord> records) const {
    // Neither age nor acceptance is looked at here, so every record given ends up in a gap or a
    // repair record.
    const RecordList sorted = sortedBySequence(records);
    CaptureLiveRepairPlan result;
    switch (policy.ambiguousConsumptionDisposition()) {
        case CaptureAmbiguousConsumptionDisposition::discardWithGap:
            appendCoalesced(result.discardedGaps, sorted, CaptureGapReason::providerConsumptionAmbiguous);
            break;
        case CaptureAmbiguousConsumptionDisposition::deferForRepair:
            // Unlike accepted records in planSorted, each run here gets both a repair record and a
            // gap over the same sequences.
            appendCoalesced(result.repairRecords, sorted, CaptureAudioRepairReason::ambiguousProviderConsumption);
            appendCoalesced(result.deferredGaps, sorted, CaptureGapReason::providerConsumptionAmbiguous);
            break;
    }
    return result;
}

}  // namespace CaptureClientCore
