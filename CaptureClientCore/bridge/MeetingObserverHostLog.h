#pragma once

// The native-messaging host's own small log: "host.log" in the host's
// rendezvous directory with one rotated predecessor "host.log.1". Each
// record is one line (UTC timestamp with milliseconds, event name, detail),
// appended with a single open, write and close. Safe to call from any
// thread; every failure is silent (a line is dropped when the directory is
// not private to the user).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "CaptureClientCore/diagnostics/CaptureClock.h"

namespace CaptureClientCore {

class MeetingObserverHostLog {
public:
    static constexpr int64_t defaultByteLimit = 262144;
    static constexpr int64_t minimumByteLimit = 1024;
    static constexpr std::string_view fileName = "host.log";
    static constexpr std::string_view rotatedFileName = "host.log.1";

    // Touches no file. The byte limit is at least 1024.
    MeetingObserverHostLog(std::filesystem::path directory, int64_t byteLimit,
                           std::shared_ptr<const CaptureClock> clock);

    MeetingObserverHostLog(const MeetingObserverHostLog&) = delete;
    MeetingObserverHostLog& operator=(const MeetingObserverHostLog&) = delete;

    // Writes "<timestamp> <event>[ <detail>]\n". Never fails.
    void record(std::string_view event, std::string_view detail);

    std::filesystem::path fileURL() const { return directory_ / fileName; }
    std::filesystem::path rotatedFileURL() const { return directory_ / rotatedFileName; }
    const std::filesystem::path& directory() const { return directory_; }
    int64_t byteLimit() const { return byteLimit_; }

    // The last path component only, for logging a path without the
    // directories above it.
    static std::string maskedPath(std::string_view path);

    // ISO 8601 in UTC with milliseconds: 2026-03-05T14:07:09.042Z.
    static std::string timestamp(int64_t unixMilliseconds);

    // The line a record writes.
    static std::string line(int64_t unixMilliseconds, std::string_view event, std::string_view detail);

private:
    bool prepareDirectory() const;

    std::mutex lock_;
    const std::filesystem::path directory_;
    const int64_t byteLimit_;
    const std::shared_ptr<const CaptureClock> clock_;
    int64_t bytesWritten_ = 0;
    bool measuredExistingFile_ = false;
};

}  // namespace CaptureClientCore
