#include "CaptureClientCore/pilot/PilotQueueLifetime.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace CaptureClientCore::PilotQueueLifetime {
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
        gone_.wait_for(lock, exitWait, [&] { return held_ == 0; });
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

ExitWait& exitWaitInstance() {
    static ExitWait instance;
    return instance;
}

}  // namespace

Lease::Lease() { exitWaitInstance().acquire(); }

Lease::~Lease() {
    if (held_) exitWaitInstance().releaseOne();
}

Lease::Lease(Lease&& other) noexcept : held_(other.held_) { other.held_ = false; }

namespace {

// The work is let go before the lease: what it captured may be the last
// reference to the queue's owner.
struct LeasedWork {
    std::shared_ptr<Lease> lease;  // shared: queued work is copied
    std::function<void()> work;
    void operator()() {
        work();
        work = nullptr;
    }
};

}  // namespace

void async(CaptureFoundation::SerialQueue& queue, std::function<void()> work) {
    queue.async(LeasedWork{std::make_shared<Lease>(), std::move(work)});
}

void release(std::unique_ptr<CaptureFoundation::SerialQueue> queue) {
    if (!queue) return;
    if (!queue->isCurrent()) {
        queue.reset();
        return;
    }
    // A queue cannot be joined from its own thread.
    std::thread([q = std::move(queue), held = Lease()]() mutable { q.reset(); }).detach();
}

int leasesHeld() { return exitWaitInstance().held(); }

}  // namespace CaptureClientCore::PilotQueueLifetime
