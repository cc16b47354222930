#pragma once

// The native-messaging host's main: identity, manifest printing, the origin
// check, the log, the standard-input reader thread, the connect loop,
// replay and both relays, and the exit status.

#include <cstdint>

namespace CaptureClientNativeMessagingHost {

inline constexpr const char* kPrintManifestArgument = "--print-manifest";

// How fast the host's time runs: 1 in the shipped host. A test build of
// the executable runs it faster so that the connect schedule and the age of
// buffered frames can be exercised without waiting for them: every wait of
// the connect schedule is divided by the scale and the monotonic uptime that
// stamps and ages frames is multiplied by it. The logged budget stays the
// real one.
struct HostOptions {
    int64_t timeScale = 1;
};

// Runs the host and ends the process; never returns.
[[noreturn]] void runNativeMessagingHost(int argc, char** argv, const HostOptions& options);

}  // namespace CaptureClientNativeMessagingHost
