/*
 * Keeps what is known of each capture lane in one table of records keyed by source kind, and
 * answers questions about one lane or across them all. Single-lane reads go through find() and
 * treat a lane with no record like one whose field is unset, so asking never adds a lane; writes
 * that must land go through lane(). The table-wide queries run one small predicate, or one
 * optional field, through shared helpers. The reset methods here clear fields and leave the
 * records in place, so the rest of a lane's state, its repair counters included, outlives them and
 * still reaches the report line built at the end.
 */
#include "CaptureClientCore/session/CaptureLaneRecords.h"

#include <algorithm>
#include <utility>

namespace CaptureClientCore {

namespace {

// The lanes whose record satisfies `holds`, and whether there is one.
template <class Holds>
std::set<CaptureSourceKind> lanesWhere(const CaptureLaneTable::Lanes& lanes, Holds holds) {
    std::set<CaptureSourceKind> kinds;
    for (const auto& [kind, record] : lanes) {
        if (holds(record)) kinds.insert(kind);
    }
    return kinds;
}

// Stops at the first match, and is false for a table with no lanes.
template <class Holds>
bool anyLaneWhere(const CaptureLaneTable::Lanes& lanes, Holds holds) {
    return std::any_of(lanes.begin(), lanes.end(), [&](const auto& lane) { return holds(lane.second); });
}

// Every lane where the optional `field` is set, with its value.
template <class T>
std::map<CaptureSourceKind, T> valuesSet(const CaptureLaneTable::Lanes& lanes, std::optional<T> CaptureLaneRecord::*field) {
    std::map<CaptureSourceKind, T> values;
    for (const auto& [kind, record] : lanes) {
        // Tests that the field is present, not its value: an epoch of 0 or a capturing flag of
        // false is still listed.
        if (record.*field) values.emplace(kind, *(record.*field));
    }
    return values;
}

// The flag has three states. Comparing with true keeps out both a lane known to be idle (false)
// and one whose activity was never set.
bool capturesNow(const CaptureLaneRecord& record) { return record.capturing == true; }
bool usesFallback(const CaptureLaneRecord& record) { return record.usingFallback; }
// Silence is the presence of a start time, so a start at 0 ms counts as silent. A lane without a
// watchdog entry is not silent.
bool isSilent(const CaptureLaneRecord& record) { return record.watchdog && record.watchdog->silentSinceMs; }
bool isNativelyStalled(const CaptureLaneRecord& record) { return record.nativeStalled; }
bool holdsRestart(const CaptureLaneRecord& record) { return record.deferredRestart.has_value(); }

}  // namespace

// Null means the table has no record for the kind. The pointer refers to the table's own record,
// not a copy.
const CaptureLaneRecord* CaptureLaneTable::find(CaptureSourceKind kind) const {
    auto found = lanes_.find(kind);
    return found == lanes_.end() ? nullptr : &found->second;
}

CaptureLaneRecord* CaptureLaneTable::find(CaptureSourceKind kind) {
    auto found = lanes_.find(kind);
    return found == lanes_.end() ? nullptr : &found->second;
}

// Nothing is returned both for a lane with no record and for a record whose epoch is unset; a
// caller cannot tell the two apart here.
std::optional<int64_t> CaptureLaneTable::epoch(CaptureSourceKind kind) const {
    const CaptureLaneRecord* record = find(kind);
    return record ? record->epoch : std::nullopt;
}

std::map<CaptureSourceKind, int64_t> CaptureLaneTable::epochs() const {
    return valuesSet(lanes_, &CaptureLaneRecord::epoch);
}

// Replaces the whole set of epochs and does not merge. With lanes at 3 and 5, passing only 4 for
// the first leaves 4 and unset.
void CaptureLaneTable::setEpochs(const std::map<CaptureSourceKind, int64_t>& epochs) {
    // Must run before the loop below: it drops the epochs of lanes that the given map does not
    // name, while the other fields of those records stay.
    for (auto& [kind, record] : lanes_) record.epoch.reset();
    for (const auto& [kind, epoch] : epochs) lane(kind).epoch = epoch;
}

std::optional<bool> CaptureLaneTable::captureActivity(CaptureSourceKind kind) const {
    const CaptureLaneRecord* record = find(kind);
    return record ? record->capturing : std::nullopt;
}

void CaptureLaneTable::setNotCapturing(std::span<const CaptureSourceKind> kinds) {
    for (CaptureSourceKind kind : kinds) setCapturing(kind, false);
}

bool CaptureLaneTable::anyCapturing() const {
    return anyLaneWhere(lanes_, capturesNow);
}

std::set<CaptureSourceKind> CaptureLaneTable::capturingLanes() const {
    return lanesWhere(lanes_, capturesNow);
}

// Lanes known to be idle appear with false; lanes whose activity is unset are left out.
std::map<CaptureSourceKind, bool> CaptureLaneTable::captureActivities() const {
    return valuesSet(lanes_, &CaptureLaneRecord::capturing);
}

// Drops more than forgetStartedInstances does: the stranded instance and the fallback flag go too.
// The lane's epoch is kept.
void CaptureLaneTable::forgetStartedSource(CaptureSourceKind kind) {
    CaptureLaneRecord* record = find(kind);
    if (!record) return;
    record->startedInstance.reset();
    record->lastStartedEpoch.reset();
    record->strandedInstance.reset();
    record->usingFallback = false;
}

// Stranded instances and fallback flags survive this, unlike in forgetStartedSource.
void CaptureLaneTable::forgetStartedInstances() {
    for (auto& [kind, record] : lanes_) {
        record.startedInstance.reset();
        record.lastStartedEpoch.reset();
    }
}

bool CaptureLaneTable::isUsingFallback(CaptureSourceKind kind) const {
    const CaptureLaneRecord* record = find(kind);
    return record && record->usingFallback;
}

void CaptureLaneTable::setUsingFallback(CaptureSourceKind kind, bool usingFallback) {
    // Only setting the flag needs a record. Clearing it on a lane that has none does nothing,
    // since the flag already reads false there.
    if (CaptureLaneRecord* record = usingFallback ? &lane(kind) : find(kind)) record->usingFallback = usingFallback;
}

bool CaptureLaneTable::anyFallback() const {
    return anyLaneWhere(lanes_, usesFallback);
}

std::set<CaptureSourceKind> CaptureLaneTable::fallbackLanes() const {
    return lanesWhere(lanes_, usesFallback);
}

void CaptureLaneTable::clearFallbacks() {
    for (auto& [kind, record] : lanes_) record.usingFallback = false;
}

bool CaptureLaneTable::anyDeferredRestart() const {
    return anyLaneWhere(lanes_, holdsRestart);
}

// Hands each waiting restart over once: a second call with nothing deferred in between returns an
// empty map.
std::map<CaptureSourceKind, CaptureSourceRestartEvent> CaptureLaneTable::takeDeferredRestarts() {
    std::map<CaptureSourceKind, CaptureSourceRestartEvent> taken;
    for (auto& [kind, record] : lanes_) {
        if (record.deferredRestart) taken.emplace(kind, std::move(*record.deferredRestart));
        // Needed after the move, because a moved-from optional still holds a value; without the
        // reset anyDeferredRestart would stay true and the next take would return an emptied
        // event.
        record.deferredRestart.reset();
    }
    return taken;
}

void CaptureLaneTable::clearDeferredRestarts() {
    for (auto& [kind, record] : lanes_) record.deferredRestart.reset();
}

// Points at the entry inside the record, so changes made through it are changes to the table. Do
// not keep it past a reset of that entry.
CaptureLaneWatchdogEntry* CaptureLaneTable::watchdog(CaptureSourceKind kind) {
    CaptureLaneRecord* record = find(kind);
    return record && record->watchdog ? &*record->watchdog : nullptr;
}

const CaptureLaneWatchdogEntry* CaptureLaneTable::watchdog(CaptureSourceKind kind) const {
    const CaptureLaneRecord* record = find(kind);
    return record && record->watchdog ? &*record->watchdog : nullptr;
}

bool CaptureLaneTable::watchdogHoldsSilence(CaptureSourceKind kind) const {
    const CaptureLaneWatchdogEntry* entry = watchdog(kind);
    return entry && entry->silentSinceMs.has_value();
}

// These are copies; changing one does not reach the table.
std::map<CaptureSourceKind, CaptureLaneWatchdogEntry> CaptureLaneTable::watchdogEntries() const {
    return valuesSet(lanes_, &CaptureLaneRecord::watchdog);
}

std::set<CaptureSourceKind> CaptureLaneTable::silentLanes() const {
    return lanesWhere(lanes_, isSilent);
}

// True only on the change from not stalled to stalled, so a caller can act once per stall: two
// marks in a row give true, then false.
bool CaptureLaneTable::markNativeStalled(CaptureSourceKind kind) {
    return !std::exchange(lane(kind).nativeStalled, true);
}

// True only when a stall was in fact cleared; a lane with no record gives false and gains none.
bool CaptureLaneTable::clearNativeStalled(CaptureSourceKind kind) {
    CaptureLaneRecord* record = find(kind);
    return record && std::exchange(record->nativeStalled, false);
}

bool CaptureLaneTable::isNativeStalled(CaptureSourceKind kind) const {
    const CaptureLaneRecord* record = find(kind);
    return record && record->nativeStalled;
}

bool CaptureLaneTable::anyNativeStalled() const {
    return anyLaneWhere(lanes_, isNativelyStalled);
}

std::set<CaptureSourceKind> CaptureLaneTable::nativeStalledLanes() const {
    return lanesWhere(lanes_, isNativelyStalled);
}

// The latest placed end among the lanes except the given one, or nothing if none of them has
// placed audio. With ends of 1200 for the given lane and 900 and 1000 for the others, the result
// is 1000.
std::optional<int64_t> CaptureLaneTable::lastPlacedEndOfOtherLanes(CaptureSourceKind kind) const {
    std::optional<int64_t> other;
    for (const auto& [lane, record] : lanes_) {
        if (lane != kind && record.lastPlacedEndMs) {
            // The first end found is compared with itself rather than with 0, so a negative end
            // would not be raised to 0.
            other = std::max(other.value_or(*record.lastPlacedEndMs), *record.lastPlacedEndMs);
        }
    }
    return other;
}

void CaptureLaneTable::forgetRecorderEpochs() {
    for (auto& [kind, record] : lanes_) record.recorderEpoch.reset();
}

std::string CaptureLaneTable::repairReportDetail(CaptureSourceKind kind,
                                                 const CaptureMixRepairSessionCounts& session) const {
    // Stands in for a lane with no record, so the report has the same keys in the same order for
    // every lane.
    static const CaptureLaneRecord none;
    const CaptureLaneRecord* found = find(kind);
    const CaptureLaneRecord& record = found ? *found : none;
    const CaptureLaneRepairCounters& c = record.repair;
    // Read from the watchdog entry and not from the repair counters, so it reports 0 whenever the
    // lane has no entry.
    const int64_t restartAttempts = record.watchdog ? record.watchdog->restarts : 0;
    // Not every value belongs to this lane: mailbox_overflows and lane_watchdog_wakes are the
    // session's, and stalled_lanes and native_stalled_lanes count over the whole table. Adding
    // those up across the reports of several lanes would count them more than once.
    const std::pair<const char*, int64_t> fields[] = {
        {"overlap_drops", c.overlapDrops},
        {"overlap_shifts", c.overlapShifts},
        {"overlap_shifted_ms", c.overlapShiftedMs},
        {"overlap_shift_drift_ms", c.overlapShiftDriftMs},
        {"overlap_reanchors", c.overlapReanchors},
        {"duplicate_drops", c.duplicateDrops},
        {"stale_epoch_drops", c.staleEpochDrops},
        {"invalid_timestamp_drops", c.invalidTimestampDrops},
        {"lane_reanchors", c.laneReanchors},
        {"diagnostic_episodes", c.diagnosticEpisodes},
        {"epoch_divergences", c.epochDivergences},
        {"epoch_repairs", c.epochRepairs},
        {"stranded_instances", c.strandedInstances},
        {"superseded_instance_drops", c.supersededInstanceDrops},
        {"replacement_retries", c.replacementRetries},
        {"deferred_restarts_applied", c.deferredRestartsApplied},
        {"late_start_repairs", c.lateStartRepairs},
        {"source_mutation_timeouts", c.sourceMutationTimeouts},
        {"mailbox_overflows", session.mailboxOverflows},
        {"lane_stalls", c.laneStalls},
        {"lane_restarts", c.laneRestarts},
        {"lane_restarts_refused", c.laneRestartsRefused},
        {"lane_restart_failures", c.laneRestartFailures},
        {"lane_restart_attempts", restartAttempts},
        {"lane_watchdog_wakes", session.laneWatchdogWakes},
        {"lane_recoveries", c.laneRecoveries},
        {"stalled_lanes", static_cast<int64_t>(silentLanes().size())},
        {"native_stalled_lanes", static_cast<int64_t>(nativeStalledLanes().size())},
    };
    std::string detail = "lane=" + std::string(toString(kind));
    // Each field adds a space, its key, an equals sign and a decimal number, as in "
    // overlap_drops=2", in the order of the array.
    for (const auto& [key, value] : fields) detail += std::string(" ") + key + "=" + std::to_string(value);
    return detail;
}

}  // namespace CaptureClientCore
