/*
 * Checks the stateful layer that adds times to freshness projections. Each call projects an input,
 * compares the code with the previous one, and stamps the transition time only when the code
 * changes. A recovery time is stamped when the code returns to live from another code, and it is
 * kept through later changes. The result therefore depends on the order of calls made on one
 * tracker.
 */
#include "CaptureClientCore/delivery/CaptureFreshnessTracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace CaptureClientCore {
namespace {

using Code = CaptureFreshnessCode;

CaptureLiveTransportPolicy policy() {
    return *CaptureLiveTransportPolicy::make(1'000, 5'000, 30'000, CaptureOldAudioDisposition::deferForRepair,
                                             CaptureAmbiguousConsumptionDisposition::discardWithGap);
}

// An input that projects to the given code.
CaptureFreshnessInput inputFor(Code code, std::optional<int64_t> liveHeadAge = std::nullopt) {
    // Leaving the accepted age absent and the flags clear lets one flag decide the code. Without a
    // live-head age the projected age is 0.
    CaptureFreshnessInput input(liveHeadAge, std::nullopt, false, false, false, false, false);
    switch (code) {
        // No flag is needed, but the code is live only while liveHeadAge is absent or at most
        // 5000; a larger age projects to degraded.
        case Code::live: break;
        case Code::degraded: input.degraded = true; break;
        case Code::repairing: input.repairing = true; break;
        case Code::nativeStalled: input.nativeStalled = true; break;
        case Code::transportStalled: input.transportStalled = true; break;
        case Code::terminal: input.terminal = true; break;
    }
    return input;
}

// One call and the state expected after it. The two stamps are running values, so they repeat the
// earlier time when nothing changed.
struct Step {
    Code code;
    int64_t nowMs;
    std::optional<int64_t> transitionedAtMs;
    std::optional<int64_t> recoveredAtMs;
};

struct History {
    const char* name;
    std::vector<Step> steps;
};

TEST(CaptureFreshnessTrackerTests, StampsTransitionsAndRecoveries) {
    // In the first history the second degraded call at 2000 keeps the stamp 1000, and the live
    // call at 3000 sets both stamps to 3000. A first live projection counts as a transition but
    // not as a recovery, since no other code came before it.
    const std::vector<History> histories = {
        {"degraded twice, then live",
         {{Code::degraded, 1000, 1000, std::nullopt},
          {Code::degraded, 2000, 1000, std::nullopt},
          {Code::live, 3000, 3000, 3000}}},
        {"first projection live is not a recovery", {{Code::live, 500, 500, std::nullopt}, {Code::live, 900, 500, std::nullopt}}},
        {"recovery survives later changes away from live",
         {{Code::degraded, 1000, 1000, std::nullopt},
          {Code::live, 3000, 3000, 3000},
          {Code::repairing, 4000, 4000, 3000},
          {Code::terminal, 4500, 4500, 3000}}},
        {"each return to live restamps the recovery",
         {{Code::nativeStalled, 10, 10, std::nullopt},
          {Code::live, 20, 20, 20},
          {Code::transportStalled, 30, 30, 20},
          {Code::live, 40, 40, 40},
          {Code::live, 50, 40, 40}}},
        {"changes between codes other than live never stamp a recovery",
         {{Code::degraded, 1, 1, std::nullopt},
          {Code::repairing, 2, 2, std::nullopt},
          {Code::nativeStalled, 3, 3, std::nullopt},
          {Code::transportStalled, 4, 4, std::nullopt},
          {Code::terminal, 5, 5, std::nullopt}}},
        {"time going backwards is stored as given",
         {{Code::degraded, 5000, 5000, std::nullopt}, {Code::live, 100, 100, 100}}},
    };
    for (const auto& history : histories) {
        SCOPED_TRACE(history.name);
        // A new tracker per history keeps stamps from leaking between cases.
        CaptureFreshnessTracker tracker(policy());
        EXPECT_FALSE(tracker.currentCode());
        for (const auto& step : history.steps) {
            const CaptureFreshnessProjection projection = tracker.project(inputFor(step.code), step.nowMs);
            // The expected age is 0 because inputFor is called without a live-head age.
            EXPECT_EQ(projection, CaptureFreshnessProjection(step.code, 0, step.transitionedAtMs, step.recoveredAtMs))
                << "at " << step.nowMs;
            EXPECT_EQ(tracker.currentCode(), step.code);
            EXPECT_EQ(tracker.transitionedAtMs(), step.transitionedAtMs);
            EXPECT_EQ(tracker.recoveredAtMs(), step.recoveredAtMs);
        }
    }
}

TEST(CaptureFreshnessTrackerTests, ReturnsTheProjectedAgeAndLeavesStateAloneWhenTheCodeStays) {
    CaptureFreshnessTracker tracker(policy());
    EXPECT_EQ(tracker.project(inputFor(Code::live, 100), 10), CaptureFreshnessProjection(Code::live, 100, 10));
    // A copy serves as the snapshot, so the comparison covers whatever state the tracker's
    // equality looks at.
    const CaptureFreshnessTracker before = tracker;
    // The age follows the new input while the transition time stays at 10, because 4000 is still
    // within the 5000 limit.
    EXPECT_EQ(tracker.project(inputFor(Code::live, 4'000), 20), CaptureFreshnessProjection(Code::live, 4'000, 10));
    EXPECT_EQ(tracker, before);
    // The live-head age alone moves it to degraded.
    EXPECT_EQ(tracker.project(inputFor(Code::live, 5'001), 30), CaptureFreshnessProjection(Code::degraded, 5'001, 30));
    // Shows that the equality does notice a code change, so the equal result above carries weight.
    EXPECT_NE(tracker, before);
    EXPECT_EQ(tracker.projector(), CaptureFreshnessProjector(policy()));
}

}  // namespace
}  // namespace CaptureClientCore
