#include "CaptureClientCore/session/CaptureStreamCursors.h"

#include <algorithm>

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

std::optional<int64_t> CaptureStreamCursors::nextFrameSequence(int64_t persisted) const {
    const int64_t highest = std::max({int64_t{0}, issued.value_or(0), durable.value_or(0), persisted});
    return CaptureFoundation::checkedAdd(highest, int64_t{1});
}

std::optional<int64_t> CaptureStreamCursors::nextGapSequence(GapBase base) const {
    int64_t from = 0;
    if (issued) {
        from = *issued;
    } else if (base == GapBase::issuedElseDurable && durable) {
        from = *durable;
    }
    return CaptureFoundation::checkedAdd(from, int64_t{1});
}

int64_t CaptureStreamCursors::gapRequestEpoch(int64_t gapEpoch) const {
    return gatewayEpoch ? std::min(gapEpoch, *gatewayEpoch) : gapEpoch;
}

void CaptureStreamCursors::acknowledgeGapThrough(int64_t end) {
    for (std::optional<int64_t>* cursor : {&durable, &connectionOffered, &accepted, &offered, &issued}) raise(*cursor, end);
}

void CaptureStreamCursors::adoptHandshakeAcknowledgement(int64_t acknowledged) {
    for (std::optional<int64_t>* cursor : {&durable, &accepted, &issued}) raise(*cursor, acknowledged);
}

void CaptureStreamCursors::acknowledgeFrames(int64_t durableThrough, int64_t acceptedThrough) {
    durable = durableThrough;
    raise(issued, acceptedThrough);
}

void CaptureStreamCursors::raise(std::optional<int64_t>& cursor, int64_t value) {
    cursor = std::max(cursor.value_or(0), value);
}

void CaptureStreamCursors::raise(int64_t& cursor, int64_t value) { cursor = std::max(cursor, value); }

}  // namespace CaptureClientCore
