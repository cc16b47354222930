#pragma once

// What the session controller keeps of each capture lane (one per source
// kind), in one record per lane: the lane's source (epoch, capture activity,
// started and stranded instances, fallback, held restart, replacement
// retries), its repair counters, its silence watchdog entry and restart
// task, where its chunks land and what its diagnostics have reported, its
// native activity and admissions. The table is actor state of the
// controller: it is touched only on the controller's strand.
//
// Lanes are kept in a std::map keyed by kind, so every walk over them goes
// in the same fixed order (microphone, then meeting audio); the order of
// stops, diagnostics lines and their fields follows from it. A lane's
// record, once made, stays for the controller's life: each fact says for
// itself whether it is set, so a record that exists says nothing by itself.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSourceRestartEvent.h"
#include "CaptureClientCore/session/CaptureSessionCoordination.h"
#include "CaptureClientCore/session/CaptureTaskSlot.h"

namespace CaptureClientCore {

class CaptureWorkerAdmissionCoalescer;

// The silence watchdog's view of one lane.
struct CaptureLaneWatchdogEntry {
    std::optional<int64_t> silentSinceMs;
    int64_t restarts = 0;
    std::optional<int64_t> lastAttemptAtMs;
    bool restartInFlight = false;
    bool operator==(const CaptureLaneWatchdogEntry&) const = default;
};

// A run of dropped lane packets being reported.
struct CaptureMixLaneDropEpisode {
    std::optional<std::string> latchedKindName;
    std::string lastDropKindName;
    int64_t sourceEpoch = 0;
    int64_t droppedPackets = 0;
    int64_t droppedMs = 0;
    bool operator==(const CaptureMixLaneDropEpisode&) const = default;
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

// One lane's state.
struct CaptureLaneRecord {
    // The epoch of the lane's source, once the lane has one.
    std::optional<int64_t> epoch;
    // Whether the lane's source captures, once the lane was started or stopped.
    std::optional<bool> capturing;
    // The source instance whose chunks the lane takes, and the epoch it
    // started under.
    std::optional<uint64_t> startedInstance;
    std::optional<int64_t> lastStartedEpoch;
    // An instance a failed replacement left running.
    std::optional<CaptureStrandedSourceInstance> strandedInstance;
    // The source fell back to the default device.
    bool usingFallback = false;
    // A restart report held while the session was not running.
    std::optional<CaptureSourceRestartEvent> deferredRestart;
    // Restarts and rebinds the user asked for; an automatic retry yields to one.
    uint64_t userMutationRequests = 0;
    // The automatic replacement retry, and how many were tried since the
    // lane last came back.
    CaptureTaskSlot<void> replacementRetryTask;
    int64_t replacementRetryAttempts = 0;

    CaptureLaneRepairCounters repair;
    // Set while the lane is watched; absent before its first evaluation and
    // after the watchdog let it go.
    std::optional<CaptureLaneWatchdogEntry> watchdog;
    // The watchdog's restart of the lane, and the generation it was asked under.
    CaptureTaskSlot<void> restartTask;
    std::optional<uint64_t> restartTaskGeneration;
    // Liveness ms of the lane's last admitted chunk (or of its source's
    // start): the lane is watched from then on.
    std::optional<int64_t> lastChunkAtMs;
    // Liveness ms of the chunks admitted within the last minute.
    std::vector<int64_t> admittedFrameTimes;

    // Where the lane's last placed frame ends on its timeline.
    std::optional<int64_t> lastPlacedEndMs;
    // What the lane diagnostics have said: a reanchored run, a run of
    // dropped packets, the last shift line, the last divergence or
    // superseded-instance diagnostic and whether each was reported.
    bool reanchoring = false;
    std::optional<CaptureMixLaneDropEpisode> dropEpisode;
    std::optional<int64_t> lastShiftLogAtMs;
    std::optional<int64_t> lastDiagnosticAtMs;
    bool epochDivergenceReported = false;
    bool supersededInstanceReported = false;
    // The epoch the lane recorder last announced.
    std::optional<int64_t> recorderEpoch;

