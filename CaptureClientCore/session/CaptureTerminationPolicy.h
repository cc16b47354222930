#pragma once

// Whether the app refuses a quit: a quit asked by the app's own software
// updater is refused while a capture session is busy; any other quit never.
// Pure functions without state; the app owns the event handling.

#include <optional>
#include <string>
#include <string_view>

namespace CaptureClientCore {

enum class CaptureTerminationSource { updater, other };

std::string_view toString(CaptureTerminationSource source);
// Exactly "updater" or "other" (case-sensitive); nothing for any other text.
std::optional<CaptureTerminationSource> terminationSourceFromString(std::string_view text);

namespace CaptureTerminationSourceClassifier {

// The updater's tools inside its framework directory, in the order tried.
inline constexpr std::string_view updaterApplicationExecutable = "Versions/Current/Updater.app/Contents/MacOS/Updater";
inline constexpr std::string_view updaterAutoupdateTool = "Versions/Current/Autoupdate";

// `updater` when the request is a quit event sent by one of the updater's
// tools of the framework at `updaterFrameworkPath`, both paths compared
// after symbolic links are resolved and "." and ".." removed.
CaptureTerminationSource classify(bool quitAppleEvent, const std::optional<std::string>& senderExecutablePath,
                                  const std::optional<std::string>& updaterFrameworkPath);

}  // namespace CaptureTerminationSourceClassifier

namespace CaptureTerminationPolicy {

// True exactly for an updater quit while a session activity reason is
// present (an empty reason counts).
bool refuses(CaptureTerminationSource source, const std::optional<std::string>& sessionActivityReason);

}  // namespace CaptureTerminationPolicy

}  // namespace CaptureClientCore
