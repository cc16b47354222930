// The engine's ledger, read by its own reader, and the fault library's
// log, in the form the checks take.

#include <fstream>
#include <stdexcept>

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
            case Kind::capture:
                record.captures.push_back({entry.mono, entry.meetingSeconds, entry.lifecycle, entry.capturing});
                break;
            case Kind::refused:
                record.refusals.push_back({entry.mono, entry.meetingSeconds});
                break;
        }
    }
    return record;
}

std::vector<CaptureChaosStorageFault> readCaptureChaosFaultLog(const std::filesystem::path& log) {
    std::vector<CaptureChaosStorageFault> faults;
    std::error_code error;
    if (!std::filesystem::exists(log, error) && !error) return faults;
    std::ifstream in(log, std::ios::binary);
    if (!in) throw std::runtime_error("fault log " + log.string() + ": cannot be read");
    std::string line;
    for (int64_t number = 1; std::getline(in, line); ++number) {
        if (in.eof()) break;  // a last line without its newline is torn
        // "<CLOCK_MONOTONIC ns> <op> <errno number> <path>", the path to the end of the line.
        CaptureChaosStorageFault fault;
        int consumed = 0;
        long long mono = 0;
        char operation[32] = {};
        if (std::sscanf(line.c_str(), "%lld %31s %d %n", &mono, operation, &fault.errorNumber, &consumed) != 3 ||
            consumed <= 0 || mono < 0 || fault.errorNumber <= 0) {
            throw std::runtime_error("fault log " + log.string() + ": line " + std::to_string(number) +
                                     " is not a fault line: \"" + line.substr(0, 200) + "\"");
        }
        fault.monotonicNs = mono;
        fault.operation = operation;
        fault.path = line.substr(static_cast<size_t>(consumed));
        faults.push_back(std::move(fault));
    }
    return faults;
}

}  // namespace CaptureTools
