/*
 * Computes how long a reconnect or a credential renewal waits, and parks coroutines until a wait
 * ends or a network path report arrives. A reconnect takes its attempt number from the shared
 * back-off state, and that number gives the base and the jitter of the delay. The delay functions
 * hold no lock and change at most the state passed in. The waiter and the stream guard their state
 * with a mutex, take the parked continuation out under it and resume it after letting it go.
 */
#include "CaptureClientCore/session/CaptureReconnectBackoff.h"

#include <algorithm>
#include <random>

#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore {

// When the wait ended before the park, nothing is stored and the continuation is resumed here,
// since no later `resume` would find it.
void CaptureReconnectBackoffWaiter::install(CaptureFoundation::CaptureContinuation<void> continuation) {
    {
        std::lock_guard guard(lock_);
        if (!resumed_) {
            continuation_.emplace(std::move(continuation));
            return;
        }
    }
    continuation.resume();
}

bool CaptureReconnectBackoffWaiter::resume() {
    std::optional<CaptureFoundation::CaptureContinuation<void>> parked;
    {
        std::lock_guard guard(lock_);
        if (resumed_) return false;
        // Set even when nothing is parked yet, so that a later `install` sees the wait has already
        // ended.
        resumed_ = true;
        parked.swap(continuation_);
    }
    if (parked) parked->resume();
    return true;
}

bool CaptureReconnectBackoffWaiter::isResumed() const {
    std::lock_guard guard(lock_);
    return resumed_;
}

int64_t reconnectBackoffBaseMilliseconds(int64_t attempt) {
    constexpr int64_t initial = 1000;
    constexpr int64_t maximum = 30000;
    return exponentialBackoffMilliseconds(attempt, initial, maximum);
}

int64_t reconnectBackoffJitterCeiling(int64_t baseMilliseconds) { return std::max<int64_t>(0, baseMilliseconds / 10); }

int64_t reconnectBackoffDelayMilliseconds(int64_t attempt, const std::function<int64_t(int64_t)>& draw) {
    const int64_t base = reconnectBackoffBaseMilliseconds(attempt);
    if (base <= 0) return 0;
    // Attempt 3 has a base of 4000 ms and a ceiling of 400, so a draw of 250 waits 4250 ms and a
    // draw of 900 is cut to 4400.
    const int64_t ceiling = reconnectBackoffJitterCeiling(base);
    const int64_t drawn = draw ? draw(ceiling) : systemReconnectJitter(ceiling);
    return base + std::clamp<int64_t>(drawn, 0, ceiling);
}

int64_t systemReconnectJitter(int64_t ceiling) {
    // The distribution needs its lower bound to be no greater than its upper one, so a negative
    // ceiling must not reach it.
    if (ceiling <= 0) return 0;
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<int64_t> distribution(0, ceiling);
    return distribution(generator);
}

int64_t takeReconnectBackoffAttempt(CaptureReconnectBackoffState& state, int64_t nowMs) {
    // The bypass is spent first and leaves the count, a returned network and the last success for
    // the next call.
    if (state.bypassRequested) {
        state.bypassRequested = false;
        return 0;
    }
    if (state.networkReturned) {
        state.networkReturned = false;
        state.attempt = 0;
        return 0;
    }
    if (state.lastSuccessAtMs) {
        const int64_t success = *state.lastSuccessAtMs;
        // A success is judged once: if it is under 10000 ms old the count goes on, and later calls
        // can't restart it from the same success.
        state.lastSuccessAtMs.reset();
        if (CaptureFoundation::saturatingSub(nowMs, success) >= 10000) state.attempt = 0;
    }
    // The old count is returned, so from a fresh state the calls give 0, 1, 2 and the first
    // reconnect doesn't wait.
    const int64_t attempt = state.attempt;
    state.attempt = CaptureFoundation::saturatingAdd(attempt, int64_t{1});
    return attempt > 0 ? attempt : 0;
}

