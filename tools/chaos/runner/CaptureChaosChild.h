#pragma once

// One child process of a chaos run: started with posix_spawn (safe in a
// process with threads), its standard output and error written to a log
// file it makes new (O_EXCL, 0600, never through a link), its environment
// the runner's plus the given variables. The runner polls it, kills it with
// SIGKILL and always reaps it; a child still running when its owner goes
// away is killed and reaped.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace CaptureTools {

struct CaptureChaosExit {
    bool signaled = false;
    int code = 0;    // the exit status when not signaled
    int signal = 0;  // the signal that ended it
    bool operator==(const CaptureChaosExit&) const = default;
    std::string describe() const;
};

class CaptureChaosChild {
public:
    // Starts `program` with `arguments` (argv[1...]). `environment` adds to
    // (or replaces in) the runner's own. Throws std::system_error when the
    // log cannot be made new (something is there under its name already) or
    // the program cannot be started.
    static CaptureChaosChild spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::map<std::string, std::string>& environment,
                                   const std::filesystem::path& logFile);

    CaptureChaosChild(CaptureChaosChild&& other) noexcept;
    CaptureChaosChild& operator=(CaptureChaosChild&& other) noexcept;
    CaptureChaosChild(const CaptureChaosChild&) = delete;
    CaptureChaosChild& operator=(const CaptureChaosChild&) = delete;
    ~CaptureChaosChild();

    pid_t pid() const { return pid_; }
    // The exit once it ended (reaped here); none while it runs.
    std::optional<CaptureChaosExit> poll();
    // SIGKILL, then waits for it. A child that already ended gives its own exit.
    CaptureChaosExit kill();
    // Waits until it ends.
    CaptureChaosExit wait();

private:
    explicit CaptureChaosChild(pid_t pid) : pid_(pid) {}

    pid_t pid_ = -1;
    std::optional<CaptureChaosExit> exit_;
};

}  // namespace CaptureTools
