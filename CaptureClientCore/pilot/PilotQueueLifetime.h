#pragma once

// The pilot tools write on serial queues of their own, and their jobs may
// outlive the object that queued them (a caller lets a recorder go at once;
// the last job lets it go on its own queue). Such a job must still not run
// while the process is exiting: it seals records with OpenSSL, whose state
// is freed by its exit handler.
//
// Such jobs are queued with `async` here: each holds an exit lease
// (`CaptureFoundation::SerialQueueExitLease`) until it has run and its
// captures are gone. At exit, static destruction waits until every lease
// has gone, before OpenSSL's own exit handler runs. The queues themselves
// are let go with `CaptureFoundation::releaseSerialQueue`.

#include <functional>
#include <memory>

#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore::PilotQueueLifetime {

// Queues `work` on `queue`, leased until it has run and been let go.
void async(CaptureFoundation::SerialQueue& queue, std::function<void()> work);

}  // namespace CaptureClientCore::PilotQueueLifetime
