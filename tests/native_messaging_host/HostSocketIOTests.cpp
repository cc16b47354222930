/*
 * Checks blocking reads, message writes and raw sends on descriptors, using pipes and Unix stream
 * socket pairs instead of real peers. A case prepares one end of a Pair, calls the function under
 * test on the other, and compares the result. The outcome helper folds data, end of stream and
 * thrown errors into one string, so a table can state how input and socket differ.
 */
#include "native_messaging_host/HostSocketIO.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"
#include "foundation/CaptureError.h"

namespace CaptureClientNativeMessagingHost {
namespace {

using CaptureClientCore::MeetingObserverBridgeError;

struct Pair {
    int a = -1;
    int b = -1;
    // For a pipe, a is the read end and b the write end; a socket pair works both ways. EXPECT is
    // used because ASSERT returns a value-less return, which a constructor does not allow.
    explicit Pair(bool socket) {
        int fds[2];
        if (socket) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        } else {
            EXPECT_EQ(pipe(fds), 0);
        }
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void closeB() {
        close(b);
        // Tells the destructor to skip b, as its number could belong to another descriptor by
        // then.
        b = -1;
    }
};

// Writing before anyone reads works on one thread because these few bytes fit the kernel's buffer.
void writeBytes(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// "data:<bytes>", "none", or the error's name.
template <class Read>
std::string outcome(Read read) {
    try {
        const auto data = read();
        return data ? "data:" + *data : "none";
    } catch (...) {
        // The exception is only current inside the handler, so it must be named here.
        return std::string(MeetingObserverBridgeError::reasonName(std::current_exception()));
    }
}

struct ReadCase {
    const char* name;
    std::string available;
    bool endAfter;
    size_t count;
    std::string input;   // outcome reading standard input
    std::string socket;  // outcome reading the socket
};

TEST(HostSocketIOTests, ExactReadsOnInputAndSocketEndDifferently) {
    const std::vector<ReadCase> cases{
        {"whole", "abcd", false, 4, "data:abcd", "data:abcd"},
        {"more than asked", "abcdef", false, 4, "data:abcd", "data:abcd"},
        {"zero bytes", "", false, 0, "data:", "data:"},
        {"end before the first byte", "", true, 4, "none", "none"},
        {"end in the middle", "ab", true, 4, "connectionClosed", "none"},
    };
    // "ab" followed by the end, with 4 bytes asked for, is an error on the pipe but a plain end on
    // the socket.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Pair pipe(false);
            writeBytes(pipe.b, c.available);
            if (c.endAfter) pipe.closeB();
            EXPECT_EQ(outcome([&] { return readExactly(c.count, pipe.a); }), c.input);
        }
        {
            Pair socket(true);
            writeBytes(socket.b, c.available);
            if (c.endAfter) socket.closeB();
            EXPECT_EQ(outcome([&] { return readExactlyFromSocket(c.count, socket.a); }), c.socket);
        }
    }
}

TEST(HostSocketIOTests, ReadErrorsOnInputAreThePlatformsAndOnTheSocketTransportFailures) {
    EXPECT_THROW(readExactly(4, -1), CaptureFoundation::PlatformError);
    EXPECT_EQ(outcome([] { return readExactlyFromSocket(4, -1); }), "transportFailure");
}

TEST(HostSocketIOTests, SocketMessagesCarryABigEndianHeader) {
    Pair socket(true);
    writeSocketMessage("hello", socket.a);
    writeSocketMessage("", socket.a);
    char buffer[64];
    const ssize_t received = recv(socket.b, buffer, sizeof buffer, 0);
    // The explicit 13 (4 + 5, then 4 for the empty message) keeps the NUL bytes that a C string
    // constructor would stop at.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), std::string("\0\0\0\x05hello\0\0\0\0", 13));
}

TEST(HostSocketIOTests, SendingToAClosedPeerFailsWithoutASignal) {
    // With the default disposition a SIGPIPE would end this test binary.
    struct sigaction previous {};
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaults, &previous);
    {
        Pair socket(true);
        socket.closeB();
        EXPECT_EQ(outcome([&] {
                      sendAll("x", socket.a);
                      return std::optional<std::string>();
                  }),
                  "transportFailure");
    }
    // Signal dispositions belong to the whole process, so later tests need the earlier one back.
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(HostSocketIOTests, FramesLargerThanTheLimitCannotBeSent) {
    Pair socket(true);
    EXPECT_EQ(outcome([&] {
                  // One byte above 65536.
                  writeSocketMessage(std::string(65537, 'x'), socket.a);
                  return std::optional<std::string>();
              }),
              "invalidFrame");
}

}  // namespace
}  // namespace CaptureClientNativeMessagingHost
