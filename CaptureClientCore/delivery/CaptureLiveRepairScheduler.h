#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "CaptureClientCore/model/CaptureAudioRepairRecord.h"
#include "CaptureClientCore/delivery/CaptureLiveTransportPolicy.h"
#include "CaptureClientCore/model/CaptureSessionGap.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"

namespace CaptureClientCore {

// The time a run of records covers on the source timeline.
struct CaptureGapSpan {
    int64_t startedAtMs = 0;
    int64_t endedAtMs = 0;

    bool operator==(const CaptureGapSpan&) const = default;
};

// From the smallest sourceTimestampMs of the records to the largest plus
// 100 (one frame); 0 to 100 for no records.
CaptureGapSpan gapSpanMilliseconds(std::span<const CaptureSpoolRecord> records);

// What to do with one source's pending records before a send.
struct CaptureLiveRepairPlan {
    std::vector<CaptureSpoolRecord> liveRecords;           // still to send live, ascending sequence
    std::vector<CaptureAudioRepairRecord> repairRecords;   // runs to set aside for repair
    std::vector<CaptureSessionGap> deferredGaps;           // gaps of audio set aside
    std::vector<CaptureSessionGap> discardedGaps;          // gaps of audio dropped

    bool operator==(const CaptureLiveRepairPlan&) const = default;
};

// Applies a live transport policy to the pending records of one source. A
// pure function of its arguments: no clock, no state, no I/O, no failure.
// The records are expected to meet the spool's validity rule and "now" not
// to be negative; other values are handled without overflow but plan
// nothing meaningful.
struct CaptureLiveRepairScheduler {
    CaptureLiveTransportPolicy policy;

    explicit CaptureLiveRepairScheduler(CaptureLiveTransportPolicy policy) : policy(policy) {}

    bool operator==(const CaptureLiveRepairScheduler&) const = default;

    // Ages are max(0, now - createdAtMs); a limit is exceeded only when an
    // age is strictly above it. After a stable sort by sequence:
    //   A: durableThrough < sequence <= acceptedThrough, older than the
    //      accepted-not-durable limit;
    //   B: sequence > acceptedThrough, older than the live-age limit;
    //   live: sequence > acceptedThrough, within the live-age limit.
    // discardWithGap: gaps of A (acceptedNotDurableExpired) then of B
    // (liveAgeExceeded). deferForRepair: repair records of A
    // (acceptedNotDurable) then of B (liveAgeExceeded), and gaps of B only.
    // Durable records, and accepted ones within their limit, are in no list.
    CaptureLiveRepairPlan plan(std::span<const CaptureSpoolRecord> records, int64_t acceptedThrough,
                               int64_t durableThrough, int64_t nowMilliseconds) const;
    // The same plan over records held elsewhere (a pending view's shared
    // records), without copying them: `liveRecords` holds only the first
    // `liveLimit` live records, and `liveCount` is set to how many are live.
    CaptureLiveRepairPlan plan(std::span<const CaptureSpoolRecord* const> records, int64_t acceptedThrough,
                               int64_t durableThrough, int64_t nowMilliseconds, size_t liveLimit,
                               size_t& liveCount) const;

    // Every record is treated as possibly consumed by the provider, whatever
    // its watermark or age. discardWithGap: gaps only
    // (providerConsumptionAmbiguous); deferForRepair: repair records
    // (ambiguousProviderConsumption) and gaps of the same runs. Never live
    // records.
    CaptureLiveRepairPlan planAmbiguousProviderInterval(std::span<const CaptureSpoolRecord> records) const;

private:
    CaptureLiveRepairPlan planSorted(const std::vector<const CaptureSpoolRecord*>& sorted, int64_t acceptedThrough,
                                     int64_t durableThrough, int64_t nowMilliseconds, size_t liveLimit,
                                     size_t& liveCount) const;
};

}  // namespace CaptureClientCore
