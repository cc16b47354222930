#pragma once

// Exact reads and complete writes on the host's standard input and output
// and on the app's socket. Sends never raise SIGPIPE (MSG_NOSIGNAL, and the
// host ignores the signal as a whole).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace CaptureClientNativeMessagingHost {

// Exactly `count` bytes from a file descriptor (standard input). Nothing
// when the input ends before the first byte (a clean end); throws
// MeetingObserverBridgeError(connectionClosed) when it ends after some but
// not all; a read error is thrown as CaptureFoundation::PlatformError
// ("POSIX", errno). Asking for 0 bytes gives empty data at once.
std::optional<std::string> readExactly(size_t count, int fd);

// Exactly `count` bytes from the socket with recv. Nothing when the peer
// closed (also in the middle of a frame); EINTR is retried, any other
// failure throws transportFailure. Asking for 0 bytes gives empty data.
std::optional<std::string> readExactlyFromSocket(size_t count, int socketFD);

// All bytes with send (MSG_NOSIGNAL): EINTR is retried, other failures
// throw transportFailure, a send of 0 bytes throws connectionClosed.
void sendAll(std::string_view bytes, int socketFD);

// One frame toward the app: the big-endian header, then the payload.
void writeSocketMessage(std::string_view payload, int socketFD);

// All bytes to a file descriptor (standard output); throws
// CaptureFoundation::PlatformError on a write error.
void writeAll(std::string_view bytes, int fd);

}  // namespace CaptureClientNativeMessagingHost
