#pragma once

// What the session controller keeps of each capture lane (one per source
// kind): its repair counters, its silence watchdog entry and whether its
// native activity has stalled, in one record per lane instead of one map
// per fact. The table is actor state of the controller: it is touched only
// on the controller's strand.
//
// Lanes are kept in a std::map keyed by kind, so every walk over them goes
// in the same fixed order (microphone, then meeting audio); the order of
// stops, diagnostics lines and their fields follows from it. A lane's
// record, once made, stays for the controller's life: each fact says for
// itself whether it is set, so a record that exists says nothing by itself.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "CaptureClientCore/model/CaptureSourceKind.h"

namespace CaptureClientCore {

// The silence watchdog's view of one lane.
struct CaptureLaneWatchdogEntry {
    std::optional<int64_t> silentSinceMs;
    int64_t restarts = 0;
    std::optional<int64_t> lastAttemptAtMs;
    bool restartInFlight = false;
    bool operator==(const CaptureLaneWatchdogEntry&) const = default;
};

// What the lane repair of a meeting-mix or two-lane session counted on one
// lane, over the controller's life. Every count only grows, except the
// drift of the current run of overlap shifts, which a new epoch or a
// reanchor sets back to 0.
struct CaptureLaneRepairCounters {
    int64_t epochDivergences = 0;
    int64_t epochRepairs = 0;
    int64_t strandedInstances = 0;
    int64_t supersededInstanceDrops = 0;
    int64_t replacementRetries = 0;
    int64_t deferredRestartsApplied = 0;
    int64_t lateStartRepairs = 0;
    int64_t sourceMutationTimeouts = 0;
    int64_t diagnosticEpisodes = 0;
    int64_t laneReanchors = 0;
    int64_t overlapDrops = 0;
    int64_t duplicateDrops = 0;
    int64_t overlapShifts = 0;
    int64_t overlapShiftedMs = 0;
    int64_t overlapShiftDriftMs = 0;
    int64_t staleEpochDrops = 0;
    int64_t invalidTimestampDrops = 0;
    int64_t overlapReanchors = 0;
    int64_t laneStalls = 0;
    int64_t laneRestarts = 0;
    int64_t laneRestartsRefused = 0;
    int64_t laneRestartFailures = 0;
    int64_t laneRecoveries = 0;
    bool operator==(const CaptureLaneRepairCounters&) const = default;
};

// The lane repair's counts that belong to no one lane.
struct CaptureMixRepairSessionCounts {
    // Audio callbacks a full meeting-mix mailbox turned away.
    int64_t mailboxOverflows = 0;
    // Times the lane silence watchdog's timer fired.
    int64_t laneWatchdogWakes = 0;
    bool operator==(const CaptureMixRepairSessionCounts&) const = default;
};

// The lane repair as the app and the tests read it: per count, the lanes
// where it is not 0; the lanes whose watchdog holds a silence, and those
// whose native activity stalled.
struct CaptureMixLaneRepairState {
    using Counts = std::map<CaptureSourceKind, int64_t>;
    Counts epochDivergences;
    Counts epochRepairs;
    Counts strandedInstances;
    Counts supersededInstanceDrops;
    Counts replacementRetries;
    Counts deferredRestartsApplied;
    Counts lateStartRepairs;
    Counts sourceMutationTimeouts;
    Counts diagnosticEpisodes;
    Counts laneReanchors;
    Counts overlapDrops;
    Counts duplicateDrops;
    Counts overlapShifts;
    Counts overlapShiftedMs;
    Counts overlapShiftDriftMs;
    Counts staleEpochDrops;
    Counts invalidTimestampDrops;
    Counts overlapReanchors;
    int64_t mailboxOverflows = 0;
    Counts laneStalls;
    Counts laneRestarts;
    Counts laneRestartsRefused;
    Counts laneRestartFailures;
    int64_t laneWatchdogWakes = 0;
    Counts laneRecoveries;
    Counts laneRestartAttempts;
    std::set<CaptureSourceKind> stalledLanes;
    std::set<CaptureSourceKind> nativeStalledLanes;
    bool operator==(const CaptureMixLaneRepairState&) const = default;
};

// One lane's state.
struct CaptureLaneRecord {
    CaptureLaneRepairCounters repair;
    // Set while the lane is watched; absent before its first evaluation and
    // after the watchdog let it go.
    std::optional<CaptureLaneWatchdogEntry> watchdog;
    // The lane's native activity is stalled (freshness under dual
    // watermarks, or a silence the watchdog found).
    bool nativeStalled = false;
};

class CaptureLaneTable {
public:
    using Lanes = std::map<CaptureSourceKind, CaptureLaneRecord>;

    // The lane's record, made empty on first use.
    CaptureLaneRecord& lane(CaptureSourceKind kind) { return lanes_[kind]; }
    // The lane's record when one was made.
    const CaptureLaneRecord* find(CaptureSourceKind kind) const;
    CaptureLaneRecord* find(CaptureSourceKind kind);
    const Lanes& lanes() const { return lanes_; }

    // The lane's watchdog entry when it is watched.
    CaptureLaneWatchdogEntry* watchdog(CaptureSourceKind kind);
    const CaptureLaneWatchdogEntry* watchdog(CaptureSourceKind kind) const;
    // Whether the lane's watchdog holds a silence.
    bool watchdogHoldsSilence(CaptureSourceKind kind) const;
    // Every lane's watchdog entry is dropped (the watchdog is quiesced).
    void clearWatchdogs();
    // The watched lanes' entries.
    std::map<CaptureSourceKind, CaptureLaneWatchdogEntry> watchdogEntries() const;
    // The lanes whose watchdog holds a silence.
    std::set<CaptureSourceKind> silentLanes() const;

    // Marks the lane's native activity stalled; whether it was not before.
    bool markNativeStalled(CaptureSourceKind kind);
    // Clears the mark; whether it was set.
    bool clearNativeStalled(CaptureSourceKind kind);
    bool isNativeStalled(CaptureSourceKind kind) const;
    bool anyNativeStalled() const;
    std::set<CaptureSourceKind> nativeStalledLanes() const;

    // The lane repair's view, with the session-wide counts beside the lanes'.
    CaptureMixLaneRepairState repairState(const CaptureMixRepairSessionCounts& session) const;
    // The fields of the lane's "mix_lane_repair" line ("lane=microphone
    // overlap_drops=0 ..."); a lane without a record counts 0 everywhere.
    std::string repairReportDetail(CaptureSourceKind kind, const CaptureMixRepairSessionCounts& session) const;

private:
    Lanes lanes_;
};

}  // namespace CaptureClientCore
