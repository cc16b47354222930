#pragma once

// Whether the stopped history of a retired two-lane session (a record with
// a two-lane version and no meeting-mix version) may still be read when
// the session controller was built to reject such sessions.

#include <optional>

#include "CaptureClientCore/model/CaptureSessionPersistenceRecord.h"
#include "CaptureClientCore/delivery/CaptureAudioSpool.h"

namespace CaptureClientCore {

struct CaptureRetiredSessionPolicy {
    CaptureRetiredSessionPolicy() = delete;

    // True for a cleanly ended two-lane session whose record holds its own
    // stop intent, when there is no spool, or the spool holds its stop
    // intent, or the spool holds nothing of it (no pending record, no gap).
    // Never throws: a spool that throws counts as no.
    static bool canReadStoppedHistory(const std::optional<CaptureSessionPersistenceRecord>& record,
                                      CaptureAudioSpool* spool);
};

}  // namespace CaptureClientCore
