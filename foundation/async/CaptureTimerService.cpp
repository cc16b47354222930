/*
 * Turns timers on CLOCK_BOOTTIME into coroutine sleeps that a task cancellation can cut short.
 * sleepFor converts its duration to an absolute deadline and hands over to sleepUntil, which parks
 * a continuation in a shared SleepWait and arms a timer through schedule. The timer callback and
 * the cancellation handler then compete for that continuation under the SleepWait mutex, and the
 * one that takes it out resumes the coroutine. The system service keeps pending timers in a map
 * behind one mutex; an entry's presence there decides whether its timer can still fire or be
 * cancelled.
 */
#include "foundation/async/CaptureTimerService.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureFoundation {

namespace {

constexpr int64_t nanosecondsPerMillisecond = 1'000'000;

// Overflow needs both operands to have the same sign, so the sign of b tells which end to clamp
// to: INT64_MAX + 1 gives INT64_MAX, INT64_MIN + -1 gives INT64_MIN.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

int64_t millisecondsToNanoseconds(int64_t milliseconds) {
    int64_t nanoseconds = 0;
    // The factor is positive, so the sign of the input gives the direction: 1,500 ms becomes
    // 1,500,000,000 ns, while 9,223,372,036,855 ms no longer fits and becomes INT64_MAX.
    if (__builtin_mul_overflow(milliseconds, nanosecondsPerMillisecond, &nanoseconds)) {
        return milliseconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return nanoseconds;
}

// The state one sleep shares between its continuation, its timer and its
// cancellation handler.
struct SleepWait {
    std::mutex mutex;
    // Whoever swaps this out under the mutex must resume it; finding it empty means that the other
    // side has won or that it is not installed yet.
    std::optional<CaptureContinuation<bool>> continuation;
    std::optional<CaptureTimerService::TimerId> timer;
    // Records a cancellation that comes before the continuation is installed, so that the install
    // step can answer it.
    bool cancelled = false;
};

// The reactor sleeps on CLOCK_MONOTONIC, which stops during a suspend. Waking
// it at least once a second and rereading CLOCK_BOOTTIME bounds how late a
// timer fires after the machine wakes.
struct BoottimeWaitTraits {
    static BoottimeClock::duration to_wait_duration(const BoottimeClock::duration& d) {
        // A deadline already past gives a negative duration, which min leaves alone; 5 s left
        // becomes 1 s, 0.3 s stays.
        return std::min<BoottimeClock::duration>(d, std::chrono::seconds(1));
    }
    static BoottimeClock::duration to_wait_duration(const BoottimeClock::time_point& t) {
        return to_wait_duration(t - BoottimeClock::now());
    }
};

using BoottimeTimer = boost::asio::basic_waitable_timer<BoottimeClock, BoottimeWaitTraits, boost::asio::any_io_executor>;

class SystemTimerService final : public CaptureTimerService {
public:
    explicit SystemTimerService(boost::asio::any_io_executor executor)
        : core_(std::make_shared<Core>(std::move(executor))) {}

    ~SystemTimerService() override {
        std::map<TimerId, Entry> entries;
        {
            std::lock_guard lock(core_->mutex);
            entries.swap(core_->entries);
        }
        // Released here, outside the lock: the callbacks' destructors may
        // abandon continuations.
    }

    const ContinuousClock& clock() const override { return clock_; }

    TimerId schedule(int64_t deadlineNanoseconds, std::function<void()> fire) override {
        // Held until the entry is in the map: with a past deadline the wait handler may run on
        // another thread at once, and it would find no entry and drop the callback.
        std::lock_guard lock(core_->mutex);
        TimerId id = core_->nextId++;
        auto timer = std::make_shared<BoottimeTimer>(core_->executor);
        timer->expires_at(BoottimeClock::time_point(std::chrono::nanoseconds(deadlineNanoseconds)));
        // The error code needs no check: cancel erases the entry before it aborts the wait, so an
        // aborted handler fails the lookup. The weak pointer keeps a pending wait from prolonging
        // the core's life.
        timer->async_wait([weak = std::weak_ptr<Core>(core_), id](const boost::system::error_code&) {
            auto core = weak.lock();
            if (!core) return;
            std::function<void()> fire;
            std::shared_ptr<BoottimeTimer> timer;
            {
                std::lock_guard lock(core->mutex);
                auto it = core->entries.find(id);
                if (it == core->entries.end()) return;
                fire = std::move(it->second.fire);
                timer = std::move(it->second.timer);
                core->entries.erase(it);
            }
            // Called without the lock, so that the callback may itself call schedule or cancel.
            fire();
        });
        core_->entries.emplace(id, Entry{std::move(timer), std::move(fire)});
        return id;
    }

    bool cancel(TimerId id) override {
        // Declared outside the locked block so that the callback and what it captures are
        // destroyed after the mutex is released.
        Entry entry;
        {
            std::lock_guard lock(core_->mutex);
            auto it = core_->entries.find(id);
            if (it == core_->entries.end()) return false;
            entry = std::move(it->second);
            core_->entries.erase(it);
            entry.timer->cancel();
        }
        return true;
    }

private:
    struct Entry {
        std::shared_ptr<BoottimeTimer> timer;
        std::function<void()> fire;
    };
    struct Core {
        explicit Core(boost::asio::any_io_executor e) : executor(std::move(e)) {}
        std::mutex mutex;
        boost::asio::any_io_executor executor;
        std::map<TimerId, Entry> entries;
        TimerId nextId = 1;
    };

    SystemContinuousClock clock_;
    std::shared_ptr<Core> core_;
};

}  // namespace

int64_t CaptureTimerService::deadlineAfter(int64_t milliseconds) const {
    return saturatingAdd(nowNanoseconds(), millisecondsToNanoseconds(milliseconds));
}

boost::asio::awaitable<bool> CaptureTimerService::sleepFor(int64_t milliseconds) {
    // Checked before the duration, so a cancelled task gets false even for 0 ms.
    if (isCurrentTaskCancelled()) co_return false;
    if (milliseconds < 1) co_return true;
    co_return co_await sleepUntil(deadlineAfter(milliseconds));
}

boost::asio::awaitable<bool> CaptureTimerService::sleepUntil(int64_t deadlineNanoseconds) {
    if (isCurrentTaskCancelled()) co_return false;
    if (deadlineNanoseconds <= nowNanoseconds()) co_return true;

    // Ownership: until the timer is scheduled the install step holds the
    // wait; then the timer's callback does. The cancellation handler only
    // looks it up, so a timer dropped unfired (service shutdown) releases the
    // continuation and the waiter hears of it.
    auto wait = std::make_shared<SleepWait>();
    std::weak_ptr<SleepWait> weakWait = wait;
    auto install = [this, held = std::move(wait), deadlineNanoseconds](CaptureContinuation<bool> continuation) mutable {
        // Runs once; the install step itself stays alive until the wait ends,
        // so it must not keep the wait.
        auto wait = std::move(held);
        std::lock_guard lock(wait->mutex);
        if (wait->cancelled) {
            continuation.resume(false);
            return;
        }
        wait->continuation = std::move(continuation);
        // schedule runs under the wait's mutex, so a timer that fires at once blocks in its
        // callback until the id is stored. This fixes the lock order: the wait's mutex first, then
        // the service's own.
        wait->timer = schedule(deadlineNanoseconds, [wait] {
            std::optional<CaptureContinuation<bool>> continuation;
            {
                std::lock_guard lock(wait->mutex);
                continuation.swap(wait->continuation);
            }
            if (continuation) continuation->resume(true);
        });
    };
    auto onCancel = [this, weakWait] {
        auto wait = weakWait.lock();
        if (!wait) return;
        std::optional<CaptureContinuation<bool>> continuation;
        std::optional<TimerId> timer;
        {
            std::lock_guard lock(wait->mutex);
            wait->cancelled = true;
            continuation.swap(wait->continuation);
            timer.swap(wait->timer);
        }
        if (timer) cancel(*timer);
        if (continuation) continuation->resume(false);
    };
    bool elapsed = false;
    try {
        elapsed = co_await withTaskCancellationHandler(withContinuation<bool>(std::move(install)), std::move(onCancel));
    } catch (const AbandonedContinuationError&) {
        // The service went away with the timer pending (runtime shutdown).
        elapsed = false;
    }
    co_return elapsed;
}

std::unique_ptr<CaptureTimerService> makeSystemTimerService(const boost::asio::any_io_executor& executor) {
    return std::make_unique<SystemTimerService>(executor);
}

}  // namespace CaptureFoundation
