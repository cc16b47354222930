#pragma once

// Helpers of the bounded-call, teardown, probe and recovery-loop tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "platform/unified_log/UnifiedLog.h"

namespace CaptureSourcesTestSupport {

struct RecordedEvent {
    std::string stage;
    std::string detail;
    bool isError = false;
    bool operator==(const RecordedEvent&) const = default;
};

// Installs itself as the diagnostics reporter (and a quiet unified-log
// backend) for its lifetime; `events(stage)` flushes and gives what was
// reported under that stage, in order.
class DiagnosticsRecorder final : public CaptureClientCore::CaptureDiagnosticsReporting,
                                  public std::enable_shared_from_this<DiagnosticsRecorder> {
public:
    static std::shared_ptr<DiagnosticsRecorder> install() {
        auto recorder = std::make_shared<DiagnosticsRecorder>();
        CapturePlatform::installUnifiedLogBackend(std::make_shared<CapturePlatform::UnifiedLogRecorder>());
        CaptureClientCore::CaptureDiagnostics::install(std::static_pointer_cast<CaptureDiagnosticsReporting>(recorder));
        return recorder;
    }
    static void uninstall() {
        CaptureClientCore::CaptureDiagnostics::flush();
        CaptureClientCore::CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>());
        CapturePlatform::installUnifiedLogBackend(nullptr);
    }

    void reportFailure(const std::string&, const std::string&, std::exception_ptr) override {}
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override {
        std::lock_guard lock(mutex_);
        events_.push_back({stage, detail, isError});
    }

    std::vector<RecordedEvent> events(const std::string& stage) {
        CaptureClientCore::CaptureDiagnostics::flush();
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> matching;
        for (const auto& e : events_) {
            if (e.stage == stage) matching.push_back(e);
        }
        return matching;
    }
    std::vector<std::string> details(const std::string& stage) {
        std::vector<std::string> result;
        for (const auto& e : events(stage)) result.push_back(e.detail);
        return result;
    }

private:
    std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

// Waits (a bounded real time) until `condition` holds: for work that real
// threads do.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A gate that work waits at until the test opens it. Going out of scope
// opens it and waits for the work still inside to leave, so a call that
// hangs at a gate on a test's stack never wakes into a destroyed gate.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() {
        open();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ == 0; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
        changed_.notify_all();
    }
    bool waitForWaiters(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace CaptureSourcesTestSupport
