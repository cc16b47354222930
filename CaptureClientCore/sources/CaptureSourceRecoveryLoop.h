#pragma once

// Brings a running source back after it lost its capture path and a direct
// restart failed: calls the source's attempt again and again, pausing
// before each call (the first one too) for a delay that doubles up to a
// cap, until an attempt reports success or the loop is cancelled. It never
// gives up on its own: `maxAttempts` only stops the growth of the pause.
//
// The loop runs as a top-level task on the runtime and holds the loop
// object weakly until its first step; the attempt runs on the task's
// executor, so an owner that touches its own state from it serializes that
// itself. start, cancel and the task's own ending may race freely.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "foundation/Uuid.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureFoundation {
class CaptureRuntime;
class CaptureRuntimeLifetime;
}

namespace CaptureClientCore {

class CaptureSourceRecoveryLoop : public std::enable_shared_from_this<CaptureSourceRecoveryLoop> {
public:
    // true: capturing again, or nothing left to do; false: try again.
    using Attempt = std::function<boost::asio::awaitable<bool>()>;

    // `runtime` and `sleeper` must outlive the loop's task.
    static std::shared_ptr<CaptureSourceRecoveryLoop> create(CaptureFoundation::CaptureRuntime& runtime,
                                                             CaptureRetryPolicy policy,
                                                             std::shared_ptr<CaptureRetrySleeper> sleeper);

    // Starts the loop unless one runs (the running loop keeps its attempt).
    // Once the runtime has ended (work of a source finishing as the runtime
    // goes), nothing starts.
    void start(Attempt attempt);
    // Stops the running loop, if any; a pause or attempt in progress runs to
    // its end and the loop then ends without calling the attempt again.
    void cancel();

    bool isRunning() const;
    const CaptureRetryPolicy& policy() const { return policy_; }

private:
    CaptureSourceRecoveryLoop(CaptureFoundation::CaptureRuntime& runtime, CaptureRetryPolicy policy,
                              std::shared_ptr<CaptureRetrySleeper> sleeper);

    static boost::asio::awaitable<void> body(std::weak_ptr<CaptureSourceRecoveryLoop> weak, Attempt attempt,
                                             CaptureFoundation::Uuid generation);
    void clearCompletedTask(const CaptureFoundation::Uuid& generation);

    CaptureFoundation::CaptureRuntime& runtime_;  // only through `lifetime_`
    const std::shared_ptr<CaptureFoundation::CaptureRuntimeLifetime> lifetime_;
    const CaptureRetryPolicy policy_;
    const std::shared_ptr<CaptureRetrySleeper> sleeper_;
    mutable std::mutex lock_;
    std::optional<CaptureFoundation::CaptureTask<void>> task_;
    std::optional<CaptureFoundation::Uuid> generation_;
};

}  // namespace CaptureClientCore
