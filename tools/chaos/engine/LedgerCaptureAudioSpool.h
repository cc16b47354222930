#pragma once

// The spool as the chaos engine's controller sees it: an
// ObservedCaptureAudioSpool whose observer writes what the spool kept or
// let go to the ledger:
// - `spooled` after an append (or a mixed append) returned, with the
//   digest of the record's PCM bytes;
// - `gap` after a recorded gap, or a discard, returned;
// - `released` just before an acknowledgement is passed on, so that the
//   line is never later than the release.
// A failed call writes nothing (see ObservedCaptureAudioSpool).

#include <memory>

#include "tools/chaos/engine/CaptureChaosLedger.h"
#include "tools/meeting_sim/ObservedCaptureAudioSpool.h"

namespace CaptureTools {

class LedgerCaptureAudioSpool final : public ObservedCaptureAudioSpool {
public:
    // Throws std::invalid_argument unless `inner` offers every feature
    // interface of the encrypted spool and a ledger is given.
    LedgerCaptureAudioSpool(std::shared_ptr<CaptureClientCore::CaptureAudioSpool> inner,
                            std::shared_ptr<CaptureChaosLedgerWriter> ledger);
};

}  // namespace CaptureTools
