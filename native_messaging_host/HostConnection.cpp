/*
 * Finds the running app through its descriptor file and returns a socket on which the
 * authentication frame has been sent. The checks run from the outside in: directory, descriptor
 * file, descriptor fields, socket file, and after connecting the peer's user id. Each step relies
 * on the one before, so their order matters. Failures leave as exceptions, and a guard object
 * closes whatever descriptor is open at that point. The caller owns the returned socket.
 */
#include "native_messaging_host/HostConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CaptureClientCore/bridge/MeetingObserverBridgeAuthentication.h"
#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"
#include "foundation/CaptureError.h"
#include "foundation/Json.h"
#include "native_messaging_host/HostSocketIO.h"

namespace CaptureClientNativeMessagingHost {

using CaptureClientCore::MeetingObserverBridgeDescriptor;
using CaptureClientCore::MeetingObserverBridgeError;
using CaptureClientCore::MeetingObserverBridgePaths;
using Case = MeetingObserverBridgeError::Case;

namespace {

// The path field of a Unix-domain address as the app's platform sizes it;
// a path must fit with its terminating zero byte.
constexpr size_t kSocketPathField = 104;
constexpr size_t kChallengeLength = 43;

// Owns one descriptor and closes it on every way out, exceptions included. Copying is deleted
// because two owners would close the same number twice; release hands the descriptor to the caller
// and leaves -1, which the destructor ignores.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool isPrivateEntry(const struct stat& info) {
    // The mask keeps the group and other bits: 0600 & 0077 is 0 and passes, 0640 & 0077 is 0040
    // and fails.
    return info.st_uid == geteuid() && (info.st_mode & 0077) == 0;
}

bool isChallengeCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The length is compared first, then each character against letters, digits, "_" and "-".
bool isValidChallenge(std::string_view challenge) {
    if (challenge.size() != kChallengeLength) return false;
    for (char c : challenge) {
        if (!isChallengeCharacter(c)) return false;
    }
    return true;
}

// Lexically normal, without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
    // Normalizing "/run/x/../y/" gives "/run/y/", whose file name is empty; its parent path is
    // "/run/y". The root has no relative part and is left as it is. Without this step a trailing
    // slash would make equal directories compare as different.
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Monotonic time, so that setting the system clock cannot stretch or cut the connect deadline.
int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// connect() that gives up after kConnectAttemptLimitMs: a listener whose
// backlog is full (EAGAIN on a non-blocking Unix-domain socket) is tried
// again until the limit.
bool connectWithinLimit(int fd, const sockaddr_un& address) {
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode makes connect return at once, so that the deadline is kept here and not by
    // the kernel.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    const int64_t deadline = monotonicMilliseconds() + kConnectAttemptLimitMs;
    while (true) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        // A repeated connect may find that the earlier call has already succeeded.
        if (errno == EISCONN) break;
        const int64_t remaining = deadline - monotonicMilliseconds();
        if (errno == EINPROGRESS) {
            pollfd entry{fd, POLLOUT, 0};
            // A negative timeout would make poll wait without end, so an expired deadline becomes
            // 0, which just looks once.
            const int ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(remaining, 0)));
            if (ready <= 0) return false;
            int error = 0;
            socklen_t length = sizeof error;
            // Being writable only says that the connect has finished; SO_ERROR says whether it
            // succeeded.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
            break;
        }
        if (errno == EAGAIN && remaining > 0) {
            // poll without descriptors serves as a short sleep: 10 ms between tries, or less near
            // the deadline, such as 4 ms when 4 remain.
            poll(nullptr, 0, static_cast<int>(std::min<int64_t>(remaining, 10)));
            continue;
        }
        return false;
    }
    // The original flags come back because the later reads and writes on this socket expect to
    // block. If that fails, the connect counts as failed.
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

