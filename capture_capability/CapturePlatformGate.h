#pragma once

// Whether process taps can be used at all: macOS 14.4 or later, and the tap
// functions present. The caller passes the running system's version and
// CoreAudioProcessTapBackend::processTapSymbolsAvailable(); the gate reads
// no system state itself.

#include <cstdint>

namespace CaptureCapability {

struct CaptureOSVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;

    bool operator==(const CaptureOSVersion&) const = default;
};

class CapturePlatformGate {
public:
    CapturePlatformGate() = delete;

    // The symbols are available and the version is at least 14.4 (the
    // patch number plays no part).
    static bool supportsProcessTap(const CaptureOSVersion& macOSVersion, bool processTapSymbolsAvailable);

    // Throws CaptureCapabilityError.unsupportedOperatingSystem("Core Audio
    // process taps require macOS 14.4+ and available process-tap symbols")
    // when not supported, whatever the reason.
    static void require(const CaptureOSVersion& macOSVersion, bool processTapSymbolsAvailable);
};

}  // namespace CaptureCapability
