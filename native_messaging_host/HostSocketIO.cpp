/*
 * Turns system calls that may move fewer bytes than asked into whole transfers, by looping with a
 * running offset. The descriptor functions report failures as platform errors with errno, the
 * socket functions as bridge errors, so the caller can log a fitting reason. The calls block, and
 * nothing here locks: two threads must not write to the same descriptor at once.
 */
#include "native_messaging_host/HostSocketIO.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"
#include "CaptureClientCore/bridge/MeetingObserverFrameCodec.h"
#include "foundation/CaptureError.h"

namespace CaptureClientNativeMessagingHost {

using CaptureClientCore::MeetingObserverBridgeError;
using Case = MeetingObserverBridgeError::Case;

std::optional<std::string> readExactly(size_t count, int fd) {
    std::string data;
    if (count == 0) return data;
    data.resize(count);
    size_t filled = 0;
    while (filled < count) {
        // Each call continues where the last one stopped: if 3 of 4 bytes arrive, the next call
        // asks for 1 byte at offset 3.
        const ssize_t received = read(fd, data.data() + filled, count - filled);
        if (received < 0) {
            if (errno == EINTR) continue;
            throw CaptureFoundation::PlatformError("POSIX", errno);
        }
        if (received == 0) {
            // Ending on a frame boundary is normal; ending inside the requested bytes is an error.
            if (filled == 0) return std::nullopt;
            throw MeetingObserverBridgeError(Case::connectionClosed);
        }
        filled += static_cast<size_t>(received);
    }
    return data;
}

std::optional<std::string> readExactlyFromSocket(size_t count, int socketFD) {
    std::string data;
    if (count == 0) return data;
    data.resize(count);
    size_t filled = 0;
    while (filled < count) {
        const ssize_t received = recv(socketFD, data.data() + filled, count - filled, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            throw MeetingObserverBridgeError(Case::transportFailure);
        }
        // Unlike readExactly, bytes already received are dropped and a cut-off read looks the same
        // as a clean close.
        if (received == 0) return std::nullopt;
        filled += static_cast<size_t>(received);
    }
    return data;
}

void sendAll(std::string_view bytes, int socketFD) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t result = send(socketFD, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EINTR) continue;
            throw MeetingObserverBridgeError(Case::transportFailure);
        }
        if (result == 0) throw MeetingObserverBridgeError(Case::connectionClosed);
        // A send may accept part of the data, so the rest goes out in the next round.
        sent += static_cast<size_t>(result);
    }
}

void writeSocketMessage(std::string_view payload, int socketFD) {
    const auto header = CaptureClientCore::MeetingObserverFrameCodec::header(
        static_cast<int64_t>(payload.size()), CaptureClientCore::MeetingObserverFrameByteOrder::bigEndian);
    // Header and payload go out in separate sends. If the second fails, the peer has an incomplete
    // frame, so the connection cannot be used for further frames.
    sendAll(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()), socketFD);
    sendAll(payload, socketFD);
}

void writeAll(std::string_view bytes, int fd) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            throw CaptureFoundation::PlatformError("POSIX", errno);
        }
        // A write of 0 bytes sets no errno, so EIO stands in for it; going on could loop without
        // progress.
        if (result == 0) throw CaptureFoundation::PlatformError("POSIX", EIO);
        written += static_cast<size_t>(result);
    }
}

}  // namespace CaptureClientNativeMessagingHost
