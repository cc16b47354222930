#pragma once

// A child process of the storage-fault tests: the probe run with the fault
// library preloaded and the fault settings in its environment. Its standard
// output comes back line by line through a pipe; it can be killed at any
// moment and is always reaped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace CaptureChaosFaultsTesting {

class ChaosChild {
public:
    // Runs `program` with `arguments`; `settings` (CAPTURE_CHAOS_FAULT_*)
    // join the environment, with LD_PRELOAD naming `library` when it is not
    // empty. The caller's own fault settings are not passed on.
    ChaosChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& settings, const std::string& library) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.rfind("CAPTURE_CHAOS_FAULT_", 0) == 0 || text.rfind("LD_PRELOAD=", 0) == 0) continue;
            environment.push_back(text);
        }
        for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
        if (!library.empty()) environment.push_back("LD_PRELOAD=" + library);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> argvPointers;
        for (auto& a : argv) argvPointers.push_back(a.data());
        argvPointers.push_back(nullptr);
        std::vector<char*> environmentPointers;
        for (auto& e : environment) environmentPointers.push_back(e.data());
        environmentPointers.push_back(nullptr);
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::execve(program.c_str(), argvPointers.data(), environmentPointers.data());
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        out_ = pipeEnds[0];
    }
    ~ChaosChild() {
        if (pid_ > 0) {
            kill();
            wait();
        }
        if (out_ >= 0) ::close(out_);
    }
    ChaosChild(const ChaosChild&) = delete;
    ChaosChild& operator=(const ChaosChild&) = delete;

    // The next whole line; none at the end of output or when `timeout`
    // passed without one.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (eof_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{out_, POLLIN, 0};
            const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                eof_ = true;
            } else {
                buffer_.append(chunk, static_cast<size_t>(got));
            }
        }
    }
    // Every line still to come, until the child closes its output.
    std::vector<std::string> readAll() {
        std::vector<std::string> lines;
        while (auto line = readLine()) lines.push_back(*line);
        return lines;
    }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // The wait status.
    int wait() {
        if (pid_ <= 0) return status_;
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace CaptureChaosFaultsTesting
