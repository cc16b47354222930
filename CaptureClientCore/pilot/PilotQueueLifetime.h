#pragma once

// The pilot tools write on serial queues of their own, and their jobs may
// outlive the object that queued them (a caller lets a recorder go at once;
// the last job lets it go on its own queue). Such a job must still not run
// while the process is exiting: it seals records with OpenSSL, whose state
// is freed by its exit handler.
//
// Such jobs are queued with `async` here: each holds a `Lease` until it has
// run and its captures are gone. At exit, static destruction waits until
// every lease has gone (at most `exitWait`), before OpenSSL's own exit
// handler runs.

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore::PilotQueueLifetime {

inline constexpr std::chrono::seconds exitWait{5};

class Lease {
public:
    Lease();
    ~Lease();
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

private:
    bool held_ = true;
};

// Queues `work` on `queue`, leased until it has run and been let go.
void async(CaptureFoundation::SerialQueue& queue, std::function<void()> work);

// Lets `queue` go: joined here, or, when called from one of the queue's
// own jobs, on a helper thread that holds a lease until the queue's thread
// has ended.
void release(std::unique_ptr<CaptureFoundation::SerialQueue> queue);

// Leases not yet gone (for tests).
int leasesHeld();

}  // namespace CaptureClientCore::PilotQueueLifetime
