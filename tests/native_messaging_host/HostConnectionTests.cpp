/*
 * Checks single connection attempts of the host against a fake app. An attempt depends on the
 * descriptor file and its directory, the socket path and challenge written in it, the socket file
 * and the process behind it, and ends with an authentication frame sent to the app. The tables
 * compare what comes out of a working setup with what comes out once one thing in it is spoiled.
 * Several rows need root, because they change owners or user ids.
 */
#include "native_messaging_host/HostConnection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgeAuthentication.h"
#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"
#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "foundation/Json.h"
#include "native_messaging_host/testing/HostProcessHarness.h"
#include "tests/support/TemporaryDirectory.h"

namespace CaptureClientNativeMessagingHost {
namespace {

using CaptureClientCore::MeetingObserverBridgeError;
using CaptureClientCore::MeetingObserverBridgePaths;
using Testing::FakeApp;
namespace json = CaptureFoundation::json;

const std::string kHostName{MeetingObserverBridgePaths::developmentNativeHostName};
// Has to differ from the user running the tests; handing files to it or becoming it needs root.
constexpr uid_t kOtherUser = 65534;

std::string descriptorText(const std::string& socketPath, const std::string& challenge, int64_t version = 1) {
    CaptureFoundation::JsonValue object = CaptureFoundation::JsonValue::object();
    object["protocolVersion"] = version;
    object["socketPath"] = socketPath;
    object["challenge"] = challenge;
    return json::encode(object, {.escapeSlash = false});
}

// What an attempt gave: "connected" or the error's case name ("unknown" for
// other errors).
std::string attemptOutcome(const std::filesystem::path& home, FakeApp& app) {
    try {
        // The attempt can finish before accept is called, because the kernel completes a
        // connection waiting in the listen queue and keeps the bytes sent over it. One thread can
        // therefore play both sides, in this order.
        const int fd = attemptConnect(kHostName, home);
        std::string outcome = "connected";
        if (!app.accept(5000)) {
            outcome = "not accepted";
        } else {
            const auto frame = app.readFrame(5000);
            const auto authentication =
                frame ? CaptureClientCore::MeetingObserverBridgeAuthentication::decodeStrict(*frame) : std::nullopt;
            if (!authentication || !authentication->answers(app.challenge())) outcome = "bad authentication";
        }
        close(fd);
        return outcome;
    } catch (...) {
        return std::string(MeetingObserverBridgeError::reasonName(std::current_exception()));
    }
}

// Replaces the app's listener by a socket file bound at the same path
// that `listenAs` (a child process) listens on, or nobody when it is empty.
struct ForeignListener {
    pid_t child = -1;
    ~ForeignListener() {
        // The guard matters because kill with 0 or -1 would signal many processes, not one child.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
};

// Binds without listening. The path is copied without its end, and the zeroed address supplies the
// zero byte, so the path must be shorter than sun_path. The mode that bind gives the file depends
// on the umask, hence the chmod.
int bindSocketFile(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    chmod(path.c_str(), 0600);
    return fd;
}

struct PermissionCase {
    const char* name;
    std::function<void(const std::filesystem::path& home, FakeApp& app, ForeignListener& foreign)> prepare;
    std::string outcome;
};

// The outcome tells which check stopped the attempt. Faults in the descriptor or its directory
// give invalidDescriptor, a missing or unsuitable socket file or a foreign peer gives
// unauthorizedPeer, and a proper socket with nobody listening gives transportFailure. In the
// descriptor's mode it is access by group and others that counts: 0700 still connects, 0640 does
// not.
TEST(HostConnectionTests, DescriptorAndSocketPermissionTable) {
    const std::vector<PermissionCase> cases{
        {"everything right", [](auto&, auto&, auto&) {}, "connected"},
        {"descriptor 0644", [](auto&, FakeApp& app, auto&) { chmod(app.descriptorPath().c_str(), 0644); },
         "invalidDescriptor"},
        {"descriptor 0640", [](auto&, FakeApp& app, auto&) { chmod(app.descriptorPath().c_str(), 0640); },
         "invalidDescriptor"},
        {"descriptor 0700", [](auto&, FakeApp& app, auto&) { chmod(app.descriptorPath().c_str(), 0700); },
         "connected"},
        {"descriptor missing", [](auto&, FakeApp& app, auto&) { std::filesystem::remove(app.descriptorPath()); },
         "invalidDescriptor"},
        {"descriptor a symbolic link",
         [](auto&, FakeApp& app, auto&) {
             const auto real = app.directory() / "real.json";
             std::filesystem::rename(app.descriptorPath(), real);
             // The link leads to the same valid descriptor, so the refusal is for the link itself.
             std::filesystem::create_symlink(real, app.descriptorPath());
         },
         "invalidDescriptor"},
        {"descriptor a FIFO",
         [](auto&, FakeApp& app, auto&) {
             std::filesystem::remove(app.descriptorPath());
             // Opening a FIFO for reading normally blocks until a writer comes, so a plain open of
             // the descriptor would hang here.
             mkfifo(app.descriptorPath().c_str(), 0600);
         },
         "invalidDescriptor"},
        {"descriptor a directory",
         [](auto&, FakeApp& app, auto&) {
             std::filesystem::remove(app.descriptorPath());
             mkdir(app.descriptorPath().c_str(), 0700);
         },
         "invalidDescriptor"},
        {"descriptor of another user",
         [](auto&, FakeApp& app, auto&) { EXPECT_EQ(chown(app.descriptorPath().c_str(), kOtherUser, -1), 0); },
         "invalidDescriptor"},
        {"descriptor not JSON", [](auto&, FakeApp& app, auto&) { app.writeDescriptor("{"); }, "invalidDescriptor"},
        {"descriptor without challenge",
         [](auto&, FakeApp& app, auto&) {
             app.writeDescriptor(R"({"protocolVersion":1,"socketPath":")" + app.socketPath().string() + "\"}");
         },
         "invalidDescriptor"},
        {"descriptor version as text",
         [](auto&, FakeApp& app, auto&) {
             app.writeDescriptor(R"({"protocolVersion":"1","socketPath":")" + app.socketPath().string() +
                                 R"(","challenge":")" + app.challenge() + "\"}");
         },
         "invalidDescriptor"},
        {"descriptor of exactly 64 KiB",
         [](auto&, FakeApp& app, auto&) {
             std::string text = descriptorText(app.socketPath(), app.challenge());
             // JSON allows trailing spaces, so the padding changes the size and nothing else. A
             // text of 200 bytes would get 65336 spaces and end at exactly 65536, the largest size
             // accepted; the next row goes one byte over.
             text.append(static_cast<size_t>(kMaximumDescriptorBytes) - text.size(), ' ');
             app.writeDescriptor(text);
         },
         "connected"},
        {"descriptor above 64 KiB",
         [](auto&, FakeApp& app, auto&) {
             std::string text = descriptorText(app.socketPath(), app.challenge());
             text.append(static_cast<size_t>(kMaximumDescriptorBytes) + 1 - text.size(), ' ');
             app.writeDescriptor(text);
         },
         "invalidDescriptor"},
        {"directory 0755", [](auto&, FakeApp& app, auto&) { chmod(app.directory().c_str(), 0755); },
         "invalidDescriptor"},
        {"directory of another user",
         [](auto&, FakeApp& app, auto&) { EXPECT_EQ(chown(app.directory().c_str(), kOtherUser, -1), 0); },
         "invalidDescriptor"},
        {"directory a symbolic link",
         [](auto&, FakeApp& app, auto&) {
             const auto real = app.directory().parent_path() / "real";
             std::filesystem::rename(app.directory(), real);
             std::filesystem::create_directory_symlink(real, app.directory());
         },
         "invalidDescriptor"},
        {"protocol version 2",
         [](auto&, FakeApp& app, auto&) { app.writeDescriptor(descriptorText(app.socketPath(), app.challenge(), 2)); },
         "invalidDescriptor"},
        {"challenge of 42",
         [](auto&, FakeApp& app, auto&) {
             // A challenge has 43 characters; this row is one short and the next is one too long.
             app.writeDescriptor(descriptorText(app.socketPath(), app.challenge().substr(0, 42)));
         },
         "invalidDescriptor"},
        {"challenge of 44",
         [](auto&, FakeApp& app, auto&) { app.writeDescriptor(descriptorText(app.socketPath(), app.challenge() + "A")); },
         "invalidDescriptor"},
        {"challenge with +",
         [](auto&, FakeApp& app, auto&) {
             // Swapping the first character keeps the length, so the alphabet alone is wrong: +
             // and / belong to plain base64, not to its URL form.
             app.writeDescriptor(descriptorText(app.socketPath(), "+" + app.challenge().substr(1)));
         },
         "invalidDescriptor"},
        {"challenge with /",
         [](auto&, FakeApp& app, auto&) {
             app.writeDescriptor(descriptorText(app.socketPath(), "/" + app.challenge().substr(1)));
         },
         "invalidDescriptor"},
        {"socket in another directory",
         [](const std::filesystem::path& home, FakeApp& app, auto&) {
             app.writeDescriptor(descriptorText((home / "bridge.sock").string(), app.challenge()));
         },
         "invalidDescriptor"},
        {"socket reached through .. into another directory",
         [](auto&, FakeApp& app, auto&) {
             // As text this path still starts with the app's directory, so comparing prefixes
             // would let it through; resolved, it lies one level up.
             app.writeDescriptor(descriptorText((app.directory() / ".." / "bridge.sock").string(), app.challenge()));
         },
         "invalidDescriptor"},
        {"socket reached through .. back into the directory",
         [](auto&, FakeApp& app, auto&) {
             // Resolves to the real socket, provided that dev is the last part of app.directory().
             app.writeDescriptor(
                 descriptorText((app.directory() / ".." / "dev" / "bridge.sock").string(), app.challenge()));
         },
         "connected"},
        {"relative socket path",
         [](auto&, FakeApp& app, auto&) { app.writeDescriptor(descriptorText("bridge.sock", app.challenge())); },
         "invalidDescriptor"},
        {"socket path with a zero byte",
         [](auto&, FakeApp& app, auto&) {
             // A C string would end at the zero byte and name the real socket, so the check has to
             // look at the whole text.
             app.writeDescriptor(descriptorText(app.socketPath().string() + std::string(1, '\0') + "x", app.challenge()));
         },
         "invalidDescriptor"},
        {"socket file missing", [](auto&, FakeApp& app, auto&) { app.stopListening(); }, "unauthorizedPeer"},
        {"socket path a regular file",
         [](auto&, FakeApp& app, auto&) {
             app.stopListening();
             std::ofstream(app.socketPath()) << "x";
             chmod(app.socketPath().c_str(), 0600);
         },
         "unauthorizedPeer"},
        {"socket 0666", [](auto&, FakeApp& app, auto&) { chmod(app.socketPath().c_str(), 0666); }, "unauthorizedPeer"},
        {"socket 0660", [](auto&, FakeApp& app, auto&) { chmod(app.socketPath().c_str(), 0660); }, "unauthorizedPeer"},
        {"socket of another user",
         [](auto&, FakeApp& app, auto&) { EXPECT_EQ(chown(app.socketPath().c_str(), kOtherUser, -1), 0); },
         "unauthorizedPeer"},
        {"stale socket with nothing listening",
         [](auto&, FakeApp& app, auto&) {
             // bind fails on a path that exists, so stopListening has to remove the socket file
             // first.
             app.stopListening();
             // Closing the socket leaves its file behind, with the right owner and mode but
             // refusing connections.
             close(bindSocketFile(app.socketPath()));
         },
         "transportFailure"},
        {"peer running as another user",
         [](auto&, FakeApp& app, ForeignListener& foreign) {
             app.stopListening();
             // The test's own user binds the file, so its owner and mode are in order and just the
             // process behind it is foreign.
             const int fd = bindSocketFile(app.socketPath());
             int ready[2];
             ASSERT_EQ(pipe(ready), 0);
             foreign.child = fork();
             if (foreign.child == 0) {
                 // The group goes first, since a process that has given up root may no longer
                 // change it. listen comes last because Linux reports a listener under the ids it
                 // had at that call. _exit leaves without running the test program's own cleanup.
                 if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0 || listen(fd, 4) != 0) _exit(2);
                 (void)!write(ready[1], "x", 1);
                 while (true) pause();
             }
             char byte = 0;
             // The byte is sent after listen, so the attempt cannot start before there is a
             // listener.
             EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the child could not listen as another user";
             close(ready[0]);
             close(ready[1]);
             // The child still holds its own copy, so the socket stays open and listening.
             close(fd);
         },
         "unauthorizedPeer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureTestSupport::TemporaryDirectory home("hc");
        FakeApp app(home.path(), kHostName);
        // Declared last, so it is destroyed first: the child is dead before the app and the
        // directory are taken down.
        ForeignListener foreign;
        c.prepare(home.path(), app, foreign);
        EXPECT_EQ(attemptOutcome(home.path(), app), c.outcome);
    }
}

TEST(HostConnectionTests, SocketPathsMustFitTheAddressWithItsZeroByte) {
    for (const auto& [length, outcome] : std::vector<std::pair<size_t, std::string>>{{103, "connected"},
                                                                                     {104, "invalidDescriptor"}}) {
        SCOPED_TRACE(length);
        CaptureTestSupport::TemporaryDirectory home("host-path");
        const auto directory = MeetingObserverBridgePaths::directory(kHostName, home.path());
        const size_t prefix = directory.string().size() + 1;
        ASSERT_LT(prefix, 100u) << "temporary directory too deep for this test";
        // Fills the path up to the wanted length: with a prefix of 60, a length of 103 takes 43
        // letters. That path and its zero byte make 104 bytes and pass; one letter more is
        // refused, although a Linux address has room for 108 bytes.
        const std::string name(length - prefix, 's');
        if (length < 108) {
            FakeApp app(home.path(), kHostName, name);
            ASSERT_EQ(app.socketPath().string().size(), length);
            EXPECT_EQ(attemptOutcome(home.path(), app), outcome);
        }
    }
}

TEST(HostConnectionTests, PrivateDirectoryTable) {
    CaptureTestSupport::TemporaryDirectory root("private-directory");
    struct Case {
        const char* name;
        // Runs inside the loop, row by row. The symbolic link row points at the directory a that
        // the first row makes, so the first row has to stay ahead of it.
        std::function<std::filesystem::path()> make;
        bool isPrivate;
    };
    const std::vector<Case> cases{
        {"0700", [&] { auto p = root.path() / "a"; mkdir(p.c_str(), 0700); return p; }, true},
        {"0710", [&] { auto p = root.path() / "b"; mkdir(p.c_str(), 0700); chmod(p.c_str(), 0710); return p; }, false},
        {"0701", [&] { auto p = root.path() / "c"; mkdir(p.c_str(), 0700); chmod(p.c_str(), 0701); return p; }, false},
        {"another owner",
         [&] {
             auto p = root.path() / "d";
             mkdir(p.c_str(), 0700);
             EXPECT_EQ(chown(p.c_str(), kOtherUser, -1), 0);
             return p;
         },
         false},
        {"symbolic link", [&] { auto p = root.path() / "e"; std::filesystem::create_directory_symlink(root.path() / "a", p); return p; }, false},
        {"a file", [&] { auto p = root.path() / "f"; std::ofstream(p) << "x"; chmod(p.c_str(), 0600); return p; }, false},
        {"missing", [&] { return root.path() / "missing"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(privateDirectory(c.make()), c.isPrivate);
    }
}

// The same app is refused and then accepted, so neither the old descriptor nor the failure may be
// remembered between attempts.
TEST(HostConnectionTests, EachAttemptReadsTheDescriptorAfresh) {
    CaptureTestSupport::TemporaryDirectory home("host-fresh");
    FakeApp app(home.path(), kHostName);
    app.writeDescriptor(descriptorText(app.socketPath(), app.challenge(), 2));
    EXPECT_EQ(attemptOutcome(home.path(), app), "invalidDescriptor");
    app.writeDescriptor(descriptorText(app.socketPath(), app.challenge()));
    EXPECT_EQ(attemptOutcome(home.path(), app), "connected");
}

}  // namespace
}  // namespace CaptureClientNativeMessagingHost
