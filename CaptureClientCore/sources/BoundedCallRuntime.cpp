#include "CaptureClientCore/sources/BoundedCallRuntime.h"

#include <algorithm>
#include <limits>

#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureClientCore {

namespace {

constexpr uint64_t kNanosecondsPerMillisecond = 1'000'000;

// The owner calls running on this thread, so that a runtime ended from
// inside one does not wait for itself.
thread_local std::vector<const BoundedCallRuntime*> ownerCallsOnThisThread;

}  // namespace

// Owned only by the runtime's timers (one at a time: a timer that comes due
// early hands it to the next); the caller's handle is weak. When the last
// timer holding it goes unfired (the runtime ended), the alarm is told so.
class BoundedCallRuntime::Alarm {
public:
    Alarm(uint64_t deadline, std::function<void(bool)> fire) : deadline(deadline), fire_(std::move(fire)) {}
    ~Alarm() {
        if (fire_) fire_(false);
    }

    // Takes the closure: whoever gets it calls it, or drops it for a cancel.
    std::function<void(bool)> take() {
        std::lock_guard guard(lock);
        return std::exchange(fire_, nullptr);
    }
    bool isLive() {
        std::lock_guard guard(lock);
        return static_cast<bool>(fire_);
    }

    const uint64_t deadline;
    std::mutex lock;
    std::optional<uint64_t> timer;  // the runtime's timer holding the alarm now

private:
    std::function<void(bool)> fire_;
};

std::shared_ptr<BoundedCallRuntime> BoundedCallRuntime::create(CaptureFoundation::CaptureRuntime& runtime,
                                                               std::shared_ptr<const CaptureMonotonicClock> uptimeClock) {
    std::shared_ptr<BoundedCallRuntime> instance(new BoundedCallRuntime(runtime, std::move(uptimeClock)));
    std::weak_ptr<BoundedCallRuntime> weak = instance;
    instance->endHook_ = instance->lifetime_->addEndHook([weak] {
        if (auto self = weak.lock()) self->runtimeEnding();
    });
    if (!instance->endHook_) {
        std::lock_guard guard(instance->gateLock_);
        instance->ended_ = true;
    }
    return instance;
}

BoundedCallRuntime::BoundedCallRuntime(CaptureFoundation::CaptureRuntime& runtime,
                                       std::shared_ptr<const CaptureMonotonicClock> uptimeClock)
    : lifetime_(runtime.lifetime()), timers_(&runtime.timers()), uptimeClock_(std::move(uptimeClock)) {}

BoundedCallRuntime::~BoundedCallRuntime() {
    if (endHook_) lifetime_->removeEndHook(*endHook_);
}

uint64_t BoundedCallRuntime::uptimeNanoseconds() const { return uptimeClock_->nowNanoseconds(); }

uint64_t BoundedCallRuntime::deadlineAfter(int64_t milliseconds) const {
    const uint64_t span = static_cast<uint64_t>(std::max<int64_t>(milliseconds, 0));
    const uint64_t now = uptimeNanoseconds();
    if (span > (std::numeric_limits<uint64_t>::max() - now) / kNanosecondsPerMillisecond) {
        return std::numeric_limits<uint64_t>::max();
    }
    return now + span * kNanosecondsPerMillisecond;
}

int64_t BoundedCallRuntime::elapsedMilliseconds(uint64_t since) const {
    const uint64_t now = uptimeNanoseconds();
    if (now <= since) return 0;
    return static_cast<int64_t>((now - since) / kNanosecondsPerMillisecond);
}

bool BoundedCallRuntime::hasEnded() const {
    std::lock_guard guard(gateLock_);
    return ended_;
}

BoundedCallRuntime::AlarmHandle BoundedCallRuntime::arm(uint64_t deadline, std::function<void(bool)> fire) const {
    auto alarm = std::make_shared<Alarm>(deadline, std::move(fire));
    AlarmHandle handle = alarm;
    {
        // Listed before it is scheduled, under the same rule as `track`: an
        // end that has not begun yet will find it.
        std::lock_guard guard(adoptedLock_);
        bool ended = false;
        {
            std::lock_guard gate(gateLock_);
            ended = ended_;
        }
        if (ended) {
            alarm->take();
            return {};
        }
        if (alarms_.size() >= alarmPruneAt_) {
            std::erase_if(alarms_, [](const std::weak_ptr<Alarm>& weak) { return weak.expired(); });
            alarmPruneAt_ = std::max<std::size_t>(64, alarms_.size() * 2);
        }
        alarms_.push_back(alarm);
    }
    if (!schedule(alarm)) {
        alarm->take();  // nothing armed: not told either
        return {};
    }
    return handle;
}

