#pragma once

// The keys of the spool's tables.

#include <compare>
#include <cstdint>
#include <string>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureAudioRepairRecord.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"

namespace CaptureClientCore {

// One spooled record.
struct CaptureSpoolRecordKey {
    std::string sessionId;
    std::string sourceId;
    int64_t sourceEpoch = 0;
    int64_t sequence = 0;

    static CaptureSpoolRecordKey of(const CaptureSpoolRecord& record) {
        return {record.sessionId, record.sourceId, record.sourceEpoch, record.sequence};
    }

    bool operator==(const CaptureSpoolRecordKey&) const = default;
    auto operator<=>(const CaptureSpoolRecordKey&) const = default;
};

// One source of one session, across its epochs.
struct CaptureSpoolCursor {
    std::string sessionId;
    std::string sourceId;

    bool operator==(const CaptureSpoolCursor&) const = default;
    auto operator<=>(const CaptureSpoolCursor&) const = default;
};

// One deferred repair range, made from its repair record: the ids, epoch
// and bounds, and the repair reason's wire string ("live_age_exceeded").
// The record's kind and times are not part of it.
struct CaptureDeferredAudioRangeKey {
    std::string sessionId;
    std::string sourceId;
    int64_t sourceEpoch = 0;
    int64_t startSequence = 0;
    int64_t endSequence = 0;
    std::string reason;

    CaptureDeferredAudioRangeKey() = default;
    CaptureDeferredAudioRangeKey(std::string sessionId, std::string sourceId, int64_t sourceEpoch,
                                 int64_t startSequence, int64_t endSequence, std::string reason)
        : sessionId(std::move(sessionId)),
          sourceId(std::move(sourceId)),
          sourceEpoch(sourceEpoch),
          startSequence(startSequence),
          endSequence(endSequence),
          reason(std::move(reason)) {}
    explicit CaptureDeferredAudioRangeKey(const CaptureAudioRepairRecord& repair)
        : sessionId(repair.sessionId),
          sourceId(repair.sourceId),
          sourceEpoch(repair.sourceEpoch),
          startSequence(repair.startSequence),
          endSequence(repair.endSequence),
          reason(toString(repair.reason)) {}

    bool operator==(const CaptureDeferredAudioRangeKey&) const = default;
    auto operator<=>(const CaptureDeferredAudioRangeKey&) const = default;
};

// One epoch of one source: the unit of a capacity gap.
struct CaptureSpoolEvictionCursor {
    std::string sessionId;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;

    bool operator==(const CaptureSpoolEvictionCursor&) const = default;
    auto operator<=>(const CaptureSpoolEvictionCursor&) const = default;
};

}  // namespace CaptureClientCore
