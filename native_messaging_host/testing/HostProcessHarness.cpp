/*
 * Plays both neighbours of the host in a test. FakeApp binds a Unix-domain socket, publishes its
 * path and a challenge in a descriptor file, then accepts the host's connection, where frames
 * carry big-endian lengths. HostProcess spawns the executable with three pipes and a small
 * environment, and exchanges little-endian frames over standard input and output. Both read
 * through the same helpers, which turn a time-out in milliseconds into one monotonic deadline. A
 * FakeApp must have accepted a connection before frames can pass, and a descriptor value of -1
 * marks an end that is closed or not yet open.
 */
#include "native_messaging_host/testing/HostProcessHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "CaptureClientCore/bridge/MeetingObserverFrameCodec.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace CaptureClientNativeMessagingHost::Testing {

using CaptureClientCore::MeetingObserverFrameByteOrder;
using CaptureClientCore::MeetingObserverFrameCodec;

namespace {

// Takes the reason from errno, so code that receives an error number as a return value has to
// store it there first.
[[noreturn]] void systemFailure(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The monotonic clock keeps deadlines steady when the wall clock is changed. For example, 12 s and
// 345678901 ns give 12345.
int64_t nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is readable; false on time-out.
bool waitReadable(int fd, int64_t deadline) {
    // The remaining time is worked out anew on each pass, so an interrupted poll does not extend
    // the wait. With exactly 0 ms left, poll still checks once without blocking.
    while (true) {
        const int64_t remaining = deadline - nowMs();
        if (remaining < 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(remaining));
        // End of stream and hang-up also count as ready here; callers learn of them from the read
        // that follows, which gives 0 bytes.
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Exactly n bytes, or nothing on end of stream / time-out.
std::optional<std::string> readBytes(int fd, size_t count, int64_t deadline, std::string* buffer = nullptr) {
    std::string data;
    if (buffer != nullptr) {
        const size_t take = std::min(count, buffer->size());
        data = buffer->substr(0, take);
        buffer->erase(0, take);
    }
    while (data.size() < count) {
        if (!waitReadable(fd, deadline)) return std::nullopt;
        char chunk[65536];
        // Never asks for more than is still missing, so bytes of a following frame stay in the
        // descriptor for the next call. For a count of 70000 the first read asks for 65536, and if
        // it is filled the second asks for 4464.
        const size_t want = std::min(sizeof chunk, count - data.size());
        const ssize_t received = read(fd, chunk, want);
        if (received < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (received == 0) return std::nullopt;
        data.append(chunk, static_cast<size_t>(received));
    }
    return data;
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, and so into an exception,
// instead of a SIGPIPE that would end the test.
void writeFully(int fd, std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        // send works only on sockets; for another kind of descriptor, write carries on from the
        // same offset.
        if (result < 0 && errno == ENOTSOCK) {
            const ssize_t plain = write(fd, bytes.data() + written, bytes.size() - written);
            if (plain < 0) {
                if (errno == EINTR) continue;
                systemFailure("write");
            }
            written += static_cast<size_t>(plain);
            continue;
        }
        if (result < 0) {
            if (errno == EINTR) continue;
            systemFailure("send");
        }
        written += static_cast<size_t>(result);
    }
}

// Puts the length before the payload in the given byte order. A 3-byte payload becomes 7 bytes:
// the four of the length, then the payload.
std::string frame(std::string_view payload, MeetingObserverFrameByteOrder order) {
    const auto header = MeetingObserverFrameCodec::header(static_cast<int64_t>(payload.size()), order);
    std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
    bytes.append(payload);
    return bytes;
}

std::optional<std::string> readFrameFrom(int fd, MeetingObserverFrameByteOrder order, int timeoutMs,
                                         std::string* buffer = nullptr) {
    // Header and payload share this one deadline, so a slow header leaves less time for the
    // payload.
    const int64_t deadline = nowMs() + timeoutMs;
    const auto header = readBytes(fd, 4, deadline, buffer);
    if (!header) return std::nullopt;
    const int64_t length = MeetingObserverFrameCodec::payloadLength(
        std::span(reinterpret_cast<const uint8_t*>(header->data()), 4), order);
    // A length of 0 gives an empty string, not nothing, so callers can tell an empty frame from
    // end of stream or a time-out.
    return readBytes(fd, static_cast<size_t>(length), deadline, buffer);
}

void writeFileWithMode(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // Writing beside the target and renaming over it means that a reader opens either the old text
    // or the complete new one, never a half-written file. The same directory keeps the rename
    // within one file system.
    const std::filesystem::path temporary = path.string() + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) systemFailure("open " + temporary.string());
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = write(fd, text.data() + written, text.size() - written);
        if (result < 0) {
            close(fd);
            systemFailure("write " + temporary.string());
        }
        written += static_cast<size_t>(result);
    }
    // The mode given to open is narrowed by the umask and ignored for a file that already exists,
    // so it is set explicitly before the rename makes the file visible.
    fchmod(fd, mode);
    close(fd);
    if (rename(temporary.c_str(), path.c_str()) != 0) systemFailure("rename " + path.string());
}

// Escapes what matters in element text; quotes stay as they are, so the result does not suit
// attribute values. One pass over the input means an ampersand it adds is not escaped again.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// Both paths are macros that the build must define.
std::filesystem::path hostExecutable() { return CAPTURE_HOST_EXECUTABLE; }
std::filesystem::path fastTimeHostExecutable() { return CAPTURE_HOST_FAST_TIME_EXECUTABLE; }

// The map hands over its keys in sorted order, so equal input gives identical text. An empty map
// gives a valid plist with an empty dictionary.
std::string infoPlistXml(const std::map<std::string, std::string>& textKeys) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : textKeys) {
        xml += "  <key>" + xmlEscaped(key) + "</key>\n  <string>" + xmlEscaped(value) + "</string>\n";
    }
    xml += "</dict>\n</plist>\n";
    return xml;
}

std::filesystem::path layOutBundle(const std::filesystem::path& root, const std::string& bundleName,
                                   const std::filesystem::path& executable, const std::string& infoPlist) {
    const auto contents = root / (bundleName + ".app") / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    const auto target = contents / "MacOS" / executable.filename();
    // Overwriting lets a test lay out the same bundle again under the same root.
    std::filesystem::copy_file(executable, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    std::ofstream(contents / "Info.plist", std::ios::binary | std::ios::trunc) << infoPlist;
    return target;
}

std::string makeChallenge() {
    // 32 random bytes are 256 bits, which at 6 bits a character take 43 characters without
    // padding.
    return CaptureFoundation::base64::urlEncode(std::span<const uint8_t>(CaptureFoundation::crypto::randomBytes(32)));
}

// ---- FakeApp ----------------------------------------------------------------

FakeApp::FakeApp(const std::filesystem::path& home, std::string_view nativeHostName,
                 const std::string& socketFileName)
    : directory_(CaptureClientCore::MeetingObserverBridgePaths::directory(nativeHostName, home)),
      socketFileName_(socketFileName),
      challenge_(makeChallenge()) {
    std::filesystem::create_directories(directory_);
    // Every directory from the home down is the user's and private.
    for (auto path = directory_; path != home && path.has_parent_path() && path != path.parent_path();
         path = path.parent_path()) {
        chmod(path.c_str(), 0700);
    }
    chmod(directory_.c_str(), 0700);

    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) systemFailure("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath().string();
    // The path must leave room for the terminating zero, which the zero-initialised address
    // supplies.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    // bind fails when the path already exists, so a socket file left by an earlier run has to go
    // first.
    unlink(path.c_str());
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) systemFailure("bind");
    chmod(path.c_str(), 0600);
    // From here the kernel queues connections, so a host can connect before the test calls accept.
    if (listen(listener_, 8) != 0) systemFailure("listen");

    CaptureFoundation::JsonValue descriptor = CaptureFoundation::JsonValue::object();
    descriptor["protocolVersion"] = 1;
    descriptor["socketPath"] = path;
    descriptor["challenge"] = challenge_;
    // Written last, so that whoever finds the descriptor also finds a listening socket behind it.
    writeDescriptor(CaptureFoundation::json::encode(descriptor));
}

FakeApp::~FakeApp() {
    if (connection_ >= 0) close(connection_);
    stopListening();
}

void FakeApp::writeDescriptor(const std::string& text) const { writeFileWithMode(descriptorPath(), text, 0600); }

// Waits for readiness first because accept4 itself has no time limit. Gives false at once after
// stopListening.
bool FakeApp::accept(int timeoutMs) {
    if (listener_ < 0) return false;
    if (!waitReadable(listener_, nowMs() + timeoutMs)) return false;
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
}

std::optional<std::string> FakeApp::readFrame(int timeoutMs) {
    if (connection_ < 0) return std::nullopt;
    return readFrameFrom(connection_, MeetingObserverFrameByteOrder::bigEndian, timeoutMs);
}

// Discards any data that arrives before the end, so frames a test still needs must be read first.
bool FakeApp::waitForEndOfStream(int timeoutMs) {
    if (connection_ < 0) return false;
    const int64_t deadline = nowMs() + timeoutMs;
    while (waitReadable(connection_, deadline)) {
        char chunk[4096];
        const ssize_t received = recv(connection_, chunk, sizeof chunk, 0);
        if (received == 0) return true;
        if (received < 0 && errno != EINTR) return false;
    }
    return false;
}

void FakeApp::sendFrame(std::string_view payload) { sendRaw(bigEndianFrame(payload)); }

void FakeApp::sendRaw(std::string_view bytes) {
    if (connection_ < 0) throw std::runtime_error("no connection");
    writeFully(connection_, bytes);
}

void FakeApp::closeConnection() {
    if (connection_ >= 0) close(connection_);
    connection_ = -1;
}

// Leaves an accepted connection open and the descriptor in place, so a host can still find a
// descriptor whose socket is gone. Further calls do nothing.
void FakeApp::stopListening() {
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
        unlink(socketPath().c_str());
    }
}

