// The capture verdict on ledgers kept from real runs (16 s meetings, 4
// kills asked, no storage faults), in ledgers/:
// - seed-3-kills-4-before.txt, seed-4-kills-4-before.txt and
//   seed-2-slow-first-start-before.txt: runs made while the runner's
//   outages ran on real time, which the engine's meeting outran. Each said
//   PASS (the first two) or blamed the wrong state, while a relaunch
//   restored for 12 s of the meeting, or the first launch started for 6 s.
//   The `refused` lines the engine now writes for each restore it asks
//   again are added where it asked (at the restore's start and a meeting
//   second after each).
// - seed-4-kills-4-captured.txt: the same seed run with the outages on the
//   meeting's clock, every second captured.
// The kills are those the runs made (each killed launch holds one); the
// outages those their runs drew (1.2 s, the longest the runner then drew),
// ending as the runner now ends them: at the launch's first position at or
// past the meeting second asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tools/chaos/runner/CaptureChaosRun.h"

namespace {

using namespace CaptureTools;

const std::filesystem::path kLedgers = CAPTURE_CHAOS_KEPT_LEDGERS;

// An outage a run drew: in which launch, from what meeting second, for how long.
struct KeptOutage {
    size_t launch;
    double fromSeconds;
    double seconds;
};

struct KeptStretch {
    std::string lane;
    double from;
    double to;
    std::string why;
    std::string notWhy;
};

struct KeptRun {
    const char* name;
    const char* file;
    std::vector<size_t> killedLaunches;
    std::vector<KeptOutage> outages;
    bool passes;
    std::vector<std::string> failures;  // the verdict's reasons, all of them
    std::vector<KeptStretch> stretches;  // every stretch counted
    double worstInFlightSeconds;         // at most
};

void PrintTo(const KeptRun& run, std::ostream* out) { *out << run.name; }

// The run a kept ledger tells, judged as the runner judges it: the
// delivery checks clean (these runs lost nothing), and the capture, the
// in-flight audio and the kills from the ledger.
CaptureChaosRunResult judged(const KeptRun& kept) {
    const CaptureChaosEngineRecord engine = readCaptureChaosEngineRecord(kLedgers / kept.file);
    std::vector<CaptureChaosKill> kills;
    for (const size_t index : kept.killedLaunches) {
        kills.push_back({engine.launches.at(index + 1).monotonicNs - 1, "capture"});
    }
    CaptureChaosCaptureRules rules;
    rules.meetingSeconds = 16;
    rules.lanes = captureChaosLanes(false);
    for (const auto& outage : kept.outages) {
        // From the launch's first position at or past its start, to the one
        // at or past its end (or the launch's end).
        const int64_t begin = engine.launches.at(outage.launch).monotonicNs;
        const int64_t end = outage.launch + 1 < engine.launches.size() ? engine.launches[outage.launch + 1].monotonicNs
                                                                       : std::numeric_limits<int64_t>::max();
        CaptureChaosOutage made{end, end, outage.fromSeconds, outage.fromSeconds + outage.seconds};
        bool started = false;
        for (const auto& position : engine.positions) {
            if (position.monotonicNs < begin || position.monotonicNs >= end) continue;
            if (!started && position.meetingSeconds >= outage.fromSeconds) {
                made.fromNs = position.monotonicNs;
                started = true;
            }
            if (started && position.meetingSeconds >= made.untilSeconds) {
                made.toNs = position.monotonicNs;
                break;
            }
        }
        rules.outages.push_back(made);
    }
    CaptureChaosRunResult result;
    result.killsAsked = 4;
    result.kills = static_cast<int64_t>(kills.size());
    result.meetingSeconds = 16;
    result.checks.finalized = true;
    result.finishedLaunch = true;
    result.idempotentRelaunch = true;
    result.killList = kills;
    result.lanes = laneCaptures(engine, kills, {}, rules);
    result.inFlight = inFlightAtKills(engine, kills, rules.allowanceSeconds, rules.lanes);
    return result;
}

class ChaosKeptLedgerTests : public ::testing::TestWithParam<KeptRun> {};

TEST_P(ChaosKeptLedgerTests, TheVerdictSaysWhetherTheMeetingWasCapturedAndWhyNot) {
    const KeptRun& kept = GetParam();
    const CaptureChaosRunResult result = judged(kept);
    SCOPED_TRACE(formatCaptureChaosTable(result));
    EXPECT_EQ(result.passed(), kept.passes);
    EXPECT_EQ(result.failures(), kept.failures);
    ASSERT_EQ(result.lanes.size(), 2u) << "every lane has its line";
    std::vector<KeptStretch> stretches;
    for (const auto& lane : result.lanes) {
        for (const auto& stretch : lane.uncaptured) {
            stretches.push_back({lane.sourceId, stretch.fromSeconds, stretch.toSeconds, stretch.why, ""});
        }
    }
    ASSERT_EQ(stretches.size(), kept.stretches.size());
    for (size_t i = 0; i < stretches.size(); ++i) {
        SCOPED_TRACE(stretches[i].lane + ": " + stretches[i].why);
        EXPECT_EQ(stretches[i].lane, kept.stretches[i].lane);
        EXPECT_NEAR(stretches[i].from, kept.stretches[i].from, 1e-9);
        EXPECT_NEAR(stretches[i].to, kept.stretches[i].to, 1e-9);
        EXPECT_NE(stretches[i].why.find(kept.stretches[i].why), std::string::npos);
        if (!kept.stretches[i].notWhy.empty()) {
            EXPECT_EQ(stretches[i].why.find(kept.stretches[i].notWhy), std::string::npos);
        }
    }
    ASSERT_EQ(result.inFlight.size(), kept.killedLaunches.size());
    for (const auto& entry : result.inFlight) {
        for (const auto& [lane, seconds] : entry.secondsPerSource) {
            EXPECT_LE(seconds, kept.worstInFlightSeconds) << lane;
        }
        EXPECT_FALSE(entry.overBound);
    }
}

const std::string kRestoredTooLong = " outside the kills' down time";

INSTANTIATE_TEST_SUITE_P(
    Runs, ChaosKeptLedgerTests,
    ::testing::Values(
        // Spooled 2 frames (one here, to a kill in the first launch at
        // 0.25 s); the relaunch from 0.53 s restored until the meeting's end.
        // It said "capture of meeting-audio until 0.280 s of 16 s; every
        // second captured outside the kills' down time" and PASS.
        KeptRun{"Seed3",
                "seed-3-kills-4-before.txt",
                {0},
                {{1, 0.53, 1.2}},
                false,
                {"meeting-audio not captured for 12.25 s" + kRestoredTooLong, "microphone: nothing captured",
                 "1 of 4 kills"},
                {{"meeting-audio", 3.75, 16, "restoring until 16 s: the gateway refused the restore 16 times", ""},
                 {"microphone", 3.75, 16, "restoring until 16 s: the gateway refused the restore 16 times", ""}},
                0.25},
        // Spooled 46 frames; the relaunch from 4.06 s restored until the
        // meeting's end, and the run said PASS.
        KeptRun{"Seed4",
                "seed-4-kills-4-before.txt",
                {0, 1, 2, 3},
                {{3, 4.064, 1.2}},
                false,
                {"meeting-audio not captured for 8.5 s" + kRestoredTooLong,
                 "microphone not captured for 8.5 s" + kRestoredTooLong},
                {{"meeting-audio", 7.5, 16, "restoring until 16 s: the gateway refused the restore 12 times", ""},
                 {"microphone", 7.5, 16, "restoring until 16 s: the gateway refused the restore 12 times", ""}},
                0.5},
        // The first launch started for 6 s (an outage during its start);
        // the stretch was told "lifecycle active, capturing microphone,
        // meeting_audio (from 6.07 s)" and 6 s were counted in flight at its
        // kill. The last relaunch's restore, held by an outage, is within its
        // bound.
        KeptRun{"ASlowFirstStart",
                "seed-2-slow-first-start-before.txt",
                {0, 1, 2, 3},
                {{3, 8.008, 1.2}},
                false,
                {"meeting-audio not captured for 6 s" + kRestoredTooLong,
                 "microphone not captured for 6 s" + kRestoredTooLong},
                {{"meeting-audio", 0, 6, "starting until 6 s", "lifecycle"},
                 {"microphone", 0, 6, "starting until 6 s", "lifecycle"}},
                0.5},
        // The same seed as Seed4, its outages on the meeting's clock: every
        // second captured, a restore the gateway refused once within its
        // bound.
        KeptRun{"Seed4Captured", "seed-4-kills-4-captured.txt", {0, 1, 2, 3}, {}, true, {}, {}, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
