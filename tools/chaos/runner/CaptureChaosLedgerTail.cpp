#include "tools/chaos/runner/CaptureChaosLedgerTail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <system_error>
#include <vector>

namespace CaptureTools {

void CaptureChaosLedgerTail::poll() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw std::system_error(errno, std::generic_category(), "cannot read " + path_.string());
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset_ += n;
        partial_.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        take(partial_.substr(start, end - start));
    }
    partial_.erase(0, start);
}

bool CaptureChaosLedgerTail::reached(const std::string& phase) const {
    return phasesReached_.find(" " + phase + " ") != std::string::npos;
}

void CaptureChaosLedgerTail::take(const std::string& line) {
    std::istringstream fields(line);
    std::string tag, mono;
    fields >> tag >> mono;
    if (tag == "launch") {
        ++launches_;
        phase_.reset();
        position_.reset();
    } else if (tag == "spooled") {
        ++spooled_;
    } else if (tag == "released") {
        ++released_;
    } else if (tag == "finalized") {
        ++finalized_;
    } else if (tag == "phase") {
        std::string name;
        if (fields >> name) {
            phase_ = name;
            if (!reached(name)) phasesReached_ += name + " ";
        }
    } else if (tag == "position") {
        double seconds = 0;
        if (fields >> seconds) {
            position_ = seconds;
            furthest_ = std::max(furthest_.value_or(seconds), seconds);
        }
    }
}

}  // namespace CaptureTools
