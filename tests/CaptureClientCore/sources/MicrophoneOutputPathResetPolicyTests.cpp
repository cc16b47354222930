/*
 * Checks the output path reset policy as pure step functions: each call takes the retry counts so
 * far and returns the next step. The tests feed the counts of one step into the next call until
 * the kind is no longer retry, which shows both the number of retries and the final step.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CaptureClientCore/sources/MicrophoneOutputPathResetPolicy.h"

using namespace CaptureClientCore;
using Kind = MicrophoneOutputPathResetStep::Kind;
using Policy = MicrophoneOutputPathResetPolicy;

namespace {

TEST(MicrophoneOutputPathResetPolicyTest, AnUnreadableRouteIsReadFourTimesThenTheReferenceIsRebuilt) {
    // Starts with 0 for the read that has already failed, so three retries make four reads.
    std::vector<int64_t> attempts{0};
    MicrophoneOutputPathResetStep step = Policy::afterFailedRead(0);
    while (step.kind == Kind::retry) {
        EXPECT_EQ(step.delayMilliseconds, 500);
        EXPECT_EQ(step.installingRetry, 0);
        EXPECT_EQ(step.processGoneRetry, 0);
        attempts.push_back(step.attempt);
        step = Policy::afterFailedRead(step.attempt);
    }
    EXPECT_EQ(attempts, (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(step.kind, Kind::rebuildReference);
}

TEST(MicrophoneOutputPathResetPolicyTest, WaitsForAnInstallingMonitorEightTimes) {
    int64_t retries = 0;
    // Starts from non-zero counts so that a step which reset them would be noticed.
    MicrophoneOutputPathResetStep step = Policy::whileMonitorInstalling(2, 0, 4);
    while (step.kind == Kind::retry) {
        EXPECT_EQ(step.delayMilliseconds, 500);
        EXPECT_EQ(step.attempt, 2);           // the read attempt is kept
        EXPECT_EQ(step.processGoneRetry, 4);  // and so is the process-gone count
        ++retries;
        step = Policy::whileMonitorInstalling(step.attempt, step.installingRetry, step.processGoneRetry);
    }
    EXPECT_EQ(retries, 8);
    EXPECT_EQ(step.kind, Kind::fail);
    // The last step keeps the count at 8, after 8 x 500 ms = 4 s of waiting.
    EXPECT_EQ(step.installingRetry, 8);
}

TEST(MicrophoneOutputPathResetPolicyTest, LooksForAGoneProcessTenTimesASecondApart) {
    int64_t retries = 0;
    MicrophoneOutputPathResetStep step = Policy::afterProcessGone(1, 0);
    while (step.kind == Kind::retry) {
        EXPECT_EQ(step.delayMilliseconds, 1000);
        EXPECT_EQ(step.attempt, 1);
        ++retries;
        step = Policy::afterProcessGone(step.attempt, step.processGoneRetry);
    }
    EXPECT_EQ(retries, 10);
    // Running out of retries here ends the reset quietly, unlike the installing monitor, which
    // fails.
    EXPECT_EQ(step.kind, Kind::end);
    EXPECT_EQ(Policy::firstResetDelayMilliseconds, 120);
}

}  // namespace
