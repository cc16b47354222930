/*
 * Builds reports in two ways, from parts the caller already has and from a decoded extension
 * message. Both only transfer values: nothing is checked, sorted or timed here, so bad times or
 * spans pass through to whoever takes the report. The first moves its by-value arguments, the
 * second copies because the message is const.
 */
#include "CaptureClientCore/cues/PlatformCueReport.h"

#include "CaptureClientCore/bridge/MeetingObserverSpeakingMessage.h"

namespace CaptureClientCore {

PlatformCueReport PlatformCueReport::make(PlatformSurface surface, int64_t aliveAtMs, PlatformCueHealth health,
                                          std::vector<Change> changes, std::optional<PlatformRosterReport> roster,
                                          std::vector<PlatformRosterReport> rosters,
                                          std::vector<UnhealthySpan> unhealthy, std::optional<int64_t> seq) {
    PlatformCueReport report;
    report.surface = surface;
    report.aliveAtMs = aliveAtMs;
    report.health = health;
    report.changes = std::move(changes);
    // Both roster arguments may be given: a single one plus a list of two yields three rosters.
    if (roster) report.rosters.push_back(std::move(*roster));
    for (auto& r : rosters) report.rosters.push_back(std::move(r));
    report.unhealthy = std::move(unhealthy);
    report.seq = seq;
    return report;
}

PlatformCueReport PlatformCueReport::fromMessage(const MeetingObserverSpeakingMessage& message) {
    PlatformCueReport report;
    report.surface = message.surface;
    report.aliveAtMs = message.health.aliveAtMs;
    report.health = PlatformCueHealth::ok;
    report.changes.reserve(message.changes.size());
    for (const auto& change : message.changes) {
        report.changes.push_back(Change{change.atMs, std::set<std::string>(change.active.begin(), change.active.end())});
    }
    report.rosters.reserve(message.rosters.size());
    for (const auto& roster : message.rosters) {
        // Filled by position, so the order must match the fields of PlatformRosterReport; entries
        // start empty and are added below.
        PlatformRosterReport converted{roster.atMs, roster.complete, roster.count, {}};
        converted.entries.reserve(roster.entries.size());
        for (const auto& entry : roster.entries) {
            // Also positional: the two trailing flags are both bool, so swapping them would
            // compile without complaint.
            converted.entries.push_back(PlatformRosterReportEntry{entry.ref, entry.name, entry.isSelf, entry.shareOnly});
        }
        report.rosters.push_back(std::move(converted));
    }
    report.unhealthy.reserve(message.health.unhealthy.size());
    for (const auto& span : message.health.unhealthy) {
        report.unhealthy.push_back(UnhealthySpan{span.fromMs, span.toMs, span.state});
    }
    report.seq = message.seq;
    return report;
}

}  // namespace CaptureClientCore
