#pragma once

// The spool as a controller sees it, watched: every call goes to the spool
// underneath, and an observer hears what the spool kept or let go:
// - `spooled` after an append (or a mixed append) returned;
// - `gap` after a recorded gap, or a discard (which drops the records the
//   gap covers and keeps the gap), returned;
// - `released` just before an acknowledgement (the release of a source's
//   audio through a sequence) is passed on, so that it is never heard later
//   than the release.
// A failed call tells nothing (a release already told stays: it says the
// release was asked for, never later than it happened). Every feature
// interface of the encrypted spool is passed through, so the controller
// finds the same features on this spool as on the one underneath.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"
#include "CaptureClientCore/delivery/CaptureMeetingMixSpool.h"
#include "CaptureClientCore/spool/CaptureSpoolPendingView.h"

namespace CaptureTools {

// What an ObservedCaptureAudioSpool tells; called on the caller's thread.
class CaptureSpoolObserver {
public:
    virtual ~CaptureSpoolObserver() = default;
    virtual void spooled(const CaptureClientCore::CaptureSpoolRecord& record) = 0;
    virtual void gap(const CaptureClientCore::CaptureSessionGap& gap) = 0;
    virtual void released(const CaptureClientCore::CaptureSpoolAcknowledgement& acknowledgement) = 0;
};

class ObservedCaptureAudioSpool : public CaptureClientCore::CaptureMeetingMixSpool,
                                      public CaptureClientCore::CaptureAudioRepairDispositionSpool,
                                      public CaptureClientCore::CaptureSpoolCapacityControl,
                                      public CaptureClientCore::CapturePlatformEvidenceScrubbing,
                                      public CaptureClientCore::CaptureSpoolPendingViewing {
public:
    // Throws std::invalid_argument unless `inner` offers every feature
    // interface above (as CaptureEncryptedSpool does) and an observer is given.
    ObservedCaptureAudioSpool(std::shared_ptr<CaptureClientCore::CaptureAudioSpool> inner,
                              std::shared_ptr<CaptureSpoolObserver> observer);

    const std::shared_ptr<CaptureClientCore::CaptureAudioSpool>& inner() const { return inner_; }

    // ---- CaptureAudioSpool
    void append(const CaptureClientCore::CaptureSpoolRecord& record) override;
    std::vector<CaptureClientCore::CaptureSpoolRecord> pending(const std::string& sessionId,
                                                               const std::optional<std::string>& sourceId) override;
    void acknowledge(const CaptureClientCore::CaptureSpoolAcknowledgement& acknowledgement) override;
    void recordGap(const CaptureClientCore::CaptureSessionGap& gap) override;
    std::vector<CaptureClientCore::CaptureSessionGap> gaps(const std::string& sessionId) override;
    void markStop(const CaptureClientCore::CaptureStopIntent& intent) override;
    std::optional<CaptureClientCore::CaptureStopIntent> stopIntent(const std::string& sessionId) override;
    std::vector<CaptureClientCore::CaptureSpoolRecord> pruneExpired(const std::string& sessionId,
                                                                    int64_t nowMilliseconds) override;
    std::vector<CaptureClientCore::CaptureSpoolRecord> pruneExpired(int64_t nowMilliseconds) override;
    int64_t byteCount() override;
    CaptureClientCore::CaptureSpoolStatus status() override;

    // ---- gaps, discards, repair deferrals
    std::vector<CaptureClientCore::CaptureSessionGap> pendingGaps(const std::string& sessionId,
                                                                  const std::optional<std::string>& sourceId) override;
    void acknowledgeGap(const CaptureClientCore::CaptureSessionGap& gap) override;
    void discard(const CaptureClientCore::CaptureSessionGap& recording) override;
    void deferForRepair(const CaptureClientCore::CaptureAudioRepairRecord& repair,
                        const CaptureClientCore::CaptureSessionGap& recording) override;
    std::vector<CaptureClientCore::CaptureDeferredAudioRange> pendingRepairRanges(
        const std::string& sessionId, const std::optional<std::string>& sourceId) override;

    // ---- capacity, scrubbing, the mixer's journal, views
    void setBoundedCapacityEnabled(bool enabled) noexcept override;
    int64_t scrubPlatformEvidence(const std::string& sessionId) override;
    std::optional<CaptureClientCore::CaptureMeetingMixState> mixerState(const std::string& sessionId) override;
    void saveMixerState(const CaptureClientCore::CaptureMeetingMixState& state,
                        CaptureClientCore::CaptureMixerStateSave save) override;
    void appendMixed(const CaptureClientCore::CaptureSpoolRecord& record,
                     const CaptureClientCore::CaptureMeetingMixState& postState) override;
    CaptureClientCore::CaptureSpoolPendingView pendingView(const std::string& sessionId,
                                                           const std::optional<std::string>& sourceId) override;

private:
    std::shared_ptr<CaptureClientCore::CaptureAudioSpool> inner_;
    std::shared_ptr<CaptureSpoolObserver> observer_;
    CaptureClientCore::CaptureMeetingMixSpool* mix_ = nullptr;
    CaptureClientCore::CaptureAudioRepairDispositionSpool* repair_ = nullptr;
    CaptureClientCore::CaptureSpoolCapacityControl* capacity_ = nullptr;
    CaptureClientCore::CapturePlatformEvidenceScrubbing* scrubbing_ = nullptr;
    CaptureClientCore::CaptureSpoolPendingViewing* views_ = nullptr;
};

}  // namespace CaptureTools
