/*
 * Drives a PlatformCueTracker by hand and checks the evidence it returns for 100 ms frames.
 * Reports passed to ingest extend the time the source is known alive, while appendPoint, markSpan
 * and applyRoster place speakers, health spans and rosters directly on the timeline. A call to
 * frame then reads the part between its start and end and moves the emitted end forward, so tests
 * must ask for frames in time order, after the reports that cover them.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformCueTracker.h"
#include "CueTestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CueTestSupport;

// The first report starts coverage and the second carries an empty speaker set, so tests begin
// with nobody speaking and no slot taken.
struct FrameFixture : ::testing::Test {
    PlatformCueTracker tracker;
    const PlatformSurface surface = PlatformSurface::teamsWeb;

    // Bound, covered from 1000, baseline passed, alive through `aliveMs`.
    void SetUp() override {
        tracker.bind(document, surface);
        ASSERT_TRUE(tracker.ingest(report(1000), document, 1000));
        ASSERT_TRUE(tracker.ingest(report(1100, {change(1050, {})}), document, 1100));
    }
    void aliveThrough(int64_t ms) { ASSERT_TRUE(tracker.ingest(report(ms), document, ms)); }
    PlatformFrameEvidence frame(std::optional<int64_t> startMs, int64_t lag = 0) {
        // A missing result fails the test without stopping it, and the empty default keeps the
        // caller from reading an absent value.
        auto e = tracker.frame(startMs, lag, 0);
        EXPECT_TRUE(e.has_value());
        return e.value_or(PlatformFrameEvidence{});
    }
};

TEST_F(FrameFixture, QuietCoveredFrameIsOk) {
    aliveThrough(1300);
    auto e = frame(1100).evidence;
    EXPECT_EQ(e, (CapturePlatformEvidence{1, 0, surface, PlatformCueHealth::ok, {}, {}}));
}

// Offsets count from the frame start: 1130 - 1100 = 30. A point holds the whole set of speakers,
// so the one at 1170 both ends slot 0 and starts slot 1 at offset 70, and only slot 1 is left
// active.
TEST_F(FrameFixture, PointsInsideAFrameBecomeTransitions) {
    tracker.appendPoint(1130, {"name:A"});  // slot 0
    tracker.appendPoint(1170, {"name:B"});  // slot 1
    aliveThrough(1300);
    auto e = frame(1100).evidence;
    EXPECT_EQ(e.transitions, (std::vector<CapturePlatformTransition>{{0, true, 30}, {0, false, 70}, {1, true, 70}}));
    EXPECT_EQ(e.active, (std::vector<int64_t>{1}));
    EXPECT_EQ(e.health, PlatformCueHealth::ok);
}

TEST_F(FrameFixture, HealthOfAFrame) {
    aliveThrough(1350);
    tracker.markSpan(1310, 1320, PlatformCueHealth::stale);
    EXPECT_EQ(frame(900).evidence.health, PlatformCueHealth::gap);    // before coverage
    EXPECT_EQ(frame(1100).evidence.health, PlatformCueHealth::ok);
    // The span is added after the frame ending at 1200 was emitted and lies in the next one, so it
    // can still count.
    tracker.markSpan(1210, 1220, PlatformCueHealth::hidden);
    EXPECT_EQ(frame(1200).evidence.health, PlatformCueHealth::hidden);
    tracker.markSpan(1330, 1340, PlatformCueHealth::gap);
    EXPECT_EQ(frame(1300).evidence.health, PlatformCueHealth::gap);   // stale and gap spans; end after alive
}

// A lag of 15 is cut to 10 and -3 is raised to 0. The two refused starts must leave the emitted
// end at 1200; if they moved it, the frame starting at 1200 would no longer be in order.
TEST_F(FrameFixture, LagIsClampedAndUnknownOrLateStartsGiveGapWithoutChangingState) {
    aliveThrough(1500);
    EXPECT_EQ(frame(1100, 15).evidence.lagFrames, 10);
    EXPECT_EQ(frame(std::nullopt, -3).evidence,
              (CapturePlatformEvidence{1, 0, surface, PlatformCueHealth::gap, {}, {}}));
    EXPECT_EQ(frame(1150).evidence.health, PlatformCueHealth::gap);  // starts before the last frame's end
    EXPECT_EQ(tracker.emittedThroughMs(), 1200);
    EXPECT_EQ(frame(1200).evidence.health, PlatformCueHealth::ok);  // the next in-order frame is unaffected
}

TEST_F(FrameFixture, FortyChangesKeepThirtyTwoTransitions) {
    // The speaker alternates between two names, so the 39 points after the first each end one and
    // start the other. That is 78 transitions, far over the cap of 32, and a cut list has to be
    // marked as gap.
    for (int i = 0; i < 40; ++i) tracker.appendPoint(1100 + i, {i % 2 ? "name:A" : "name:B"});
    aliveThrough(1300);
    auto e = frame(1100).evidence;
    EXPECT_EQ(e.transitions.size(), 32u);
    EXPECT_EQ(e.health, PlatformCueHealth::gap);
}

TEST_F(FrameFixture, RosterGoesWithTheFirstFrameAfterAChangeAndEveryTenSeconds) {
    aliveThrough(30000);
    auto first = frame(11900);  // the empty roster of the binding is the one in force
    ASSERT_TRUE(first.roster.has_value());
    EXPECT_TRUE(first.roster->entries.empty());
    tracker.applyRoster(verified({"name:Ann"}), 12000);
    auto attached = frame(12000);
    ASSERT_TRUE(attached.roster.has_value());
    EXPECT_EQ(attached.roster->entries.size(), 1u);
    // The last attachment was in the frame ending at 12100, so the frames ending at 12200 to 22000
    // are less than 10000 ms after it and carry no roster.
    for (int64_t start = 12100; start < 22000; start += 100) {
        ASSERT_FALSE(frame(start).roster.has_value()) << start;
    }
    auto repeated = frame(22000);  // ends 10000 ms after the last attachment
    ASSERT_TRUE(repeated.roster.has_value());
    EXPECT_EQ(*repeated.roster, *attached.roster);
}

// Both states fall between 1100 and 1200. The attached roster stands for the whole frame, so one
// incomplete state is enough to make it incomplete, although the later state, which stays current,
// is complete.
TEST_F(FrameFixture, IncompleteStateInsideTheFrameMakesTheAttachedRosterIncomplete) {
    aliveThrough(1300);
    tracker.applyRoster(roster({"name:Ann"}, false, std::nullopt), 1110);
    tracker.applyRoster(verified({"name:Ann"}), 1150);
    auto e = frame(1100);
    ASSERT_TRUE(e.roster.has_value());
    EXPECT_FALSE(e.roster->complete);
    ASSERT_TRUE(tracker.currentRoster().has_value());
    EXPECT_TRUE(tracker.currentRoster()->complete);
}

// With no source bound there is no report to wait for, so time counts as vouched. Binding reverses
// that until a report covers the time.
TEST(PlatformCueTrackerFrame, UnboundTrackerGivesNothingAndVouchesForEverything) {
    PlatformCueTracker tracker;
    EXPECT_FALSE(tracker.frame(1000, 0, 0).has_value());
    EXPECT_TRUE(tracker.isVouched(1000));
    tracker.bind(document, PlatformSurface::meetWeb);
    EXPECT_FALSE(tracker.isVouched(1000));
}

}  // namespace