bool privateDirectory(const std::filesystem::path& path) {
    struct stat info{};
    // lstat looks at the entry itself, so a symbolic link to a private directory is refused.
    if (lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && isPrivateEntry(info);
}

MeetingObserverBridgeDescriptor readDescriptor(const std::filesystem::path& descriptorURL) {
    FileDescriptor file(open(descriptorURL.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        // Saved at once, because the lstat below may overwrite errno.
        const int openError = errno;
        // A file the checks below would refuse is refused as such; one that
        // passes them but cannot be opened is a read failure.
        struct stat info{};
        if (lstat(descriptorURL.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !isPrivateEntry(info)) {
            throw MeetingObserverBridgeError(Case::invalidDescriptor);
        }
        throw CaptureFoundation::PlatformError("POSIX", openError);
    }
    struct stat info{};
    // These checks use the open descriptor, not the path, so they concern the very file that is
    // read even if the path is replaced meanwhile.
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !isPrivateEntry(info)) {
        throw MeetingObserverBridgeError(Case::invalidDescriptor);
    }
    // A file of exactly 65536 bytes passes and one of 65537 is refused. The read loop checks
    // again, since the file may grow after this size was taken.
    if (info.st_size > kMaximumDescriptorBytes) throw MeetingObserverBridgeError(Case::invalidDescriptor);
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t count = read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw CaptureFoundation::PlatformError("POSIX", errno);
        }
        if (count == 0) break;
        text.append(buffer, static_cast<size_t>(count));
        if (static_cast<int64_t>(text.size()) > kMaximumDescriptorBytes) {
            throw MeetingObserverBridgeError(Case::invalidDescriptor);
        }
    }
    try {
        return MeetingObserverBridgeDescriptor::fromJson(CaptureFoundation::json::parse(text));
    } catch (...) {
        // Bad JSON and JSON that does not fit the descriptor are reported alike.
        throw MeetingObserverBridgeError(Case::invalidDescriptor);
    }
}

int connectToApp(const MeetingObserverBridgeDescriptor& descriptor, std::string_view nativeHostName,
                 const std::filesystem::path& homeDirectory) {
    if (descriptor.protocolVersion != 1) throw MeetingObserverBridgeError(Case::invalidDescriptor);
    if (!isValidChallenge(descriptor.challenge)) throw MeetingObserverBridgeError(Case::invalidDescriptor);
    const std::string& socketPath = descriptor.socketPath;
    // A zero byte would cut the path short for the system calls below, so
    // that they would look at another file than the one checked.
    if (socketPath.size() >= kSocketPathField || socketPath.find('\0') != std::string::npos) {
        throw MeetingObserverBridgeError(Case::invalidDescriptor);
    }
    const std::filesystem::path directory = MeetingObserverBridgePaths::directory(nativeHostName, homeDirectory);
    // The socket is checked and reached by its standardized path, so that
    // ".." segments cannot lead through a symbolic link to another place
    // than the one compared here.
    const std::filesystem::path socketFile = standardized(socketPath);
    // Comparing the parent for equality admits direct children of the directory, not entries in a
    // subdirectory.
    if (socketFile.parent_path() != standardized(directory)) throw MeetingObserverBridgeError(Case::invalidDescriptor);
    // The directory comes before the socket file: if others could write to it, they could swap the
    // socket after its check.
    if (!privateDirectory(directory)) throw MeetingObserverBridgeError(Case::unauthorizedPeer);
    struct stat info{};
    if (lstat(socketFile.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || !isPrivateEntry(info)) {
        throw MeetingObserverBridgeError(Case::unauthorizedPeer);
    }

    FileDescriptor socketFD(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socketFD.get() < 0) throw MeetingObserverBridgeError(Case::transportFailure);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string target = socketFile.string();
    // The address was zeroed and the length limited above, so a zero byte follows the copied path.
    std::memcpy(address.sun_path, target.data(), target.size());
    if (!connectWithinLimit(socketFD.get(), address)) throw MeetingObserverBridgeError(Case::transportFailure);

    ucred peer{};
    socklen_t length = sizeof peer;
    // The checks above concern a path; this asks the kernel which user is at the other end. It can
    // only be asked once connected, and nothing is sent before it has passed.
    if (getsockopt(socketFD.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != geteuid()) {
        throw MeetingObserverBridgeError(Case::unauthorizedPeer);
    }
    return socketFD.release();
}

int attemptConnect(std::string_view nativeHostName, const std::filesystem::path& homeDirectory) {
    const auto descriptorURL = MeetingObserverBridgePaths::descriptorURL(nativeHostName, homeDirectory);
    // The descriptor is not opened unless its directory is private. A refusal here is
    // invalidDescriptor, while connectToApp reports the same condition as unauthorizedPeer.
    if (!privateDirectory(descriptorURL.parent_path())) throw MeetingObserverBridgeError(Case::invalidDescriptor);
    const MeetingObserverBridgeDescriptor descriptor = readDescriptor(descriptorURL);
    // Wrapped again so that the socket is closed if encoding or sending the authentication throws.
    FileDescriptor socketFD(connectToApp(descriptor, nativeHostName, homeDirectory));
    const CaptureClientCore::MeetingObserverBridgeAuthentication authentication(descriptor.challenge);
    // The first frame on the connection; the queued browser frames follow once the caller has the
    // socket. No reply is awaited here.
    writeSocketMessage(CaptureFoundation::json::encode(authentication.toJson()), socketFD.get());
    return socketFD.release();
}

}  // namespace CaptureClientNativeMessagingHost
