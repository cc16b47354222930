/*
 * Runs the operations of CaptureLaneTable against small in-memory tables and checks what they
 * answer and what they leave behind. Four of the five tests are row tables: a row's lambda works
 * on a table built for that row, then the test compares whole-table snapshots with the expected
 * ones, so a change to the wrong lane fails too; the fifth compares report text. The rows tell
 * apart three states of a lane: no record, a record in which a given fact was never set, and a
 * fact that was set. lane() makes a record on demand, while find() and the question methods must
 * not. No state passes from one row to another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/session/CaptureLaneRecords.h"

namespace {

using namespace CaptureClientCore;
using Kind = CaptureSourceKind;

// The entry of a lane that has gone quiet: a set silentSinceMs is what makes a watched lane count
// as silent. With restarts 0 it equals a default entry whose silentSinceMs was set afterwards,
// which the last row of NamedOperations relies on.
CaptureLaneWatchdogEntry silentEntry(int64_t since, int64_t restarts) {
    CaptureLaneWatchdogEntry entry;
    entry.silentSinceMs = since;
    entry.restarts = restarts;
    return entry;
}

// A table where the microphone is watched and silent (two restarts), the
// meeting audio watched and live and natively stalled.
CaptureLaneTable twoWatchedLanes() {
    // The two lanes differ on purpose in every fact, so an operation that mixes up lanes, or mixes
    // up silence with a native stall, gives a visibly wrong set.
    CaptureLaneTable table;
    table.lane(Kind::microphone).watchdog = silentEntry(1000, 2);
    // An entry without silentSinceMs means watched and live. Leaving the watchdog unset would mean
    // not watched at all, and the lane would be missing from watchdogEntries().
    table.lane(Kind::meetingAudio).watchdog = CaptureLaneWatchdogEntry{};
    // The native stall is kept apart from the watchdog entry: this lane is natively stalled yet
    // not in silentLanes(), and the mark outlives clearWatchdogs().
    table.markNativeStalled(Kind::meetingAudio);
    return table;
}

// Each named operation of the lane table: what it answers and the facts it
// leaves (watched lanes, silent lanes, natively stalled lanes).
TEST(CaptureLaneRecordsTests, NamedOperations) {
    // The answer is what the lambda returns; the last three fields are the table's state after the
    // operation has run, not before.
    struct Row {
        const char* name;
        std::function<CaptureLaneTable()> given;
        std::function<bool(CaptureLaneTable&)> operation;
        bool answer;
        std::map<Kind, CaptureLaneWatchdogEntry> watched;
        std::set<Kind> silent;
        std::set<Kind> nativeStalled;
    };
    // The starting table is given as a factory, like twoWatchedLanes, so a row changes a table of
    // its own.
    const auto empty = [] { return CaptureLaneTable{}; };
    const Row rows[] = {
        {"an empty table watches nothing and nothing is stalled", empty,
         [](CaptureLaneTable& t) { return t.anyNativeStalled(); }, false, {}, {}, {}},
        {"a record made by a counter says nothing else", empty,
         [](CaptureLaneTable& t) {
             // lane() creates the microphone's record here. The row then shows that having a
             // record implies neither a watchdog entry nor a native stall.
             t.lane(Kind::microphone).repair.overlapDrops += 1;
             return t.watchdog(Kind::microphone) != nullptr || t.isNativeStalled(Kind::microphone);
         },
         false, {}, {}, {}},
        {"marking a native stall is new once", empty,
         [](CaptureLaneTable& t) { return t.markNativeStalled(Kind::microphone) && !t.markNativeStalled(Kind::microphone); },
         true, {}, {}, {Kind::microphone}},
        {"clearing a native stall that is set", twoWatchedLanes,
         [](CaptureLaneTable& t) { return t.clearNativeStalled(Kind::meetingAudio); }, true,
         {{Kind::microphone, silentEntry(1000, 2)}, {Kind::meetingAudio, {}}}, {Kind::microphone}, {}},
        {"clearing a native stall of a lane without a record", empty,
         [](CaptureLaneTable& t) { return t.clearNativeStalled(Kind::meetingAudio); }, false, {}, {}, {}},
        {"any native stall", twoWatchedLanes, [](CaptureLaneTable& t) { return t.anyNativeStalled(); }, true,
         {{Kind::microphone, silentEntry(1000, 2)}, {Kind::meetingAudio, {}}}, {Kind::microphone},
         {Kind::meetingAudio}},
        {"a silent lane's watchdog holds its silence", twoWatchedLanes,
         [](CaptureLaneTable& t) {
             // Both lanes have a watchdog entry, so this turns on the silence inside it: the
             // microphone's entry has been silent since 1000, the meeting audio's has no silence.
             return t.watchdogHoldsSilence(Kind::microphone) && !t.watchdogHoldsSilence(Kind::meetingAudio);
         },
         true, {{Kind::microphone, silentEntry(1000, 2)}, {Kind::meetingAudio, {}}}, {Kind::microphone},
         {Kind::meetingAudio}},
        {"clearing the watchdogs drops entries, admitted times and restart tasks, keeps the rest",
         twoWatchedLanes,
         [](CaptureLaneTable& t) {
             // The reference is used again after clearWatchdogs(), so that call must clear fields
             // inside the record and leave the record itself in the table.
             CaptureLaneRecord& microphone = t.lane(Kind::microphone);
             microphone.repair.laneStalls = 3;
             microphone.admittedFrameTimes = {1, 2};
             microphone.lastChunkAtMs = 2;
             microphone.restartTaskGeneration = 4;
             // Counts the visits to the restart task slots. An empty slot adds 1 and an occupied
             // one 10, so the two lanes with no task give 1 + 1 = 2; a skipped lane would give 1,
             // and one occupied slot 11.
             int slots = 0;
             // The table hands each lane's slot to the callback, so what happens to a restart task
             // is decided by the caller and not by the table.
             t.clearWatchdogs([&slots](CaptureTaskSlot<void>& slot) { slots += slot.isPresent() ? 10 : 1; });
             // Of the microphone's fields set above, admittedFrameTimes is the one that must be
             // emptied. The repair counter, the last chunk's time and the restart task generation
             // keep their values through the clearing.
             return slots == 2 && microphone.repair.laneStalls == 3 && microphone.admittedFrameTimes.empty() &&
                    microphone.lastChunkAtMs == 2 && microphone.restartTaskGeneration == 4;
         },
         true, {}, {}, {Kind::meetingAudio}},
        {"the last placed end of the other lanes", empty,
         [](CaptureLaneTable& t) {
             t.lane(Kind::microphone).lastPlacedEndMs = 300;
             // Gives the meeting audio a record without a placed end. Asked for the lanes other
             // than the microphone, the table then finds a record but no end, and must answer with
             // no value instead of 0.
             t.lane(Kind::meetingAudio);
             return t.lastPlacedEndOfOtherLanes(Kind::meetingAudio) == 300 &&
                    !t.lastPlacedEndOfOtherLanes(Kind::microphone).has_value();
         },
         true, {}, {}, {}},
        {"the recorder starts over: no epoch announced, nothing else touched", empty,
         [](CaptureLaneTable& t) {
             t.lane(Kind::microphone).recorderEpoch = 2;
             t.lane(Kind::meetingAudio).recorderEpoch = 3;
             // A value beside the epochs, set so that the row can show forgetRecorderEpochs()
             // leaves the rest of the record alone.
             t.lane(Kind::meetingAudio).lastPlacedEndMs = 100;
             t.forgetRecorderEpochs();
             return !t.lane(Kind::microphone).recorderEpoch && !t.lane(Kind::meetingAudio).recorderEpoch &&
                    t.lane(Kind::meetingAudio).lastPlacedEndMs == 100;
         },
         true, {}, {}, {}},
        {"a watchdog entry is changed in place", twoWatchedLanes,
         [](CaptureLaneTable& t) {
             // watchdog() gives a pointer to the stored entry, or null for a lane that is not
             // watched. Because it is no copy, the write below shows up in watchdogEntries() and
             // turns the live lane into a silent one.
             CaptureLaneWatchdogEntry* entry = t.watchdog(Kind::meetingAudio);
             if (!entry) return false;
             entry->silentSinceMs = 5;
             return true;
         },
         true, {{Kind::microphone, silentEntry(1000, 2)}, {Kind::meetingAudio, silentEntry(5, 0)}},
         {Kind::microphone, Kind::meetingAudio}, {Kind::meetingAudio}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built inside the loop, so what one row's operation changes cannot reach the next row.
        CaptureLaneTable table = row.given();
        // Must come before the three snapshot checks, since the operation is what changes the
        // table.
        EXPECT_EQ(row.operation(table), row.answer);
        // Whole maps and sets are compared, so an entry left on a lane the row does not name fails
        // as well as a wrong value.
        EXPECT_EQ(table.watchdogEntries(), row.watched);
        EXPECT_EQ(table.silentLanes(), row.silent);
        EXPECT_EQ(table.nativeStalledLanes(), row.nativeStalled);
    }
}

// The lanes' epochs and capture activity: a lane says nothing of either
// until it is given one, and the whole-table operations touch only them.
TEST(CaptureLaneRecordsTests, EpochsAndCaptureActivity) {
    // The epochs and activities maps hold just the lanes that were given a value; capturing is the
    // subset whose activity is true.
    struct Row {
        const char* name;
        std::function<bool(CaptureLaneTable&)> operation;
        bool answer;
        std::map<Kind, int64_t> epochs;
        std::map<Kind, bool> activities;
        std::set<Kind> capturing;
    };
    // Leaves epochs 2 and 3, the microphone known not to capture and the meeting audio capturing.
    // The order matters: setNotCapturing() after setCapturing() would turn the meeting audio off
    // again.
    const auto started = [](CaptureLaneTable& t) {
        t.setEpochs({{Kind::microphone, 2}, {Kind::meetingAudio, 3}});
        t.setNotCapturing(allCaptureSourceKinds);
        t.setCapturing(Kind::meetingAudio, true);
    };
    // The lambdas written with [&] hold a reference to `started`, so these rows may only be run
    // while it is in scope, as the loop below does.
    const Row rows[] = {
        {"a lane made by a counter has no epoch and no activity",
         [](CaptureLaneTable& t) {
             // The microphone now has a record, yet epochs() and captureActivities() must still be
             // empty, because they list values that were set and not records.
             t.lane(Kind::microphone).repair.laneStalls = 1;
             return t.epoch(Kind::microphone).has_value() || t.captureActivity(Kind::microphone).has_value();
         },
         false, {}, {}, {}},
        {"setting the epochs replaces every lane's",
         [&](CaptureLaneTable& t) {
             started(t);
             // The microphone is left out of the new map and so loses its epoch 2: the call
             // replaces, it does not merge. The activities set by `started` stay as they were.
             t.setEpochs({{Kind::meetingAudio, 7}});
             return !t.epoch(Kind::microphone) && t.epoch(Kind::meetingAudio) == 7;
         },
         true, {{Kind::meetingAudio, 7}}, {{Kind::microphone, false}, {Kind::meetingAudio, true}}, {Kind::meetingAudio}},
        {"reading the epoch of a lane without one gives none and makes none",
         [](CaptureLaneTable& t) { return t.epoch(Kind::meetingAudio).has_value(); }, false, {}, {}, {}},
        {"an epoch is written in place",
         [&](CaptureLaneTable& t) {
             started(t);
             // Dereferencing is valid because `started` gave the microphone an epoch; 2 becomes 3.
             // For a lane without one this would read an empty optional.
             t.lane(Kind::microphone).epoch = *t.epoch(Kind::microphone) + 1;
             return t.epoch(Kind::microphone) == 3;
         },
         true, {{Kind::microphone, 3}, {Kind::meetingAudio, 3}},
         {{Kind::microphone, false}, {Kind::meetingAudio, true}}, {Kind::meetingAudio}},
        {"any lane capturing",
         [&](CaptureLaneTable& t) {
             started(t);
             return t.anyCapturing();
         },
         true, {{Kind::microphone, 2}, {Kind::meetingAudio, 3}},
         {{Kind::microphone, false}, {Kind::meetingAudio, true}}, {Kind::meetingAudio}},
        {"no lane capturing after the plan's lanes stop",
         [&](CaptureLaneTable& t) {
             started(t);
             // Turns the meeting audio from true to false. Its entry stays in captureActivities()
             // as false instead of disappearing, and the epochs are untouched.
             t.setNotCapturing(allCaptureSourceKinds);
             return t.anyCapturing();
         },
         false, {{Kind::microphone, 2}, {Kind::meetingAudio, 3}},
         {{Kind::microphone, false}, {Kind::meetingAudio, false}}, {}},
        {"a lane never started does not capture, and asking makes no activity",
         [](CaptureLaneTable& t) { return t.isCapturing(Kind::microphone); }, false, {}, {}, {}},
        {"a started lane captures",
         [&](CaptureLaneTable& t) {
             started(t);
             return t.isCapturing(Kind::meetingAudio) && !t.isCapturing(Kind::microphone);
         },
         true, {{Kind::microphone, 2}, {Kind::meetingAudio, 3}},
         {{Kind::microphone, false}, {Kind::meetingAudio, true}}, {Kind::meetingAudio}},
        {"a lane known not to capture is told from one never started",
         [](CaptureLaneTable& t) {
             t.setCapturing(Kind::microphone, false);
             // The activity is an optional bool with three states. Comparing with false holds only
             // when a value is present and false, while the negation tests for absence; swapping
             // the two forms would confuse a stopped lane with one never started.
             return t.captureActivity(Kind::microphone) == false && !t.captureActivity(Kind::meetingAudio);
         },
         true, {}, {{Kind::microphone, false}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureLaneTable table;
        EXPECT_EQ(row.operation(table), row.answer);
        // The snapshots are read after the operation, so a question that quietly stored an epoch
        // or an activity would show here even when its answer was right.
        EXPECT_EQ(table.epochs(), row.epochs);
        EXPECT_EQ(table.captureActivities(), row.activities);
        EXPECT_EQ(table.capturingLanes(), row.capturing);
    }
}

// Reads make no record: each question the controller asks of a lane it
// may not have kept anything of (the replacement's epoch checks, the
// health's and the retries' capture checks, the fallback, the watchdog, the
// native stall, the repair line) leaves an empty table empty, so what the
// table shows afterwards (its epochs, activities, lanes) is only what was
// written.
TEST(CaptureLaneRecordsTests, ReadsMakeNoRecord) {
    struct Row {
        const char* name;
        std::function<void(CaptureLaneTable&)> read;
    };
    // Beside plain questions, some rows call operations that have nothing to undo, such as
    // clearing a stall or a fallback that was never set. Those must not create a record either.
    const Row rows[] = {
        {"the epoch a replacement gave", [](CaptureLaneTable& t) { (void)(t.epoch(Kind::microphone) == 2); }},
        {"whether the lane captures", [](CaptureLaneTable& t) { (void)t.isCapturing(Kind::meetingAudio); }},
        {"the capture activity", [](CaptureLaneTable& t) { (void)t.captureActivity(Kind::microphone); }},
        {"the fallback", [](CaptureLaneTable& t) { (void)t.isUsingFallback(Kind::microphone); }},
        {"leaving no fallback", [](CaptureLaneTable& t) { t.setUsingFallback(Kind::microphone, false); }},
        {"the watchdog entry", [](CaptureLaneTable& t) { (void)t.watchdog(Kind::meetingAudio); }},
        {"a held silence", [](CaptureLaneTable& t) { (void)t.watchdogHoldsSilence(Kind::meetingAudio); }},
        {"the native stall", [](CaptureLaneTable& t) { (void)t.isNativeStalled(Kind::microphone); }},
        {"clearing no native stall", [](CaptureLaneTable& t) { (void)t.clearNativeStalled(Kind::microphone); }},
        {"forgetting no started source", [](CaptureLaneTable& t) { t.forgetStartedSource(Kind::microphone); }},
        {"the other lanes' last placed end",
         [](CaptureLaneTable& t) { (void)t.lastPlacedEndOfOtherLanes(Kind::microphone); }},
        {"the repair line",
         [](CaptureLaneTable& t) { (void)t.repairReportDetail(Kind::meetingAudio, CaptureMixRepairSessionCounts{}); }},
        {"the record itself", [](CaptureLaneTable& t) { (void)t.find(Kind::microphone); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureLaneTable table;
        row.read(table);
        // The strictest of the three checks: a blank record made by a read would show up here,
        // while epochs() and captureActivities() would still be empty.
        EXPECT_TRUE(table.lanes().empty());
        EXPECT_TRUE(table.epochs().empty());
        EXPECT_TRUE(table.captureActivities().empty());
    }
}

// A lane's source instance and what hangs on it: the started epoch, a
// stranded instance, the fallback, held restart reports.
TEST(CaptureLaneRecordsTests, SourceInstances) {
    struct Row {
        const char* name;
        std::function<bool(CaptureLaneTable&)> operation;
        bool answer;
        std::set<Kind> fallbacks;
        std::set<Kind> withInstance;
    };
    // Gives both lanes a started instance, a started epoch, a stranded instance and a fallback, so
    // a row can show which of the four an operation removes and which it keeps.
    const auto started = [](CaptureLaneTable& t) {
        for (Kind kind : allCaptureSourceKinds) {
            CaptureLaneRecord& lane = t.lane(kind);
            // The instance numbers differ by lane, 1 for the microphone and 2 for the other, while
            // the epoch and the stranded instance are the same on both.
            lane.startedInstance = kind == Kind::microphone ? 1 : 2;
            lane.lastStartedEpoch = 5;
            lane.strandedInstance = CaptureStrandedSourceInstance{4, 0};
            t.setUsingFallback(kind, true);
        }
    };
    // Lists a lane as long as any one of the three instance facts is left. A lane with just its
    // stranded instance remaining therefore still counts.
    const auto withInstance = [](const CaptureLaneTable& t) {
        std::set<Kind> kinds;
        for (const auto& [kind, lane] : t.lanes()) {
            if (lane.startedInstance || lane.lastStartedEpoch || lane.strandedInstance) kinds.insert(kind);
        }
        return kinds;
    };
    const Row rows[] = {
        {"forgetting one lane's source leaves the other's",
         [&](CaptureLaneTable& t) {
             started(t);
             // Takes away everything `started` set on the microphone: the expected sets hold the
             // meeting audio alone, so the stranded instance and the fallback must go along with
             // the started instance and epoch.
             t.forgetStartedSource(Kind::microphone);
             return t.lane(Kind::microphone).lastStartedEpoch.has_value();
         },
         false, {Kind::meetingAudio}, {Kind::meetingAudio}},
        {"forgetting every started instance keeps stranded instances and fallbacks",
         [&](CaptureLaneTable& t) {
             started(t);
             // Narrower than forgetStartedSource() but across the lanes: the started instance and
             // epoch go, and the stranded instances are what keeps both lanes in withInstance.
             t.forgetStartedInstances();
             return t.lane(Kind::meetingAudio).strandedInstance.has_value() &&
                    !t.lane(Kind::meetingAudio).startedInstance && !t.lane(Kind::meetingAudio).lastStartedEpoch;
         },
         true, {Kind::microphone, Kind::meetingAudio}, {Kind::microphone, Kind::meetingAudio}},
        {"clearing the fallbacks",
         [&](CaptureLaneTable& t) {
             started(t);
             // Ends the fallbacks without touching the instances, so both lanes remain in
             // withInstance.
             t.clearFallbacks();
             return t.anyFallback();
         },
         false, {}, {Kind::microphone, Kind::meetingAudio}},
        {"a lane without a record uses no fallback; clearing one makes no record",
         [](CaptureLaneTable& t) {
             t.setUsingFallback(Kind::meetingAudio, false);
             // Joined with || and expected false, so both halves must hold: no fallback in use,
             // and no record made by the clearing.
             return t.isUsingFallback(Kind::meetingAudio) || t.find(Kind::meetingAudio) != nullptr;
         },
         false, {}, {}},
        {"held restart reports are taken once, in lane order",
         [](CaptureLaneTable& t) {
             CaptureSourceRestartEvent microphone;
             microphone.sourceKind = Kind::microphone;
             microphone.sourceEpoch = 3;
             // Copied after the epoch was set, so this event carries epoch 3 too and differs in
             // its source kind alone.
             CaptureSourceRestartEvent meeting = microphone;
             meeting.sourceKind = Kind::meetingAudio;
             // Stored before the microphone's, so that finding the microphone first in the result
             // shows lane order and not the order of writing.
             t.lane(Kind::meetingAudio).deferredRestart = meeting;
             t.lane(Kind::microphone).deferredRestart = microphone;
             // Taking empties the table's held reports. That is why, right after it,
             // anyDeferredRestart() is false and a second take returns nothing.
             const auto taken = t.takeDeferredRestarts();
             return t.anyDeferredRestart() == false && taken.size() == 2 &&
                    taken.begin()->first == Kind::microphone && taken.at(Kind::meetingAudio).sourceEpoch == 3 &&
                    t.takeDeferredRestarts().empty();
         },
         true, {}, {}},
        {"clearing held restart reports",
         [](CaptureLaneTable& t) {
             // A default event still counts as held: what matters is that one is present, not what
             // it contains.
             t.lane(Kind::microphone).deferredRestart = CaptureSourceRestartEvent{};
             // Read before the clearing, so the row fails if nothing was held in the first place
             // and the clearing had nothing to prove.
             const bool held = t.anyDeferredRestart();
             t.clearDeferredRestarts();
             return held && !t.anyDeferredRestart();
         },
         true, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureLaneTable table;
        EXPECT_EQ(row.operation(table), row.answer);
        EXPECT_EQ(table.fallbackLanes(), row.fallbacks);
        EXPECT_EQ(withInstance(table), row.withInstance);
    }
}

// The "mix_lane_repair" lines of a two-lane plan, in plan order, with the
// same keys in the same order; a lane without a record counts 0.
TEST(CaptureLaneRecordsTests, RepairReportLines) {
    // Supplies the table-wide figures: one silent lane and one natively stalled lane. Both lines
    // therefore end in stalled_lanes=1 native_stalled_lanes=1, although neither lane is in both
    // states.
    CaptureLaneTable table = twoWatchedLanes();
    // Sets some counters and leaves others at 0, since the report must print the zero ones as
    // well.
    CaptureLaneRepairCounters& microphone = table.lane(Kind::microphone).repair;
    microphone.overlapDrops = 3;
    microphone.overlapShifts = 2;
    microphone.overlapShiftedMs = 40;
    microphone.overlapShiftDriftMs = 20;
    microphone.duplicateDrops = 1;
    microphone.epochDivergences = 1;
    microphone.epochRepairs = 1;
    microphone.laneStalls = 1;
    microphone.laneRestarts = 2;
    table.lane(Kind::meetingAudio).repair.laneRecoveries = 1;
    // Counts of the session and not of a lane: 5 is printed as mailbox_overflows and 6 as
    // lane_watchdog_wakes, the same in each lane's line.
    const CaptureMixRepairSessionCounts session{5, 6};

    std::vector<std::string> lines;
    // The order of the lines comes from this list; the table formats one lane per call.
    for (Kind kind : {Kind::microphone, Kind::meetingAudio}) lines.push_back(table.repairReportDetail(kind, session));
    // Two strings, each pieced together from adjacent literals. The space ending a piece separates
    // its last key from the next, and the comma after the first native_stalled_lanes divides the
    // lines. The comparison is exact, so adding, renaming or moving a key in the report means
    // changing both.
    const std::vector<std::string> expected = {
        "lane=microphone overlap_drops=3 overlap_shifts=2 overlap_shifted_ms=40 overlap_shift_drift_ms=20 "
        "overlap_reanchors=0 duplicate_drops=1 stale_epoch_drops=0 invalid_timestamp_drops=0 lane_reanchors=0 "
        "diagnostic_episodes=0 epoch_divergences=1 epoch_repairs=1 stranded_instances=0 superseded_instance_drops=0 "
        "replacement_retries=0 deferred_restarts_applied=0 late_start_repairs=0 source_mutation_timeouts=0 "
        "mailbox_overflows=5 lane_stalls=1 lane_restarts=2 lane_restarts_refused=0 lane_restart_failures=0 "
        "lane_restart_attempts=2 lane_watchdog_wakes=6 lane_recoveries=0 stalled_lanes=1 native_stalled_lanes=1",
        "lane=meeting_audio overlap_drops=0 overlap_shifts=0 overlap_shifted_ms=0 overlap_shift_drift_ms=0 "
        "overlap_reanchors=0 duplicate_drops=0 stale_epoch_drops=0 invalid_timestamp_drops=0 lane_reanchors=0 "
        "diagnostic_episodes=0 epoch_divergences=0 epoch_repairs=0 stranded_instances=0 superseded_instance_drops=0 "
        "replacement_retries=0 deferred_restarts_applied=0 late_start_repairs=0 source_mutation_timeouts=0 "
        "mailbox_overflows=5 lane_stalls=0 lane_restarts=0 lane_restarts_refused=0 lane_restart_failures=0 "
        "lane_restart_attempts=0 lane_watchdog_wakes=6 lane_recoveries=1 stalled_lanes=1 native_stalled_lanes=1",
    };
    EXPECT_EQ(lines, expected);

    // A lane never seen reports zeros, with the session's counts.
    CaptureLaneTable fresh;
    // With a start position of 0, rfind() can match at the very beginning or not at all, so this
    // tests the line's prefix.
    EXPECT_EQ(fresh.repairReportDetail(Kind::meetingAudio, session).rfind("lane=meeting_audio overlap_drops=0 ", 0), 0u);
    // The spaces on both sides make the whole value match: 5 passes, 50 would not.
    EXPECT_NE(fresh.repairReportDetail(Kind::meetingAudio, session).find(" mailbox_overflows=5 "), std::string::npos);
}

}  // namespace