bool BoundedCallRuntime::schedule(const std::shared_ptr<Alarm>& alarm) const {
    const uint64_t now = uptimeNanoseconds();
    const uint64_t remaining = alarm->deadline > now ? alarm->deadline - now : 0;
    auto self = shared_from_this();
    return lifetime_->deliver([&] {
        const int64_t start = timers_->nowNanoseconds();
        int64_t due = std::numeric_limits<int64_t>::max();
        if (remaining <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - start)) {
            due = start + static_cast<int64_t>(remaining);
        }
        std::lock_guard guard(alarm->lock);
        alarm->timer = timers_->schedule(due, [self, alarm] {
            if (!alarm->isLive()) return;  // cancelled
            if (self->uptimeNanoseconds() < alarm->deadline) {
                // Due on the continuous clock but not in uptime: the machine
                // slept. Wait for what remains (when the runtime has ended
                // meanwhile, the alarm goes with this timer and hears of it).
                self->schedule(alarm);
                return;
            }
            if (auto fire = alarm->take()) fire(true);
        });
    });
}

void BoundedCallRuntime::cancel(const AlarmHandle& handle) const {
    auto alarm = handle.lock();
    if (!alarm) return;  // fired, or gone with the runtime
    auto fire = alarm->take();
    std::optional<uint64_t> timer;
    {
        std::lock_guard guard(alarm->lock);
        timer = alarm->timer;
    }
    alarm.reset();
    fire = nullptr;
    if (timer) lifetime_->deliver([&] { timers_->cancel(*timer); });
}

std::optional<BoundedCallRuntime::OwnerCall> BoundedCallRuntime::enterOwnerCall() const {
    {
        std::lock_guard guard(gateLock_);
        if (ended_) return std::nullopt;
        ++ownerCallsRunning_;
    }
    ownerCallsOnThisThread.push_back(this);
    return OwnerCall(this);
}

BoundedCallRuntime::OwnerCall::~OwnerCall() {
    if (runtime_) runtime_->leaveOwnerCall();
}

void BoundedCallRuntime::leaveOwnerCall() const {
    auto& mine = ownerCallsOnThisThread;
    if (auto it = std::find(mine.rbegin(), mine.rend(), this); it != mine.rend()) mine.erase(std::next(it).base());
    {
        std::lock_guard guard(gateLock_);
        --ownerCallsRunning_;
    }
    gateIdle_.notify_all();
}

void BoundedCallRuntime::track(const std::shared_ptr<OneShotBase>& oneShot) const {
    {
        // The end is read under the list's lock: the end marks itself ended
        // before it takes the list, so a one-shot added here while it had
        // not is in the list it takes.
        std::lock_guard guard(adoptedLock_);
        bool ended = false;
        {
            std::lock_guard gate(gateLock_);
            ended = ended_;
        }
        if (!ended) {
            if (adopted_.size() >= pruneAt_) {
                std::erase_if(adopted_, [](const std::weak_ptr<OneShotBase>& weak) { return weak.expired(); });
                pruneAt_ = std::max<std::size_t>(64, adopted_.size() * 2);
            }
            adopted_.push_back(oneShot);
            return;
        }
    }
    oneShot->releaseAtEnd();
}

void BoundedCallRuntime::runtimeEnding() {
    {
        std::unique_lock guard(gateLock_);
        ended_ = true;
        const auto ownHere = static_cast<int64_t>(
            std::count(ownerCallsOnThisThread.begin(), ownerCallsOnThisThread.end(), this));
        gateIdle_.wait(guard, [&] { return ownerCallsRunning_ <= ownHere; });
    }
    std::vector<std::weak_ptr<OneShotBase>> adopted;
    std::vector<std::weak_ptr<Alarm>> alarms;
    {
        std::lock_guard guard(adoptedLock_);
        adopted.swap(adopted_);
        alarms.swap(alarms_);
    }
    // Pending alarms are told now rather than when the timers go: a waiter
    // blocked on one (on a queue the runtime's end may wait for) goes on.
    for (const auto& weak : alarms) {
        if (auto alarm = weak.lock()) {
            if (auto fire = alarm->take()) fire(false);
        }
    }
    for (const auto& weak : adopted) {
        if (auto oneShot = weak.lock()) oneShot->releaseAtEnd();
    }
}

}  // namespace CaptureClientCore
