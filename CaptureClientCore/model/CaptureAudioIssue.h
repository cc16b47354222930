#pragma once

// The user-facing classification of why audio cannot be captured.

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"

namespace CaptureClientCore {

// String values are the case names.
enum class CaptureAudioIssue {
    microphoneMissing,
    microphoneUnavailable,
    meetingAppNotRunning,
    meetingAudioUnavailable,
    audioBusy,
    storageUnavailable,
    unknown,
};

// Every issue, in this order.
inline constexpr std::array<CaptureAudioIssue, 7> allCaptureAudioIssues{
    CaptureAudioIssue::microphoneMissing,    CaptureAudioIssue::microphoneUnavailable,
    CaptureAudioIssue::meetingAppNotRunning, CaptureAudioIssue::meetingAudioUnavailable,
    CaptureAudioIssue::audioBusy,            CaptureAudioIssue::storageUnavailable,
    CaptureAudioIssue::unknown,
};

std::string_view toString(CaptureAudioIssue issue);
std::optional<CaptureAudioIssue> fromString(std::string_view text, CaptureAudioIssue*);

// The readiness text of the microphone source when no input device exists.
inline constexpr std::string_view kNoMicrophoneInputDeviceReason = "no microphone input device is available";

// meetingAudioUnavailable for meeting audio, microphoneUnavailable for the
// microphone.
CaptureAudioIssue defaultAudioIssue(CaptureSourceKind kind);

// Classifies an error raised by a source's readiness check or start: by the
// case of a CaptureCapabilityError, the kind's default for anything else.
// Never gives storageUnavailable or unknown.
CaptureAudioIssue audioIssueForError(const std::exception& error, CaptureSourceKind kind);
CaptureAudioIssue audioIssueForError(const std::exception_ptr& error, CaptureSourceKind kind);

// Classifies the optional reason of a source readiness: an issue's own
// string value gives that issue, the no-input-device text gives
// microphoneMissing, anything else (or none) the kind's default.
CaptureAudioIssue audioIssueForReason(const std::optional<std::string>& reason, CaptureSourceKind kind);

// The issue's English, Japanese and French text.
CaptureCapability::CaptureText text(CaptureAudioIssue issue);
// The text resolved for the current app language.
std::string message(CaptureAudioIssue issue);

}  // namespace CaptureClientCore
