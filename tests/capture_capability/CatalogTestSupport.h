#pragma once

// Shared pieces of the catalog and monitor tests: the in-process HAL they
// run on, a catalog that answers with given groups, and a counter of
// callbacks that a test can wait on.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/CapturableApplicationCatalog.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

namespace CaptureCapabilityTestSupport {

// The base of each test's machine: a HAL whose IO a test drives by hand.
struct ManualHALMachine {
    std::shared_ptr<CapturePlatform::InProcessCoreAudioHAL> hal =
        std::make_shared<CapturePlatform::InProcessCoreAudioHAL>(CapturePlatform::CoreAudioIOClock::manual);
};

class FixedApplicationCatalog final : public CaptureCapability::CapturableApplicationCatalog {
public:
    using CapturableApplicationCatalog::applicationProcessGroup;

    void set(const std::string& bundle, std::vector<uint32_t> objectIDs) {
        std::lock_guard lock(mutex_);
        CaptureCapability::ProcessGroup group{bundle, {}};
        for (uint32_t id : objectIDs) group.processes.push_back({id, 100, bundle, true, {}});
        groups_[bundle] = group;
    }
    void remove(const std::string& bundle) {
        std::lock_guard lock(mutex_);
        groups_.erase(bundle);
    }
    CaptureCapability::ProcessGroup applicationProcessGroup(const std::string& bundle) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        auto it = groups_.find(bundle);
        if (it == groups_.end()) throw CaptureCapability::CaptureCapabilityError::noCapturableProcessGroup(bundle);
        return it->second;
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, CaptureCapability::ProcessGroup> groups_;
    int calls_ = 0;
};

class CallCounter {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // A bounded wait for a delivery on another thread.
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

template <class F>
CaptureCapability::CaptureCapabilityError capabilityError(F&& f) {
    try {
        f();
    } catch (const CaptureCapability::CaptureCapabilityError& error) {
        return error;
    }
    ADD_FAILURE() << "no CaptureCapabilityError";
    return CaptureCapability::CaptureCapabilityError::captureNotRunning();
}

}  // namespace CaptureCapabilityTestSupport
