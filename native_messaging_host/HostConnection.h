#pragma once

// The host's way to the desktop app: read "bridge.json" from the private
// rendezvous directory, check directory, descriptor, socket and peer, and
// authenticate with the descriptor's challenge. Each attempt is independent:
// nothing is cached, so a descriptor rewritten by a restarting app is read
// fresh next time.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"

namespace CaptureClientNativeMessagingHost {

// The largest descriptor file read; a larger one is refused.
inline constexpr int64_t kMaximumDescriptorBytes = 64 * 1024;
// How long one connect may take before the attempt fails.
inline constexpr int64_t kConnectAttemptLimitMs = 1000;

// lstat succeeds, the owner is the effective user, it is a directory (not
// a symbolic link) and has no group or other permission bits.
bool privateDirectory(const std::filesystem::path& path);

// The descriptor file: opened without following a symbolic link and
// without blocking (a FIFO planted there cannot stall the host), checked
// on the open descriptor (regular file of the user, no group or other
// bits), at most 64 KiB, decoded. Throws invalidDescriptor for a refused or
// undecodable file, and the read error itself (PlatformError) when a file
// that passes the checks cannot be read.
CaptureClientCore::MeetingObserverBridgeDescriptor readDescriptor(const std::filesystem::path& descriptorURL);

// A connected socket whose peer runs as the effective user, after the
// descriptor's rules (version 1, 43-character challenge, socket path under
// 104 bytes lying directly in the rendezvous directory) and the socket
// file's checks. Throws MeetingObserverBridgeError.
int connectToApp(const CaptureClientCore::MeetingObserverBridgeDescriptor& descriptor, std::string_view nativeHostName,
                 const std::filesystem::path& homeDirectory);

// One whole attempt: descriptor checks, connect, and the authentication
// frame. Gives the connected, authenticated socket or throws.
int attemptConnect(std::string_view nativeHostName, const std::filesystem::path& homeDirectory);

}  // namespace CaptureClientNativeMessagingHost