// ---- HostProcess ------------------------------------------------------------

HostProcess::HostProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         const std::filesystem::path& home) {
    // Writing to a host that has ended must fail the write, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int input[2], output[2], error[2];
    // Close-on-exec keeps the original pipe ends out of the host; the dup2 copies lose that flag
    // and survive. If the host inherited the writing end of its own input, it would never see end
    // of file.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0) {
        systemFailure("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);

    std::vector<std::string> argumentStore{executable.string()};
    argumentStore.insert(argumentStore.end(), arguments.begin(), arguments.end());
    // The pointers refer into argumentStore, so they are collected only once it is complete;
    // adding to it later could move the strings. The final null ends the list for posix_spawn.
    std::vector<char*> argv;
    for (auto& argument : argumentStore) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentStore{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LC_ALL=C"};
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        // Sanitizer settings pass through; nothing else of the test's
        // environment reaches the host.
        if (variable.starts_with("ASAN_OPTIONS=") || variable.starts_with("UBSAN_OPTIONS=") ||
            variable.starts_with("TSAN_OPTIONS=") || variable.starts_with("LSAN_OPTIONS=")) {
            environmentStore.emplace_back(variable);
        }
    }
    std::vector<char*> envp;
    for (auto& variable : environmentStore) envp.push_back(variable.data());
    envp.push_back(nullptr);

    // The host starts with default signal handling, as a browser starts it:
    // this process ignores SIGPIPE, and an ignored signal would be inherited.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set above has no effect without this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int result = posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the host's ends. If it kept the writing ends of output and error,
    // reading them would never reach end of file after the host exits.
    close(input[0]);
    close(output[1]);
    close(error[1]);
    stdinFD_ = input[1];
    stdoutFD_ = output[0];
    stderrFD_ = error[0];
    if (result != 0) {
        // posix_spawn returns its error number, while systemFailure reads errno.
        errno = result;
        systemFailure("posix_spawn " + executable.string());
    }
}

HostProcess::~HostProcess() {
    // A recorded status means the child has already been reaped and its pid may belong to another
    // process, so only an unreaped child is killed. The waitpid then keeps it from staying a
    // zombie.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    for (int fd : {stdinFD_, stdoutFD_, stderrFD_}) {
        if (fd >= 0) close(fd);
    }
}

