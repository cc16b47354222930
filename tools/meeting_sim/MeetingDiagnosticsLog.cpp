/*
 * Turns diagnostics reports into time-stamped text lines kept in memory until they are read or
 * written to a file. Both report methods go through add(), which stamps the line and then appends
 * it under the mutex that text() also takes. An Installation decides how long the log receives the
 * process's reports.
 */
#include "tools/meeting_sim/MeetingDiagnosticsLog.h"

#include <cstdio>
#include <span>

#include "tools/gateway_peer/CaptureGatewayPeerRecorder.h"

namespace CaptureTools {

MeetingDiagnosticsLog::MeetingDiagnosticsLog(std::function<int64_t()> meetingNanoseconds)
    : meetingNanoseconds_(std::move(meetingNanoseconds)) {}

void MeetingDiagnosticsLog::reportFailure(const std::string& stage, const std::string& code, std::exception_ptr) {
    add("failure " + stage + " " + code);
}

void MeetingDiagnosticsLog::reportEvent(const std::string& stage, const std::string& detail, bool isError) {
    add(std::string(isError ? "error " : "event ") + stage + " " + detail);
}

void MeetingDiagnosticsLog::add(const std::string& line) {
    // Read before the lock is taken, so the callback does not run under mutex_. Without a callback
    // the line is stamped 0.000.
    const int64_t nanoseconds = meetingNanoseconds_ ? meetingNanoseconds_() : 0;
    char at[32];
    std::snprintf(at, sizeof at, "%8.3f s  ", static_cast<double>(nanoseconds) / 1e9);
    std::lock_guard lock(mutex_);
    lines_.push_back(at + line + "\n");
}

std::string MeetingDiagnosticsLog::text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line;
    return out;
}

void MeetingDiagnosticsLog::write(const std::filesystem::path& path) const {
    const std::string content = text();
    writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

MeetingDiagnosticsLog::Installation::Installation(std::shared_ptr<MeetingDiagnosticsLog> log) {
    CaptureClientCore::CaptureDiagnostics::install(std::static_pointer_cast<CaptureClientCore::CaptureDiagnosticsReporting>(std::move(log)));
}

MeetingDiagnosticsLog::Installation::~Installation() {
    // Flushed while the log is still installed, so reports still queued reach it before the
    // reporter is cleared.
    CaptureClientCore::CaptureDiagnostics::flush();
    CaptureClientCore::CaptureDiagnostics::install(std::shared_ptr<CaptureClientCore::CaptureDiagnosticsReporting>());
}

void MeetingDiagnosticsLog::Installation::flush() const { CaptureClientCore::CaptureDiagnostics::flush(); }

}  // namespace CaptureTools
