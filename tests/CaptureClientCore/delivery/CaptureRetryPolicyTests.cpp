/*
 * Pins down the retry arithmetic: the constructor brings its arguments into range,
 * delayMilliseconds turns an attempt number into a doubling wait held at a cap, and shouldRetry
 * compares an attempt with the limit. The policy's delays and the free function
 * exponentialBackoffMilliseconds must agree, which the last test checks. Waits begin with attempt
 * 1; attempt 0 and negative attempts wait nothing. Several rows sit at the edges of int64_t, where
 * a plain shift or multiplication would overflow.
 */
#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace CaptureClientCore {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// The largest power of two that int64_t holds, since 2^63 is one more than kMax.
constexpr int64_t kTwoTo62 = int64_t{1} << 62;

TEST(CaptureRetryPolicyTests, ConstructionNormalizes) {
    struct Case {
        int64_t attempts, initial, maximum;
        int64_t expectedAttempts, expectedInitial, expectedMaximum;
    };
    // Attempts are raised to at least 1 and the initial delay to at least 0, and the cap is then
    // raised to at least the corrected initial delay. The order matters: with {0, -5, -10} the
    // initial delay becomes 0 first, so the cap is lifted to 0 and not to -5.
    const std::vector<Case> cases = {
        {5, 1000, 30000, 5, 1000, 30000},
        {0, -5, -10, 1, 0, 0},
        {kMin, kMin, kMin, 1, 0, 0},
        {3, 500, 100, 3, 500, 500},  // the cap never lies below the initial delay
        {3, -5, 100, 3, 0, 100},
        {1, 0, 0, 1, 0, 0},
        {kMax, kMax, 0, kMax, kMax, kMax},
    };
    for (const auto& c : cases) {
        const CaptureRetryPolicy policy(c.attempts, c.initial, c.maximum);
        EXPECT_EQ(policy.maxAttempts(), c.expectedAttempts);
        EXPECT_EQ(policy.initialDelayMs(), c.expectedInitial);
        EXPECT_EQ(policy.maxDelayMs(), c.expectedMaximum);
        // Values that are already normalized must pass through unchanged, so the raw and the
        // normalized arguments give equal policies.
        EXPECT_EQ(policy, CaptureRetryPolicy(c.expectedAttempts, c.expectedInitial, c.expectedMaximum));
    }
}

TEST(CaptureRetryPolicyTests, DelaysDoubleUpToTheCap) {
    struct Case {
        const char* name;
        CaptureRetryPolicy policy;
        int64_t attempt;
        int64_t delay;
    };
    const CaptureRetryPolicy standard(10, 1000, 30000);
    // An initial delay of 1 under the highest cap makes the delay equal to the power of two
    // itself, so the limit on the shift becomes visible: attempt 63 shifts by 62, and attempt 1000
    // still does.
    const CaptureRetryPolicy wide(10, 1, kMax);
    // With 3 the product overflows before the shift reaches its limit. Attempt 62 gives 3 * 2^61,
    // about 6.9e18, which fits below kMax at about 9.2e18. Attempt 63 would give 3 * 2^62, about
    // 1.4e19, so the cap is returned instead.
    const CaptureRetryPolicy three(10, 3, kMax);
    // Stored as (1, 0, 0), and doubling zero stays at zero however late the attempt.
    const CaptureRetryPolicy normalized(0, -5, -10);
    // For the standard policy the wait is 1000 shifted left by attempt - 1: attempt 5 gives 1000 *
    // 16 = 16000, and attempt 6 would give 32000, which the cap cuts to 30000. The attempt limit
    // of 10 plays no part, as attempt 100 still gets a delay.
    const std::vector<Case> cases = {
        {"attempt 0", standard, 0, 0},
        {"negative attempt", standard, -3, 0},
        {"lowest attempt", standard, kMin, 0},
        {"attempt 1", standard, 1, 1000},
        {"attempt 2", standard, 2, 2000},
        {"attempt 3", standard, 3, 4000},
        {"attempt 4", standard, 4, 8000},
        {"attempt 5", standard, 5, 16000},
        {"attempt 6 capped", standard, 6, 30000},
        {"attempt 100 capped", standard, 100, 30000},
        {"largest attempt capped", standard, kMax, 30000},
        {"shift 62 fits", wide, 63, kTwoTo62},
        {"shift stays at 62", wide, 1000, kTwoTo62},
        {"shift 61", wide, 62, kTwoTo62 / 2},
        {"largest attempt, shift 62", wide, kMax, kTwoTo62},
        {"product does not fit: the cap", three, 63, kMax},
        {"product just fits", three, 62, 3 * (kTwoTo62 / 2)},
        {"normalized to zero", normalized, 1, 0},
        {"normalized to zero, later attempt", normalized, 40, 0},
        {"zero initial delay", CaptureRetryPolicy(3, 0, 500), 10, 0},
        {"cap equal to initial", CaptureRetryPolicy(3, 700, 700), 2, 700},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.policy.delayMilliseconds(c.attempt), c.delay) << c.name;
    }
}