void HostProcess::writeFrame(std::string_view payload) { writeRaw(littleEndianFrame(payload)); }

void HostProcess::writeRaw(std::string_view bytes) {
    if (stdinFD_ < 0) throw std::runtime_error("standard input closed");
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = write(stdinFD_, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            systemFailure("write to host");
        }
        written += static_cast<size_t>(result);
    }
}

// The host sees end of file once it has read what is still in the pipe. Later writes throw, and a
// second call does nothing.
void HostProcess::closeStandardInput() {
    if (stdinFD_ >= 0) close(stdinFD_);
    stdinFD_ = -1;
}

void HostProcess::closeStandardOutput() {
    if (stdoutFD_ >= 0) close(stdoutFD_);
    stdoutFD_ = -1;
}

std::optional<std::string> HostProcess::readFrame(int timeoutMs) {
    if (stdoutFD_ < 0) return std::nullopt;
    return readFrameFrom(stdoutFD_, MeetingObserverFrameByteOrder::littleEndian, timeoutMs, &stdoutBuffer_);
}

// Gives what has arrived even when time runs out, so the result alone does not show whether the
// output ended.
std::string HostProcess::readStandardOutput(int timeoutMs) {
    std::string out = std::move(stdoutBuffer_);
    stdoutBuffer_.clear();
    if (stdoutFD_ < 0) return out;
    const int64_t deadline = nowMs() + timeoutMs;
    while (waitReadable(stdoutFD_, deadline)) {
        char chunk[65536];
        const ssize_t received = read(stdoutFD_, chunk, sizeof chunk);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) break;
        out.append(chunk, static_cast<size_t>(received));
    }
    return out;
}

