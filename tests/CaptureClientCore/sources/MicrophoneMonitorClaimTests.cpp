#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CaptureClientCore/sources/MicrophoneMonitorClaim.h"

using namespace CaptureClientCore;
using Phase = MicrophoneMonitorClaim::Phase;
using Kind = MicrophoneMonitorClaim::ClaimOutcome::Kind;

namespace {

struct QuietMonitor final : CaptureCapability::AudioDeviceChangeMonitoring {
    void start(OnChange) override {}
    void stop() override {}
};

// A factory that hands out the same monitor every time, or a new one.
struct Factory {
    bool reuse = false;
    std::shared_ptr<QuietMonitor> same = std::make_shared<QuietMonitor>();
    int64_t made = 0;
    MicrophoneMonitorClaim::Factory make() {
        return [this]() -> MicrophoneMonitorClaim::Monitor {
            ++made;
            return reuse ? same : std::make_shared<QuietMonitor>();
        };
    }
};

TEST(MicrophoneMonitorClaimTest, OneClaimAtATimeAndStopsReleaseIt) {
    Factory factory;
    MicrophoneMonitorClaim claim(nullptr, factory.make());
    auto first = claim.claim(1);
    ASSERT_EQ(first.kind, Kind::claimed);
    EXPECT_EQ(first.claimed->instance, 1);
    EXPECT_EQ(claim.phase(), Phase::installing);
    // A second claim for the same session while the first registers is refused and changes nothing.
    EXPECT_EQ(claim.claim(1).kind, Kind::notClaimed);
    EXPECT_EQ(claim.instance(), 1);
    claim.markRegistered(1);
    EXPECT_EQ(claim.phase(), Phase::registered);
    EXPECT_EQ(claim.claim(2).kind, Kind::notClaimed);
    // A stop for another session does nothing.
    EXPECT_FALSE(claim.beginStop(7));
    auto stopping = claim.beginStop(1);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(claim.phase(), Phase::stopping);
    EXPECT_EQ(claim.currentMonitor(), nullptr);
    // A stopping claim admits a new one: a fresh monitor from the factory.
    auto second = claim.claim(2);
    ASSERT_EQ(second.kind, Kind::claimed);
    EXPECT_EQ(second.claimed->instance, 2);
    EXPECT_NE(second.claimed->monitor, stopping->monitor);
    // The old stop answering now leaves the newer claim alone.
    claim.stopAnsweredInTime(stopping->monitor, stopping->instance);
    EXPECT_EQ(claim.phase(), Phase::installing);
    EXPECT_EQ(claim.stoppingCount(), 0u);
    EXPECT_EQ(factory.made, 2);
}

TEST(MicrophoneMonitorClaimTest, HandlersOfOlderInstancesDoNothing) {
    Factory factory;
    MicrophoneMonitorClaim claim(nullptr, factory.make());
    for (int64_t session = 1; session <= 3; ++session) {
        auto claimed = claim.claim(session);
        ASSERT_EQ(claimed.kind, Kind::claimed);
        claim.markRegistered(claimed.claimed->instance);
        auto stopping = claim.beginStop(std::nullopt);
        claim.stopAnsweredInTime(stopping->monitor, stopping->instance);
    }
    auto fourth = claim.claim(4);
    ASSERT_EQ(fourth.claimed->instance, 4);
    EXPECT_FALSE(claim.handlerMayAct(3, 4, 4));
    EXPECT_TRUE(claim.handlerMayAct(4, 4, 4));
    EXPECT_FALSE(claim.handlerMayAct(4, 4, 5));  // the session moved on
}

TEST(MicrophoneMonitorClaimTest, AbandonedMonitorsAreNeverClaimedAgainUntilALateAnswer) {
    Factory factory;
    factory.reuse = true;
    MicrophoneMonitorClaim claim(nullptr, factory.make());
    // A registration that timed out: the current monitor is abandoned.
    auto claimed = claim.claim(1);
    ASSERT_EQ(claimed.kind, Kind::claimed);
    EXPECT_TRUE(claim.abandon(claimed.claimed->monitor, claimed.claimed->instance));
    EXPECT_EQ(claim.phase(), Phase::none);
    EXPECT_EQ(claim.abandonedCount(), 1u);
    // Abandoning again, or an older instance, does nothing.
    EXPECT_FALSE(claim.abandon(claimed.claimed->monitor, claimed.claimed->instance));
    // The factory hands out the very same object: refused.
    EXPECT_EQ(claim.claim(1).kind, Kind::abandonedInstance);
    EXPECT_EQ(claim.currentMonitor(), nullptr);

    // A stop that misses its deadline is abandoned; its late answer frees the monitor.
    Factory fresh;
    MicrophoneMonitorClaim other(nullptr, fresh.make());
    auto registered = other.claim(1);
    other.markRegistered(registered.claimed->instance);
    auto stopping = other.beginStop(1);
    ASSERT_TRUE(stopping);
    EXPECT_TRUE(other.abandon(stopping->monitor, stopping->instance));
    EXPECT_EQ(other.phase(), Phase::none);
    EXPECT_EQ(other.abandonedCount(), 1u);
    other.stopAnsweredLate(stopping->monitor);
    EXPECT_EQ(other.abandonedCount(), 0u);
    EXPECT_EQ(other.stoppingCount(), 0u);
}

TEST(MicrophoneMonitorClaimTest, WithoutMonitorOrFactoryNothingIsClaimed) {
    MicrophoneMonitorClaim none(nullptr, nullptr);
    EXPECT_EQ(none.claim(1).kind, Kind::notClaimed);
    auto given = std::make_shared<QuietMonitor>();
    MicrophoneMonitorClaim one(given, nullptr);
    auto claimed = one.claim(1);
    ASSERT_EQ(claimed.kind, Kind::claimed);
    EXPECT_EQ(claimed.claimed->monitor, given);
    // A monitor stopped in time is not reused; with no factory there is none left.
    one.markRegistered(1);
    auto stopping = one.beginStop(std::nullopt);
    one.stopAnsweredInTime(stopping->monitor, stopping->instance);
    EXPECT_EQ(one.phase(), Phase::none);
    EXPECT_EQ(one.claim(2).kind, Kind::notClaimed);
}

TEST(MicrophoneMonitorReregistrationBudgetTest, TwoPerSessionThenOneLeakReport) {
    using Decision = MicrophoneMonitorReregistrationBudget::Decision;
    MicrophoneMonitorReregistrationBudget budget;
    EXPECT_EQ(budget.request(1, false), Decision::schedule);
    EXPECT_EQ(budget.request(1, true), Decision::refuse);  // one queued already: not counted
    EXPECT_EQ(budget.request(1, false), Decision::schedule);
    EXPECT_EQ(budget.request(1, false), Decision::refuseAndReportLeak);
    EXPECT_EQ(budget.request(1, false), Decision::refuse);
    EXPECT_EQ(budget.request(1, false), Decision::refuse);
    // A new session starts counting again.
    EXPECT_EQ(budget.request(2, false), Decision::schedule);
    EXPECT_EQ(budget.attempts(), 1);
}

}  // namespace
