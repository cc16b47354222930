/*
 * Appends timestamped event lines to a log file and keeps that file within a byte limit by
 * renaming it to a single predecessor. Each record formats its line first, then under the lock
 * checks the directory, rotates if the line would not fit, and opens, writes and closes the file.
 * The running byte count is shared state guarded by that lock.
 */
#include "CaptureClientCore/bridge/MeetingObserverHostLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

MeetingObserverHostLog::MeetingObserverHostLog(std::filesystem::path directory, int64_t byteLimit,
                                               std::shared_ptr<const CaptureClock> clock)
    : directory_(std::move(directory)),
      byteLimit_(std::max(byteLimit, minimumByteLimit)),
      clock_(std::move(clock)) {}

std::string MeetingObserverHostLog::maskedPath(std::string_view path) {
    // "/a/b/" gives "b", "/" stays "/", and a path without a slash comes back whole.
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto slash = trimmed.find_last_of('/');
    if (slash == std::string_view::npos || trimmed.size() == 1) return std::string(trimmed);
    return std::string(trimmed.substr(slash + 1));
}

std::string MeetingObserverHostLog::timestamp(int64_t unixMilliseconds) {
    // Floor division keeps times before 1970 on the right second.
    int64_t seconds = unixMilliseconds / 1000;
    int64_t millis = unixMilliseconds % 1000;
    // C++ division truncates towards zero: -1 ms gives 0 s and -1 ms, corrected here to -1 s and
    // 999 ms, which prints as 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const auto asTime = static_cast<time_t>(seconds);
    tm parts{};
    if (gmtime_r(&asTime, &parts) == nullptr) return "1970-01-01T00:00:00.000Z";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

std::string MeetingObserverHostLog::line(int64_t unixMilliseconds, std::string_view event,
                                         std::string_view detail) {
    std::string text = timestamp(unixMilliseconds);
    text.push_back(' ');
    text.append(event);
    if (!detail.empty()) {
        text.push_back(' ');
        text.append(detail);
    }
    text.push_back('\n');
    return text;
}

namespace {

// mkdir -p with 0700 for every directory it creates.
bool createDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    bool lastCreated = false;
    for (const auto& component : directory) {
        partial /= component;
        // A trailing slash yields an empty last component; skipping it keeps lastCreated
        // describing the last real one.
        if (component == "/" || component.empty()) continue;
        if (mkdir(partial.c_str(), 0700) == 0) {
            lastCreated = true;
        } else if (errno == EEXIST) {
            // EEXIST only says the name is taken, perhaps by a plain file, so the type is checked
            // after the loop.
            lastCreated = false;
        } else {
            return false;
        }
    }
    if (lastCreated) return true;
    struct stat info{};
    return lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool MeetingObserverHostLog::prepareDirectory() const {
    struct stat info{};
    if (lstat(directory_.c_str(), &info) != 0) return createDirectories(directory_);
    // Any group or other permission bit refuses the directory: 0700 passes, 0750 leaves 0050 and
    // fails.
    return info.st_uid == geteuid() && S_ISDIR(info.st_mode) && (info.st_mode & 0077) == 0;
}

void MeetingObserverHostLog::record(std::string_view event, std::string_view detail) {
    // Without a clock the line carries the 1970 epoch.
    const std::string text = line(clock_ ? clock_->nowMilliseconds() : 0, event, detail);
    std::lock_guard guard(lock_);
    if (!prepareDirectory()) return;

    const std::filesystem::path file = fileURL();
    // The size on disk is read once per object, so a log left by an earlier run counts towards the
    // limit; afterwards only the running count is used.
    if (!measuredExistingFile_) {
        measuredExistingFile_ = true;
        struct stat info{};
        bytesWritten_ = lstat(file.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    }
    const int64_t lineBytes = static_cast<int64_t>(text.size());
    // A line that exactly fills the limit still fits: with 1000 of 1024 bytes used, 24 more are
    // appended and 25 rotate first.
    if (CaptureFoundation::saturatingAdd(bytesWritten_, lineBytes) > byteLimit_) {
        const std::filesystem::path rotated = rotatedFileURL();
        (void)unlink(rotated.c_str());
        (void)rename(file.c_str(), rotated.c_str());
        bytesWritten_ = 0;
    }

    // Opening anew for each record creates a fresh file after a rotation. O_NOFOLLOW makes the
    // open fail if the log's name is a symbolic link.
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t offset = 0;
    while (offset < text.size()) {
        // A write may take only part of the line, so the loop resumes at the offset.
        const ssize_t written = write(fd, text.data() + offset, text.size() - offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (written == 0) break;
        offset += static_cast<size_t>(written);
    }
    // Counts the bytes that were written, even when the line was cut short.
    bytesWritten_ = CaptureFoundation::saturatingAdd(bytesWritten_, static_cast<int64_t>(offset));
    (void)close(fd);
}

}  // namespace CaptureClientCore