std::optional<int> HostProcess::waitForExit(int timeoutMs) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const int64_t deadline = nowMs() + timeoutMs;
    while (true) {
        int status = 0;
        // WNOHANG returns at once while the host runs. Checking before the deadline means that a
        // time-out of 0 still notices a host that has ended.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            if (WIFEXITED(status)) {
                // Without WUNTRACED, waitpid reports only ended children, so one that did not exit
                // normally was killed by a signal.
                status_ = WEXITSTATUS(status);
            } else {
                signaled_ = true;
                status_ = -1;
            }
            return status_;
        }
        if (nowMs() >= deadline) return std::nullopt;
        // With no descriptors, poll is just a 2 ms sleep between checks.
        poll(nullptr, 0, 2);
    }
}

// Reads until the stream ends or 2 seconds pass, so call it after the host has exited to get the
// full text without that wait. What it returns is consumed; a second call does not give it again.
std::string HostProcess::standardError() {
    std::string out;
    if (stderrFD_ < 0) return out;
    const int64_t deadline = nowMs() + 2000;
    while (waitReadable(stderrFD_, deadline)) {
        char chunk[4096];
        const ssize_t received = read(stderrFD_, chunk, sizeof chunk);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) break;
        out.append(chunk, static_cast<size_t>(received));
    }
    return out;
}

// A missing log gives an empty list, the same as an empty log.
std::vector<std::string> hostLogEvents(const std::filesystem::path& home, std::string_view nativeHostName) {
    std::vector<std::string> events;
    std::ifstream file(CaptureClientCore::MeetingObserverBridgePaths::directory(nativeHostName, home) / "host.log");
    std::string line;
    while (std::getline(file, line)) {
        const auto space = line.find(' ');
        // Cuts after the first space only: "123 connect attempt=1" has it at index 3, so the text
        // from index 4 on remains. A line without a space is kept whole.
        events.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return events;
}

std::string littleEndianFrame(std::string_view payload) {
    return frame(payload, MeetingObserverFrameByteOrder::littleEndian);
}

std::string bigEndianFrame(std::string_view payload) { return frame(payload, MeetingObserverFrameByteOrder::bigEndian); }

}  // namespace CaptureClientNativeMessagingHost::Testing
