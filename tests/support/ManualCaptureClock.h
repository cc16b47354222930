/*
 * Holds a time in an atomic and gives it back until a test changes it, one clock in signed
 * milliseconds and one in unsigned nanoseconds.
 */
#pragma once

// Clocks that tests set by hand. Safe to read and set from any thread.

#include <atomic>
#include <cstdint>

#include "CaptureClientCore/diagnostics/CaptureClock.h"

namespace CaptureTestSupport {

class ManualCaptureClock final : public CaptureClientCore::CaptureClock {
public:
    explicit ManualCaptureClock(int64_t milliseconds = 0) : milliseconds_(milliseconds) {}
    int64_t nowMilliseconds() const override { return milliseconds_.load(); }
    void set(int64_t milliseconds) { milliseconds_.store(milliseconds); }
    // A single atomic step, so advances from two threads both count: from 1000, adding 250 and 50
    // gives 1300. A negative value moves the clock back.
    void advance(int64_t milliseconds) { milliseconds_.fetch_add(milliseconds); }

private:
    std::atomic<int64_t> milliseconds_;
};

class ManualCaptureMonotonicClock final : public CaptureClientCore::CaptureMonotonicClock {
public:
    explicit ManualCaptureMonotonicClock(uint64_t nanoseconds = 0) : nanoseconds_(nanoseconds) {}
    uint64_t nowNanoseconds() const override { return nanoseconds_.load(); }
    void set(uint64_t nanoseconds) { nanoseconds_.store(nanoseconds); }
    // Unsigned, so use `set` to go back to an earlier reading.
    void advance(uint64_t nanoseconds) { nanoseconds_.fetch_add(nanoseconds); }

private:
    std::atomic<uint64_t> nanoseconds_;
};

}  // namespace CaptureTestSupport
