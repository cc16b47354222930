#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"

#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureClientCore {

TaskCaptureRetrySleeper::TaskCaptureRetrySleeper(CaptureFoundation::CaptureRuntime& runtime)
    : timers_(runtime.timers()) {}

boost::asio::awaitable<void> TaskCaptureRetrySleeper::sleep(int64_t milliseconds) {
    if (milliseconds < 1) co_return;
    // Ends early, without an error, when the task is cancelled.
    co_await timers_.sleepFor(milliseconds);
}

}  // namespace CaptureClientCore
