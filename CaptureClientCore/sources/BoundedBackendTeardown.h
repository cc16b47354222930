#pragma once

// Runs the stop closure of a capture backend (a process tap and its
// aggregate device, the microphone input unit, the echo-reference tap) on a
// thread of its own and bounds how long anyone waits for it. One run of one
// stop closure is a Generation. A generation that does not finish within
// its deadline is abandoned: its owner goes on, and the generation waits in
// a list until the owner ends a lifecycle generation and resolves it: one
// that has finished by then is recorded as finished (and, when retryable,
// its stop closure runs once more: stop closures must be safe to run
// twice); one that still has not is recorded as leaked and forgotten.
// Every outcome is a "backend_teardown" diagnostics event.
//
// Three ways to start a generation: `begin` then `waitForGeneration` (the
// caller waits up to its own deadline), `begin` with a completion (told on
// the caller's queue whether the stop finished in time), and
// `beginDetached` (the instance's own deadline decides).
//
// Start times, deadlines and elapsed times are in uptime, on the given
// monotonic clock (a stop that spans a sleep of the machine is timed by the
// uptime it got, not by the sleep); the waits run on the runtime's timers
// (virtual in tests). A stop may hang past the runtime's end: its events
// are still written, but once the runtime has ended no completion is called
// (the ones still held were released as it ended). Lock order: the
// teardown's lock, then the owner's (the owner provider is called with the
// lock held, in `begin` without a tag and in `begin` with a completion).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/sources/CaptureDeadlineLatch.h"
#include "CaptureClientCore/sources/ConcurrentCallQueue.h"

namespace CaptureFoundation {
class CaptureRuntime;
class SerialQueue;
}  // namespace CaptureFoundation

namespace CaptureClientCore {

class BoundedCallRuntime;

class BoundedBackendTeardown : public std::enable_shared_from_this<BoundedBackendTeardown> {
public:
    enum class Backend {
        microphone,    // "microphone"
        reference,     // "reference"
        meetingAudio,  // "meetingAudio"
    };

    class Generation {
    public:
        Generation(std::function<void()> stop, bool retryable, bool detached, int64_t owner, uint64_t startedAt);

        bool isRetryable() const { return isRetryable_; }
        bool isDetached() const { return isDetached_; }
        int64_t owner() const { return owner_; }
        uint64_t startedAt() const { return startedAt_; }
        bool hasFinished() const { return finished_.isSignaled(); }

    private:
        friend class BoundedBackendTeardown;
        // Claims the generation for whoever comes first, the stop or the deadline.
        bool claim();

        std::function<void()> stop_;
        const uint64_t startedAt_;
        CaptureDeadlineLatch finished_;
        const bool isRetryable_;
        const bool isDetached_;
        const int64_t owner_;
        std::mutex lock_;
        bool claimed_ = false;
    };

    // `uptimeClock` is the owner's monotonic clock (host time, stands still
    // in sleep). The runtime need not outlive the stops. A negative
    // deadline is stored as 0.
    static std::shared_ptr<BoundedBackendTeardown> create(Backend backend, int64_t deadlineMilliseconds,
                                                          CaptureFoundation::CaptureRuntime& runtime,
                                                          std::shared_ptr<const CaptureMonotonicClock> uptimeClock);
    ~BoundedBackendTeardown();
    BoundedBackendTeardown(const BoundedBackendTeardown&) = delete;
    BoundedBackendTeardown& operator=(const BoundedBackendTeardown&) = delete;

    Backend backend() const { return backend_; }
    int64_t deadlineMilliseconds() const { return deadlineMilliseconds_; }

    // The owner's current lifecycle generation, 0 once the owner is gone.
    void setOwnerProvider(std::function<int64_t()> provider);

    // Starts the stop (retryable, not detached) with the given owner tag, or
    // the provider's answer (0 without one) when none is given.
    std::shared_ptr<Generation> begin(std::function<void()> stop, std::optional<int64_t> owner = std::nullopt);
    // Waits for the stop until the deadline (uptime nanoseconds: see
    // deadlineAfter), then writes "ok" or abandons it and writes "abandoned".
    void waitForGeneration(const std::shared_ptr<Generation>& generation, uint64_t deadlineNanoseconds);
    // `milliseconds` (below 0 counts as 0) from now in uptime.
    uint64_t deadlineAfter(int64_t milliseconds) const;

    // Nobody waits: `then` is told on `deliverOn`, exactly once, whether the
    // stop finished within `withinMilliseconds` (below 0 counts as 0), also
    // when this teardown is gone by then (not once the runtime has ended).
    void begin(std::function<void()> stop, int64_t withinMilliseconds,
               std::shared_ptr<CaptureFoundation::SerialQueue> deliverOn, std::function<void(bool)> then);

    // Nobody waits and nobody is told: the instance's own deadline decides.
    void beginDetached(std::function<void()> stop, int64_t owner);

    // Resolves, in the order they were abandoned, the abandoned generations
    // whose owner tag is not newer than `notNewerThan`.
    void resolveAbandonedGenerations(int64_t notNewerThan);

    int64_t abandonedGenerationCount() const;
    // Stop closures running now (hung ones included).
    int64_t runningStopCount() const { return queue_->runningCount(); }

private:
    BoundedBackendTeardown(Backend backend, int64_t deadlineMilliseconds, std::shared_ptr<BoundedCallRuntime> runtime);

    void abandon(const std::shared_ptr<Generation>& generation);
    void event(std::string_view outcome, uint64_t since, bool retry, bool late) const;
    static void event(Backend backend, const BoundedCallRuntime& runtime, std::string_view outcome, uint64_t since,
                      bool retry, bool late);
    int64_t providedOwnerLocked() const;

    const Backend backend_;
    const int64_t deadlineMilliseconds_;
    const std::shared_ptr<BoundedCallRuntime> runtime_;
    std::shared_ptr<ConcurrentCallQueue> queue_;
    std::shared_ptr<CaptureFoundation::SerialQueue> expiryQueue_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Generation>> abandonedGenerations_;
    std::function<int64_t()> ownerProvider_;
};

std::string_view toString(BoundedBackendTeardown::Backend backend);
// Exact raw values only.
std::optional<BoundedBackendTeardown::Backend> fromString(std::string_view text, BoundedBackendTeardown::Backend*);

}  // namespace CaptureClientCore
