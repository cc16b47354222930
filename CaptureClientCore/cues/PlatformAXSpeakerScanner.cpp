/*
 * Instantiates the scanner template for the system's Accessibility reader and supplies the report
 * function that a scanner falls back on when its creator passes none, which logs at info level.
 */
#include "CaptureClientCore/cues/PlatformAXSpeakerScanner.h"

#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"

namespace CaptureClientCore {

void platformAXSpeakerScannerDefaultReport(const std::string& line) {
    CaptureDiagnostics::event(PlatformCueHub::stage, line, CaptureDiagnostics::Level::info,
                              "init(surface:reader:hub:windowListing:clock:budget:report:)");
}

// The production scanner, over the platform's Accessibility reader.
template class PlatformAXSpeakerScanner<SystemAccessibilityReader>;

}  // namespace CaptureClientCore
