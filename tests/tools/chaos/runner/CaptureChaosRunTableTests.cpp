// The chaos run's verdict and table on hand-made results: a run passes only
// when it did what it was asked, and its table says where each lane's
// capture ran to, what it missed outside the kills' down time and why, and
// how many kills were made of those asked.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/runner/CaptureChaosRun.h"

namespace {

using namespace CaptureTools;

// A run of 64 kills over a 110 s meeting that lost nothing, finalized, and
// captured both lanes to the meeting's end.
CaptureChaosRunResult cleanRun() {
    CaptureChaosRunResult result;
    result.killsAsked = 64;
    result.kills = 64;
    result.meetingSeconds = 110;
    result.checks.framesSpooled = 2000;
    result.checks.delivered = 2000;
    result.checks.finalized = true;
    result.checks.peerFinalizations = 1;
    result.finishedLaunch = true;
    result.idempotentRelaunch = true;
    result.lanes = {{"meeting-audio", 109.75, {}}, {"microphone", 110, {}}};
    return result;
}

const std::string kFenced = "after write ENOSPC on capture.spool at 79.75 s: lifecycle error, no source capturing";

struct VerdictCase {
    const char* name;
    std::function<void(CaptureChaosRunResult&)> change;
    bool passes;
    std::vector<std::string> shown;  // texts the table holds
};

void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

class ChaosVerdictTests : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ChaosVerdictTests, ARunPassesOnlyWhenItDidWhatItWasAskedAndTheTableSaysWhy) {
    const VerdictCase& c = GetParam();
    CaptureChaosRunResult result = cleanRun();
    c.change(result);
    const std::string table = formatCaptureChaosTable(result);
    SCOPED_TRACE(table);
    EXPECT_EQ(result.passed(), c.passes);
    EXPECT_EQ(result.failures().empty(), c.passes);
    const std::string verdict = std::string("  result                             ") + (c.passes ? "PASS\n" : "FAIL (");
    EXPECT_NE(table.find(verdict), std::string::npos);
    for (const auto& text : c.shown) EXPECT_NE(table.find(text), std::string::npos) << "\"" << text << "\" not shown";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChaosVerdictTests,
    ::testing::Values(
        VerdictCase{"EverythingAskedForIsAPass",
                    [](CaptureChaosRunResult&) {},
                    true,
                    {"  kills                              64 of 64 asked\n",
                     "  capture of microphone              until 110.000 s of 110 s; every second captured outside "
                     "the kills' down time\n",
                     "  capture of meeting-audio           until 109.750 s of 110 s;"}},
        // Seen: one ENOSPC spool write fenced the session at 79.75 s and the
        // engine played the rest of the meeting uncaptured; the run stopped
        // after 8 of the 64 kills asked and printed PASS.
        VerdictCase{"CaptureEndedByAFaultAndKillsShortFail",
                    [](CaptureChaosRunResult& r) {
                        r.kills = 8;
                        for (auto& lane : r.lanes) lane = {lane.sourceId, 79.75, {{79.75, 110, kFenced}}};
                    },
                    false,
                    {"  kills                              8 of 64 asked; SHORT: the meeting ended before the other "
                     "56, with capture not through\n",
                     "  capture of microphone              until 79.750 s of 110 s; 30.250 s not captured outside "
                     "the kills' down time\n",
                     "    79.750...110.000 s               " + kFenced + "\n",
                     "FAIL (meeting-audio not captured for 30.25 s outside the kills' down time; microphone not "
                     "captured for 30.25 s outside the kills' down time; 8 of 64 kills)"}},
        // All 64 kills made, but a fault left 30 s uncaptured before one of them.
        VerdictCase{"CaptureMissedOutsideTheKillsDownTimeFailsWithEveryKillMade",
                    [](CaptureChaosRunResult& r) { r.lanes[1].uncaptured = {{40, 70, kFenced}}; },
                    false,
                    {"30.000 s not captured outside the kills' down time", "    40.000...70.000 s",
                     "FAIL (microphone not captured for 30 s outside the kills' down time)"}},
        VerdictCase{"KillsTheMeetingEndedBeforeAreSaidAndPass",
                    [](CaptureChaosRunResult& r) { r.kills = 60; },
                    true,
                    {"  kills                              60 of 64 asked; the meeting ended before the other 4\n"}},
        VerdictCase{"KillsShortOfARunThatStoppedFail",
                    [](CaptureChaosRunResult& r) {
                        r.kills = 30;
                        r.finishedLaunch = false;
                        r.idempotentRelaunch = false;
                    },
                    false,
                    {"30 of 64 asked; SHORT: the run stopped before the other 34",
                     "FAIL (no launch finished the session; 30 of 64 kills)"}},
        VerdictCase{"NoLaneSpooledAFrameFails",
                    [](CaptureChaosRunResult& r) { r.lanes.clear(); },
                    false,
                    {"  capture                            no lane spooled a frame\n",
                     "FAIL (no lane spooled a frame)"}},
        // Seen: the seed-3 run listed only meeting-audio, whose 2 frames
        // were all it spooled, and passed. A lane that spooled nothing has
        // its line and fails the run.
        VerdictCase{"ALaneThatCapturedNothingFails",
                    [](CaptureChaosRunResult& r) {
                        r.lanes[1] = {"microphone", std::nullopt, {{0, 110, "no storage fault in that launch; why"}}, {}};
                    },
                    false,
                    {"  capture of microphone              nothing captured of 110 s; 110.000 s not captured outside "
                     "the kills' down time\n",
                     "    0.000...110.000 s                no storage fault in that launch; why\n",
                     "FAIL (microphone: nothing captured)"}},
        VerdictCase{"AMixRunHasTheMixsLine",
                    [](CaptureChaosRunResult& r) {
                        r.lanes = {{"meeting-audio", 110, {}, {"microphone", "meeting_audio"}}};
                    },
                    true,
                    {"  capture of meeting-audio (mix)     until 110.000 s of 110 s (the mix of microphone, "
                     "meeting_audio); every second captured outside the kills' down time\n"}},
        // Seen: 4 of 15 short runs with --faults injected no fault at the
        // default rate and said PASS, a run that was not the one asked for.
        VerdictCase{"FaultsAskedForThatInjectedNoneFail",
                    [](CaptureChaosRunResult& r) { r.faultsAsked = true; },
                    false,
                    {"  storage faults injected            0 (faults asked for, none injected)\n",
                     "FAIL (faults asked for, none injected)"}},
        VerdictCase{"FaultsAskedForAndInjectedArePassedOnTheRest",
                    [](CaptureChaosRunResult& r) {
                        r.faultsAsked = true;
                        r.storageFaults = 3;
                    },
                    true,
                    {"  storage faults injected            3\n"}},
        // A launch the loader ran without the library injected nothing either: both are said.
        VerdictCase{"ALaunchWithoutTheLibraryIsSaidBesideNoneInjected",
                    [](CaptureChaosRunResult& r) {
                        r.faultsAsked = true;
                        r.launchesWithoutFaults = 1;
                    },
                    false,
                    {"  storage faults injected            0 (faults asked for, none injected; 1 launch without "
                     "the fault library)\n",
                     "FAIL (1 launch without the fault library; faults asked for, none injected)"}},
        VerdictCase{"ALossStillFails",
                    [](CaptureChaosRunResult& r) { r.checks.lost = 3; },
                    false,
                    {"FAIL (3 lost)"}},
        VerdictCase{"MoreStretchesThanShownAreCounted",
                    [](CaptureChaosRunResult& r) {
                        for (int i = 0; i < 6; ++i) r.lanes[0].uncaptured.push_back({10.0 * i, 10.0 * i + 2, "why"});
                    },
                    false,
                    {"12.000 s not captured", "    30.000...32.000 s", "    ...                              2 more stretches\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The fault library's log names what ended capture: every whole line, a
// path with spaces kept, a line torn by a kill skipped, anything else refused.
TEST(ChaosFaultLogTests, EveryInjectedFaultIsReadWithItsOperationErrnoAndPath) {
    CaptureTestSupport::TemporaryDirectory folder("chaos-fault-log");
    const auto log = folder.path() / "faults.log";
    EXPECT_TRUE(readCaptureChaosFaultLog(log).empty()) << "no log: no fault";
    std::ofstream(log) << "100 write 28 /run/a b/spool/capture.spool\n200 rename 5 /run/spool/session.json\n300 fsy";
    EXPECT_EQ(readCaptureChaosFaultLog(log),
              (std::vector<CaptureChaosStorageFault>{{100, "write", ENOSPC, "/run/a b/spool/capture.spool"},
                                                     {200, "rename", EIO, "/run/spool/session.json"}}));
    for (const char* damaged : {"write 28 /p\n", "100 write x /p\n", "-1 write 28 /p\n", "100 write 0 /p\n"}) {
        SCOPED_TRACE(damaged);
        std::ofstream(log) << "100 write 28 /p\n" << damaged;
        EXPECT_THROW(readCaptureChaosFaultLog(log), std::runtime_error);
    }
}

}  // namespace
