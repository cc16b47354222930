/*
 * Turns pairs of will-sleep and did-wake notifications into intervals for one handler. Starting
 * registers two observers, which record the sleep time and then, on waking, build the interval and
 * call the handler. Every start and stop raises a generation number under the lock, and each
 * observer carries the number it was registered with, so late notifications are dropped.
 */
#include "CaptureClientCore/sources/CaptureSleepWakeMonitor.h"

#include <algorithm>

#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

using CapturePlatform::WorkspaceNotification;
using CapturePlatform::WorkspaceNotificationKind;

namespace {

// Where every monitor's observers run. Never destroyed, so a monitor whose
// last reference goes away inside an observer does not end its own queue.
CaptureFoundation::SerialQueue& observerQueue() {
    static auto* queue = new CaptureFoundation::SerialQueue("com.kelbrin.capture.sleep-wake");
    return *queue;
}

}  // namespace

std::shared_ptr<MacOSCaptureSleepWakeMonitor> MacOSCaptureSleepWakeMonitor::create(
    std::shared_ptr<CapturePlatform::Workspace> notificationCenter, std::shared_ptr<const CaptureMonotonicClock> clock) {
    return std::make_shared<MacOSCaptureSleepWakeMonitor>(std::move(notificationCenter), std::move(clock));
}

// A null clock is replaced by the system one, so the record methods read it unchecked. A null
// notification center stays null, and start then registers nothing.
MacOSCaptureSleepWakeMonitor::MacOSCaptureSleepWakeMonitor(std::shared_ptr<CapturePlatform::Workspace> notificationCenter,
                                                           std::shared_ptr<const CaptureMonotonicClock> clock)
    : notificationCenter_(std::move(notificationCenter)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemCaptureMonotonicClock>()) {}

MacOSCaptureSleepWakeMonitor::~MacOSCaptureSleepWakeMonitor() { stop(); }

void MacOSCaptureSleepWakeMonitor::start(Handler onSleepWake) {
    stop();
    uint64_t generation;
    {
        std::lock_guard guard(lock_);
        // On a new monitor the stop above makes this 1 and the increment makes it 2. The observers
        // carry 2, and the next stop moves to 3, which silences them.
        generation = ++generation_;
        onSleepWake_ = std::move(onSleepWake);
    }
    if (!notificationCenter_) {
        return;
    }
    std::weak_ptr<MacOSCaptureSleepWakeMonitor> weak = weak_from_this();
    auto& queue = observerQueue();
    auto willSleep = notificationCenter_->addObserver(&queue, [weak, generation](const WorkspaceNotification& n) {
        if (n.kind != WorkspaceNotificationKind::willSleep) return;
        if (auto monitor = weak.lock()) monitor->recordSleep(generation);
    });
    auto didWake = notificationCenter_->addObserver(&queue, [weak, generation](const WorkspaceNotification& n) {
        if (n.kind != WorkspaceNotificationKind::didWake) return;
        if (auto monitor = weak.lock()) monitor->recordWake(generation);
    });
    bool keep;
    {
        std::lock_guard guard(lock_);
        // The lock was free during registration, so another start or stop may have run without
        // seeing these tokens. They must then be removed here, or they would stay registered.
        keep = generation_ == generation && onSleepWake_ != nullptr;
        if (keep) {
            observerTokens_ = {willSleep, didWake};
        }
    }
    if (!keep) {
        notificationCenter_->removeObserver(willSleep);
        notificationCenter_->removeObserver(didWake);
    }
}

void MacOSCaptureSleepWakeMonitor::stop() {
    std::vector<CapturePlatform::WorkspaceObserverToken> tokens;
    // Declared outside the locked block so that the old handler, and whatever it captured, is
    // destroyed after the non-recursive lock is released.
    Handler released;
    {
        std::lock_guard guard(lock_);
        ++generation_;
        tokens.swap(observerTokens_);
        sleepStartedAtHostTimeNanoseconds_.reset();
        released = std::move(onSleepWake_);
        onSleepWake_ = nullptr;
    }
    if (notificationCenter_) {
        for (auto token : tokens) notificationCenter_->removeObserver(token);
    }
}

void MacOSCaptureSleepWakeMonitor::recordSleep(uint64_t generation) {
    std::lock_guard guard(lock_);
    if (generation_ == generation && onSleepWake_) {
        sleepStartedAtHostTimeNanoseconds_ = clock_->nowNanoseconds();
    }
}

void MacOSCaptureSleepWakeMonitor::recordWake(uint64_t generation) {
    Handler handler;
    CaptureSleepWakeInterval interval;
    {
        std::lock_guard guard(lock_);
        if (generation_ != generation || !sleepStartedAtHostTimeNanoseconds_ || !onSleepWake_) {
            return;
        }
        const uint64_t started = *sleepStartedAtHostTimeNanoseconds_;
        const uint64_t ended = clock_->nowNanoseconds();
        // Clearing the start means a second wake without a new sleep reports nothing.
        sleepStartedAtHostTimeNanoseconds_.reset();
        // A clock reading below the start gives an empty interval: 500 then 480 becomes 500 to
        // 500.
        interval = {started, std::max(started, ended)};
        // Calling a copy lets the handler call stop, which empties the member, without destroying
        // the function being run.
        handler = onSleepWake_;
    }
    handler(interval);
}

}  // namespace CaptureClientCore
