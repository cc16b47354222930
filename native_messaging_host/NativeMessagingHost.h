#pragma once

// The native-messaging host's main: identity, manifest printing, the origin
// check, the log, the standard-input reader thread, the connect loop,
// replay and both relays, and the exit status.

#include <cstdint>

namespace CaptureClientNativeMessagingHost {

inline constexpr const char* kPrintManifestArgument = "--print-manifest";

struct HostOptions {
    // Divides every wait of the connect schedule (1 in the shipped host; a
    // test build of the executable shortens the schedule with it). The
    // logged budget stays the real one.
    int64_t retryDelayDivisor = 1;
};

// Runs the host and ends the process; never returns.
[[noreturn]] void runNativeMessagingHost(int argc, char** argv, const HostOptions& options);

}  // namespace CaptureClientNativeMessagingHost
