#include "tools/chaos/engine/LedgerCaptureAudioSpool.h"

#include <stdexcept>

#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"

namespace CaptureTools {

using namespace CaptureClientCore;

LedgerCaptureAudioSpool::LedgerCaptureAudioSpool(std::shared_ptr<CaptureAudioSpool> inner,
                                                 std::shared_ptr<CaptureChaosLedgerWriter> ledger)
    : inner_(std::move(inner)), ledger_(std::move(ledger)) {
    if (!inner_ || !ledger_) throw std::invalid_argument("a ledger spool needs a spool and a ledger");
    mix_ = dynamic_cast<CaptureMeetingMixSpool*>(inner_.get());
    repair_ = dynamic_cast<CaptureAudioRepairDispositionSpool*>(inner_.get());
    capacity_ = dynamic_cast<CaptureSpoolCapacityControl*>(inner_.get());
    scrubbing_ = dynamic_cast<CapturePlatformEvidenceScrubbing*>(inner_.get());
    views_ = dynamic_cast<CaptureSpoolPendingViewing*>(inner_.get());
    if (!mix_ || !repair_ || !capacity_ || !scrubbing_ || !views_) {
        throw std::invalid_argument("a ledger spool needs a spool with every feature of the encrypted spool");
    }
}

void LedgerCaptureAudioSpool::append(const CaptureSpoolRecord& record) {
    inner_->append(record);
    ledger_->spooled(record);
}

std::vector<CaptureSpoolRecord> LedgerCaptureAudioSpool::pending(const std::string& sessionId,
                                                                 const std::optional<std::string>& sourceId) {
    return inner_->pending(sessionId, sourceId);
}

void LedgerCaptureAudioSpool::acknowledge(const CaptureSpoolAcknowledgement& acknowledgement) {
    ledger_->released(acknowledgement);
    inner_->acknowledge(acknowledgement);
}

void LedgerCaptureAudioSpool::recordGap(const CaptureSessionGap& gap) {
    inner_->recordGap(gap);
    ledger_->gap(gap);
}

std::vector<CaptureSessionGap> LedgerCaptureAudioSpool::gaps(const std::string& sessionId) {
    return inner_->gaps(sessionId);
}

void LedgerCaptureAudioSpool::markStop(const CaptureStopIntent& intent) { inner_->markStop(intent); }

std::optional<CaptureStopIntent> LedgerCaptureAudioSpool::stopIntent(const std::string& sessionId) {
    return inner_->stopIntent(sessionId);
}

std::vector<CaptureSpoolRecord> LedgerCaptureAudioSpool::pruneExpired(const std::string& sessionId, int64_t nowMilliseconds) {
    return inner_->pruneExpired(sessionId, nowMilliseconds);
}

std::vector<CaptureSpoolRecord> LedgerCaptureAudioSpool::pruneExpired(int64_t nowMilliseconds) {
    return inner_->pruneExpired(nowMilliseconds);
}

int64_t LedgerCaptureAudioSpool::byteCount() { return inner_->byteCount(); }

CaptureSpoolStatus LedgerCaptureAudioSpool::status() { return inner_->status(); }

std::vector<CaptureSessionGap> LedgerCaptureAudioSpool::pendingGaps(const std::string& sessionId,
                                                                    const std::optional<std::string>& sourceId) {
    return repair_->pendingGaps(sessionId, sourceId);
}

void LedgerCaptureAudioSpool::acknowledgeGap(const CaptureSessionGap& gap) { repair_->acknowledgeGap(gap); }

void LedgerCaptureAudioSpool::discard(const CaptureSessionGap& recording) {
    repair_->discard(recording);
    ledger_->gap(recording);
}

void LedgerCaptureAudioSpool::deferForRepair(const CaptureAudioRepairRecord& repair, const CaptureSessionGap& recording) {
    repair_->deferForRepair(repair, recording);
}

std::vector<CaptureDeferredAudioRange> LedgerCaptureAudioSpool::pendingRepairRanges(
    const std::string& sessionId, const std::optional<std::string>& sourceId) {
    return repair_->pendingRepairRanges(sessionId, sourceId);
}

void LedgerCaptureAudioSpool::setBoundedCapacityEnabled(bool enabled) noexcept {
    capacity_->setBoundedCapacityEnabled(enabled);
}

int64_t LedgerCaptureAudioSpool::scrubPlatformEvidence(const std::string& sessionId) {
    return scrubbing_->scrubPlatformEvidence(sessionId);
}

std::optional<CaptureMeetingMixState> LedgerCaptureAudioSpool::mixerState(const std::string& sessionId) {
    return mix_->mixerState(sessionId);
}

void LedgerCaptureAudioSpool::saveMixerState(const CaptureMeetingMixState& state, bool compacting) {
    mix_->saveMixerState(state, compacting);
}

void LedgerCaptureAudioSpool::appendMixed(const CaptureSpoolRecord& record, const CaptureMeetingMixState& postState) {
    mix_->appendMixed(record, postState);
    ledger_->spooled(record);
}

CaptureSpoolPendingView LedgerCaptureAudioSpool::pendingView(const std::string& sessionId,
                                                             const std::optional<std::string>& sourceId) {
    return views_->pendingView(sessionId, sourceId);
}

}  // namespace CaptureTools