    // The lane's native activity is stalled (freshness under dual
    // watermarks, or a silence the watchdog found).
    bool nativeStalled = false;
    // Liveness ms of the lane's last native activity, once it had any.
    std::optional<int64_t> lastNativeActivityAtMs;
    // The worker-admission coalescer of the lane's current source start.
    std::shared_ptr<CaptureWorkerAdmissionCoalescer> admissionCoalescer;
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
    // Calls `visit(kind, record)` for every lane with a record, in kind order.
    template <class Visit>
    void forEachLane(Visit visit) {
        for (auto& [kind, record] : lanes_) visit(kind, record);
    }

    // The lane's epoch, when it has one.
    std::optional<int64_t> epoch(CaptureSourceKind kind) const;
    // The lanes that have an epoch, and their epochs.
    std::map<CaptureSourceKind, int64_t> epochs() const;
    // Exactly the given lanes have an epoch afterwards, the given one.
    void setEpochs(const std::map<CaptureSourceKind, int64_t>& epochs);

    // Whether the lane's source captures, once it was started or stopped.
    std::optional<bool> captureActivity(CaptureSourceKind kind) const;
    // Whether the lane's source captures now (a lane never started does not).
    bool isCapturing(CaptureSourceKind kind) const { return captureActivity(kind) == true; }
    void setCapturing(CaptureSourceKind kind, bool capturing) { lane(kind).capturing = capturing; }
    // The given lanes' sources are not capturing.
    void setNotCapturing(std::span<const CaptureSourceKind> kinds);
    // Whether any lane's source captures.
    bool anyCapturing() const;
    // The lanes whose sources capture.
    std::set<CaptureSourceKind> capturingLanes() const;
    // Every lane started or stopped, and whether it captures.
    std::map<CaptureSourceKind, bool> captureActivities() const;

    // The lane's source instance is let go: no instance, started epoch,
    // stranded instance or fallback.
    void forgetStartedSource(CaptureSourceKind kind);
    // No lane takes chunks of an instance any more (sources are stopping).
    void forgetStartedInstances();
    // Whether the lane's source fell back to the default device.
    bool isUsingFallback(CaptureSourceKind kind) const;
    void setUsingFallback(CaptureSourceKind kind, bool usingFallback);
    bool anyFallback() const;
    std::set<CaptureSourceKind> fallbackLanes() const;
    void clearFallbacks();
    // Held restart reports.
    bool anyDeferredRestart() const;
    // Every held report, taken out of the lanes.
    std::map<CaptureSourceKind, CaptureSourceRestartEvent> takeDeferredRestarts();
    void clearDeferredRestarts();

    // The lane's watchdog entry when it is watched.
    CaptureLaneWatchdogEntry* watchdog(CaptureSourceKind kind);
    const CaptureLaneWatchdogEntry* watchdog(CaptureSourceKind kind) const;
    // Whether the lane's watchdog holds a silence.
    bool watchdogHoldsSilence(CaptureSourceKind kind) const;
    // The watchdog is quiesced: every lane's entry, admitted-chunk times
    // and restart task (after `taskTaken` saw it) are dropped.
    template <class TaskTaken>
    void clearWatchdogs(TaskTaken taskTaken) {
        forEachLane([&](CaptureSourceKind, CaptureLaneRecord& record) { taskTaken(record.restartTask); });
        for (auto& [kind, record] : lanes_) {
            record.restartTask.vacate();
            record.admittedFrameTimes.clear();
            record.watchdog.reset();
        }
    }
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

    // The end of the last frame placed on any lane but `kind`.
    std::optional<int64_t> lastPlacedEndOfOtherLanes(CaptureSourceKind kind) const;
    // The lane recorder starts over: no lane's epoch is announced.
    void forgetRecorderEpochs();

    // The fields of the lane's "mix_lane_repair" line ("lane=microphone
    // overlap_drops=0 ..."); a lane without a record counts 0 everywhere.
    std::string repairReportDetail(CaptureSourceKind kind, const CaptureMixRepairSessionCounts& session) const;

private:
    Lanes lanes_;
};

}  // namespace CaptureClientCore
