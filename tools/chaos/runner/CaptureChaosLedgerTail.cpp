/*
 * Turns a ledger that is still being written into counters and latest values that are cheap to ask
 * for. Each poll reads from the saved offset to the present end, joins the bytes to the unfinished
 * line left from the poll before, and hands on the whole lines. The counters run over all
 * launches, so a caller that wants one launch's share notes a value before it and subtracts.
 */
#include "tools/chaos/runner/CaptureChaosLedgerTail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "tools/chaos/engine/CaptureChaosLedger.h"

namespace CaptureTools {

void CaptureChaosLedgerTail::poll() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw std::system_error(errno, std::generic_category(), "cannot read " + path_.string());
    }
    char buffer[65536];
    for (;;) {
        // A read that fails for another reason than EINTR ends this poll; the offset has not
        // moved, so the next one tries the same place.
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
    // With "a\nb\nc" held, a and b have been taken and c stays until its newline arrives.
    partial_.erase(0, start);
}

bool CaptureChaosLedgerTail::reached(const std::string& phase) const {
    // Names are stored with a space on both sides, so "stop" is not found inside "stopping".
    return phasesReached_.find(" " + phase + " ") != std::string::npos;
}

void CaptureChaosLedgerTail::take(const std::string& line) {
    // Only what the ledger's reader takes: a line it would refuse aims nothing.
    const std::optional<CaptureChaosLedgerEntry> entry = parseCaptureChaosLedgerLine(line);
    if (!entry) return;
    using Kind = CaptureChaosLedgerEntry::Kind;
    switch (entry->kind) {
        case Kind::launch:
            ++launches_;
            // Cleared so that the last launch's phase and position are not taken for the new
            // one's. The counters, the furthest position and the phases reached stay.
            phase_.reset();
            position_.reset();
            break;
        case Kind::spooled:
            ++spooled_;
            break;
        case Kind::released:
            ++released_;
            break;
        case Kind::finalized:
            ++finalized_;
            break;
        case Kind::phase: {
            const std::string name(toString(entry->phase));
            phase_ = name;
            if (!reached(name)) phasesReached_ += name + " ";
            break;
        }
        case Kind::position:
            position_ = entry->meetingSeconds;
            furthest_ = std::max(furthest_.value_or(entry->meetingSeconds), entry->meetingSeconds);
            break;
        case Kind::gap:
        case Kind::error:
        case Kind::capture:
        case Kind::refused:
            break;
    }
}

}  // namespace CaptureTools
