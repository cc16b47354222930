// The chaos run's final checks on hand-made ledgers and peer records.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "tools/chaos/runner/CaptureChaosChecks.h"

namespace {

using namespace CaptureTools;

std::string digest(int64_t sequence) { return std::string(63, 'a') + std::to_string(sequence % 10); }

// A clean run: mic frames 1...5 spooled, at the peer bit for bit, reported
// durable through 3 at t=400 and through 5 at t=800, released through 3 at
// t=500 and through 5 at t=900, finalized at t=1000 and once at the peer.
struct HandMadeRun {
    CaptureChaosEngineRecord engine;
    CaptureChaosPeerRecord peer;

    HandMadeRun() {
        engine.launches.push_back({10, 1, false, 0});
        for (int64_t s = 1; s <= 5; ++s) {
            engine.spooled.push_back({100 + s, "s-1", "mic", 1, s, "e" + std::to_string(s), s * 100, digest(s)});
            peer.received.push_back({"s-1", "mic", 1, s, "e" + std::to_string(s), digest(s), 1, 200 + s});
        }
        peer.durable[{"s-1", "mic"}].noteDurableThrough(3, 400);
        peer.durable[{"s-1", "mic"}].noteDurableThrough(5, 800);
        engine.released.push_back({500, "s-1", "mic", 1, 3, "e3"});
        engine.released.push_back({900, "s-1", "mic", 1, 5, "e5"});
        engine.finalized.push_back({1000, "s-1"});
        peer.finalizations["s-1"] = 1;
    }

