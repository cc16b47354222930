#include "platform/unified_log/UnifiedLog.h"

#include <algorithm>
#include <cstring>

#include <syslog.h>

#include <array>
#include <cstddef>
#include <utility>

namespace CapturePlatform {

namespace {

// A placeholder of the format and what it shows: its argument, or the
// redaction marker for private values.
struct Placeholder {
    std::string_view token;
    bool isPrivate;
};

constexpr std::array<Placeholder, 4> kPlaceholders{{
    {"%{public}s", false},
    {"%{public}lu", false},
    {"%{public}d", false},
    {"%{private}s", true},
}};

constexpr std::string_view kPrivateMarker = "<private>";

std::size_t levelIndex(OSLogType type) {
    switch (type) {
        case OSLogType::defaultType: return 0;
        case OSLogType::info: return 1;
        case OSLogType::debug: return 2;
        case OSLogType::error: return 3;
        case OSLogType::fault: return 4;
    }
    return 0;
}

int syslogPriority(OSLogType type) {
    switch (type) {
        case OSLogType::debug: return LOG_DEBUG;
        case OSLogType::info: return LOG_INFO;
        case OSLogType::defaultType: return LOG_NOTICE;
        case OSLogType::error: return LOG_ERR;
        case OSLogType::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

// The process's backend. The mutex is held only to copy or swap the
// pointer; writing happens on the caller's copy, outside the lock.
struct BackendSlot {
    std::mutex mutex;
    std::shared_ptr<UnifiedLogBackend> installed;  // empty: the syslog default
};

BackendSlot& backendSlot() {
    static BackendSlot* slot = new BackendSlot();  // never freed: loggers may run during exit
    return *slot;
}

const std::shared_ptr<UnifiedLogBackend>& defaultBackend() {
    static const auto* backend =
        new std::shared_ptr<UnifiedLogBackend>(std::make_shared<SyslogUnifiedLogBackend>());
    return *backend;
}

}  // namespace

std::string_view toString(OSLogType type) {
    switch (type) {
        case OSLogType::defaultType: return "default";
        case OSLogType::info: return "info";
        case OSLogType::debug: return "debug";
        case OSLogType::error: return "error";
        case OSLogType::fault: return "fault";
    }
    return "default";
}

std::string UnifiedLogEntry::rendered() const {
    std::string out;
    out.reserve(format.size() + 16 * arguments.size());
    std::size_t nextArgument = 0;
    std::size_t i = 0;
    const std::string_view text(format);
    while (i < text.size()) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        if (text.substr(i, 2) == "%%") {
            out.push_back('%');
            i += 2;
            continue;
        }
        const Placeholder* match = nullptr;
        for (const auto& placeholder : kPlaceholders) {
            if (text.substr(i, placeholder.token.size()) == placeholder.token) {
                match = &placeholder;
                break;
            }
        }
        if (match == nullptr) {
            // Not a placeholder this log knows: kept as written.
            out.push_back('%');
            ++i;
            continue;
        }
        // Every placeholder takes its argument, also a private one, so the
        // arguments after it stay in their places. A placeholder without an
        // argument shows nothing.
        if (match->isPrivate) {
            out.append(kPrivateMarker);
        } else if (nextArgument < arguments.size()) {
            out.append(arguments[nextArgument]);
        }
        ++nextArgument;
        i += match->token.size();
    }
    return out;
}

void installUnifiedLogBackend(std::shared_ptr<UnifiedLogBackend> backend) {
    auto& slot = backendSlot();
    std::shared_ptr<UnifiedLogBackend> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.installed, std::move(backend));
    }
    // `previous` is released here, outside the lock.
}

std::shared_ptr<UnifiedLogBackend> currentUnifiedLogBackend() {
    auto& slot = backendSlot();
    {
        std::lock_guard lock(slot.mutex);
        if (slot.installed) return slot.installed;
    }
    return defaultBackend();
}

// ---- syslog ---------------------------------------------------------------

SyslogUnifiedLogBackend::SyslogUnifiedLogBackend(bool debugAndInfoEnabled)
    : debugAndInfoEnabled_(debugAndInfoEnabled) {}

bool SyslogUnifiedLogBackend::isEnabled(const std::string&, const std::string&, OSLogType type) const {
    if (type == OSLogType::debug || type == OSLogType::info) return debugAndInfoEnabled_;
    return true;
}

void SyslogUnifiedLogBackend::write(const UnifiedLogEntry& entry) {
    // openlog's identity is process-wide and must outlive every syslog call:
    // it is opened once, with the first subsystem that logs, and kept.
    // A static buffer rather than a heap copy, so leak checkers see nothing.
    static std::once_flag opened;
    static char identity[128];
    std::call_once(opened, [&] {
        const size_t length = std::min(entry.subsystem.size(), sizeof(identity) - 1);
        std::memcpy(identity, entry.subsystem.data(), length);
        identity[length] = '\0';
        ::openlog(identity, LOG_PID | LOG_NDELAY, LOG_USER);
    });
    // The message is an argument, never the format.
    ::syslog(syslogPriority(entry.type), "%s", line(entry).c_str());
}

std::string SyslogUnifiedLogBackend::line(const UnifiedLogEntry& entry) {
    const std::string body = entry.rendered();
    std::string message;
    message.reserve(entry.subsystem.size() + entry.category.size() + body.size() + 4);
    message.append("[").append(entry.subsystem).append(":").append(entry.category).append("] ").append(body);
    return message;
}

// ---- recorder -------------------------------------------------------------

bool UnifiedLogRecorder::isEnabled(const std::string&, const std::string&, OSLogType type) const {
    std::lock_guard lock(mutex_);
    return !disabled_[levelIndex(type)];
}

void UnifiedLogRecorder::write(const UnifiedLogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

void UnifiedLogRecorder::setEnabled(OSLogType type, bool enabled) {
    std::lock_guard lock(mutex_);
    disabled_[levelIndex(type)] = !enabled;
}

std::vector<UnifiedLogEntry> UnifiedLogRecorder::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void UnifiedLogRecorder::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// ---- logger ---------------------------------------------------------------

UnifiedLogger::UnifiedLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool UnifiedLogger::isEnabled(OSLogType type) const {
    return currentUnifiedLogBackend()->isEnabled(subsystem_, category_, type);
}

void UnifiedLogger::log(OSLogType type, std::string format, std::vector<std::string> arguments) const {
    auto backend = currentUnifiedLogBackend();
    if (!backend->isEnabled(subsystem_, category_, type)) return;
    UnifiedLogEntry entry{subsystem_, category_, type, std::move(format), std::move(arguments)};
    backend->write(entry);
}

}  // namespace CapturePlatform
