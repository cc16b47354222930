/*
 * Drives the microphone's reference-path state as a plain value, with every time passed in as
 * nanoseconds, so nothing depends on a real clock. Each test starts a path as healthy, takes it
 * through trouble, bypass, rebuild or stop, and checks both the returned log line and the fields
 * left behind. Calls with nothing new to report return nullopt, which keeps repeated signals from
 * filling the log. Log details are compared in full, so their wording and field order are part of
 * the contract.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CaptureClientCore/sources/MicrophoneReferencePath.h"

using namespace CaptureClientCore;
using State = ReferencePathState;
using Reason = ReferencePathReason;

namespace {

constexpr uint64_t kMs = 1'000'000;

// Maps an absent line to nullopt, so one comparison covers both whether a line was produced and
// what it says, without dereferencing a missing one.
std::optional<std::string> detail(const std::optional<ReferencePathLogLine>& line) {
    if (!line) return std::nullopt;
    return line->detail();
}

TEST(MicrophoneReferencePathTest, StartsAndStopsWithOneLineEach) {
    MicrophoneReferencePath path;
    EXPECT_EQ(path.startHealthy(10 * kMs).detail(), "state=healthy reason=start attempt=0 bypass=0");
    EXPECT_EQ(path.lastReferenceFrameNanoseconds, 10 * kMs);
    EXPECT_EQ(path.startHealthy(20 * kMs).detail(), "state=healthy reason=restart attempt=0 bypass=0");
    path.markUnhealthy(Reason::fence, 30 * kMs, 30 * kMs, false);
    // The stop line still shows attempt 1 from the trouble before it, although the field reads 0
    // afterwards, so the line has to be built before the fields are cleared.
    EXPECT_EQ(detail(path.finishForStop()), "state=stopped reason=stop attempt=1 bypass=0");
    // Twice for the same session logs once.
    EXPECT_EQ(path.finishForStop(), std::nullopt);
    EXPECT_EQ(path.attempt, 0);
    EXPECT_FALSE(path.unhealthySinceNanoseconds);
}

TEST(MicrophoneReferencePathTest, TheSameCauseLogsOnceAndTheFirstTroubleIsKept) {
    MicrophoneReferencePath path;
    path.startHealthy(0);
    EXPECT_EQ(detail(path.markUnhealthy(Reason::routeChange, 100 * kMs, 90 * kMs, false)),
              "state=rewarming reason=route_change attempt=1 bypass=0");
    EXPECT_EQ(path.unhealthySinceNanoseconds, 90 * kMs);  // the earlier of since and now
    EXPECT_EQ(path.markUnhealthy(Reason::routeChange, 200 * kMs, 200 * kMs, false), std::nullopt);
    // A new reason is logged even while the path is rewarming, but it belongs to the same spell:
    // the attempt stays 1 and the start stays at 90 ms, although this call passes 300 ms.
    EXPECT_EQ(detail(path.markUnhealthy(Reason::fence, 300 * kMs, 300 * kMs, false)),
              "state=rewarming reason=fence attempt=1 bypass=0");
    EXPECT_EQ(path.unhealthySinceNanoseconds, 90 * kMs);
    // During a rebuild only the start of the trouble is noted.
    MicrophoneReferencePath rebuilding;
    EXPECT_EQ(rebuilding.markUnhealthy(Reason::starved, 5 * kMs, 6 * kMs, true), std::nullopt);
    EXPECT_EQ(rebuilding.unhealthySinceNanoseconds, 5 * kMs);
    EXPECT_EQ(rebuilding.state, State::stopped);
}

TEST(MicrophoneReferencePathTest, RebuildsAfterOneAndAHalfSeconds) {
    MicrophoneReferencePath path;
    path.startHealthy(1'000 * kMs);
    const uint64_t last = 1'000 * kMs;
    // The starvation limit is inclusive: one nanosecond short of 1.5 s gives no reason, exactly
    // 1.5 s gives starved.
    EXPECT_EQ(path.rebuildReason(last + 1'499'999'999, false), std::nullopt);
    EXPECT_EQ(path.rebuildReason(last + 1'500'000'000, false), Reason::starved);
    EXPECT_EQ(path.rebuildReason(last + 1'500'000'000, true), std::nullopt);  // one in flight
    // Times are unsigned, so an unguarded subtraction would wrap here to a huge age and look like
    // starvation.
    EXPECT_EQ(path.rebuildReason(last - 1, false), std::nullopt);              // the clock went back
    // Unhealthy for another reason with fresh packets: that reason, after 1.5 s.
    path.lastReferenceFrameNanoseconds = 5'000 * kMs;
    // The last frame, at 5,000 ms, is only 500 ms old when the rebuild falls due, so starvation
    // cannot be the cause. The wait runs from the trouble at 4,000 ms and ends at 5,500 ms.
    path.markUnhealthy(Reason::routeUnavailable, 4'000 * kMs, 4'000 * kMs, false);
    EXPECT_EQ(path.rebuildReason(5'499 * kMs, false), std::nullopt);
    EXPECT_EQ(path.rebuildReason(5'500 * kMs, false), Reason::routeUnavailable);
    EXPECT_EQ(path.beginRebuild(Reason::routeUnavailable, 2, 5'500 * kMs).detail(),
              "state=rebuilding reason=route_unavailable attempt=2 bypass=0");
}

TEST(MicrophoneReferencePathTest, BypassAfterHalfASecondAndResumeClearsIt) {
    MicrophoneReferencePath path;
    path.startHealthy(0);
    path.markUnhealthy(Reason::referenceStarved, 1'000 * kMs, 1'000 * kMs, false);
    // The half second counts from the start of the trouble at 1,000 ms: 499 ms is too short, 500
    // ms is enough.
    EXPECT_EQ(path.noteBypassSignal(1'499 * kMs), std::nullopt);
    EXPECT_EQ(detail(path.noteBypassSignal(1'500 * kMs)), "state=rewarming reason=referenceStarved attempt=1 bypass=1");
    EXPECT_TRUE(path.bypass);
    EXPECT_EQ(path.noteBypassSignal(1'600 * kMs), std::nullopt);  // once
    const auto resumed = path.resume();
    ASSERT_TRUE(resumed);
    // The line already shows bypass=0 with the reason and attempt of the spell that just ended, so
    // bypassWasSet is what tells the caller that bypass had been on.
    EXPECT_TRUE(resumed->bypassWasSet);
    EXPECT_EQ(resumed->line.detail(), "state=healthy reason=referenceStarved attempt=1 bypass=0");
    EXPECT_EQ(path.bypassResetCount, 1);
    EXPECT_FALSE(path.bypass);
    EXPECT_EQ(path.state, State::healthy);
    // A healthy path has nothing to resume.
    EXPECT_EQ(path.resume(), std::nullopt);
}

TEST(MicrophoneReferencePathTest, UncancelledOutputStartsAWarmingSpellOnce) {
    MicrophoneReferencePath path;
    path.startHealthy(0);
    EXPECT_EQ(detail(path.noteUncancelledOutput(7 * kMs)), "state=rewarming reason=warming attempt=1 bypass=0");
    EXPECT_EQ(path.noteUncancelledOutput(8 * kMs), std::nullopt);
    EXPECT_EQ(path.unhealthySinceNanoseconds, 7 * kMs);
    // With a reason already set only the start of the spell is noted.
    MicrophoneReferencePath routed;
    routed.startHealthy(0);
    routed.markUnhealthy(Reason::routeChange, 1, 1, false);
    // Clears the start by hand to get a reason without a start time; the next call must fill in
    // the start and leave the reason alone.
    routed.unhealthySinceNanoseconds.reset();
    EXPECT_EQ(routed.noteUncancelledOutput(9 * kMs), std::nullopt);
    EXPECT_EQ(routed.reason, Reason::routeChange);
    EXPECT_EQ(routed.unhealthySinceNanoseconds, 9 * kMs);
}

}  // namespace