std::optional<int64_t> recentReconnectAbsorptionAge(bool connected, std::optional<int64_t> lastSuccessAtMs,
                                                    int64_t nowMs) {
    if (!connected || !lastSuccessAtMs) return std::nullopt;
    const int64_t age = CaptureFoundation::saturatingSub(nowMs, *lastSuccessAtMs);
    // A negative age means the clock reads earlier than the success, and such a success absorbs
    // nothing.
    if (age < 0 || age > 1999) return std::nullopt;
    return age;
}

bool isStaleAuthorityRefusal(bool credentialRequestInFlight, const std::optional<std::string>& currentBearerToken,
                             const std::optional<std::string>& attemptBearerToken) {
    return credentialRequestInFlight || currentBearerToken != attemptBearerToken;
}

int64_t credentialRotationDelayMilliseconds(int64_t expiresAtMs, int64_t nowMs) {
    const int64_t left = CaptureFoundation::saturatingSub(expiresAtMs, nowMs);
    // With 70000 ms left the sleep is 10000 ms; the saturating steps keep extreme times from
    // wrapping.
    const int64_t delay = CaptureFoundation::saturatingSub(left, int64_t{60000});
    return delay > 0 ? delay : 0;
}

void CaptureNetworkPathEventStream::push(bool satisfied) {
    std::optional<CaptureFoundation::CaptureContinuation<std::optional<bool>>> reader;
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        if (!reader_) {
            buffered_.push_back(satisfied);
            return;
        }
        // Whoever swaps the reader out under the lock is the only one to resume it, so a push, a
        // finish and a cancellation can't resume it twice.
        reader.swap(reader_);
    }
    reader->resume(std::optional<bool>(satisfied));
}

void CaptureNetworkPathEventStream::finish() {
    std::optional<CaptureFoundation::CaptureContinuation<std::optional<bool>>> reader;
    {
        std::lock_guard guard(lock_);
        finished_ = true;
        buffered_.clear();
        reader.swap(reader_);
    }
    if (reader) reader->resume(std::optional<bool>());
}

// An empty result means the end, while a held false is a report of an unusable path. One reader at
// a time: a second park would replace the first. The stream must outlive the wait, as both
// callbacks use it.
boost::asio::awaitable<std::optional<bool>> CaptureNetworkPathEventStream::next() {
    std::shared_ptr<CaptureFoundation::CaptureTaskState> task = CaptureFoundation::currentTask();
    if (task && task->isCancelled()) co_return std::nullopt;
    {
        std::lock_guard guard(lock_);
        if (!buffered_.empty()) {
            const bool value = buffered_.front();
            buffered_.pop_front();
            co_return value;
        }
        if (finished_) co_return std::nullopt;
    }
    auto install = [this, task](CaptureFoundation::CaptureContinuation<std::optional<bool>> reader) {
        std::optional<bool> ready;
        bool ended = false;
        {
            std::lock_guard guard(lock_);
            // The state is checked again because a report, a finish or a cancellation may have
            // come after the lock above was released. A cancellation that ran before the park
            // found no reader to resume, so it must be noticed here.
            if (task && task->isCancelled()) {
                ended = true;
            } else if (!buffered_.empty()) {
                ready = buffered_.front();
                buffered_.pop_front();
            } else if (finished_) {
                ended = true;
            } else {
                reader_.emplace(std::move(reader));
                return;
            }
        }
        reader.resume(ended ? std::optional<bool>() : ready);
    };
    // A cancelled reader ends as if the stream had finished.
    std::function<void()> onCancel = [this]() {
        std::optional<CaptureFoundation::CaptureContinuation<std::optional<bool>>> reader;
        {
            std::lock_guard guard(lock_);
            reader.swap(reader_);
        }
        if (reader) reader->resume(std::optional<bool>());
    };
    boost::asio::awaitable<std::optional<bool>> parked =
        CaptureFoundation::withContinuation<std::optional<bool>>(std::move(install));
    co_return co_await CaptureFoundation::withTaskCancellationHandler<std::optional<bool>>(std::move(parked),
                                                                                          std::move(onCancel));
}

}  // namespace CaptureClientCore
