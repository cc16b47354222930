/*
 * Decides from the version and symbol flag it is given whether process taps can be used, as a
 * plain answer or as a throw.
 */
#include "capture_capability/CapturePlatformGate.h"

#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureCapability {

bool CapturePlatformGate::supportsProcessTap(const CaptureOSVersion& macOSVersion, bool processTapSymbolsAvailable) {
    if (!processTapSymbolsAvailable) return false;
    // The minor number counts only within major 14: 14.3 fails, while 14.4 and 15.0 pass.
    return macOSVersion.major > 14 || (macOSVersion.major == 14 && macOSVersion.minor >= 4);
}

void CapturePlatformGate::require(const CaptureOSVersion& macOSVersion, bool processTapSymbolsAvailable) {
    if (!supportsProcessTap(macOSVersion, processTapSymbolsAvailable)) {
        throw CaptureCapabilityError::unsupportedOperatingSystem(
            "Core Audio process taps require macOS 14.4+ and available process-tap symbols");
    }
}

}  // namespace CaptureCapability
