// The one release step: what every door does once the gateway holds a
// stream's audio durably through a point. The door checks the answer and
// says what it learnt; its row of `durableReleaseSteps` says how each step
// is taken.

#include <algorithm>

#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"

namespace CaptureClientCore {

using namespace SessionSupport;

// Looks up the door's row of steps, then applies them in a fixed order: spool and cursors, session
// acknowledgements, evidence, health and save, and finally waiters and gap drains. Each optional
// step is switched by the row, so a change to this order affects every door.
void CaptureSessionController::releaseDurable(const DurableRelease& release) {
    assertIsolated(__func__);
    const DurableReleaseSteps steps = durableReleaseSteps(release.door);
    const std::string& sourceId = release.sourceId;
    const int64_t durable = release.durableThrough;
    // Local copies, because releaseDurableSpool may replace both with those of the last released
    // record. The evidence step below reads them afterwards.
    CaptureSourceKind kind = release.kind;
    int64_t epoch = release.epoch;

    if (steps.spoolAt == DurableSpoolStepAt::beforeCursors) releaseDurableSpool(release, steps, kind, epoch);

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
            markDurableProgress(sourceId);
            break;
    }
    if (release.session) {
        CaptureStreamCursors::raise(release.session->acknowledgements[sourceId], durable);
        // Repair records are retired up to the cursor's own durable point, not the value in this
        // release. A cursor without one counts as 0.
        retireAcceptedRepairRecords(*release.session, sourceId, cursors.durable().value_or(0));
    }

    const auto clearFailure = [&] {
        if (steps.failure == DurableFailureClear::always) {
            streams_.stream(sourceId).deliveryFailed = false;
        } else if (steps.failure == DurableFailureClear::whenEpochCurrent && release.session) {
            const std::vector<CaptureSourceDescriptor>& sources = release.session->sources;
            auto descriptor = std::find_if(sources.begin(), sources.end(), [&](const CaptureSourceDescriptor& d) {
                return d.sourceId == sourceId && d.sourceKind == release.kind;
            });
            // A release for epoch 3 does not clear the failure of a source whose descriptor has
            // moved on to epoch 4. A source missing from the session is left alone too.
            if (descriptor != sources.end() && descriptor->sourceEpoch == release.epoch) {
                streams_.stream(sourceId).deliveryFailed = false;
            }
        }
    };
    const auto refreshHealth = [&] {
        transportStalled_ = false;
        setLifecycleFromHealth();
    };

    // Rows that refresh health after the save also clear the failure there, so an exception from
    // the save leaves the failure mark and the stalled flag as they were.
    if (steps.health != DurableHealth::afterSave) clearFailure();
    if (steps.spoolAt == DurableSpoolStepAt::afterCursors) releaseDurableSpool(release, steps, kind, epoch);
    if (steps.evidence != DurableEvidence::none && evidenceObserver_) {
        evidenceObserver_->recordAcknowledged(kind, epoch, durable);
    }
    if (steps.health == DurableHealth::beforeSave) refreshHealth();
    if (steps.save == DurableSave::now && release.session) {
        // A door's working copy becomes the live session.
        if (!session_ || release.session != &*session_) session_ = *release.session;
        static const AcknowledgedStop live;
        persistAcknowledgement(*release.session, release.stop ? *release.stop : live);
    }
    if (steps.health == DurableHealth::afterSave) {
        clearFailure();
        refreshHealth();
    }
    // Waiters are woken after the save, so whoever resumes finds the acknowledgement already
    // persisted if the row asked for that.
    if (steps.waiter == DurableWaiter::woken) resumeDurableProgressWaiter(sourceId, DurableProgressOutcome::progressed);
    if (steps.gapDrain == DurableGapDrain::whenGapWaits) scheduleDrainIfGapWaits(release.sessionId, sourceId);
}

// Acknowledges spooled records up to the durable point, either all of them or just the last, and
// then retires the gaps that point covers. The kind and epoch references are outputs, written only
// when the row takes its evidence from the last released record.
void CaptureSessionController::releaseDurableSpool(const DurableRelease& release, const DurableReleaseSteps& steps,
                                                   CaptureSourceKind& kind, int64_t& epoch) {
    assertIsolated(__func__);
    if (steps.release == DurableSpoolRelease::none || !spool_) return;
    const int64_t durable = release.durableThrough;
    // A last record names nothing while nothing is durable yet.
    if (steps.release == DurableSpoolRelease::lastRecord && durable < 1) return;
    const auto releaseRecord = [this](const CaptureSpoolRecord& record) {
        spool_->acknowledge(CaptureSpoolAcknowledgement{record.sessionId, record.sourceId, record.sourceEpoch,
                                                        record.sequence, record.eventId});
    };
    if (steps.scan == DurableSpoolScan::sortedView) {
        const CaptureSpoolPendingView pending = pendingView(release.sessionId, release.sourceId);
        // The position doubles as a count of covered records. With sequences 4, 5, 6 and 8 and a
        // durable point of 6 it is 3, so lastRecord acknowledges 6 alone and the other mode
        // acknowledges 4, 5 and 6.
        const size_t through = firstPositionAbove(pending, 0, pending.size(), durable);
        if (steps.release == DurableSpoolRelease::lastRecord) {
            if (through > 0) {
                const CaptureSpoolRecord& record = pending[through - 1];
                if (steps.evidence == DurableEvidence::lastReleasedElseGiven) {
                    kind = record.sourceKind;
                    epoch = record.sourceEpoch;
                }
                releaseRecord(record);
            }
        } else {
            for (size_t at = 0; at < through; ++at) releaseRecord(pending[at]);
        }
    } else {
        std::vector<CaptureSpoolRecord> read;
        // A door that has already read the pending records passes them in, which saves a second
        // read of the spool.
        if (!release.pendingRead) read = spool_->pending(release.sessionId, release.sourceId);
        const std::vector<CaptureSpoolRecord>& pending = release.pendingRead ? *release.pendingRead : read;
        for (const CaptureSpoolRecord& record : pending) {
            // This list is not assumed to be sorted, so a record above the point is skipped rather
            // than ending the loop.
            if (record.sequence > durable) continue;
            // Each record is checked just before its own release, so records earlier in the list
            // have already been acknowledged by then.
            if (release.checkedAgainst) validateSpoolRecord(record, *release.checkedAgainst);
            releaseRecord(record);
        }
    }
    // Runs even when no record matched, since a gap can be covered by the durable point without
    // any spooled record beside it.
    retireGapPrefixes(release.sessionId, release.sourceId, durable);
}

}  // namespace CaptureClientCore
