/*
 * Computes capped, doubling retry delays, both as a free function and through a policy object that
 * first normalizes its figures to meet that function's preconditions.
 */
#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"

#include <algorithm>

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

namespace {
// 2^62 is the largest power of two an int64_t holds, so the shift below stays in range for large
// attempts.
constexpr int64_t kLargestShift = 62;
}  // namespace

int64_t exponentialBackoffMilliseconds(int64_t attempt, int64_t initialDelayMs, int64_t maxDelayMs) {
    if (attempt <= 0) return 0;
    const int64_t shift = std::min(attempt - 1, kLargestShift);
    // With 500 initially and a cap of 8000, attempt 3 shifts by 2 and gives 2000; attempt 6 gives
    // 16000 and returns 8000. An overflowing product also ends at the cap.
    const auto product = CaptureFoundation::checkedMul(initialDelayMs, int64_t{1} << shift);
    if (!product || *product > maxDelayMs) return maxDelayMs;
    return *product;
}

// maxDelayMs_ is computed from the normalized initialDelayMs_, so that member must stay declared
// before it. Arguments 0, 500, 100 become 1, 500, 500.
CaptureRetryPolicy::CaptureRetryPolicy(int64_t maxAttempts, int64_t initialDelayMs, int64_t maxDelayMs)
    : maxAttempts_(std::max<int64_t>(1, maxAttempts)),
      initialDelayMs_(std::max<int64_t>(0, initialDelayMs)),
      maxDelayMs_(std::max(maxDelayMs, initialDelayMs_)) {}

int64_t CaptureRetryPolicy::delayMilliseconds(int64_t attempt) const {
    return exponentialBackoffMilliseconds(attempt, initialDelayMs_, maxDelayMs_);
}

}  // namespace CaptureClientCore