    void dropAtPeer(int64_t sequence) {
        std::erase_if(peer.received, [&](const auto& copy) { return copy.sequence == sequence; });
    }
};

struct Expected {
    int64_t delivered = 5;
    int64_t inGaps = 0;
    int64_t lost = 0;
    int64_t digestMismatches = 0;
    int64_t duplicates = 0;
    int64_t releasedBeforeDurable = 0;
    int64_t spooledAfterFinalization = 0;
    bool finalized = true;
};

struct CheckCase {
    const char* name;
    std::function<void(HandMadeRun&)> change;
    Expected expected;
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class ChaosChecksTests : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ChaosChecksTests, CountWhatTheLedgerAndThePeerDisagreeOn) {
    HandMadeRun run;
    GetParam().change(run);
    const auto report = checkCaptureChaosRun(run.engine, run.peer);
    const Expected& e = GetParam().expected;
    EXPECT_EQ(report.delivered, e.delivered);
    EXPECT_EQ(report.inGaps, e.inGaps);
    EXPECT_EQ(report.lost, e.lost);
    EXPECT_EQ(report.digestMismatches, e.digestMismatches);
    EXPECT_EQ(report.duplicates, e.duplicates);
    EXPECT_EQ(report.releasedBeforeDurable, e.releasedBeforeDurable);
    EXPECT_EQ(report.spooledAfterFinalization, e.spooledAfterFinalization);
    EXPECT_EQ(report.finalized, e.finalized);
    const bool clean = e.lost == 0 && e.duplicates == 0 && e.releasedBeforeDurable == 0 &&
                       e.spooledAfterFinalization == 0 && e.finalized;
    EXPECT_EQ(report.passed(), clean);
    // Every failure is described.
    EXPECT_EQ(report.findings.empty(), clean) << (report.findings.empty() ? "" : report.findings.front());
    EXPECT_EQ(report.framesSpooled, run.engine.spooled.empty() ? 0 : report.delivered + report.inGaps + report.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChaosChecksTests,
    ::testing::Values(
        CheckCase{"Clean", [](HandMadeRun&) {}, {}},
        CheckCase{"ARepeatOfOneFrameCountsOnce",
                  [](HandMadeRun& r) { r.peer.received[2].receptions = 3; }, {}},
        CheckCase{"LostFrame", [](HandMadeRun& r) { r.dropAtPeer(4); }, {.delivered = 4, .lost = 1}},
        CheckCase{"DigestMismatch",
                  [](HandMadeRun& r) { r.peer.received[1].sha256 = std::string(64, 'f'); },
                  {.delivered = 4, .lost = 1, .digestMismatches = 1}},
        CheckCase{"ReleasedBeforeDurable",
                  [](HandMadeRun& r) {
                      r.peer.durable.clear();
                      r.peer.durable[{"s-1", "mic"}].noteDurableThrough(3, 400);
                      r.peer.durable[{"s-1", "mic"}].noteDurableThrough(5, 950);
                  },
                  {.releasedBeforeDurable = 2}},
        CheckCase{"ReleasedAndNeverDurable",
                  [](HandMadeRun& r) {
                      r.peer.durable.clear();
                      r.peer.durable[{"s-1", "mic"}].noteDurableThrough(3, 400);
                  },
                  {.releasedBeforeDurable = 2}},
        CheckCase{"AReleaseAtTheDurableMomentIsInTime",
                  [](HandMadeRun& r) { r.engine.released[1].monotonicNs = 800; }, {}},
        CheckCase{"AnEarlierReleaseOfAHigherSequenceCountsForTheLowerOnes",
                  [](HandMadeRun& r) { r.engine.released[0] = {450, "s-1", "mic", 1, 5, "e5"}; },
                  {.releasedBeforeDurable = 2}},
        CheckCase{"DuplicateUnderTwoEventIds",
                  [](HandMadeRun& r) { r.peer.received.push_back({"s-1", "mic", 2, 3, "other", digest(3), 1, 300}); },
                  {.duplicates = 1}},
        CheckCase{"OneEventIdWithTwoDigests",
                  [](HandMadeRun& r) { r.peer.received.push_back({"s-1", "mic", 1, 3, "e3", std::string(64, 'b'), 1, 300}); },
                  {.duplicates = 1}},
        CheckCase{"NumberedTwiceByTheEngine",
                  [](HandMadeRun& r) { r.engine.spooled.push_back({150, "s-1", "mic", 2, 2, "e2-again", 200, digest(7)}); },
                  {.duplicates = 1}},
        CheckCase{"SpooledTwiceAlikeCountsOnce",
                  [](HandMadeRun& r) { r.engine.spooled.push_back(r.engine.spooled[1]); }, {}},
        CheckCase{"AGapInTheLedgerCoversAFrame",
                  [](HandMadeRun& r) {
                      r.dropAtPeer(4);
                      r.engine.gaps.push_back({300, "s-1", "mic", 1, 4, 4, "spoolFull"});
                  },
                  {.delivered = 4, .inGaps = 1}},
        CheckCase{"AGapAtThePeerCoversAFrame",
                  [](HandMadeRun& r) {
                      r.dropAtPeer(4);
                      r.peer.gaps.push_back({0, "s-1", "mic", 1, 3, 4, "spoolFull"});
                  },
                  {.delivered = 4, .inGaps = 1}},
        CheckCase{"AGapOfAnotherSourceCoversNothingHere",
                  [](HandMadeRun& r) {
                      r.dropAtPeer(4);
                      r.engine.gaps.push_back({300, "s-1", "sys", 1, 4, 4, "spoolFull"});
                      r.engine.gaps.push_back({300, "s-1", "mic", 1, 5, 9, "spoolFull"});
                  },
                  {.delivered = 4, .lost = 1}},
        CheckCase{"NotFinalizedAtThePeer", [](HandMadeRun& r) { r.peer.finalizations.clear(); }, {.finalized = false}},
        CheckCase{"NeverFinalizedByTheEngine", [](HandMadeRun& r) { r.engine.finalized.clear(); }, {.finalized = false}},
        CheckCase{"FinalizedTwiceIsFine",
                  [](HandMadeRun& r) {
                      r.engine.finalized.push_back({2000, "s-1"});
                      r.peer.finalizations["s-1"] = 2;
                  },
                  {}},
        CheckCase{"SpooledAfterFinalization",
                  [](HandMadeRun& r) {
                      r.engine.spooled.push_back({1100, "s-1", "mic", 1, 6, "e6", 600, digest(6)});
                      r.peer.received.push_back({"s-1", "mic", 1, 6, "e6", digest(6), 1, 1200});
                  },
                  {.delivered = 6, .spooledAfterFinalization = 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChaosChecksTests, FramesAtThePeerWithoutASpooledLineAreCountedApart) {
    HandMadeRun run;
    run.peer.received.push_back({"s-1", "mic", 1, 6, "e6", digest(6), 1, 300});
    const auto report = checkCaptureChaosRun(run.engine, run.peer);
    EXPECT_EQ(report.receivedNotSpooled, 1);
    EXPECT_TRUE(report.passed());
}

TEST(ChaosChecksTests, AnEmptyRunIsNotFinalized) {
    const auto report = checkCaptureChaosRun({}, {});
    EXPECT_FALSE(report.finalized);
    EXPECT_FALSE(report.passed());
}

// Launch 1 (first, from 2.0 s) captures: positions 2.0, 2.25, 2.5, 2.75;
// mic spools at the 2.25 mark, sys at the 2.0 mark; killed at t=450.
// Launch 2 (relaunch at t=1000 from 3.5 s) is killed while restoring.
// Launch 3 (t=2000, from 4.0 s) captures to 4.5 s, only mic spools.
TEST(ChaosInFlightTests, AKillCountsTheMeetingTimeSinceEachSourcesLastSpooledFrame) {
    CaptureChaosEngineRecord engine;
    engine.launches = {{100, 1, false, 2.0}, {1000, 2, true, 3.5}, {2000, 3, true, 4.0}};
    engine.phases = {{110, "capturing"}, {1010, "restoring"}, {2010, "capturing"}};
    engine.positions = {{120, 2.0}, {200, 2.25}, {300, 2.5}, {400, 2.75}, {2100, 4.0}, {2200, 4.5}};
    engine.spooled = {{150, "s-1", "sys", 1, 1, "a", 0, digest(1)},
                      {250, "s-1", "mic", 1, 1, "b", 0, digest(1)},
                      {2150, "s-1", "mic", 1, 2, "c", 0, digest(2)}};
    const auto inFlight = inFlightAtKills(engine, {{450, "capture"}, {1500, "real-time"}, {2300, "capture"}}, 0.6);
    ASSERT_EQ(inFlight.size(), 3u);
    EXPECT_EQ(inFlight[0].positionSeconds, 2.75);
    EXPECT_DOUBLE_EQ(inFlight[0].secondsPerSource.at("mic"), 0.5);
    EXPECT_DOUBLE_EQ(inFlight[0].secondsPerSource.at("sys"), 0.75);
    EXPECT_EQ(inFlight[0].frames, 5 + 7);
    EXPECT_TRUE(inFlight[0].overBound);
    // Restoring: nothing was on its way.
    EXPECT_EQ(inFlight[1].positionSeconds, std::nullopt);
    EXPECT_EQ(inFlight[1].frames, 0);
    EXPECT_FALSE(inFlight[1].overBound);
    // sys spooled nothing in launch 3: it counts from the launch's start.
    EXPECT_DOUBLE_EQ(inFlight[2].secondsPerSource.at("mic"), 0.5);
    EXPECT_DOUBLE_EQ(inFlight[2].secondsPerSource.at("sys"), 0.5);
    EXPECT_EQ(inFlight[2].frames, 10);
    EXPECT_FALSE(inFlight[2].overBound);
}

// Seen: "worst 6.000 s" in flight, counted over a start and a restore.
// Only what a lane captured and did not spool counts: not the start or the
// restore before the capturing phase, not the time it was fenced.
TEST(ChaosInFlightTests, OnlyWhatALaneCapturedAndDidNotSpoolIsInFlight) {
    CaptureChaosEngineRecord engine;
    // Launch 1: starts until 6 s, captures from there, killed at 6.5 s
    // with no frame spooled.
    engine.launches = {{100, 1, false, 0}, {1000, 2, true, 8.5}, {2000, 3, true, 20}};
    engine.phases = {{110, "starting"}, {160, "capturing"}, {1010, "restoring"}, {1200, "capturing"}, {2010, "restoring"},
                     {2100, "capturing"}};
    engine.positions = {{120, 0}, {150, 6}, {170, 6.25}, {180, 6.5},
                        // Launch 2: restores from 8.5 s to 14.5 s, then captures, and spools at
                        // 15 s; the session is fenced at 15.25 s; killed at 17 s.
                        {1020, 8.5}, {1190, 14.5}, {1300, 15}, {1400, 15.25}, {1500, 17},
                        // Launch 3: the microphone alone captures, from 20 s; the meeting
                        // audio is back at 20.5 s; killed at 21 s.
                        {2020, 20}, {2200, 20.5}, {2300, 21}};
    engine.captures = {{165, 6, "active", {"microphone", "meeting_audio"}},
                       {1210, 14.5, "active", {"microphone", "meeting_audio"}},
                       {1410, 15.25, "error", {}},
                       {2110, 20, "active", {"microphone"}},
                       {2210, 20.5, "active", {"microphone", "meeting_audio"}}};
    engine.spooled = {{1310, "s-1", "microphone", 1, 1, "a", 0, digest(1)},
                      {1320, "s-1", "meeting-audio", 1, 1, "b", 0, digest(1)},
                      {2250, "s-1", "microphone", 1, 2, "c", 0, digest(2)}};
    const auto inFlight =
        inFlightAtKills(engine, {{190, "capture"}, {1600, "capture"}, {2400, "capture"}}, 1.71, captureChaosLanes(false));
    ASSERT_EQ(inFlight.size(), 3u);
    EXPECT_EQ(inFlight[0].secondsPerSource, (std::map<std::string, double>{{"meeting-audio", 0.5}, {"microphone", 0.5}}));
    EXPECT_EQ(inFlight[0].frames, 10);
    EXPECT_EQ(inFlight[1].secondsPerSource, (std::map<std::string, double>{{"meeting-audio", 0.25}, {"microphone", 0.25}}));
    EXPECT_EQ(inFlight[1].frames, 4);
    EXPECT_EQ(inFlight[2].secondsPerSource, (std::map<std::string, double>{{"meeting-audio", 0.5}, {"microphone", 0.5}}));
    for (const auto& entry : inFlight) EXPECT_FALSE(entry.overBound);
}

TEST(ChaosRecoveryTests, ARelaunchRecoversAtItsFirstSpooledFrameOrFinalization) {
    CaptureChaosEngineRecord engine;
    engine.launches = {{0, 1, false, 0}, {1000, 2, true, 1}, {2000, 3, true, 2}, {2500, 4, true, 3}};
    engine.spooled = {{500, "s-1", "mic", 1, 1, "a", 0, digest(1)},
                      {1300, "s-1", "mic", 1, 2, "b", 0, digest(2)},
                      {1400, "s-1", "mic", 1, 3, "c", 0, digest(3)}};
    engine.finalized = {{2600, "s-1"}};
    EXPECT_EQ(recoveryTimesNs(engine), (std::vector<std::optional<int64_t>>{300, std::nullopt, 100}));
    // From the first position of each relaunch (launch 3 has none).
    engine.positions = {{1200, 1.0}, {1350, 1.25}, {2550, 3.0}};
    EXPECT_EQ(recoveryTimesNs(engine, true), (std::vector<std::optional<int64_t>>{100, std::nullopt, 50}));
    EXPECT_EQ(medianOf({300, 100, 200, 900}), 200);
    EXPECT_EQ(medianOf({7}), 7);
    EXPECT_EQ(medianOf({}), std::nullopt);
    EXPECT_EQ(maximumOf({300, 100, 900, 200}), 900);
    EXPECT_EQ(maximumOf({}), std::nullopt);
}

// A hand-made ledger on one clock: a launch's lines one time unit apart
// per quarter second of the meeting it plays, a position line each quarter
// second and, for each lane capturing, a frame of it there.
class LedgerBuilder {
public:
    LedgerBuilder& launch(double from) {
        engine.launches.push_back({++now, static_cast<int64_t>(engine.launches.size()) + 1, !engine.launches.empty(), from});
        at_ = from;
        engine.positions.push_back({++now, at_});
        return *this;
    }
    LedgerBuilder& phase(const std::string& name) {
        engine.phases.push_back({++now, name});
        return *this;
    }
    LedgerBuilder& capture(const std::string& lifecycle, std::vector<std::string> capturing) {
        engine.captures.push_back({++now, at_, lifecycle, std::move(capturing)});
        return *this;
    }
    // Plays the meeting on to `to`, with a frame of each of `lanes` at every position.
    LedgerBuilder& play(double to, const std::vector<std::string>& lanes) {
        while (at_ + 0.125 < to) {
            at_ += 0.25;
            engine.positions.push_back({++now, at_});
            for (const auto& lane : lanes) frame(lane);
        }
        return *this;
    }
    // One frame of `lane` where the meeting is.
    LedgerBuilder& frame(const std::string& lane) {
        const int64_t sequence = ++sequences_[lane];
        engine.spooled.push_back({++now, "s-1", lane, 1, sequence, lane + std::to_string(sequence), 0, digest(sequence)});
        return *this;
    }
    LedgerBuilder& fault(const std::string& operation, int error, const std::string& path) {
        faults.push_back({++now, operation, error, path});
        return *this;
    }
    LedgerBuilder& kill() {
        kills.push_back({++now, "capture"});
        return *this;
    }
    // A restore the gateway refused, where the meeting is.
    LedgerBuilder& refused() {
        engine.refusals.push_back({++now, at_});
        return *this;
    }
    // The runner's outage, from where the meeting is, asked for `seconds` of it.
    LedgerBuilder& outage(double seconds) {
        outages.push_back({++now, std::numeric_limits<int64_t>::max(), at_, at_ + seconds});
        return *this;
    }
    LedgerBuilder& outageEnds() {
        outages.back().toNs = ++now;
        return *this;
    }
    // A restore refused `times` times, a meeting second apart.
    LedgerBuilder& refusedRestore(int times) {
        for (int i = 0; i < times; ++i) refused().play(at_ + 1, {});
        return *this;
    }

    CaptureChaosEngineRecord engine;
    std::vector<CaptureChaosKill> kills;
    std::vector<CaptureChaosStorageFault> faults;
    std::vector<CaptureChaosOutage> outages;

private:
    int64_t now = 0;
    double at_ = 0;
    std::map<std::string, int64_t> sequences_;
};

const std::vector<std::string> kBoth = {"meeting-audio", "microphone"};
const std::vector<std::string> kCapturingBoth = {"meeting_audio", "microphone"};
constexpr double kAllowance = 1.71;

struct LaneCase {
    const char* name;
    std::function<void(LedgerBuilder&)> ledger;
    double meetingSeconds;
    // Per lane: captured until (none: nothing), and the stretches not
    // captured outside the kills' down time (from, to, texts its why holds,
    // texts it does not).
    struct Stretch {
        double from;
        double to;
        std::vector<std::string> why;
        std::vector<std::string> notWhy = {};
    };
    std::map<std::string, std::pair<std::optional<double>, std::vector<Stretch>>> expected;
    // The lanes the run captures; none: those the ledger spooled.
    std::vector<CaptureChaosLane> lanes = {};
};

void PrintTo(const LaneCase& c, std::ostream* out) { *out << c.name; }

class ChaosLaneCaptureTests : public ::testing::TestWithParam<LaneCase> {};

TEST_P(ChaosLaneCaptureTests, SayWhereEachLaneStoppedCapturingOutsideTheKillsDownTimeAndWhy) {
    const LaneCase& c = GetParam();
    LedgerBuilder builder;
    c.ledger(builder);
    CaptureChaosCaptureRules rules;
    rules.meetingSeconds = c.meetingSeconds;
    rules.allowanceSeconds = kAllowance;
    rules.lanes = c.lanes;
    rules.outages = builder.outages;
    const auto lanes = laneCaptures(builder.engine, builder.kills, builder.faults, rules);
    ASSERT_EQ(lanes.size(), c.expected.size());
    for (const auto& lane : lanes) {
        SCOPED_TRACE(lane.sourceId);
        const auto& [until, stretches] = c.expected.at(lane.sourceId);
        EXPECT_EQ(lane.capturedUntilSeconds, until);
        ASSERT_EQ(lane.uncaptured.size(), stretches.size());
        double total = 0;
        for (size_t i = 0; i < stretches.size(); ++i) {
            EXPECT_EQ(lane.uncaptured[i].fromSeconds, stretches[i].from);
            EXPECT_EQ(lane.uncaptured[i].toSeconds, stretches[i].to);
            for (const auto& text : stretches[i].why) {
                EXPECT_NE(lane.uncaptured[i].why.find(text), std::string::npos)
                    << "\"" << text << "\" not in: " << lane.uncaptured[i].why;
            }
            for (const auto& text : stretches[i].notWhy) {
                EXPECT_EQ(lane.uncaptured[i].why.find(text), std::string::npos)
                    << "\"" << text << "\" in: " << lane.uncaptured[i].why;
            }
            total += stretches[i].to - stretches[i].from;
        }
        EXPECT_DOUBLE_EQ(lane.uncapturedSeconds(), total);
    }
}

const std::vector<std::string> kFenced = {"write ENOSPC on capture.spool at 79.75 s",
                                          "lifecycle error, no source capturing (from 79.75 s)"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ChaosLaneCaptureTests,
    ::testing::Values(
        // A spool write fails with ENOSPC at 79.75 s: the session is fenced
        // and, with no kill after it, the launch plays the meeting out
        // uncaptured and finishes it.
        LaneCase{"AFaultThatFencesTheSessionLeavesTheRestOfTheMeetingUncaptured",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("starting").phase("capturing").capture("active", kCapturingBoth);
                     b.play(79.75, kBoth).fault("write", ENOSPC, "/run/state/spool/capture.spool");
                     b.capture("error", {}).play(110, {}).phase("stopping").phase("finalized");
                     b.launch(110).phase("restoring").phase("finalized");
                 },
                 110,
                 {{"microphone", {79.75, {{79.75, 110, kFenced}}}},
                  {"meeting-audio", {79.75, {{79.75, 110, kFenced}}}}}},
        // Seen: after the fault and three kills, a relaunch at 10.8 s found
        // the session stopped and finalized it; the rest of the 110 s
        // meeting went uncaptured, told by that launch.
        LaneCase{"ARelaunchThatEndsTheSessionLeavesTheRestUncaptured",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").capture("active", kCapturingBoth).play(6.75, kBoth);
                     b.fault("write", ENOSPC, "/run/state/spool/capture.spool").capture("error", {}).play(9, {});
                     b.kill().launch(9.5).phase("restoring").play(10, {}).kill();
                     b.launch(10.75).phase("restoring").capture("ended", {}).phase("finalizing").phase("finalized");
                     b.launch(110).phase("restoring").phase("finalized");
                 },
                 110,
                 {{"microphone",
                   {6.75,
                    {{6.75, 9, {"write ENOSPC on capture.spool at 6.75 s", "lifecycle error"}},
                     {10.75, 110,
                      {"no storage fault in that launch; lifecycle ended, no source capturing (from 10.75 s)",
                       "the launch from 10.75 s did not capture (restoring, finalizing, finalized)"}}}}},
                  {"meeting-audio", {6.75, {{6.75, 9, {}}, {10.75, 110, {"did not capture"}}}}}}},
        // A meeting-mix relaunch at the meeting's end mixes what it held
        // before the fault while it restores: that frame is no capture.
        LaneCase{"AFrameSpooledInARestoreIsNoCapture",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").capture("active", kCapturingBoth).play(20, {"meeting-audio"});
                     b.fault("write", ENOSPC, "/run/state/spool/capture.spool").capture("error", {}).play(30, {});
                     b.phase("stopping").kill();
                     b.launch(30).phase("restoring").frame("meeting-audio");
                     b.phase("capturing").phase("stopping").phase("finalized");
                 },
                 30,
                 {{"meeting-audio", {20, {{20, 30, {"write ENOSPC", "lifecycle error"}}}}}}},
        // A kill at 30 s ends the fence; the relaunch restores (a second of
        // the meeting) and captures on.
        LaneCase{"AKillAfterTheFaultEndsWhatItLeftUncaptured",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").capture("active", kCapturingBoth).play(20, kBoth);
                     b.fault("rename", EIO, "/run/state/spool/session.json").play(25, kBoth);
                     b.fault("write", ENOSPC, "/run/state/spool/capture.spool").capture("error", {}).play(30, {});
                     b.kill();
                     b.launch(30.5).phase("restoring").play(31.5, {}).phase("capturing");
                     b.capture("active", kCapturingBoth).play(60, kBoth).phase("stopping").phase("finalized");
                 },
                 60,
                 {{"microphone", {60, {{25, 30, {"write ENOSPC on capture.spool at 25 s", "lifecycle error"}}}}},
                  {"meeting-audio", {60, {{25, 30, {"write ENOSPC", "lifecycle error"}}}}}}},
        // What is in flight at a kill, the time the app is down, a relaunch
        // killed in its restore and the restore of the one after it are
        // the kills' down time, each restore within its bound (its start,
        // a meeting second's retry, a second's handshake).
        LaneCase{"KillsAndRestoresAreTheKillsDownTime",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").play(10, kBoth).play(11.5, {}).kill();
                     b.launch(12).phase("restoring").refused().play(13.5, {}).kill();
                     b.launch(14).phase("restoring").refused().play(15.75, {}).phase("capturing").play(30, kBoth);
                     b.phase("stopping").phase("finalized");
                 },
                 30,
                 {{"microphone", {30, {}}}, {"meeting-audio", {30, {}}}}},
        // Seen: a relaunch at 4.06 s restored until the meeting's end, the
        // gateway refusing it again and again, and the run said PASS. What
        // a restore takes past its bound counts, with why.
        LaneCase{"ARestoreBeyondItsBoundCounts",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").capture("active", kCapturingBoth).play(10, kBoth).kill();
                     b.launch(10.5).phase("restoring").refusedRestore(11).phase("capturing");
                     b.capture("active", kCapturingBoth).play(30, kBoth).phase("stopping").phase("finalized");
                 },
                 30,
                 {{"microphone",
                   {30, {{12.5, 21.5, {"restoring until 21.5 s: the gateway refused the restore 11 times"},
                          {"lifecycle"}}}}},
                  {"meeting-audio", {30, {{12.5, 21.5, {"refused the restore 11 times"}}}}}}},
        // A relaunch killed in a restore that outlasts its bound: the rest
        // of that restore counts too.
        LaneCase{"ARestoreKilledPastItsBoundCounts",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").play(10, kBoth).kill();
                     b.launch(10.5).phase("restoring").refusedRestore(5).kill();
                     b.launch(16).phase("restoring").play(16.25, {}).phase("capturing").play(30, kBoth);
                     b.phase("stopping").phase("finalized");
                 },
                 30,
                 {{"microphone", {30, {{12.5, 15.5, {"restoring: the gateway refused the restore 5 times",
                                                     "did not capture (restoring)"}}}}},
                  {"meeting-audio", {30, {{12.5, 15.5, {}}}}}}},
        // An outage under way in the restore holds it until the gateway
        // answers again: the bound runs from the outage's end, as asked
        // (11.25 s) or, ended late, where the meeting was then.
        LaneCase{"AnOutageInTheRestoreMovesItsBound",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").play(10, kBoth).outage(1.25).kill();
                     b.launch(10.5).phase("restoring").refusedRestore(1).play(11.25, {}).outageEnds();
                     b.refusedRestore(1).play(13.25, {}).phase("capturing").play(30, kBoth);
                     b.phase("stopping").phase("finalized");
                 },
                 30,
                 {{"microphone", {30, {}}}, {"meeting-audio", {30, {}}}}},
        LaneCase{"AnOutageEndedLateMovesItsBoundToItsEnd",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").play(10, kBoth).outage(1.25).kill();
                     b.launch(10.5).phase("restoring").refusedRestore(4).outageEnds();
                     b.refusedRestore(1).play(15.5, {}).phase("capturing").play(30, kBoth);
                     b.phase("stopping").phase("finalized");
                 },
                 30,
                 {{"microphone", {30, {}}}, {"meeting-audio", {30, {}}}}},
        LaneCase{"WithoutTheOutageTheSameRestoreCounts",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").play(10, kBoth).kill();
                     b.launch(10.5).phase("restoring").refusedRestore(2).play(13.25, {});
                     b.phase("capturing").play(30, kBoth).phase("stopping").phase("finalized");
                 },
                 30,
                 {{"microphone", {30, {{12.5, 13.25, {"restoring until 13.25 s: the gateway refused the restore 2 times"}}}}},
                  {"meeting-audio", {30, {{12.5, 13.25, {}}}}}}},
        // Seen: "lifecycle active, capturing microphone, meeting_audio (from
        // 6.07 s)" for a start in which nothing was captured. A stretch is
        // told by the state during it, not the one that ended it.
        LaneCase{"AStretchIsToldByTheStateDuringIt",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("starting").play(6, {}).phase("capturing").capture("active", kCapturingBoth);
                     b.play(10, kBoth).capture("error", {}).play(14, {}).capture("active", kCapturingBoth);
                     b.play(20, kBoth).phase("stopping").phase("finalized");
                 },
                 20,
                 {{"microphone",
                   {20, {{0, 6.25, {"starting until 6 s"}, {"lifecycle"}},
                         {10, 14.25, {"lifecycle error, no source capturing (from 10 s)"}, {"active"}}}}},
                  {"meeting-audio", {20, {{0, 6.25, {"starting"}}, {10, 14.25, {"lifecycle error"}}}}}}},
        // Every lane of the run gets its line, one that spooled nothing too.
        LaneCase{"ALaneWithNoFrameHasItsLine",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").capture("active", {"meeting_audio"}).play(10, {"meeting-audio"});
                     b.phase("stopping").phase("finalized");
                 },
                 10,
                 {{"microphone", {std::nullopt, {{0, 10, {"lifecycle active, capturing meeting_audio"}}}}},
                  {"meeting-audio", {10, {}}}},
                 captureChaosLanes(false)},
        // A meeting-mix run is judged by the mixed stream it spools.
        LaneCase{"AMixRunIsJudgedByTheMix",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").capture("active", kCapturingBoth).play(10, {"meeting-audio"});
                     b.play(14, {}).play(20, {"meeting-audio"}).phase("stopping").phase("finalized");
                 },
                 20,
                 {{"meeting-audio", {20, {{10, 14.25, {"lifecycle active"}}}}}},
                 captureChaosLanes(true)},
        // More than may be in flight at a kill, while the session said it
        // captured.
        LaneCase{"MoreThanMayBeInFlightAtAKillCounts",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").capture("active", kCapturingBoth).play(10, kBoth);
                     b.play(13, {}).kill();
                     b.launch(13.5).phase("capturing").play(20, kBoth).phase("stopping").phase("finalized");
                 },
                 20,
                 {{"microphone", {20, {{10, 13, {"no storage fault", "lifecycle active, capturing meeting_audio, microphone"}}}}},
                  {"meeting-audio", {20, {{10, 13, {"lifecycle active"}}}}}}},
        // One lane pauses for three seconds; a pause within what may be in
        // flight does not count.
        LaneCase{"APauseOfOneLaneCountsForThatLane",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("capturing").capture("active", kCapturingBoth).play(10, kBoth);
                     b.play(13, {"microphone"}).play(15, kBoth).play(16.25, {"meeting-audio"}).play(20, kBoth);
                     b.phase("stopping").phase("finalized");
                 },
                 20,
                 {{"microphone", {20, {}}}, {"meeting-audio", {20, {{10, 13.25, {"lifecycle active"}}}}}}},
        // A launch that failed (no kill) is no kill's down time: from where
        // it got to, the relaunch's start counts; the session's own start
        // counts too.
        LaneCase{"TheStartAndARelaunchAfterAFailureCount",
                 [](LedgerBuilder& b) {
                     b.launch(0).phase("starting").phase("capturing").play(2.5, {}).play(10, kBoth);
                     b.launch(12).phase("restoring").phase("capturing").play(20, kBoth);
                     b.phase("stopping").phase("finalized");
                 },
                 20,
                 {{"microphone", {20, {{0, 2.75, {"no capture state recorded"}}, {10, 12.25, {}}}}},
                  {"meeting-audio", {20, {{0, 2.75, {}}, {10, 12.25, {}}}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChaosLaneCaptureTests, ALedgerWithoutFramesHasALineForEveryLaneOfTheRun) {
    LedgerBuilder builder;
    builder.launch(0).phase("capturing").capture("error", {}).play(10, {});
    CaptureChaosCaptureRules rules;
    rules.meetingSeconds = 10;
    EXPECT_TRUE(laneCaptures(builder.engine, {}, {}, rules).empty()) << "no lane asked for, none spooled";
    for (const bool mix : {false, true}) {
        rules.lanes = captureChaosLanes(mix);
        const auto lanes = laneCaptures(builder.engine, {}, {}, rules);
        ASSERT_EQ(lanes.size(), mix ? 1u : 2u);
        for (const auto& lane : lanes) {
            EXPECT_TRUE(lane.nothingCaptured()) << lane.sourceId;
            ASSERT_EQ(lane.uncaptured.size(), 1u);
            EXPECT_EQ(lane.uncaptured[0].toSeconds, 10);
            EXPECT_EQ(lane.mixOf.empty(), !mix);
        }
    }
}

}  // namespace
