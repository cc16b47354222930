#pragma once

// The unified log as the system uses it: loggers named by subsystem and
// category, five levels, and messages given as a format string with
// "%{public}s" / "%{public}lu" placeholders plus their arguments.
//
// The process has one backend. The default writes to syslog (the identity
// is the subsystem, the category leads the message); tests install a
// `UnifiedLogRecorder` and read back what was logged.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace CapturePlatform {

enum class OSLogType { defaultType, info, debug, error, fault };

std::string_view toString(OSLogType type);

struct UnifiedLogEntry {
    std::string subsystem;
    std::string category;
    OSLogType type = OSLogType::defaultType;
    std::string format;                  // e.g. "capture event stage=%{public}s ..."
    std::vector<std::string> arguments;  // one per placeholder, already as text

    // The format with each placeholder replaced by its argument, in order:
    // "%{public}s", "%{public}lu" and "%{public}d" show the argument,
    // "%{private}s" shows "<private>" (its argument is used up, never
    // shown). "%%" is a percent sign; any other "%" stays as written. A
    // placeholder without an argument shows nothing; surplus arguments are
    // dropped. Arguments are inserted as they are, never read as format.
    std::string rendered() const;
    bool operator==(const UnifiedLogEntry&) const = default;
};

class UnifiedLogBackend {
public:
    virtual ~UnifiedLogBackend() = default;
    virtual bool isEnabled(const std::string& subsystem, const std::string& category, OSLogType type) const = 0;
    virtual void write(const UnifiedLogEntry& entry) = 0;
};

// Replaces the process's backend; none restores the syslog backend.
void installUnifiedLogBackend(std::shared_ptr<UnifiedLogBackend> backend);
std::shared_ptr<UnifiedLogBackend> currentUnifiedLogBackend();

// syslog(3): LOG_DEBUG, LOG_INFO, LOG_NOTICE (default), LOG_ERR (error),
// LOG_CRIT (fault); debug and info are disabled unless asked for.
class SyslogUnifiedLogBackend final : public UnifiedLogBackend {
public:
    explicit SyslogUnifiedLogBackend(bool debugAndInfoEnabled = false);
    bool isEnabled(const std::string& subsystem, const std::string& category, OSLogType type) const override;
    void write(const UnifiedLogEntry& entry) override;

    // The line handed to syslog: "[subsystem:category] " + the rendered
    // message. The identity given to openlog is the first subsystem that
    // logs (it is process-wide), so every line names its own.
    static std::string line(const UnifiedLogEntry& entry);

private:
    bool debugAndInfoEnabled_;
};

// Keeps every entry in memory; levels can be switched off for tests.
class UnifiedLogRecorder final : public UnifiedLogBackend {
public:
    bool isEnabled(const std::string& subsystem, const std::string& category, OSLogType type) const override;
    void write(const UnifiedLogEntry& entry) override;

    void setEnabled(OSLogType type, bool enabled);
    std::vector<UnifiedLogEntry> entries() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<UnifiedLogEntry> entries_;
    bool disabled_[5] = {false, false, false, false, false};
};

// A logger of one subsystem and category.
class UnifiedLogger {
public:
    UnifiedLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    bool isEnabled(OSLogType type) const;
    // Writes one entry when the level is enabled.
    void log(OSLogType type, std::string format, std::vector<std::string> arguments) const;

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace CapturePlatform
