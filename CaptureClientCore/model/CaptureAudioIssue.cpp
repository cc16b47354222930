/*
 * Turns capture failures into a small set of user-facing issues and gives each its text in three
 * languages. Failures come in as an exception, an exception pointer or a readiness reason, and
 * each path falls back to the default issue of the source kind when it recognizes nothing more
 * exact. The exception pointer path unwraps its error and hands it to the exception path. The
 * resulting issue then selects the text, which is resolved for the app language only when a
 * message is asked for.
 */
#include "CaptureClientCore/model/CaptureAudioIssue.h"

#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureCapabilityError;

std::string_view toString(CaptureAudioIssue issue) {
    switch (issue) {
        case CaptureAudioIssue::microphoneMissing: return "microphoneMissing";
        case CaptureAudioIssue::microphoneUnavailable: return "microphoneUnavailable";
        case CaptureAudioIssue::meetingAppNotRunning: return "meetingAppNotRunning";
        case CaptureAudioIssue::meetingAudioUnavailable: return "meetingAudioUnavailable";
        case CaptureAudioIssue::audioBusy: return "audioBusy";
        case CaptureAudioIssue::storageUnavailable: return "storageUnavailable";
        case CaptureAudioIssue::unknown: return "unknown";
    }
    return "unknown";
}

// Searches the issue list through `toString`, so the names are spelled in one place. An enumerator
// left out of `allCaptureAudioIssues` could be written but not read back.
std::optional<CaptureAudioIssue> fromString(std::string_view text, CaptureAudioIssue*) {
    for (auto issue : allCaptureAudioIssues) {
        if (toString(issue) == text) return issue;
    }
    return std::nullopt;
}

CaptureAudioIssue defaultAudioIssue(CaptureSourceKind kind) {
    return kind == CaptureSourceKind::meetingAudio ? CaptureAudioIssue::meetingAudioUnavailable
                                                   : CaptureAudioIssue::microphoneUnavailable;
}

CaptureAudioIssue audioIssueForError(const std::exception& error, CaptureSourceKind kind) {
    // The pointer form of the cast gives null for any other exception type instead of throwing.
    const auto* capability = dynamic_cast<const CaptureCapabilityError*>(&error);
    if (capability == nullptr) return defaultAudioIssue(kind);
    using Case = CaptureCapabilityError::Case;
    switch (capability->errorCase()) {
        case Case::noCapturableProcessGroup:
        case Case::emptyProcessGroup:
            return CaptureAudioIssue::meetingAppNotRunning;
        case Case::captureAlreadyRunning:
            return CaptureAudioIssue::audioBusy;
        // These cases can concern either source, so the kind decides: audioDeviceUnavailable gives
        // microphoneUnavailable for the microphone and meetingAudioUnavailable for meeting audio.
        case Case::invalidAudioFormat:
        case Case::microphoneUnavailable:
        case Case::audioDeviceUnavailable:
        case Case::unsupportedOperatingSystem:
            return defaultAudioIssue(kind);
        // The kind is not consulted for these cases; they give meetingAudioUnavailable whichever
        // source raised them.
        case Case::unsupportedApplication:
        case Case::processTapUnavailable:
        case Case::processTapStartFailed:
        case Case::processTapRuntimeFailed:
        case Case::wholeSystemCaptureForbidden:
        case Case::captureNotRunning:
        case Case::processTapStartTimedOut:
            return CaptureAudioIssue::meetingAudioUnavailable;
    }
    return defaultAudioIssue(kind);
}

CaptureAudioIssue audioIssueForError(const std::exception_ptr& error, CaptureSourceKind kind) {
    // Rethrowing a null exception pointer is undefined behavior, so it is answered first.
    if (!error) return defaultAudioIssue(kind);
    // Rethrowing is the way to reach the held exception. Catching it by reference keeps its
    // dynamic type, which the cast in the other overload depends on.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return audioIssueForError(e, kind);
    } catch (...) {
        // Covers thrown objects that do not derive from std::exception.
        return defaultAudioIssue(kind);
    }
}

CaptureAudioIssue audioIssueForReason(const std::optional<std::string>& reason, CaptureSourceKind kind) {
    if (!reason) return defaultAudioIssue(kind);
    // An issue name wins over the kind: "microphoneMissing" gives that issue even for meeting
    // audio. This path can also return storageUnavailable or unknown, when the reason carries
    // those names.
    if (auto issue = fromString(*reason, static_cast<CaptureAudioIssue*>(nullptr))) return *issue;
    // The whole text must match exactly, so a source reporting a missing device should use the
    // constant; any other wording falls through to the kind's default.
    if (*reason == kNoMicrophoneInputDeviceReason) return CaptureAudioIssue::microphoneMissing;
    return defaultAudioIssue(kind);
}

CaptureCapability::CaptureText text(CaptureAudioIssue issue) {
    using CaptureCapability::CaptureText;
    switch (issue) {
        case CaptureAudioIssue::microphoneMissing:
            return CaptureText{"No microphone is connected. Connect one, then try again.",
                      "マイクが接続されていません。接続してから、もう一度お試しください。",
                      "Aucun micro n'est branché. Branchez-en un, puis réessayez."};
        case CaptureAudioIssue::microphoneUnavailable:
            return CaptureText{"The microphone is not responding. Try again in a moment.",
                      "マイクが応答していません。少し待ってから、もう一度お試しください。",
                      "Le micro ne répond pas. Réessayez dans un instant."};
        case CaptureAudioIssue::meetingAppNotRunning:
            return CaptureText{"The meeting app is not open. Open it, then try again.",
                      "会議アプリが開いていません。開いてから、もう一度お試しください。",
                      "L'app de réunion n'est pas ouverte. Ouvrez-la, puis réessayez."};
        case CaptureAudioIssue::meetingAudioUnavailable:
            return CaptureText{"Kelbrin can't hear the meeting app. Keep the meeting open, then try again.",
                      "Kelbrinが会議アプリの音声を聞き取れません。会議を開いたまま、もう一度お試しください。",
                      "Kelbrin n'entend pas l'app de réunion. Laissez la réunion ouverte, puis réessayez."};
        case CaptureAudioIssue::audioBusy:
            return CaptureText{"Another recording is already using this audio. Stop it, then try again.",
                      "別の録音がこの音声を使っています。停止してから、もう一度お試しください。",
                      "Un autre enregistrement utilise déjà cet audio. Arrêtez-le, puis réessayez."};
        case CaptureAudioIssue::storageUnavailable:
            return CaptureText{"Kelbrin can't get ready on this computer. Restart Kelbrin, then try again.",
                      "このパソコンでKelbrinの準備ができません。Kelbrinを再起動してから、もう一度お試しください。",
                      "Kelbrin ne parvient pas à se préparer sur cet ordinateur. Redémarrez Kelbrin, puis réessayez."};
        // Shares the general text after the switch with any value outside the enumerators.
        case CaptureAudioIssue::unknown:
            break;
    }
    return CaptureText{"Kelbrin can't start audio for this meeting. Try again.",
              "この会議の音声を開始できません。もう一度お試しください。",
              "Kelbrin ne parvient pas à démarrer l'audio de cette réunion. Réessayez."};
}

std::string message(CaptureAudioIssue issue) { return text(issue).resolved(); }

}  // namespace CaptureClientCore
