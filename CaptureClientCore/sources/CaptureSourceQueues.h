#pragma once

// The end of a native source's serial queues.
//
// A source's structural work runs on its own queues and holds the source
// while it runs, so when the owner lets the source go during such work, the
// source ends on one of its own queues, which cannot join itself there. And
// a piece of that work may be waiting (for a bounded platform call) when the
// app destroys the runtime. Neither may leave work of the source running
// against a runtime that is gone:
//
// - At the runtime's end (a hook registered after the source's bounded-call
//   runtimes, whose waits the runtime's end has then already ended), the
//   queues still alive are run empty: the work on them ends while the
//   runtime still exists, the source with it when that work held the last
//   reference, and a queue released from its own thread is waited for.
// - `release` lets the queues go from the source's destructor: joined there,
//   or, on one of their own threads, by a leased helper (see
//   SerialQueueRelease.h) that the runtime's end waits for.
//
// A queue may still be held by a hung platform call's worker, which delivers
// its late answer there; that queue then ends when the worker returns, and
// touches nothing of the runtime once it has ended.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/async/SerialQueue.h"
#include "foundation/async/SerialQueueRelease.h"

namespace CaptureFoundation {
class CaptureRuntime;
class CaptureRuntimeLifetime;
}  // namespace CaptureFoundation

namespace CaptureClientCore {

class CaptureSourceQueues {
public:
    // Create it after every bounded-call runtime the queues' work waits on.
    CaptureSourceQueues(CaptureFoundation::CaptureRuntime& runtime,
                        std::vector<std::shared_ptr<CaptureFoundation::SerialQueue>> queues);
    ~CaptureSourceQueues();
    CaptureSourceQueues(const CaptureSourceQueues&) = delete;
    CaptureSourceQueues& operator=(const CaptureSourceQueues&) = delete;

    // True on a thread of one of the queues.
    bool isCurrent() const;

    // Lets the source's references to its queues go (they must be the ones
    // given at construction).
    void release(std::vector<std::shared_ptr<CaptureFoundation::SerialQueue>> queues);

private:
    struct State {
        std::mutex lock;
        std::vector<std::weak_ptr<CaptureFoundation::SerialQueue>> queues;
        std::vector<std::shared_ptr<const CaptureFoundation::SerialQueueRelease>> releases;
        void runtimeEnding();
    };

    const std::shared_ptr<CaptureFoundation::CaptureRuntimeLifetime> lifetime_;
    const std::shared_ptr<State> state_;
    std::optional<uint64_t> endHook_;
};

}  // namespace CaptureClientCore
