// The engine's ledger, read by its own reader, in the form the checks take.

#include "tools/chaos/engine/CaptureChaosLedger.h"
#include "tools/chaos/runner/CaptureChaosRun.h"

namespace CaptureTools {

CaptureChaosEngineRecord readCaptureChaosEngineRecord(const std::filesystem::path& ledger) {
    using Kind = CaptureChaosLedgerEntry::Kind;
    CaptureChaosEngineRecord record;
    for (const auto& entry : readCaptureChaosLedger(ledger)) {
        switch (entry.kind) {
            case Kind::launch:
                record.launches.push_back({entry.mono, entry.pid, entry.launchKind == CaptureChaosLaunchKind::relaunch,
                                           entry.fromSeconds});
                break;
            case Kind::position:
                record.positions.push_back({entry.mono, entry.meetingSeconds});
                break;
            case Kind::phase:
                record.phases.push_back({entry.mono, std::string(toString(entry.phase))});
                break;
            case Kind::spooled:
                record.spooled.push_back({entry.mono, entry.sessionId, entry.sourceId, entry.epoch, entry.sequence,
                                          entry.eventId, entry.sourceTimestampMs, entry.sha256});
                break;
            case Kind::gap:
                record.gaps.push_back({entry.mono, entry.sessionId, entry.sourceId, entry.epoch, entry.first,
                                       entry.last, std::string(CaptureClientCore::toString(entry.reason))});
                break;
            case Kind::released:
                record.released.push_back(
                    {entry.mono, entry.sessionId, entry.sourceId, entry.epoch, entry.sequence, entry.eventId});
                break;
            case Kind::finalized:
                record.finalized.push_back({entry.mono, entry.sessionId});
                break;
            case Kind::error:
                record.errors.push_back({entry.mono, entry.text});
                break;
        }
    }
    return record;
}

}  // namespace CaptureTools
