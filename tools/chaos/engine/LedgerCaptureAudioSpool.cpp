/*
 * Joins a spool to the chaos ledger: the constructor wraps the ledger writer in an observer and
 * hands it, with the inner spool, to ObservedCaptureAudioSpool, whose notifications become ledger
 * lines.
 */
#include "tools/chaos/engine/LedgerCaptureAudioSpool.h"

#include <stdexcept>

namespace CaptureTools {

using namespace CaptureClientCore;

namespace {

class LedgerObserver final : public CaptureSpoolObserver {
public:
    explicit LedgerObserver(std::shared_ptr<CaptureChaosLedgerWriter> ledger) : ledger_(std::move(ledger)) {}
    void spooled(const CaptureSpoolRecord& record) override { ledger_->spooled(record); }
    void gap(const CaptureSessionGap& gap) override { ledger_->gap(gap); }
    void released(const CaptureSpoolAcknowledgement& acknowledgement) override { ledger_->released(acknowledgement); }

private:
    // Never null, since ledgerObserver checks it first, so the overrides use it unchecked; shared,
    // so the writer lives as long as the observer.
    std::shared_ptr<CaptureChaosLedgerWriter> ledger_;
};

// Called while the base class's arguments are evaluated, so a null ledger throws before the base
// constructor runs.
std::shared_ptr<CaptureSpoolObserver> ledgerObserver(std::shared_ptr<CaptureChaosLedgerWriter> ledger) {
    if (!ledger) throw std::invalid_argument("a ledger spool needs a spool and a ledger");
    return std::make_shared<LedgerObserver>(std::move(ledger));
}

}  // namespace

LedgerCaptureAudioSpool::LedgerCaptureAudioSpool(std::shared_ptr<CaptureAudioSpool> inner,
                                                 std::shared_ptr<CaptureChaosLedgerWriter> ledger)
    : ObservedCaptureAudioSpool(std::move(inner), ledgerObserver(std::move(ledger))) {}

}  // namespace CaptureTools
