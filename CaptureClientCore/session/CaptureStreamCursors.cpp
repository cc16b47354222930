/*
 * Moves one stream's sequence cursors as frames and gaps are numbered, sent and acknowledged. The
 * next number is computed without being reserved: a caller that takes it must record it through
 * issue, or the following call returns the same number. Acknowledgements come back through the
 * raising moves or the adopting ones, which can assign directly. Nothing here locks, so calls that
 * change one object must not overlap.
 */
#include "CaptureClientCore/session/CaptureStreamCursors.h"

#include <algorithm>

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

std::optional<int64_t> CaptureStreamCursors::nextFrameSequence(int64_t persisted) const {
    // With issued 7, durable 5 and persisted 9 the result is 10; the persisted number keeps frames
    // from reusing sequences after a reset lowers the issued cursor.
    const int64_t highest =
        std::max({int64_t{0}, values_.issued.value_or(0), values_.durable.value_or(0), persisted});
    return CaptureFoundation::checkedAdd(highest, int64_t{1});
}

std::optional<int64_t> CaptureStreamCursors::nextGapSequence(GapBase base) const {
    int64_t from = 0;
    if (values_.issued) {
        // An issued cursor of 0 still counts as present: with durable 40 the next gap is then 1,
        // while an absent one gives 41.
        from = *values_.issued;
    } else if (base == GapBase::issuedElseDurable && values_.durable) {
        from = *values_.durable;
    }
    return CaptureFoundation::checkedAdd(from, int64_t{1});
}

int64_t CaptureStreamCursors::gapRequestEpoch(int64_t gapEpoch) const {
    return values_.gatewayEpoch ? std::min(gapEpoch, *values_.gatewayEpoch) : gapEpoch;
}

void CaptureStreamCursors::issue(int64_t sequence) { raise(values_.issued, sequence); }

void CaptureStreamCursors::recordOffered(int64_t through) { raise(values_.offered, through); }

void CaptureStreamCursors::recordConnectionOffered(int64_t through) { raise(values_.connectionOffered, through); }

void CaptureStreamCursors::raiseGatewayEpoch(int64_t epoch) { raise(values_.gatewayEpoch, epoch); }

void CaptureStreamCursors::acknowledgeGapThrough(int64_t end) {
    for (std::optional<int64_t>* cursor :
         {&values_.durable, &values_.connectionOffered, &values_.accepted, &values_.offered, &values_.issued}) {
        raise(*cursor, end);
    }
}

void CaptureStreamCursors::acknowledgeHandshakeThrough(int64_t acknowledged) {
    for (std::optional<int64_t>* cursor : {&values_.durable, &values_.accepted, &values_.issued}) {
        raise(*cursor, acknowledged);
    }
}

void CaptureStreamCursors::adoptFrameAcknowledgement(int64_t durableThrough, int64_t acceptedThrough) {
    values_.durable = durableThrough;
    raise(values_.issued, acceptedThrough);
}

void CaptureStreamCursors::adoptLegacyAcceptedWatermark(int64_t accepted) { values_.accepted = accepted; }

void CaptureStreamCursors::adoptDualAcceptedWatermark(int64_t accepted, int64_t durableThrough) {
    // With 50 offered and 40 durable, an accepted 80 becomes 50 and 30 becomes 40. When nothing
    // was offered, the ceiling is the durable point, so accepted equals it.
    const int64_t ceiling = std::max(values_.connectionOffered.value_or(durableThrough), durableThrough);
    values_.connectionOffered = ceiling;
    values_.accepted = std::max(std::min(accepted, ceiling), durableThrough);
}

void CaptureStreamCursors::adoptConnectionAcknowledgement(const std::optional<int64_t>& acknowledged) {
    values_.accepted = acknowledged;
    values_.offered = acknowledged;
    values_.connectionOffered = acknowledged;
}

void CaptureStreamCursors::adoptHandshakeEpoch(int64_t epoch) { values_.gatewayEpoch = epoch; }

void CaptureStreamCursors::resetFromAcknowledgement(const std::optional<int64_t>& acknowledged) {
    values_.durable = acknowledged;
    values_.issued = acknowledged;
}

void CaptureStreamCursors::rollBackSequences(const std::optional<int64_t>& durable,
                                             const std::optional<int64_t>& issued) {
    values_.durable = durable;
    values_.issued = issued;
}

void CaptureStreamCursors::rebaseSendOnDurable() {
    // An absent durable cursor leaves the other two present at 0. Issued stays, so new frames are
    // still numbered past those to be sent again.
    const int64_t durable = values_.durable.value_or(0);
    values_.accepted = durable;
    values_.connectionOffered = durable;
}

void CaptureStreamCursors::raise(std::optional<int64_t>& cursor, int64_t value) {
    // Even a value of 0 or less makes an absent cursor present, at 0.
    cursor = std::max(cursor.value_or(0), value);
}

void CaptureStreamCursors::raise(int64_t& cursor, int64_t value) { cursor = std::max(cursor, value); }

}  // namespace CaptureClientCore