TEST(CaptureRetryPolicyTests, ShouldRetryBelowMaxAttempts) {
    struct Case {
        int64_t maxAttempts;
        int64_t afterAttempt;
        bool retry;
    };
    // The rule is afterAttempt < maxAttempts, on the normalized limit. A limit of 0 becomes 1, so
    // attempt 0 may be retried and attempt 1 may not. Adding 1 to afterAttempt before comparing
    // would overflow in the last row.
    const std::vector<Case> cases = {
        {0, 0, true}, {0, 1, false}, {3, 0, true}, {3, 2, true}, {3, 3, false},
        {3, 4, false}, {3, -1, true}, {kMax, kMax - 1, true}, {kMax, kMax, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureRetryPolicy(c.maxAttempts, 10, 20).shouldRetry(c.afterAttempt), c.retry)
            << c.maxAttempts << " after " << c.afterAttempt;
    }
}

// The shared back-off against the waits each of its users has always had.
// `waits[i]` is the wait before attempt i + 1; every user waits nothing
// before attempt 0.
TEST(CaptureRetryPolicyTests, SharedBackoffKeepsEachUsersWaits) {
    struct Case {
        const char* user;
        int64_t initial, maximum;
        std::vector<int64_t> waits;
    };
    const std::vector<Case> cases = {
        {"session retries and control polls", 1000, 30000, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
        {"initial handshake retries", 2000, 30000, {2000, 4000, 8000, 16000, 30000, 30000}},
        {"microphone recovery", 500, 10000, {500, 1000, 2000, 4000, 8000, 10000, 10000}},
        {"selected application recovery", 250, 5000, {250, 500, 1000, 2000, 4000, 5000, 5000}},
        // Reconnect attempt n; the jitter is added on top by its user.
        {"reconnect", 1000, 30000, {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
        // Attempt n + 1 once n finalization retries have been made:
        // 2000 doubled while n <= 3, then 30000.
        {"finalization retries", 2000, 30000, {2000, 4000, 8000, 16000, 30000, 30000, 30000}},
        // Attempt n + 1 after n failed echo-canceller resets: 250, then
        // 125 * 2^(n + 1) up to 5000.
        {"echo canceller reset", 250, 5000, {250, 500, 1000, 2000, 4000, 5000, 5000, 5000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exponentialBackoffMilliseconds(0, c.initial, c.maximum), 0) << c.user;
        EXPECT_EQ(exponentialBackoffMilliseconds(-1, c.initial, c.maximum), 0) << c.user;
        std::vector<int64_t> waits;
        // Starts at 1 so that the collected list lines up with the expected one, where index 0
        // belongs to attempt 1.
        for (size_t attempt = 1; attempt <= c.waits.size(); ++attempt) {
            waits.push_back(exponentialBackoffMilliseconds(static_cast<int64_t>(attempt), c.initial, c.maximum));
        }
        EXPECT_EQ(waits, c.waits) << c.user;
        // The wait settles at the cap for the largest attempt and must not wrap to a small or
        // negative number.
        EXPECT_EQ(exponentialBackoffMilliseconds(kMax, c.initial, c.maximum), c.maximum) << c.user;
        // The policy's own delays are the shared routine's.
        const CaptureRetryPolicy policy(10, c.initial, c.maximum);
        // Runs from below attempt 0 to past the policy's limit of 10, so it takes in the zero
        // waits, the doubling and later attempts, and shows that the limit does not affect the
        // delays.
        for (int64_t attempt = -1; attempt <= 12; ++attempt) {
            EXPECT_EQ(policy.delayMilliseconds(attempt), exponentialBackoffMilliseconds(attempt, c.initial, c.maximum))
                << c.user << " attempt " << attempt;
        }
    }
}

}  // namespace
}  // namespace CaptureClientCore
