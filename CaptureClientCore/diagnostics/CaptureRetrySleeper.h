#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace CaptureFoundation {
class CaptureRuntime;
class CaptureTimerService;
}  // namespace CaptureFoundation

namespace CaptureClientCore {

// The injected way every retry loop waits, so that tests control time.
class CaptureRetrySleeper {
public:
    virtual ~CaptureRetrySleeper() = default;

    // Waits `milliseconds`; returns nothing and never fails.
    virtual boost::asio::awaitable<void> sleep(int64_t milliseconds) = 0;
};

// The sleeper that really waits: a count below 1 returns at once; otherwise
// the calling task is suspended for that many milliseconds on the continuous
// clock (which keeps counting while the computer sleeps), with no tolerance.
// When the task is cancelled the sleep ends early and returns normally; the
// cancellation is not reported, so callers that must stop on cancellation
// test for it after the wait. Safe from any task or thread; it suspends only
// the calling task. It keeps no state besides the timer service it waits on.
class TaskCaptureRetrySleeper final : public CaptureRetrySleeper {
public:
    explicit TaskCaptureRetrySleeper(CaptureFoundation::CaptureTimerService& timers) : timers_(timers) {}
    explicit TaskCaptureRetrySleeper(CaptureFoundation::CaptureRuntime& runtime);

    boost::asio::awaitable<void> sleep(int64_t milliseconds) override;

private:
    CaptureFoundation::CaptureTimerService& timers_;
};

}  // namespace CaptureClientCore
