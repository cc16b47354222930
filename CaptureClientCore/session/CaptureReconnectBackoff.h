#pragma once

// The pieces of the connection authority that need no controller: the
// once-only park of a back-off or retry wait, the reconnect back-off and its
// jitter, the credential rotation's arming delay, and the stream that carries
// network path reports onto the controller.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/async/CaptureContinuation.h"

namespace CaptureClientCore {

// A parked back-off or retry wait that may be ended once from any thread:
// by its sleep ending, by a wake, or by the parked task's cancellation.
// `install` and `resume` may come in either order; the parked continuation
// is resumed exactly once, outside the lock.
class CaptureReconnectBackoffWaiter final {
public:
    void install(CaptureFoundation::CaptureContinuation<void> continuation);
    // True for the call that actually ended the wait.
    bool resume();
    bool isResumed() const;

private:
    mutable std::mutex lock_;
    std::optional<CaptureFoundation::CaptureContinuation<void>> continuation_;
    bool resumed_ = false;
};

// The back-off before reconnect attempt `n` (0 and below: no wait):
// min(1000 * 2^(n-1), 30000) ms.
int64_t reconnectBackoffBaseMilliseconds(int64_t attempt);
// The jitter's upper end for a base: a tenth of it (integer division).
int64_t reconnectBackoffJitterCeiling(int64_t baseMilliseconds);
// The wait: the base plus the drawn jitter, the draw clamped into
// 0...ceiling. `draw` gets the ceiling and returns a value in 0...ceiling.
int64_t reconnectBackoffDelayMilliseconds(int64_t attempt, const std::function<int64_t(int64_t)>& draw);
// A uniform draw in 0...ceiling from the system's random generator.
int64_t systemReconnectJitter(int64_t ceiling);

// The reconnect back-off's bookkeeping, kept by the controller.
struct CaptureReconnectBackoffState {
    bool bypassRequested = false;
    bool networkReturned = false;
    std::optional<int64_t> lastSuccessAtMs;
    int64_t attempt = 0;
    bool operator==(const CaptureReconnectBackoffState&) const = default;
};

// Takes the next back-off at wall time `nowMs` and returns the attempt whose
// wait applies (0: no wait). A requested bypass skips it once; a returned
// network skips it and restarts the count; a last success at least
// 10000 ms old restarts the count. Every wait not skipped counts.
int64_t takeReconnectBackoffAttempt(CaptureReconnectBackoffState& state, int64_t nowMs);

// Whether a drain's reconnect request is absorbed by a success `ageMs` ago
// (0...1999 ms, with a connection standing); none when it is not.
std::optional<int64_t> recentReconnectAbsorptionAge(bool connected, std::optional<int64_t> lastSuccessAtMs,
                                                    int64_t nowMs);

// Whether a refusal answers an outdated credential: one is being fetched,
// or the attempt used a token other than the current one (absent on one
// side only counts as different).
bool isStaleAuthorityRefusal(bool credentialRequestInFlight, const std::optional<std::string>& currentBearerToken,
                             const std::optional<std::string>& attemptBearerToken);

// How long the rotation sleeps before it renews a credential that expires
// at `expiresAtMs`: until 60000 ms before the expiry, 0 when less is left.
int64_t credentialRotationDelayMilliseconds(int64_t expiresAtMs, int64_t nowMs);

// An unbounded stream of path reports: pushed from any thread, read by one
// consumer in order. After `finish` the reader gets none once the buffer is
// empty, and pushes are dropped.
class CaptureNetworkPathEventStream final {
public:
    void push(bool satisfied);
    void finish();
    // The next report, none once the stream is finished and drained.
    boost::asio::awaitable<std::optional<bool>> next();

private:
    std::mutex lock_;
    std::deque<bool> buffered_;
    bool finished_ = false;
    std::optional<CaptureFoundation::CaptureContinuation<std::optional<bool>>> reader_;
};

}  // namespace CaptureClientCore
