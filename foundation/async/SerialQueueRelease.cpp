/*
 * Drops a reference to a serial queue from any thread, including the queue's own, and returns an
 * object that tells when that is done. Off the queue's thread the reference goes at once; on it, a
 * detached helper drops it and then marks the release finished. Each helper holds a lease counted
 * by a process-wide ExitWait, whose destructor delays exit until the count is zero or the time
 * limit passes.
 */
#include "foundation/async/SerialQueueRelease.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace CaptureFoundation {
namespace {

class ExitWait {
public:
    ExitWait() {
        // OpenSSL registers its exit handler on its first initialisation;
        // doing that here puts it before this object's destructor in the
        // exit order, so the destructor runs first.
        OPENSSL_init_crypto(0, nullptr);
    }
    ~ExitWait() {
        std::unique_lock lock(mutex_);
        gone_.wait_for(lock, kSerialQueueExitWait, [&] { return held_ == 0; });
    }
    void acquire() {
        std::lock_guard lock(mutex_);
        ++held_;
    }
    void releaseOne() {
        std::lock_guard lock(mutex_);
        if (--held_ == 0) gone_.notify_all();
    }
    int held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::mutex mutex_;
    std::condition_variable gone_;
    int held_ = 0;
};

ExitWait& exitWait() {
    // Built on the first call, which also fixes its place in the exit order.
    static ExitWait instance;
    return instance;
}

class Release final : public SerialQueueRelease {
public:
    explicit Release(bool done) : done_(done) {}
    bool isDone() const override {
        std::lock_guard lock(mutex_);
        return done_;
    }
    void wait() const override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_; });
    }
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool done_;
};

}  // namespace

SerialQueueExitLease::SerialQueueExitLease() { exitWait().acquire(); }

SerialQueueExitLease::~SerialQueueExitLease() {
    // A moved-from lease no longer holds, so one acquire is matched by one release.
    if (held_) exitWait().releaseOne();
}

SerialQueueExitLease::SerialQueueExitLease(SerialQueueExitLease&& other) noexcept : held_(other.held_) {
    other.held_ = false;
}

namespace {

template <class Pointer>
std::shared_ptr<const SerialQueueRelease> release(Pointer queue) {
    if (!queue || !queue->isCurrent()) {
        // If this was the last reference, the queue's destructor runs here, and the call blocks
        // until all queued work has run.
        queue.reset();
        return std::make_shared<Release>(true);
    }
    // The lease below is taken on the calling thread, before the helper starts, and given back
    // when the helper's closure is destroyed, after finish().
    auto release = std::make_shared<Release>(false);
    // A queue cannot be joined from its own thread: a helper joins it,
    // leased so that exit waits for it.
    std::thread([queue = std::move(queue), release, lease = SerialQueueExitLease()]() mutable {
        queue.reset();
        release->finish();
    }).detach();
    return release;
}

}  // namespace

std::shared_ptr<const SerialQueueRelease> releaseSerialQueue(std::shared_ptr<SerialQueue> queue) {
    return release(std::move(queue));
}

std::shared_ptr<const SerialQueueRelease> releaseSerialQueue(std::unique_ptr<SerialQueue> queue) {
    return release(std::move(queue));
}

int serialQueueExitLeasesHeld() { return exitWait().held(); }

}  // namespace CaptureFoundation
