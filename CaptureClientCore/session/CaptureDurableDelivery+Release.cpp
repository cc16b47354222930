// The one release step: what every door does once the gateway holds a
// stream's audio durably through a point. The door checks the answer and
// says what it learnt; its row of `durableReleaseSteps` says how each step
// is taken.

#include <algorithm>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/session/CaptureDeliveredStreams.h"
#include "CaptureClientCore/session/CaptureDurableDelivery.h"
#include "CaptureClientCore/session/CaptureDurableReleasePolicy.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "CaptureClientCore/session/CaptureSessionPolicies.h"

namespace CaptureClientCore {

using namespace SessionSupport;

namespace {

// Audio held as accepted but not durable leaves the session's repair records
// once the durable watermark reaches the record's end; records of the other
// reasons stay.
void retireAcceptedRepairRecords(CaptureSession& session, const std::string& sourceId, int64_t durableThrough) {
    std::erase_if(session.repairRecords, [&](const CaptureAudioRepairRecord& record) {
        return record.sourceId == sourceId && record.reason == CaptureAudioRepairReason::acceptedNotDurable &&
               record.endSequence <= durableThrough;
    });
}

}  // namespace

void CaptureDurableDelivery::releaseDurable(const DurableRelease& release) {
    host_.assertIsolated(__func__);
    const DurableReleaseSteps steps = durableReleaseSteps(release.door);
    // The row says whether the door names its answer's kind and epoch; a
    // door that hands over other than its row says is refused before
    // anything moves, rather than recording evidence in no terms.
    // Records a door read itself are walked only by the every-pending scan;
    // the sorted view is the spool's own, so a door that hands records to
    // a sorted-view row is refused the same way rather than ignored.
    if (release.terms.has_value() != (steps.terms == DurableAnswerTerms::kindAndEpoch) ||
        (release.pendingRead && steps.scan != DurableSpoolScan::everyPending)) {
        throw CaptureClientError::invalidState();
    }
    const std::string& sourceId = release.sourceId;
    const int64_t durable = release.durableThrough;
    std::optional<DurableReleaseTerms> released;

    if (steps.spoolAt == DurableSpoolStepAt::beforeCursors) released = releaseDurableSpool(release, steps);

    CaptureStreamCursors& cursors = streams_.stream(sourceId).cursors;
    if (release.gatewayEpoch) cursors.raiseGatewayEpoch(*release.gatewayEpoch);
    switch (steps.cursors) {
        case DurableCursorMove::adoptFrameAcknowledgement:
            cursors.adoptFrameAcknowledgement(durable, release.acceptedThrough);
            break;
        case DurableCursorMove::acknowledgeHandshake:
            cursors.acknowledgeHandshakeThrough(durable);
            break;
        case DurableCursorMove::acknowledgeGap:
            cursors.acknowledgeGapThrough(durable);
            host_.markDurableProgress(sourceId);
            break;
        case DurableCursorMove::unset:
            break;
    }
    if (release.session) {
        CaptureStreamCursors::raise(release.session->acknowledgements[sourceId], durable);
        retireAcceptedRepairRecords(*release.session, sourceId, cursors.durable().value_or(0));
    }

    const auto clearFailure = [&] {
        if (steps.failure == DurableFailureClear::always) {
            streams_.stream(sourceId).deliveryFailed = false;
        } else if (steps.failure == DurableFailureClear::whenEpochCurrent && release.session && release.terms) {
            const std::vector<CaptureSourceDescriptor>& sources = release.session->sources;
            auto descriptor = std::find_if(sources.begin(), sources.end(), [&](const CaptureSourceDescriptor& d) {
                return d.sourceId == sourceId && d.sourceKind == release.terms->kind;
            });
            if (descriptor != sources.end() && descriptor->sourceEpoch == release.terms->epoch) {
                streams_.stream(sourceId).deliveryFailed = false;
            }
        }
    };
    const auto refreshHealth = [&] { host_.refreshDeliveryHealth(); };

    if (steps.health != DurableHealth::afterSave) clearFailure();
    if (steps.spoolAt == DurableSpoolStepAt::afterCursors) released = releaseDurableSpool(release, steps);
    // The evidence is in the terms the door gave, or those of the record
    // released where the row says so.
    std::optional<DurableReleaseTerms> evidence;
    if (steps.evidence == DurableEvidence::asGiven) evidence = release.terms;
    if (steps.evidence == DurableEvidence::lastReleasedElseGiven) evidence = released ? released : release.terms;
    if (CaptureNativeEvidenceObserver* observer = evidence ? host_.evidenceObserver() : nullptr) {
        observer->recordAcknowledged(evidence->kind, evidence->epoch, durable);
    }
    if (steps.health == DurableHealth::beforeSave) refreshHealth();
    if (steps.save == DurableSave::now && release.session) {
        // A door's working copy becomes the live session.
        if (release.session != host_.liveSession()) host_.adoptLiveSession(*release.session);
        static const CaptureAcknowledgedStop live;
        host_.persistAcknowledgement(*release.session, release.stop ? *release.stop : live);
    }
    if (steps.health == DurableHealth::afterSave) {
        clearFailure();
        refreshHealth();
    }
    if (steps.waiter == DurableWaiter::woken) host_.wakeDurableProgressWaiter(sourceId);
    if (steps.gapDrain == DurableGapDrain::whenGapWaits) host_.scheduleDrainIfGapWaits(release.sessionId, sourceId);
}

std::optional<CaptureDurableDelivery::DurableReleaseTerms> CaptureDurableDelivery::releaseDurableSpool(
    const DurableRelease& release, const DurableReleaseSteps& steps) {
    host_.assertIsolated(__func__);
    CaptureAudioSpool* spool = host_.spool();
    if (steps.release == DurableSpoolRelease::none || !spool) return std::nullopt;
    const int64_t durable = release.durableThrough;
    // A last record names nothing while nothing is durable yet.
    if (steps.release == DurableSpoolRelease::lastRecord && durable < 1) return std::nullopt;
    std::optional<DurableReleaseTerms> released;
    const auto releaseRecord = [&](const CaptureSpoolRecord& record) {
        spool->acknowledge(CaptureSpoolAcknowledgement{record.sessionId, record.sourceId, record.sourceEpoch,
                                                        record.sequence, record.eventId});
        released = DurableReleaseTerms{record.sourceKind, record.sourceEpoch};
    };
    const auto check = [&](const CaptureSpoolRecord& record) {
        if (release.checkedAgainst) validateSpoolRecord(record, *release.checkedAgainst);
    };
    if (steps.scan == DurableSpoolScan::sortedView) {
        // The records through the point in sequence order: each checked,
        // then released one by one or by the last alone.
        const CaptureSpoolPendingView pending = host_.pendingView(release.sessionId, release.sourceId);
        const size_t through = firstPositionAbove(pending, 0, pending.size(), durable);
        for (size_t position = 0; position < through; ++position) check(pending[position]);
        if (steps.release == DurableSpoolRelease::lastRecord) {
            if (through > 0) releaseRecord(pending[through - 1]);
        } else {
            for (size_t position = 0; position < through; ++position) releaseRecord(pending[position]);
        }
    } else {
        std::vector<CaptureSpoolRecord> read;
        if (!release.pendingRead) read = spool->pending(release.sessionId, release.sourceId);
        const std::vector<CaptureSpoolRecord>& pending = release.pendingRead ? *release.pendingRead : read;
        for (const CaptureSpoolRecord& record : pending) {
            if (record.sequence > durable) continue;
            check(record);
            releaseRecord(record);
        }
    }
    host_.retireGapPrefixes(release.sessionId, release.sourceId, durable);
    return released;
}

}  // namespace CaptureClientCore
