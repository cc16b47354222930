/*
 * Gathers diagnostics in memory so that tests can look at them by stage. `install` makes a
 * recorder the process-wide reporter and puts a recording backend behind the unified log;
 * `uninstall` takes both out again. In between, reports land in one list under a mutex, and
 * `events` and `details` read copies of it after flushing what is still queued.
 */
#pragma once

// A diagnostics reporter for tests: collects every event and failure for
// its lifetime, by stage, and keeps the unified log quiet meanwhile.

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "platform/unified_log/UnifiedLog.h"

namespace CaptureTestSupport {

struct RecordedDiagnosticsEvent {
    std::string stage;
    // For a failure this holds its code.
    std::string detail;
    bool isError = false;
    bool operator==(const RecordedDiagnosticsEvent&) const = default;
};

class CaptureDiagnosticsRecorder final : public CaptureClientCore::CaptureDiagnosticsReporting {
public:
    // The returned pointer is the test's handle for queries; the diagnostics side is given the
    // same object, so what it reports shows up here.
    static std::shared_ptr<CaptureDiagnosticsRecorder> install() {
        auto recorder = std::make_shared<CaptureDiagnosticsRecorder>();
        CapturePlatform::installUnifiedLogBackend(std::make_shared<CapturePlatform::UnifiedLogRecorder>());
        CaptureClientCore::CaptureDiagnostics::install(
            std::static_pointer_cast<CaptureClientCore::CaptureDiagnosticsReporting>(recorder));
        return recorder;
    }
    // Flushes first, while the recorder is still the reporter, so that queued entries reach it and
    // not the empty reporter set next.
    static void uninstall() {
        CaptureClientCore::CaptureDiagnostics::flush();
        CaptureClientCore::CaptureDiagnostics::install(std::shared_ptr<CaptureClientCore::CaptureDiagnosticsReporting>());
        CapturePlatform::installUnifiedLogBackend(nullptr);
    }
    // The exception itself is dropped: a failure is kept as its stage and code, with `isError`
    // set, and so compares like an error event with that detail.
    void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr) override {
        std::lock_guard lock(mutex_);
        events_.push_back({stage, code, true});
    }
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override {
        std::lock_guard lock(mutex_);
        events_.push_back({stage, detail, isError});
    }
    // What reached the reporter for `stage` so far, in order (queued
    // diagnostics flushed first).
    std::vector<RecordedDiagnosticsEvent> events(const std::string& stage) {
        // The flush comes before the lock: delivery ends in `reportEvent` or `reportFailure`,
        // which take the same non-recursive mutex, so flushing with it held would deadlock.
        CaptureClientCore::CaptureDiagnostics::flush();
        std::lock_guard lock(mutex_);
        std::vector<RecordedDiagnosticsEvent> matching;
        for (const auto& e : events_) {
            if (e.stage == stage) matching.push_back(e);
        }
        return matching;
    }
    // Flushes and filters through `events`, so the order is the same and repeated details stay
    // repeated.
    std::vector<std::string> details(const std::string& stage) {
        std::vector<std::string> out;
        for (const auto& e : events(stage)) out.push_back(e.detail);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<RecordedDiagnosticsEvent> events_;
};

}  // namespace CaptureTestSupport
