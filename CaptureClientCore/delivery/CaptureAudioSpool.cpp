/*
 * Holds the default bodies for a spool that has no retention rule across sessions and no capacity
 * figures of its own to report.
 */
#include "CaptureClientCore/delivery/CaptureAudioSpool.h"

#include <limits>

namespace CaptureClientCore {

std::vector<CaptureSpoolRecord> CaptureAudioSpool::pruneExpired(int64_t /*nowMilliseconds*/) { return {}; }

CaptureSpoolStatus CaptureAudioSpool::status() {
    CaptureSpoolStatus status;
    // A virtual call, so the figure comes from the derived spool; the other fields are fixed.
    status.byteCount = byteCount();
    status.maxBytes = std::numeric_limits<int64_t>::max();
    status.pendingRecordCount = 0;
    status.oldestPendingAgeMs = 0;
    status.gapCount = 0;
    status.capacityState = CaptureSpoolCapacityState::normal;
    return status;
}

}  // namespace CaptureClientCore
