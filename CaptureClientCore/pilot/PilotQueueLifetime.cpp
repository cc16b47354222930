#include "CaptureClientCore/pilot/PilotQueueLifetime.h"

#include "foundation/async/SerialQueueRelease.h"

namespace CaptureClientCore::PilotQueueLifetime {
namespace {

// The work is let go before the lease: what it captured may be the last
// reference to the queue's owner.
struct LeasedWork {
    std::shared_ptr<CaptureFoundation::SerialQueueExitLease> lease;  // shared: queued work is copied
    std::function<void()> work;
    void operator()() {
        work();
        work = nullptr;
    }
};

}  // namespace

void async(CaptureFoundation::SerialQueue& queue, std::function<void()> work) {
    queue.async(LeasedWork{std::make_shared<CaptureFoundation::SerialQueueExitLease>(), std::move(work)});
}

}  // namespace CaptureClientCore::PilotQueueLifetime
