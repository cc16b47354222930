/*
 * Drives a runtime by hand on a virtual clock, so that timer-dependent code runs without waiting
 * for real time. The timer service keeps pending callbacks ordered by deadline, and nothing fires
 * by itself: the runtime's loops poll the io_context and pull due timers one at a time. Advancing
 * and suspending first drain ready work, then move the clock, then drain again; both go through
 * the same idle loop. The clock object is shared, while the timer map has its own mutex, which is
 * not held while a callback runs.
 */
#include "foundation/async/CaptureTestRuntime.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace CaptureFoundation {

// A target at or before the present is ignored, so time never runs backwards. Uptime gets the
// difference, not the target, which preserves the gap left by earlier suspends: with continuous
// 300 and uptime 100, moving to 350 gives uptime 150.
void CaptureVirtualTime::advanceTo(int64_t continuous) {
    const int64_t now = continuous_.load(std::memory_order_relaxed);
    if (continuous <= now) return;
    // Another thread may see uptime moved a moment before the continuous
    // clock; the test thread, which moves both, sees them together.
    uptime_.fetch_add(continuous - now, std::memory_order_acq_rel);
    continuous_.store(continuous, std::memory_order_release);
}

void CaptureVirtualTime::suspendUntil(int64_t continuous) {
    if (continuous > continuous_.load(std::memory_order_relaxed)) continuous_.store(continuous, std::memory_order_release);
}

class VirtualTimerService final : public CaptureTimerService {
public:
    explicit VirtualTimerService(int64_t start) : time_(std::make_shared<CaptureVirtualTime>(start)) {}

    ~VirtualTimerService() override {
        // The callbacks are destroyed after the lock is released, while the members still exist,
        // so a capture whose destructor calls back into this service finds an empty map rather
        // than a held mutex.
        std::multimap<Key, Entry> entries;
        {
            std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
    }

    const ContinuousClock& clock() const override { return *time_; }

    TimerId schedule(int64_t deadlineNanoseconds, std::function<void()> fire) override {
        std::lock_guard lock(mutex_);
        TimerId id = nextId_++;
        // The id in the key breaks ties: timers with equal deadlines fire in the order they were
        // scheduled.
        entries_.emplace(Key{deadlineNanoseconds, id}, Entry{id, std::move(fire)});
        return id;
    }

    bool cancel(TimerId id) override {
        // Declared before the lock so that it is destroyed after the unlock; the callback's
        // captures may run code that needs this mutex.
        std::function<void()> released;
        std::lock_guard lock(mutex_);
        // Scans linearly because the map is ordered by deadline and the caller has only the id.
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.id == id) {
                released = std::move(it->second.fire);
                entries_.erase(it);
                return true;
            }
        }
        return false;
    }

    // Fires the earliest timer due at the current time. False when none is.
    bool fireOneDue() {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty() || entries_.begin()->first.first > time_->nowNanoseconds()) return false;
            // Removed before it is called, so the callback may schedule or cancel timers, and
            // cancelling its own id returns false.
            fire = std::move(entries_.begin()->second.fire);
            entries_.erase(entries_.begin());
        }
        fire();
        return true;
    }

    std::optional<int64_t> nextDeadline() const {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return std::nullopt;
        return entries_.begin()->first.first;
    }

    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    void setNow(int64_t now) { time_->advanceTo(now); }
    void suspendUntil(int64_t now) { time_->suspendUntil(now); }
    const std::shared_ptr<const CaptureVirtualTime>& time() const { return constTime_; }

private:
    using Key = std::pair<int64_t, TimerId>;
    struct Entry {
        TimerId id;
        std::function<void()> fire;
    };

    std::shared_ptr<CaptureVirtualTime> time_;
    // Initialized from `time_`, so it must stay declared after it. It lets `time()` return a
    // reference to a pointer-to-const.
    std::shared_ptr<const CaptureVirtualTime> constTime_ = time_;
    mutable std::mutex mutex_;
    std::multimap<Key, Entry> entries_;
    TimerId nextId_ = 1;
};

