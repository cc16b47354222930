#include <gtest/gtest.h>

#include <vector>

#include "CaptureClientCore/sources/MicrophoneReferenceRebuildLadder.h"

using namespace CaptureClientCore;
using Outcome = ReferenceRebuildOutcome;

namespace {

constexpr uint64_t kSecond = 1'000'000'000;

TEST(MicrophoneReferenceRebuildLadderTest, BackoffDoublesToThirtySeconds) {
    const std::vector<uint64_t> expected{1, 2, 4, 8, 16, 30, 30, 30};
    for (int64_t rung = 0; rung < 8; ++rung) {
        EXPECT_EQ(MicrophoneReferenceRebuildLadder::backoffNanoseconds(rung), expected[static_cast<size_t>(rung)] * kSecond);
    }
    EXPECT_EQ(MicrophoneReferenceRebuildLadder::backoffNanoseconds(-3), kSecond);
    EXPECT_EQ(MicrophoneReferenceRebuildLadder::backoffNanoseconds(1'000), 30 * kSecond);
}

// Rungs whose taps never deliver: the waits between the attempts are 1, 2,
// 4, 8, 16, 30, 30 s, each with 10 ms of slack.
TEST(MicrophoneReferenceRebuildLadderTest, FruitlessRungsWaitTheGrowingBackoff) {
    MicrophoneReferenceRebuildLadder ladder;
    uint64_t now = 100 * kSecond;
    auto rung = ladder.begin(now);
    ASSERT_TRUE(rung);
    EXPECT_EQ(rung->rung, 0);
    std::vector<int64_t> waits;
    for (int i = 0; i < 7; ++i) {
        // The new tap is installed and its probation ends without frames.
        ladder.noteRebuiltTapInstalled(now);
        now += MicrophoneReferenceRebuildLadder::probationMilliseconds * 1'000'000;
        EXPECT_FALSE(ladder.rebuiltTapDeliveredFrames(std::nullopt));
        ASSERT_TRUE(ladder.finishAttempt(Outcome::rebuiltWithoutFrames, rung->token, now));
        EXPECT_FALSE(ladder.inFlight);
        EXPECT_TRUE(ladder.ladderRunning);
        // Too early: no rung.
        EXPECT_FALSE(ladder.begin(now));
        const int64_t wait = ladder.nextRungDelayMilliseconds(now);
        waits.push_back(wait);
        now += static_cast<uint64_t>(wait) * 1'000'000;
        rung = ladder.begin(now);
        ASSERT_TRUE(rung);
        EXPECT_EQ(rung->rung, i + 1);
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{1010, 2010, 4010, 8010, 16010, 30010, 30010}));
}

TEST(MicrophoneReferenceRebuildLadderTest, TokensRefuseLateFinishesAndResetEndsTheLadder) {
    MicrophoneReferenceRebuildLadder ladder;
    const auto first = ladder.begin(0);
    ASSERT_TRUE(first);
    // One rung at a time.
    EXPECT_FALSE(ladder.begin(0));
    // A finish with another rung's token is refused; one without a token is taken.
    EXPECT_FALSE(ladder.finishAttempt(Outcome::attemptFailed, first->token + 7, kSecond));
    EXPECT_TRUE(ladder.finishAttempt(Outcome::attemptFailed, std::nullopt, kSecond));
    // The same rung cannot finish twice.
    EXPECT_FALSE(ladder.finishAttempt(Outcome::attemptFailed, first->token, kSecond));
    EXPECT_EQ(ladder.nextAttemptAtNanoseconds, 2 * kSecond);

    // A rung whose tap delivered leaves the ladder running: the next failure waits longer.
    const auto second = ladder.begin(2 * kSecond);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rung, 1);
    ladder.noteRebuiltTapInstalled(2 * kSecond);
    EXPECT_FALSE(ladder.rebuiltTapDeliveredFrames(2 * kSecond));
    EXPECT_TRUE(ladder.rebuiltTapDeliveredFrames(2 * kSecond + 1));
    EXPECT_TRUE(ladder.finishAttempt(Outcome::rebuiltWithFrames, second->token, 3 * kSecond));
    EXPECT_TRUE(ladder.ladderRunning);
    EXPECT_EQ(ladder.nextAttemptAtNanoseconds, 5 * kSecond);
    EXPECT_FALSE(ladder.begin(4 * kSecond));
    EXPECT_EQ(ladder.begin(5 * kSecond)->rung, 2);

    // A reset is always taken and ends the ladder: the next rung is 0 again at once.
    const int64_t before = ladder.token;
    EXPECT_TRUE(ladder.finishAttempt(Outcome::ladderReset, 12345, 6 * kSecond));
    EXPECT_EQ(ladder.token, before + 1);
    EXPECT_EQ(ladder, (MicrophoneReferenceRebuildLadder{0, false, std::nullopt, false, before + 1, std::nullopt}));
    EXPECT_EQ(ladder.begin(6 * kSecond)->rung, 0);

    // A teardown drops the rung in flight but keeps the ladder running from rung 0.
    ladder.dropRungForTeardown();
    EXPECT_FALSE(ladder.inFlight);
    EXPECT_TRUE(ladder.ladderRunning);
    EXPECT_EQ(ladder.attempt, 0);
    EXPECT_FALSE(ladder.begin(7 * kSecond));  // a running ladder waits for a scheduled rung
    EXPECT_EQ(ladder.nextRungDelayMilliseconds(7 * kSecond), 10);
}

}  // namespace
