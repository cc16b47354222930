#pragma once

// The engine's diagnostics events and failures during a meeting run, one
// line each, led by the meeting time (seconds since the meeting's first
// frame, on the engine's clock) at which the line reached the log.
// Installed as the process's diagnostics reporter while it is in use (see
// MeetingDiagnosticsLog::Installation); its lines are written out as the
// run's other outputs are: a 0600 file replaced atomically.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"

namespace CaptureTools {

class MeetingDiagnosticsLog final : public CaptureClientCore::CaptureDiagnosticsReporting {
public:
    // `meetingNanoseconds` gives the meeting's time; it is called from the
    // diagnostics' own thread.
    explicit MeetingDiagnosticsLog(std::function<int64_t()> meetingNanoseconds);

    void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr error) override;
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override;

    // The lines so far, each ending in a newline ("   8.130 s  event gateway_reconnect ...").
    std::string text() const;
    // Writes text() to `path` (see writeFileAtomically). Throws std::system_error.
    void write(const std::filesystem::path& path) const;

    // Installs a log as the diagnostics reporter for the scope's life; the
    // scope's end lets the reporter's queue run out and installs none.
    class Installation {
    public:
        explicit Installation(std::shared_ptr<MeetingDiagnosticsLog> log);
        ~Installation();
        Installation(const Installation&) = delete;
        Installation& operator=(const Installation&) = delete;
        // Lets every line reported so far reach the log.
        void flush() const;
    };

private:
    void add(const std::string& line);

    std::function<int64_t()> meetingNanoseconds_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace CaptureTools