CaptureTestRuntime::CaptureTestRuntime(int64_t startNanoseconds)
    : CaptureRuntime(ManualDriving{}, std::make_unique<VirtualTimerService>(startNanoseconds)),
      startNanoseconds_(startNanoseconds) {}

CaptureTestRuntime::~CaptureTestRuntime() = default;

VirtualTimerService& CaptureTestRuntime::virtualTimers() const {
    return static_cast<VirtualTimerService&>(timers());
}

std::size_t CaptureTestRuntime::runUntilIdle() {
    auto& io = ioContext();
    std::size_t count = 0;
    for (;;) {
        // An io_context that ran out of work is stopped, and poll would then return 0 without
        // running later posts.
        if (io.stopped()) io.restart();
        std::size_t ran = io.poll();
        count += ran;
        // One timer per pass, so the work it releases runs before the next timer fires. The loop
        // ends only after a pass with neither handlers nor a due timer.
        if (virtualTimers().fireOneDue()) {
            ++count;
            continue;
        }
        if (ran == 0) break;
    }
    return count;
}

void CaptureTestRuntime::advance(int64_t milliseconds) {
    // Ready work runs at the old time first, so sleeps it starts count from before the move.
    runUntilIdle();
    if (milliseconds < 1) return;
    int64_t target = timers().deadlineAfter(milliseconds);
    // The next deadline is read afresh each pass, so timers added on the way count too: a timer
    // rearmed every 100 ms, advanced by 250, fires at 100 and 200, and the clock then ends at 250.
    for (;;) {
        std::optional<int64_t> next = virtualTimers().nextDeadline();
        if (!next || *next > target) break;
        if (*next > nowNanoseconds()) virtualTimers().setNow(*next);
        runUntilIdle();
    }
    virtualTimers().setNow(target);
    runUntilIdle();
}

void CaptureTestRuntime::suspend(int64_t milliseconds) {
    runUntilIdle();
    if (milliseconds < 1) return;
    // The clock jumps in one step, so timers due at 100 and 200 in a 300 ms suspend both see 300
    // when they fire.
    virtualTimers().suspendUntil(timers().deadlineAfter(milliseconds));
    runUntilIdle();
}

bool CaptureTestRuntime::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds realLimit) {
    auto limit = std::chrono::steady_clock::now() + realLimit;
    auto& io = ioContext();
    for (;;) {
        runUntilIdle();
        if (condition()) return true;
        // Checked after the condition, so even a zero limit gives the condition one chance.
        if (std::chrono::steady_clock::now() >= limit) return false;
        if (io.stopped()) io.restart();
        // Waits in short slices so that a condition changed by another thread without posting work
        // is still noticed.
        io.run_one_for(std::chrono::milliseconds(1));
    }
}

int64_t CaptureTestRuntime::nowNanoseconds() const { return timers().nowNanoseconds(); }

int64_t CaptureTestRuntime::uptimeNanoseconds() const { return virtualTimers().time()->uptimeNanoseconds(); }

const std::shared_ptr<const CaptureVirtualTime>& CaptureTestRuntime::virtualTime() const { return virtualTimers().time(); }

int64_t CaptureTestRuntime::elapsedMilliseconds() const {
    return elapsedWholeMilliseconds(startNanoseconds_, nowNanoseconds());
}

std::size_t CaptureTestRuntime::pendingTimerCount() const { return virtualTimers().pendingCount(); }

void CaptureTestRuntime::waitUntilFinished(const CaptureTaskState& task) {
    // Uses the default real-time limit, so a task waiting on a virtual timer not yet due throws
    // only after that limit has passed.
    if (!runUntil([&] { return task.isFinished(); })) {
        throw std::logic_error("CaptureTestRuntime::blockOn: the task did not finish without moving virtual time");
    }
}

}  // namespace CaptureFoundation
