#pragma once

// What bounded hardware calls and backend teardowns keep of the runtime and
// of the clock their deadlines are measured on. Their work may hang and
// return long after its owner, or the runtime itself, is gone, so nothing
// here holds the runtime:
//
// - Start times, deadlines and elapsed times are in uptime: the injected
//   monotonic clock (CLOCK_MONOTONIC, the clock of host times), which stands
//   still while the machine sleeps. It is held shared and stays readable.
// - An alarm runs on the runtime's timers (the continuous clock, which
//   counts through sleep). One that comes due before its uptime deadline
//   (the machine slept meanwhile) is set again for what remains, so a wait
//   that spans a sleep is neither cut short at the wake nor made longer.
// - The timers are reached only while the runtime lives (through its
//   lifetime token). An alarm pending when the runtime ends is told so as
//   the runtime ends, so that a thread waiting for it (a blocking call's
//   caller on a queue of the owner) goes on before the runtime is gone.
// - Owner closures (completions, late handlers) are adopted as one-shots.
//   Once the runtime has ended none is called; every one still held is
//   released while the runtime ends, on the ending thread, while its
//   executors still exist (a closure may hold a continuation of the
//   runtime); and the end waits for a closure running now on another thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureClock.h"

namespace CaptureFoundation {
class CaptureRuntime;
class CaptureRuntimeLifetime;
class CaptureTimerService;
}  // namespace CaptureFoundation

namespace CaptureClientCore {

class BoundedCallRuntime : public std::enable_shared_from_this<BoundedCallRuntime> {
public:
    // What a one-shot call came to.
    enum class CallOutcome {
        called,   // the closure ran
        absent,   // no closure: none was given, or it ran or was released before
        dropped,  // the runtime has ended: not called
    };

    class OneShotBase {
    public:
        virtual ~OneShotBase() = default;

    private:
        friend class BoundedCallRuntime;
        virtual void releaseAtEnd() = 0;
    };

    // An owner closure called at most once.
    template <class... Args>
    class OneShot final : public OneShotBase {
    public:
        OneShot(std::shared_ptr<const BoundedCallRuntime> runtime, std::function<void(Args...)> closure)
            : runtime_(std::move(runtime)), closure_(std::move(closure)) {}

        // Calls the closure and releases it.
        CallOutcome call(Args... args) {
            auto pass = runtime_->enterOwnerCall();
            if (!pass) return CallOutcome::dropped;
            std::function<void(Args...)> closure;
            {
                std::lock_guard guard(lock_);
                closure.swap(closure_);
            }
            if (!closure) return CallOutcome::absent;
            closure(std::move(args)...);
            closure = nullptr;  // released before the runtime may end
            return CallOutcome::called;
        }

        // Releases the closure without calling it.
        void release() {
            auto pass = runtime_->enterOwnerCall();
            if (!pass) return;  // the runtime's end releases it
            releaseAtEnd();
        }

    private:
        void releaseAtEnd() override {
            std::function<void(Args...)> closure;
            std::lock_guard guard(lock_);
            closure.swap(closure_);
        }

        const std::shared_ptr<const BoundedCallRuntime> runtime_;
        std::mutex lock_;
        std::function<void(Args...)> closure_;
    };

    class Alarm;
    // What `arm` gives the caller: it does not keep the alarm alive.
    using AlarmHandle = std::weak_ptr<Alarm>;

    // `uptimeClock` must be the clock of the owner's host times.
    static std::shared_ptr<BoundedCallRuntime> create(CaptureFoundation::CaptureRuntime& runtime,
                                                      std::shared_ptr<const CaptureMonotonicClock> uptimeClock);
    ~BoundedCallRuntime();
    BoundedCallRuntime(const BoundedCallRuntime&) = delete;
    BoundedCallRuntime& operator=(const BoundedCallRuntime&) = delete;

    uint64_t uptimeNanoseconds() const;
    // `milliseconds` (below 0 counts as 0) from now in uptime, saturating.
    uint64_t deadlineAfter(int64_t milliseconds) const;
    // Whole milliseconds of uptime from `since` to now (the remainder
    // dropped), 0 unless `since` is in the past.
    int64_t elapsedMilliseconds(uint64_t since) const;

    bool hasEnded() const;

    // Calls `fire(true)` once, from a timer thread, when uptime reaches
    // `deadline` (soon when it already has); `fire(false)` instead when the
    // runtime ends first, from the ending thread; never after `cancel`.
    // `fire` must be quick. Nothing is armed (and `fire` is not called) when
    // the runtime has ended. `fire(false)` comes as the first step of the
    // runtime's destruction, while its executors still exist.
    AlarmHandle arm(uint64_t deadline, std::function<void(bool reached)> fire) const;
    void cancel(const AlarmHandle& alarm) const;

    // Adopts an owner closure (an empty one gives an absent one-shot).
    template <class... Args>
    std::shared_ptr<OneShot<Args...>> adopt(std::function<void(Args...)> closure) const {
        auto oneShot = std::make_shared<OneShot<Args...>>(shared_from_this(), std::move(closure));
        track(oneShot);
        return oneShot;
    }

private:
    // Held while an owner closure runs; the runtime's end waits for it.
    class OwnerCall {
    public:
        explicit OwnerCall(const BoundedCallRuntime* runtime) : runtime_(runtime) {}
        OwnerCall(OwnerCall&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
        OwnerCall(const OwnerCall&) = delete;
        OwnerCall& operator=(const OwnerCall&) = delete;
        OwnerCall& operator=(OwnerCall&&) = delete;
        ~OwnerCall();

    private:
        const BoundedCallRuntime* runtime_;
    };

    BoundedCallRuntime(CaptureFoundation::CaptureRuntime& runtime, std::shared_ptr<const CaptureMonotonicClock> uptimeClock);

    std::optional<OwnerCall> enterOwnerCall() const;
    void leaveOwnerCall() const;
    void track(const std::shared_ptr<OneShotBase>& oneShot) const;
    void runtimeEnding();
    // Sets a timer of the runtime for the uptime that remains until the
    // alarm's deadline; false when the runtime has ended.
    bool schedule(const std::shared_ptr<Alarm>& alarm) const;

    const std::shared_ptr<CaptureFoundation::CaptureRuntimeLifetime> lifetime_;
    CaptureFoundation::CaptureTimerService* const timers_;  // only while the runtime lives
    const std::shared_ptr<const CaptureMonotonicClock> uptimeClock_;
    std::optional<uint64_t> endHook_;

    mutable std::mutex gateLock_;
    mutable std::condition_variable gateIdle_;
    mutable bool ended_ = false;
    mutable int64_t ownerCallsRunning_ = 0;

    mutable std::mutex adoptedLock_;
    mutable std::vector<std::weak_ptr<OneShotBase>> adopted_;
    mutable std::size_t pruneAt_ = 64;
    mutable std::vector<std::weak_ptr<Alarm>> alarms_;  // under adoptedLock_
    mutable std::size_t alarmPruneAt_ = 64;
};

}  // namespace CaptureClientCore
