#pragma once

// Runs the built native-messaging host the way a browser does, for the
// end-to-end tests and the relay benchmark: app bundles around a copy of
// the executable, a fake desktop app serving the rendezvous socket, and the
// host as a child process with pipes for its standard input and output.
// Every wait has a limit so that a broken host fails a test instead of
// hanging it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CaptureClientNativeMessagingHost::Testing {

// The shipped executable and the test build whose time runs 25 times
// faster (connect waits and frame ages).
std::filesystem::path hostExecutable();
std::filesystem::path fastTimeHostExecutable();

// An Info.plist with the given text keys (and nothing else).
std::string infoPlistXml(const std::map<std::string, std::string>& textKeys);

// Lays out <root>/<bundleName>.app/Contents/MacOS/<executable's name>, a
// copy of `executable` (a copy, not a link: the host resolves its own path)
// and Contents/Info.plist with `infoPlist`. Gives the copied executable.
std::filesystem::path layOutBundle(const std::filesystem::path& root, const std::string& bundleName,
                                   const std::filesystem::path& executable, const std::string& infoPlist);

// A random challenge of 43 URL-safe base64 characters.
std::string makeChallenge();

// The desktop app's side: a private rendezvous directory, "bridge.json"
// and a listening Unix-domain socket "bridge.sock".
class FakeApp {
public:
    // Creates the directory (0700) and socket (0600) and writes the
    // descriptor (0600) for the host name under `home`.
    FakeApp(const std::filesystem::path& home, std::string_view nativeHostName,
            const std::string& socketFileName = "bridge.sock");
    ~FakeApp();
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path socketPath() const { return directory_ / socketFileName_; }
    std::filesystem::path descriptorPath() const { return directory_ / "bridge.json"; }
    const std::string& challenge() const { return challenge_; }

    // Replaces bridge.json with `text` (mode 0600).
    void writeDescriptor(const std::string& text) const;

    // Waits for the host's connection; false when none came in time.
    bool accept(int timeoutMs);
    // The next frame from the host (big-endian length); nothing on end of
    // stream or time-out.
    std::optional<std::string> readFrame(int timeoutMs);
    // True when the host's side of the stream has ended (its half-close)
    // within the time.
    bool waitForEndOfStream(int timeoutMs);
    void sendFrame(std::string_view payload);
    void sendRaw(std::string_view bytes);
    // Closes the accepted connection.
    void closeConnection();
    // Stops listening and removes the socket file.
    void stopListening();

    int connectionFD() const { return connection_; }
    int listenerFD() const { return listener_; }

private:
    std::filesystem::path directory_;
    std::string socketFileName_;
    std::string challenge_;
    int listener_ = -1;
    int connection_ = -1;
};

// The host as a child process with the browser's pipes.
class HostProcess {
public:
    HostProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                const std::filesystem::path& home);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }

    // A frame toward the host (little-endian length).
    void writeFrame(std::string_view payload);
    void writeRaw(std::string_view bytes);
    void closeStandardInput();
    // Closes the reading end of the host's standard output.
    void closeStandardOutput();

    // The next frame from the host's standard output; nothing on end of
    // output or time-out.
    std::optional<std::string> readFrame(int timeoutMs);
    // Everything on standard output until it ends (or the time is up).
    std::string readStandardOutput(int timeoutMs);

    // The exit status, or nothing when still running after the time
    // (then the process is killed at destruction). -1 for death by signal.
    std::optional<int> waitForExit(int timeoutMs);
    bool exitedBySignal() const { return signaled_; }
    std::string standardError();

private:
    pid_t pid_ = -1;
    int stdinFD_ = -1;
    int stdoutFD_ = -1;
    int stderrFD_ = -1;
    std::optional<int> status_;
    bool signaled_ = false;
    std::string stdoutBuffer_;
};

// The host log's lines for a host name under `home`, with the timestamp
// removed ("connect attempt=1 outcome=connected").
std::vector<std::string> hostLogEvents(const std::filesystem::path& home, std::string_view nativeHostName);

// Frame helpers.
std::string littleEndianFrame(std::string_view payload);
std::string bigEndianFrame(std::string_view payload);

}  // namespace CaptureClientNativeMessagingHost::Testing
