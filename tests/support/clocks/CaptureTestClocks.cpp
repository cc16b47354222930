/*
 * Builds a wall clock, an uptime clock and a continuous clock over the virtual time of one test
 * runtime. Moving the runtime moves the clocks, as they compute their reading from that shared
 * time when asked. Each clock shares ownership of the time, so it can still be read once the
 * runtime is gone, while calls that need the runtime then throw.
 */
#include "tests/support/clocks/CaptureTestClocks.h"

#include <stdexcept>

namespace CaptureTestSupport {

namespace {

using CaptureFoundation::CaptureVirtualTime;

// Nanoseconds of the virtual time as host time (never below 0).
uint64_t hostNanoseconds(int64_t nanoseconds) { return nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds) : 0; }

// Whole milliseconds of a span of nanoseconds, rounded toward minus infinity.
int64_t floorMilliseconds(int64_t nanoseconds) {
    // Division truncates toward zero, so a negative remainder needs one less: -1'500'000 ns gives
    // -1 with remainder -500'000, and so -2.
    int64_t milliseconds = nanoseconds / 1'000'000;
    if (nanoseconds % 1'000'000 < 0) milliseconds -= 1;
    return milliseconds;
}

class VirtualWallClock final : public CaptureClientCore::CaptureClock {
public:
    VirtualWallClock(std::shared_ptr<const CaptureVirtualTime> time, int64_t startWall, int64_t startContinuous,
                     std::shared_ptr<std::atomic<int64_t>> adjustment)
        : time_(std::move(time)), startWall_(startWall), startContinuous_(startContinuous), adjustment_(std::move(adjustment)) {}

    int64_t nowMilliseconds() const override {
        // The start reading plus the continuous time passed since, plus the adjustment. From
        // 1'700'000'000'000, after 250 ms and an adjustment of -1000, it reads 1'699'999'999'250.
        return startWall_ + floorMilliseconds(time_->nowNanoseconds() - startContinuous_) + adjustment_->load();
    }

private:
    const std::shared_ptr<const CaptureVirtualTime> time_;
    const int64_t startWall_;
    const int64_t startContinuous_;
    // Shared with the CaptureTestClocks that made the clock, so `adjustWallClock` takes effect on
    // clocks already handed out.
    const std::shared_ptr<std::atomic<int64_t>> adjustment_;
};

class VirtualUptimeClock final : public CaptureClientCore::CaptureMonotonicClock {
public:
    explicit VirtualUptimeClock(std::shared_ptr<const CaptureVirtualTime> time) : time_(std::move(time)) {}
    uint64_t nowNanoseconds() const override { return hostNanoseconds(time_->uptimeNanoseconds()); }

private:
    const std::shared_ptr<const CaptureVirtualTime> time_;
};

class VirtualContinuousHostClock final : public CaptureClientCore::CaptureMonotonicClock {
public:
    explicit VirtualContinuousHostClock(std::shared_ptr<const CaptureVirtualTime> time) : time_(std::move(time)) {}
    uint64_t nowNanoseconds() const override { return hostNanoseconds(time_->nowNanoseconds()); }

private:
    const std::shared_ptr<const CaptureVirtualTime> time_;
};

}  // namespace

CaptureTestClocks::CaptureTestClocks() : CaptureTestClocks(Start{}) {}

CaptureTestClocks::CaptureTestClocks(Start start)
    : runtime_(std::make_unique<CaptureFoundation::CaptureTestRuntime>(start.continuousNanoseconds)),
      wallAdjustment_(std::make_shared<std::atomic<int64_t>>(0)) {
    // The clocks take their own shares of this time, which is what lets them outlive the runtime.
    const auto& time = runtime_->virtualTime();
    wall_ = std::make_shared<VirtualWallClock>(time, start.wallMilliseconds, start.continuousNanoseconds, wallAdjustment_);
    monotonic_ = std::make_shared<VirtualUptimeClock>(time);
    continuous_ = std::make_shared<VirtualContinuousHostClock>(time);
}

CaptureTestClocks::~CaptureTestClocks() = default;

CaptureFoundation::CaptureTestRuntime& CaptureTestClocks::runtime() const {
    // Guards the calls that go through the runtime, turning use after `destroyRuntime` into an
    // exception instead of a null dereference.
    if (!runtime_) throw std::logic_error("CaptureTestClocks: the runtime was destroyed");
    return *runtime_;
}

void CaptureTestClocks::advance(int64_t milliseconds) { runtime().advance(milliseconds); }

void CaptureTestClocks::sleep(int64_t milliseconds) { runtime().suspend(milliseconds); }

// Touches neither the runtime nor the other clocks, so no timer moves, and it works after
// `destroyRuntime` too.
void CaptureTestClocks::adjustWallClock(int64_t milliseconds) { wallAdjustment_->fetch_add(milliseconds); }

std::size_t CaptureTestClocks::runUntilIdle() { return runtime().runUntilIdle(); }

bool CaptureTestClocks::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds realLimit) {
    return runtime().runUntil(condition, realLimit);
}

// reset clears the pointer before it deletes the runtime, so a hook that calls `runtime()` during
// the destruction gets the logic_error. A second call does nothing.
void CaptureTestClocks::destroyRuntime() { runtime_.reset(); }

}  // namespace CaptureTestSupport
