// The chaos run's final checks on hand-made ledgers and peer records.

#include <gtest/gtest.h>

#include <functional>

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

}  // namespace
