/*
 * Forwards spool calls to one wrapped object and reports five of them to an observer. The
 * constructor resolves that object's feature interfaces once into raw pointers, and later calls go
 * through those or through `inner_`, so both routes reach the same spool and its state. Appends,
 * recorded gaps and discards are forwarded first and told second, while an acknowledgement is told
 * first. The remaining calls, reads among them, pass through silently. No lock is taken and no
 * state of its own changes after construction.
 */
#include "tools/meeting_sim/ObservedCaptureAudioSpool.h"

#include <stdexcept>

#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"

namespace CaptureTools {

using namespace CaptureClientCore;

ObservedCaptureAudioSpool::ObservedCaptureAudioSpool(std::shared_ptr<CaptureAudioSpool> inner,
                                                     std::shared_ptr<CaptureSpoolObserver> observer)
    : inner_(std::move(inner)), observer_(std::move(observer)) {
    // Tested before the casts so that a missing spool gets its own message: `dynamic_cast` of a
    // null pointer gives null, which would otherwise be reported below as a missing feature.
    if (!inner_ || !observer_) throw std::invalid_argument("an observed spool needs a spool and an observer");
    // These casts go sideways from the base class to sibling interfaces of the same object. The
    // results own nothing and stay valid because `inner_` holds the object for this wrapper's
    // lifetime.
    mix_ = dynamic_cast<CaptureMeetingMixSpool*>(inner_.get());
    repair_ = dynamic_cast<CaptureAudioRepairDispositionSpool*>(inner_.get());
    capacity_ = dynamic_cast<CaptureSpoolCapacityControl*>(inner_.get());
    scrubbing_ = dynamic_cast<CapturePlatformEvidenceScrubbing*>(inner_.get());
    views_ = dynamic_cast<CaptureSpoolPendingViewing*>(inner_.get());
    // One missing interface is enough to refuse the spool, which lets the forwarding methods below
    // use these pointers without a null test.
    if (!mix_ || !repair_ || !capacity_ || !scrubbing_ || !views_) {
        throw std::invalid_argument("an observed spool needs a spool with every feature of the encrypted spool");
    }
}

void ObservedCaptureAudioSpool::append(const CaptureSpoolRecord& record) {
    inner_->append(record);
    observer_->spooled(record);
}

std::vector<CaptureSpoolRecord> ObservedCaptureAudioSpool::pending(const std::string& sessionId,
                                                                 const std::optional<std::string>& sourceId) {
    return inner_->pending(sessionId, sourceId);
}

void ObservedCaptureAudioSpool::acknowledge(const CaptureSpoolAcknowledgement& acknowledgement) {
    // For a release through sequence 40, the observer hears 40 before the spool acts on it. With
    // the two calls swapped, it would hear nothing if the spool threw.
    observer_->released(acknowledgement);
    inner_->acknowledge(acknowledgement);
}

void ObservedCaptureAudioSpool::recordGap(const CaptureSessionGap& gap) {
    inner_->recordGap(gap);
    observer_->gap(gap);
}

std::vector<CaptureSessionGap> ObservedCaptureAudioSpool::gaps(const std::string& sessionId) {
    return inner_->gaps(sessionId);
}

void ObservedCaptureAudioSpool::markStop(const CaptureStopIntent& intent) { inner_->markStop(intent); }

std::optional<CaptureStopIntent> ObservedCaptureAudioSpool::stopIntent(const std::string& sessionId) {
    return inner_->stopIntent(sessionId);
}

// The returned records go to the caller alone; the observer gets no event for them.
std::vector<CaptureSpoolRecord> ObservedCaptureAudioSpool::pruneExpired(const std::string& sessionId, int64_t nowMilliseconds) {
    return inner_->pruneExpired(sessionId, nowMilliseconds);
}

std::vector<CaptureSpoolRecord> ObservedCaptureAudioSpool::pruneExpired(int64_t nowMilliseconds) {
    return inner_->pruneExpired(nowMilliseconds);
}

int64_t ObservedCaptureAudioSpool::byteCount() { return inner_->byteCount(); }

CaptureSpoolStatus ObservedCaptureAudioSpool::status() { return inner_->status(); }

std::vector<CaptureSessionGap> ObservedCaptureAudioSpool::pendingGaps(const std::string& sessionId,
                                                                    const std::optional<std::string>& sourceId) {
    return repair_->pendingGaps(sessionId, sourceId);
}

void ObservedCaptureAudioSpool::acknowledgeGap(const CaptureSessionGap& gap) { repair_->acknowledgeGap(gap); }

// Told through the same `gap` event as `recordGap`, so the observer can't tell the two apart.
void ObservedCaptureAudioSpool::discard(const CaptureSessionGap& recording) {
    repair_->discard(recording);
    observer_->gap(recording);
}

// Unlike `discard`, the gap passed here is not told to the observer.
void ObservedCaptureAudioSpool::deferForRepair(const CaptureAudioRepairRecord& repair, const CaptureSessionGap& recording) {
    repair_->deferForRepair(repair, recording);
}

std::vector<CaptureDeferredAudioRange> ObservedCaptureAudioSpool::pendingRepairRanges(
    const std::string& sessionId, const std::optional<std::string>& sourceId) {
    return repair_->pendingRepairRanges(sessionId, sourceId);
}

void ObservedCaptureAudioSpool::setBoundedCapacityEnabled(bool enabled) noexcept {
    capacity_->setBoundedCapacityEnabled(enabled);
}

int64_t ObservedCaptureAudioSpool::scrubPlatformEvidence(const std::string& sessionId) {
    return scrubbing_->scrubPlatformEvidence(sessionId);
}

std::optional<CaptureMeetingMixState> ObservedCaptureAudioSpool::mixerState(const std::string& sessionId) {
    return mix_->mixerState(sessionId);
}

void ObservedCaptureAudioSpool::saveMixerState(const CaptureMeetingMixState& state, CaptureMixerStateSave save) {
    mix_->saveMixerState(state, save);
}

// Raises the same `spooled` event as `append`, once the spool has returned; the mixer state is not
// passed to the observer.
void ObservedCaptureAudioSpool::appendMixed(const CaptureSpoolRecord& record, const CaptureMeetingMixState& postState) {
    mix_->appendMixed(record, postState);
    observer_->spooled(record);
}

CaptureSpoolPendingView ObservedCaptureAudioSpool::pendingView(const std::string& sessionId,
                                                             const std::optional<std::string>& sourceId) {
    return views_->pendingView(sessionId, sourceId);
}

}  // namespace CaptureTools
