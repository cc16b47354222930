#pragma once

// Letting a serial queue go from wherever its last owner happens to be.
//
// An owner whose work runs on its own queue is often let go by that work:
// the last reference goes on the queue's own thread, which cannot join
// itself. `releaseSerialQueue` then hands the join to a helper thread
// instead of leaving the queue's thread to run on unowned:
//
// - the helper holds an exit lease: at exit, static destruction waits (at
//   most `kSerialQueueExitWait`) until every lease has gone, before
//   OpenSSL's own exit handler runs, so no queue thread ends after
//   OpenSSL's per-thread state was freed;
// - the returned handle tells when the queue's thread has ended, so an
//   owner's teardown can wait for it (`wait`), off that thread.
//
// Off the queue's thread the queue is simply destroyed there (joined).

#include <chrono>
#include <memory>

#include "foundation/async/SerialQueue.h"

namespace CaptureFoundation {

inline constexpr std::chrono::seconds kSerialQueueExitWait{5};

// Held by work that may still run on a queue thread while the process
// exits: static destruction waits (at most `kSerialQueueExitWait`) until
// every lease has gone, before OpenSSL's own exit handler runs.
class SerialQueueExitLease {
public:
    SerialQueueExitLease();
    ~SerialQueueExitLease();
    SerialQueueExitLease(SerialQueueExitLease&& other) noexcept;
    SerialQueueExitLease& operator=(SerialQueueExitLease&&) = delete;
    SerialQueueExitLease(const SerialQueueExitLease&) = delete;
    SerialQueueExitLease& operator=(const SerialQueueExitLease&) = delete;

private:
    bool held_ = true;
};

class SerialQueueRelease {
public:
    virtual ~SerialQueueRelease() = default;
    // True once the released reference is gone and, when it was the last
    // one, the queue's thread has ended.
    virtual bool isDone() const = 0;
    // Waits until `isDone`. Not on the released queue's thread.
    virtual void wait() const = 0;
};

// Drops `queue` (a reference others may still hold), joined here or by a
// leased helper when called on the queue's own thread.
std::shared_ptr<const SerialQueueRelease> releaseSerialQueue(std::shared_ptr<SerialQueue> queue);
std::shared_ptr<const SerialQueueRelease> releaseSerialQueue(std::unique_ptr<SerialQueue> queue);

// Exit leases not yet gone: release helpers and leased jobs (for tests).
int serialQueueExitLeasesHeld();

}  // namespace CaptureFoundation
