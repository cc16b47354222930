#pragma once

#include <cstdint>

namespace CaptureClientCore {

// The one doubling back-off every retry loop uses, each with its own
// figures: 0 for an attempt of 0 or below; otherwise
// initialDelayMs * 2^(attempt - 1), the exponent capped at 62, or maxDelayMs
// when the product is larger than it or does not fit in 64 bits. Expects
// 0 <= initialDelayMs <= maxDelayMs. Cannot fail.
int64_t exponentialBackoffMilliseconds(int64_t attempt, int64_t initialDelayMs, int64_t maxDelayMs);

// Waiting times between attempts: doubling from an initial delay up to a
// cap, and whether another attempt is allowed. The waiting itself goes
// through a CaptureRetrySleeper.
class CaptureRetryPolicy {
public:
    // Normalizes rather than refuses: maxAttempts at least 1, initialDelayMs
    // at least 0, maxDelayMs at least the normalized initialDelayMs.
    CaptureRetryPolicy(int64_t maxAttempts, int64_t initialDelayMs, int64_t maxDelayMs);

    int64_t maxAttempts() const { return maxAttempts_; }
    int64_t initialDelayMs() const { return initialDelayMs_; }
    int64_t maxDelayMs() const { return maxDelayMs_; }

    // 0 for an attempt of 0 or below; otherwise initialDelayMs * 2^(attempt - 1),
    // the exponent capped at 62, or maxDelayMs when the product is larger
    // than it or does not fit in 64 bits. Cannot fail.
    int64_t delayMilliseconds(int64_t attempt) const;

    // True exactly when the attempt is below maxAttempts. Cannot fail.
    bool shouldRetry(int64_t afterAttempt) const { return afterAttempt < maxAttempts_; }

    bool operator==(const CaptureRetryPolicy&) const = default;

private:
    int64_t maxAttempts_;
    int64_t initialDelayMs_;
    int64_t maxDelayMs_;
};

}  // namespace CaptureClientCore
