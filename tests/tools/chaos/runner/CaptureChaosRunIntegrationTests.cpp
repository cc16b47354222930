// A short seeded chaos run: the engine program as a child, killed and
// relaunched a few times, with storage faults preloaded (where the fault
// library is built) and a misbehaving gateway peer; nothing spooled may be
// lost or duplicated, nothing released before it was durable, and the
// session must end finalized.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/runner/CaptureChaosRun.h"

namespace {

using namespace CaptureTools;

// A launch that takes longer than this has hung. A launch plays its part of
// the meeting on a virtual clock in a few seconds (under 20 s at a load of
// 40 on 15 cores), so no slow machine reaches it; a hang is still named
// before the test's own time limit.
constexpr int64_t kHungLaunchMilliseconds = 300'000;

// A run of the built engine program into `folder`.
CaptureChaosRunOptions engineRun(const CaptureTestSupport::TemporaryDirectory& folder, uint64_t seed, int64_t kills,
                                 int64_t stopKills, double meetingSeconds) {
    CaptureChaosRunOptions options;
    options.seed = seed;
    options.kills = kills;
    options.stopKills = stopKills;
    options.meetingSeconds = meetingSeconds;
    options.launchTimeoutMilliseconds = kHungLaunchMilliseconds;
    options.output = folder.path() / "run";
    options.engine = CAPTURE_CHAOS_ENGINE_PROGRAM;
    return options;
}

// What every run must show: each launch killed by the runner or ended
// (`exit 3`, a failure with its reason in the ledger, only where allowed;
// never a crash or a sanitizer's report), the session finished and its
// relaunch idempotent, every spooled frame delivered or in a gap, nothing
// duplicated, released early or spooled after finalization.
// A kill whose aimed moment does not come before the session ends is not
// made (the engine program may finish the meeting first on a fast machine).
// With storage faults, a spool write that fails fences the session until a
// relaunch (intended): the meeting from there to the next kill, or to its
// end, is not captured, and the run fails for that alone (and for the kills
// that did not come while the meeting played out uncaptured), each stretch
// said with the fault and the session state that ended capture.
void expectNothingLost(const CaptureChaosRunResult& result, int64_t kills, bool failedLaunchesAllowed,
                       bool faults = false) {
    EXPECT_GE(result.kills, 1);
    EXPECT_LE(result.kills, kills);
    EXPECT_GE(result.relaunches, result.kills);
    EXPECT_EQ(result.hangs, 0);
    for (const auto& launch : result.launches) {
        const bool killed = !launch.moment.empty() && launch.exit == "signal Killed";
        EXPECT_TRUE(killed || launch.exit == "exit 0" || (failedLaunchesAllowed && launch.exit == "exit 3"))
            << "launch " << launch.index << ": " << launch.exit;
    }
    EXPECT_TRUE(result.finishedLaunch);
    EXPECT_TRUE(result.idempotentRelaunch);
    const auto& checks = result.checks;
    EXPECT_GT(checks.framesSpooled, 0);
    EXPECT_EQ(checks.delivered + checks.inGaps, checks.framesSpooled);
    EXPECT_EQ(checks.lost, 0);
    EXPECT_EQ(checks.duplicates, 0);
    EXPECT_EQ(checks.releasedBeforeDurable, 0);
    EXPECT_EQ(checks.spooledAfterFinalization, 0);
    EXPECT_TRUE(checks.finalized);
    EXPECT_GE(checks.peerFinalizations, 1);
    EXPECT_FALSE(result.lanes.empty());
    bool fenced = false;
    for (const auto& lane : result.lanes) {
        for (const auto& stretch : lane.uncaptured) {
            fenced = true;
            EXPECT_TRUE(faults) << lane.sourceId << " not captured from " << stretch.fromSeconds << " s: " << stretch.why;
            EXPECT_EQ(stretch.why.rfind("after ", 0), 0u) << "an injected fault: " << stretch.why;
            EXPECT_NE(stretch.why.find("no source capturing"), std::string::npos) << stretch.why;
        }
    }
    if (!fenced) {
        EXPECT_TRUE(result.passed());
        return;
    }
    for (const auto& failure : result.failures()) {
        const bool uncaptured = failure.find(" not captured for ") != std::string::npos;
        const bool killsShort = failure.find(" kills") != std::string::npos && failure.find(" of ") != std::string::npos;
        EXPECT_TRUE(uncaptured || killsShort) << failure;
    }
    EXPECT_FALSE(result.passed());
}

TEST(ChaosRunTests, AShortSeededRunKeepsEverySpooledFrame) {
    CaptureTestSupport::TemporaryDirectory folder("capture-chaos");
    // Long enough that every kill comes while the meeting goes on or drains
    // a backlog; the stop path has a run of its own below.
    CaptureChaosRunOptions options = engineRun(folder, 11, 8, 0, 40);
    const std::filesystem::path faults = CAPTURE_CHAOS_FAULTS_LIBRARY;
    options.faults = !faults.empty() && std::filesystem::exists(faults);
    if (options.faults) options.faultsLibrary = faults;
    options.faultRate = 0.01;

    const CaptureChaosRunResult result = runCaptureChaos(options);
    const std::string table = formatCaptureChaosTable(result);
    std::ostringstream findings;
    for (const auto& finding : result.findings) findings << finding << "\n";
    SCOPED_TRACE(table + findings.str());

    expectNothingLost(result, 8, true, options.faults);
    EXPECT_EQ(result.inFlight.size(), static_cast<size_t>(result.kills));
    EXPECT_GT(result.misbehaviour.misbehaviours(), 0);
    EXPECT_EQ(result.peerProtocolViolations, 0);
    if (options.faults) {
        EXPECT_GT(result.storageFaults, 0);
    }
    EXPECT_NE(table.find(result.passed() ? "result                             PASS\n"
                                         : "result                             FAIL ("),
              std::string::npos);
}

// Kills through the stop and the finalization: a relaunch after the last
// one finds a stopped session (its finalization's retry budget may be spent
// by then, as the launches' clocks run on) and still ends it finalized, with
// everything it owed delivered.
TEST(ChaosRunTests, KillsInTheStopPathStillEndFinalized) {
    CaptureTestSupport::TemporaryDirectory folder("capture-chaos");
    const CaptureChaosRunResult result = runCaptureChaos(engineRun(folder, 5, 4, 3, 12));
    std::ostringstream findings;
    for (const auto& finding : result.findings) findings << finding << "\n";
    SCOPED_TRACE(formatCaptureChaosTable(result) + findings.str());

    expectNothingLost(result, 4, false);
}

TEST(ChaosRunTests, RefusesWhatCannotRun) {
    CaptureTestSupport::TemporaryDirectory folder("capture-chaos");
    CaptureChaosRunOptions options;
    options.output = folder.path() / "run";
    options.engine = folder.path() / "no-engine";
    EXPECT_THROW(runCaptureChaos(options), std::invalid_argument);
    options.engine = CAPTURE_CHAOS_ENGINE_PROGRAM;
    options.kills = -1;
    EXPECT_THROW(runCaptureChaos(options), std::invalid_argument);
    options.kills = 1;
    options.stopKills = 2;
    EXPECT_THROW(runCaptureChaos(options), std::invalid_argument);
    options.stopKills.reset();
    options.faults = true;
    options.faultsLibrary = folder.path() / "no-library.so";
    EXPECT_THROW(runCaptureChaos(options), std::invalid_argument);
    // A folder that already holds a run is not run over.
    options.faults = false;
    std::filesystem::create_directories(options.output / "state");
    std::ofstream(options.output / "state" / "ledger.txt") << "launch 1 1 first 0\n";
    EXPECT_THROW(runCaptureChaos(options), std::invalid_argument);
}

}  // namespace
