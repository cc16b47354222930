/*
 * Starts a program with posix_spawn, its output going to a freshly made log file, and collects its
 * exit with waitpid. The object owns the process: moving hands the pid over, and destroying or
 * overwriting an object whose child has not been reaped kills that child and waits for it. poll,
 * wait and kill all store the result in exit_ and return it from then on, because a status can be
 * collected only once and the system may reuse the pid afterwards.
 */
#include "tools/chaos/runner/CaptureChaosChild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace CaptureTools {

namespace {

// The waits ask for neither stopped nor continued children, so a status is either a signal or a
// normal exit. A child ended by SIGKILL gives signaled with signal 9; one that returns 3 gives
// code 3.
CaptureChaosExit exitOf(int status) {
    CaptureChaosExit exit;
    if (WIFSIGNALED(status)) {
        exit.signaled = true;
        exit.signal = WTERMSIG(status);
    } else {
        exit.code = WEXITSTATUS(status);
    }
    return exit;
}

}  // namespace

std::string CaptureChaosExit::describe() const {
    if (signaled) return std::string("signal ") + ::strsignal(signal);
    return "exit " + std::to_string(code);
}

CaptureChaosChild CaptureChaosChild::spawn(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           const std::map<std::string, std::string>& environment,
                                           const std::filesystem::path& logFile) {
    // Made new: a file, or a link of either kind, already under the name is refused, never written through.
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log < 0) throw std::system_error(errno, std::generic_category(), "cannot make " + logFile.string() + " new");

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp;
    // Inherited entries that the caller overrides are dropped, so no name appears twice: a
    // parent's A=1 with A set to 2 here leaves only A=2.
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (!environment.contains(std::string(name))) envp.emplace_back(text);
    }
    for (const auto& [name, value] : environment) envp.push_back(name + "=" + value);
    // These pointers lead into the strings of argv and envp, so neither vector may change until
    // the spawn has returned.
    std::vector<char*> argvPointers, envpPointers;
    for (auto& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    for (auto& e : envp) envpPointers.push_back(e.data());
    envpPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lack the close-on-exec flag, so stdout and stderr survive the exec
    // while the log descriptor itself does not.
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
    // The child starts with default signal handling and an empty mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags the mask and default set given above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, argvPointers.data(),
                                    envpPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    // posix_spawn returns its error number, so errno is not consulted.
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
    return CaptureChaosChild(pid);
}

CaptureChaosChild::CaptureChaosChild(CaptureChaosChild&& other) noexcept
    : pid_(other.pid_), exit_(other.exit_) {
    other.pid_ = -1;
}

CaptureChaosChild& CaptureChaosChild::operator=(CaptureChaosChild&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended before its pid is overwritten; nothing could reap it
        // afterwards.
        if (pid_ > 0 && !exit_) {
            try {
                kill();
            } catch (...) {
            }
        }
        pid_ = other.pid_;
        exit_ = other.exit_;
        other.pid_ = -1;
    }
    return *this;
}

CaptureChaosChild::~CaptureChaosChild() {
    if (pid_ <= 0 || exit_) return;
    try {
        kill();
    } catch (...) {
    }
}

std::optional<CaptureChaosExit> CaptureChaosChild::poll() {
    if (exit_ || pid_ <= 0) return exit_;
    int status = 0;
    pid_t done;
    do {
        // With WNOHANG a child still running gives 0, which leaves exit_ empty.
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) exit_ = exitOf(status);
    return exit_;
}

CaptureChaosExit CaptureChaosChild::kill() {
    if (exit_) return *exit_;
    ::kill(pid_, SIGKILL);
    // A child that ended by itself just before the signal stays a zombie until this wait, so its
    // own exit is reported, not SIGKILL.
    return wait();
}

CaptureChaosExit CaptureChaosChild::wait() {
    if (exit_) return *exit_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) throw std::system_error(errno, std::generic_category(), "cannot wait for the child");
    exit_ = exitOf(status);
    return *exit_;
}

}  // namespace CaptureTools
