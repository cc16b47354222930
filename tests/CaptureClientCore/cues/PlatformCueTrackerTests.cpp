/*
 * Feeds a PlatformCueTracker hand-made reports and checks which it accepts and what frames it then
 * yields. Reports go in through ingest with a source and a receive time, and frames come out as
 * health, active slots and transitions, each frame covering 100 ms from its start. The tests
 * depend on order: the first speaking change is a baseline that suppresses whoever it lists, so
 * tests that need reported speakers get that baseline over first, and a frame is read once reports
 * reach past the stretch under test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CaptureClientCore/cues/PlatformCueTracker.h"
#include "CueTestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CueTestSupport;

// A tracker bound to one extension document on teams-web.
struct TrackerFixture : ::testing::Test {
    PlatformCueTracker tracker;
    PlatformSurface surface = PlatformSurface::teamsWeb;

    // GoogleTest builds a new fixture for each test, so this bind is the first one and leaves the
    // epoch at 1.
    void SetUp() override { tracker.bind(document, surface); }

    // The receive time is separate from the time inside the report, so a test can make the two
    // disagree. The result is the verdict of ingest, false for a refused report.
    bool feed(PlatformCueReport r, int64_t receivedAtMs, const PlatformCueSourceIdentity& from = document) {
        return tracker.ingest(r, from, receivedAtMs);
    }
    // ASSERT macros cannot be used in a function that returns a value, so a frame that is absent
    // is recorded as a failure and default evidence is returned, which lets the caller's remaining
    // checks run without dereferencing an empty optional.
    CapturePlatformEvidence frameAt(int64_t startMs) {
        auto e = tracker.frame(startMs, 0, startMs);
        EXPECT_TRUE(e.has_value());
        return e ? e->evidence : CapturePlatformEvidence{};
    }
    // Reports the speaking set once the baseline is over: a first report, a
    // baseline change with nobody, then the set.
    void speak(std::set<std::string> refs, int64_t atMs) { ASSERT_TRUE(feed(report(atMs, {change(atMs, refs)}), atMs)); }
    // Uses up the baseline on an empty set, so nobody ends up suppressed. With atMs 1000 the
    // reports are at 1000 and 1100 and the change at 1050, so callers continue from times after
    // 1100. A failed ASSERT in here returns from this helper but does not stop the calling test.
    void startTrusted(int64_t atMs) {
        ASSERT_TRUE(feed(report(atMs), atMs));
        ASSERT_TRUE(feed(report(atMs + 100, {change(atMs + 50, {})}), atMs + 100));
    }
};

// Both refusals count as dropped yet leave no other trace, which the last line shows: a report
// with the same time from the right source is still taken as the first one.
TEST_F(TrackerFixture, RefusesOtherSourcesAndSurfacesAndEmptiesRenewals) {
    EXPECT_FALSE(feed(report(1000), 1000, otherDocument));
    EXPECT_FALSE(feed(report(1000, {}, std::nullopt, PlatformSurface::meetWeb), 1000));
    EXPECT_EQ(tracker.droppedReports(), 2);
    EXPECT_TRUE(tracker.generationRenewals().empty());
    EXPECT_TRUE(feed(report(1000), 1000));
}

// The epoch counts changes of binding, not calls to bind: repeating the same pair keeps 1, a new
// pair gives 2, and unbinding leaves the number alone.
TEST_F(TrackerFixture, BindingCountsEpochsAndSameBindingChangesNothing) {
    EXPECT_EQ(tracker.epoch(), 1);
    tracker.bind(document, surface);
    EXPECT_EQ(tracker.epoch(), 1);
    tracker.bind(zoomReader, PlatformSurface::zoomDesktop);
    EXPECT_EQ(tracker.epoch(), 2);
    // The roster is dereferenced straight after bind, with no report in between, so binding itself
    // must supply a roster that carries the new epoch.
    EXPECT_EQ(tracker.currentRoster()->epoch, 2);
    tracker.unbind(document);  // not the bound one
    EXPECT_TRUE(tracker.isBound());
    tracker.unbind(zoomReader);
    EXPECT_FALSE(tracker.isBound());
    EXPECT_EQ(tracker.epoch(), 2);
}

// A refused report can still cast doubt on the timeline. Sequence 5 comes twice, so the second
// report is dropped, but the stretch is unverified from 800, the time of its change, which is
// earlier than both its own time of 900 and the 1000 already accepted.
TEST_F(TrackerFixture, StaleSequenceIsRefusedAndMarksTheStretchUnverified) {
    ASSERT_TRUE(feed(report(1000, {}, 5), 1000));
    EXPECT_FALSE(feed(report(900, {change(800, {})}, 5), 1000));
    EXPECT_EQ(tracker.droppedReports(), 1);
    EXPECT_EQ(tracker.unverifiedSinceMs(), std::optional<int64_t>(800));
    EXPECT_TRUE(tracker.unverifiedReportBoundary());
    EXPECT_EQ(tracker.spanCount(), 1u);
}

// Sequence 6 did not arrive between 5 and 7. The later report is accepted, but what happened since
// the last good one at 1000 is unknown, so the frame starting there reads as gap.
TEST_F(TrackerFixture, SequenceGapRaisesHealthToGap) {
    ASSERT_TRUE(feed(report(1000, {}, 5), 1000));
    ASSERT_TRUE(feed(report(1100, {}, 7), 1100));
    EXPECT_EQ(tracker.unverifiedSinceMs(), std::optional<int64_t>(1000));
    EXPECT_TRUE(tracker.unverifiedReportBoundary());
    EXPECT_EQ(frameAt(1000).health, PlatformCueHealth::gap);
}

TEST_F(TrackerFixture, SequenceAtTheTopOfTheRangeNeedsNoOverflow) {
    // Once top has been accepted, working out the expected next number as last + 1 would be signed
    // overflow, which is undefined behaviour; the third report puts the tracker in that state.
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    ASSERT_TRUE(feed(report(1000, {}, top - 1), 1000));
    ASSERT_TRUE(feed(report(1100, {}, top), 1100));
    EXPECT_EQ(frameAt(1000).health, PlatformCueHealth::ok);  // no gap: top is exactly one more
    EXPECT_FALSE(feed(report(1200, {}, top), 1200));         // and nothing is larger than it
}

TEST_F(TrackerFixture, FarFutureTimesAreRefusedAndLaterReportsStillCount) {
    ASSERT_TRUE(feed(report(1000), 1000));
    // A report claiming a year ahead would make every later one look
    // backwards; it is refused before it touches the timeline.
    EXPECT_FALSE(feed(report(1000 + 365LL * 86400000), 1100));
    // The report's own time is plausible here, so the times of its changes must be checked too,
    // and one bad change refuses the whole report.
    EXPECT_FALSE(feed(report(1100, {change(-50000000, {})}), 1100));
    EXPECT_EQ(tracker.droppedReports(), 2);
    EXPECT_TRUE(feed(report(1100), 1100));
    EXPECT_EQ(tracker.lastAliveMs(), std::optional<int64_t>(1100));
}

// The limit is inclusive. A report for 10000 received at 8500 is 1500 ms ahead and gives gap,
// while received at 9000 it is exactly 1000 ms ahead and stays ok. Both are accepted, so skew
// affects health and not the verdict.
TEST_F(TrackerFixture, FutureSkewBeyondOneSecondRaisesHealth) {
    struct Case {
        int64_t receivedAtMs;
        PlatformCueHealth expected;
    };
    for (auto c : {Case{8500, PlatformCueHealth::gap}, Case{9000, PlatformCueHealth::ok}}) {
        PlatformCueTracker t;
        t.bind(document, surface);
        ASSERT_TRUE(t.ingest(report(9900), document, 9900));
        ASSERT_TRUE(t.ingest(report(10000), document, c.receivedAtMs));
        auto e = t.frame(9900, 0, 0);
        EXPECT_EQ(e->evidence.health, c.expected) << c.receivedAtMs;
    }
}

// The longest quiet step between two reports is 1000 ms for the document and 300 ms for the Zoom
// reader. Each pair of cases sits on both sides of that edge, and the limit itself still counts as
// ok.
TEST_F(TrackerFixture, StallLimitsDependOnTheSource) {
    struct Case {
        PlatformCueSourceIdentity source;
        PlatformSurface surface;
        int64_t step;
        PlatformCueHealth expected;
    };
    const Case cases[] = {
        {document, PlatformSurface::teamsWeb, 1000, PlatformCueHealth::ok},
        {document, PlatformSurface::teamsWeb, 1001, PlatformCueHealth::gap},
        {zoomReader, PlatformSurface::zoomDesktop, 300, PlatformCueHealth::ok},
        {zoomReader, PlatformSurface::zoomDesktop, 301, PlatformCueHealth::gap},
    };
    for (const auto& c : cases) {
        PlatformCueTracker t;
        t.bind(c.source, c.surface);
        ASSERT_TRUE(t.ingest(report(10000, {}, std::nullopt, c.surface), c.source, 10000));
        ASSERT_TRUE(t.ingest(report(10000 + c.step, {}, std::nullopt, c.surface), c.source, 10000 + c.step));
        EXPECT_EQ(t.frame(10000, 0, 0)->evidence.health, c.expected) << c.step;
    }
}

// The span runs from 1100 to 1150. The frame at 1000 ends where the span begins and stays ok,
// while the frame at 1100 overlaps it and takes the mapped health.
TEST_F(TrackerFixture, UnhealthySpansAreRaisedToGapButHiddenStaysHidden) {
    struct Case {
        PlatformCueHealth span;
        PlatformCueHealth expected;
    };
    for (auto c : {Case{PlatformCueHealth::hidden, PlatformCueHealth::hidden}, Case{PlatformCueHealth::stale, PlatformCueHealth::gap},
                   Case{PlatformCueHealth::share, PlatformCueHealth::gap}}) {
        PlatformCueTracker t;
        t.bind(document, surface);
        ASSERT_TRUE(t.ingest(report(1000), document, 1000));
        auto r = report(1200);
        r.unhealthy = {{1100, 1150, c.span}};
        ASSERT_TRUE(t.ingest(r, document, 1200));
        EXPECT_EQ(t.frame(1000, 0, 0)->evidence.health, PlatformCueHealth::ok);
        EXPECT_EQ(t.frame(1100, 0, 0)->evidence.health, c.expected);
    }
}

// Suppression lasts until the speaker is seen to stop. Ann is in the baseline, stops at 1250 and
// is a normal speaker from 1350, when she gets slot 1 because Bob took 0 first. A speaker who
// starts midway is already active in that frame: Bob at 1150 gives offset 50 in the frame at 1100.
TEST_F(TrackerFixture, FirstChangeIsABaselineAndLaterSpeakersAreReported) {
    ASSERT_TRUE(feed(report(1000), 1000));
    speak({"name:Ann"}, 1050);  // already speaking: suppressed
    EXPECT_TRUE(tracker.suppressed().contains("name:Ann"));
    speak({"name:Ann", "name:Bob"}, 1150);
    speak({"name:Bob"}, 1250);  // Ann stopped: released
    EXPECT_FALSE(tracker.suppressed().contains("name:Ann"));
    auto e = frameAt(1100);
    EXPECT_EQ(e.health, PlatformCueHealth::ok);
    EXPECT_EQ(e.active, (std::vector<int64_t>{0}));  // Bob only, with the first slot
    EXPECT_EQ(e.transitions, (std::vector<CapturePlatformTransition>{{0, true, 50}}));
    speak({"name:Ann", "name:Bob"}, 1350);
    EXPECT_EQ(frameAt(1200).active, (std::vector<int64_t>{0}));
    EXPECT_EQ(frameAt(1300).active, (std::vector<int64_t>{0, 1}));
}

// The baseline is long over, but the change at 1250 lies inside the span from 1200 to 1280, so it
// is treated like a new baseline. Ann has to stop at 1500 before her start at 1550 is reported.
TEST_F(TrackerFixture, ChangeInsideASpanSuppressesEveryoneItLists) {
    startTrusted(1000);
    auto r = report(1300, {change(1250, {"name:Ann"})});
    r.unhealthy = {{1200, 1280, PlatformCueHealth::gap}};
    ASSERT_TRUE(feed(r, 1300));
    speak({"name:Ann"}, 1400);
    EXPECT_TRUE(frameAt(1300).active.empty());
    speak({}, 1500);
    speak({"name:Ann"}, 1550);
    EXPECT_EQ(frameAt(1500).active.size(), 1u);
}

TEST_F(TrackerFixture, SlotsRunOutAfter256Lifetimes) {
    startTrusted(1000);
    // All these points share one time, so each replaces the last, yet every new name still takes a
    // slot. Slots of speakers who have stopped are not handed out again, which is how 256 names
    // use up 0 to 255.
    for (int i = 0; i < 256; ++i) tracker.appendPoint(1200, {"name:P" + std::to_string(i)});
    EXPECT_EQ(tracker.slotExhaustions(), 0);
    EXPECT_EQ(tracker.lifetime(surface, "name:P255")->slot, std::optional<int64_t>(255));
    tracker.appendPoint(1200, {"name:Late"});
    EXPECT_EQ(tracker.slotExhaustions(), 1);
    EXPECT_EQ(tracker.lifetime(surface, "name:Late")->slot, std::nullopt);
    speak({"name:Late"}, 1250);
    ASSERT_TRUE(feed(report(1300), 1300));
    EXPECT_EQ(frameAt(1200).health, PlatformCueHealth::gap);  // the point is unrepresentable
}

TEST_F(TrackerFixture, SeventeenSpeakersKeepTheSixteenSmallestSlots) {
    startTrusted(1000);
    std::set<std::string> many;
    // Starting at 100 keeps the names equally long, so the set's alphabetical order is also their
    // numeric order.
    for (int i = 0; i < 17; ++i) many.insert("name:S" + std::to_string(100 + i));
    speak(many, 1250);  // baseline passed: all reported
    ASSERT_TRUE(feed(report(1300), 1300));
    auto e = frameAt(1200);
    EXPECT_EQ(e.health, PlatformCueHealth::gap);
    EXPECT_EQ(e.active.size(), 16u);
    EXPECT_EQ(e.active.front(), 0);
    EXPECT_EQ(e.active.back(), 15);
}

// A point records a difference from the state before it. Nobody speaks before 1200, so an empty
// set there changes nothing and the point goes away; for the same reason the empty baseline left
// no point behind.
TEST_F(TrackerFixture, SameTimePointReplacesAndARestoringChangeRemoves) {
    startTrusted(1000);
    tracker.appendPoint(1200, {"name:Ann"});
    EXPECT_EQ(tracker.pointCount(), 1u);
    tracker.appendPoint(1200, {"name:Bob"});  // replaces the point at 1200
    EXPECT_EQ(tracker.pointCount(), 1u);
    tracker.appendPoint(1200, {});  // back to the base state: removed
    EXPECT_EQ(tracker.pointCount(), 0u);
}

// Reading the frame at 1100 is what makes the change late: time up to 1200 has been described, so
// the change at 1150 is moved to 1200, offset 0 of the next frame.
TEST_F(TrackerFixture, LateChangeIsClampedAndMarksTheNextFrameGap) {
    startTrusted(1000);
    ASSERT_TRUE(feed(report(1300), 1300));
    EXPECT_EQ(frameAt(1100).health, PlatformCueHealth::ok);  // emitted through 1200
    // A change before what was already described.
    ASSERT_TRUE(feed(report(1400, {change(1150, {"name:Ann"})}), 1400));
    auto e = frameAt(1200);
    EXPECT_EQ(e.health, PlatformCueHealth::gap);
    EXPECT_EQ(e.transitions, (std::vector<CapturePlatformTransition>{{0, true, 0}}));
}

TEST_F(TrackerFixture, PointHistoryIsCutBackTo2048WithAGapSpan) {
    startTrusted(1000);
    // The names alternate because a point equal to the state before it would not be kept. 4096
    // points still fit, and the one after them triggers the cut.
    for (int i = 0; i < 4096; ++i) tracker.appendPoint(2000 + i, {i % 2 ? "name:A" : "name:B"});
    EXPECT_EQ(tracker.pointCount(), 4096u);
    auto spans = tracker.spanCount();
    tracker.appendPoint(2000 + 4096, {"name:C"});
    EXPECT_EQ(tracker.pointCount(), 2048u);
    EXPECT_EQ(tracker.spanCount(), spans + 1);
}

}  // namespace
