#pragma once

#include <atomic>
#include <thread>

#include "capture_capability/CaptureAudioCallbackHandoff.h"

namespace CaptureCapabilityTestSupport {

// A state lock the test can hold, so that offers find it busy. While
// patient (the default), a try-lock waits for the lock instead of failing,
// so that offers never collide with the worker's brief holds and results
// are deterministic; an impatient one fails at once when the lock is held
// (also by the trying thread itself).
class TestStateLock final : public CaptureCapability::CaptureAudioCallbackStateLocking {
public:
    void lockState() override {
        bool expected = false;
        while (!locked_.compare_exchange_weak(expected, true)) {
            expected = false;
            std::this_thread::yield();
        }
    }
    bool tryLockState() override {
        if (patient_.load()) {
            lockState();
            return true;
        }
        bool expected = false;
        return locked_.compare_exchange_strong(expected, true);
    }
    void unlockState() override { locked_.store(false); }
    void setPatient(bool patient) { patient_.store(patient); }

private:
    std::atomic<bool> locked_{false};
    std::atomic<bool> patient_{true};
};

}  // namespace CaptureCapabilityTestSupport
