/*
 * Turns a probe's outcome into a readiness record by three checks in order: a captured exception,
 * a missing format, a format the validator rejects. Each refusal is written to the diagnostics
 * before it is returned with an issue text. The missing-format check has to come before
 * validation, which dereferences the optional.
 */
#include "CaptureClientCore/sources/NativeAudioSourceReadiness.h"

#include <string>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureAudioIssue.h"

namespace CaptureClientCore {

namespace {

constexpr std::string_view kStage = "source_readiness";
constexpr std::string_view kFunction = "result(sourceKind:callbackReceived:format:error:)";

CaptureSourceReadiness blocked(CaptureSourceKind kind, CaptureAudioIssue issue) {
    return CaptureSourceReadiness{kind, false, std::string(toString(issue))};
}

}  // namespace

CaptureSourceReadiness NativeAudioSourceReadiness::result(CaptureSourceKind sourceKind, bool callbackReceived,
                                                          const std::optional<CaptureCapability::AudioFormat>& format,
                                                          std::exception_ptr error) {
    if (error) {
        CaptureDiagnostics::failure(kStage, error, kFunction, __LINE__);
        return blocked(sourceKind, audioIssueForError(error, sourceKind));
    }
    if (!format) {
        // There is no exception to map here, so the source kind's default issue is used. The
        // callback flag in the detail tells a silent source from one that called back without a
        // format.
        const std::string detail = "outcome=no_format source=" + std::string(toString(sourceKind)) +
                                   " callback_received=" + (callbackReceived ? "true" : "false");
        CaptureDiagnostics::event(kStage, detail, CaptureDiagnostics::Level::error, kFunction, __LINE__);
        return blocked(sourceKind, defaultAudioIssue(sourceKind));
    }
    try {
        CaptureCapability::AudioFormatValidator::validate(*format);
    } catch (...) {
        // Held as a pointer so that a rejected format takes the same issue mapping as a start
        // error instead of leaving this method as a throw.
        auto thrown = std::current_exception();
        CaptureDiagnostics::failure(kStage, thrown, kFunction, __LINE__);
        return blocked(sourceKind, audioIssueForError(thrown, sourceKind));
    }
    return CaptureSourceReadiness{sourceKind, true, std::nullopt};
}

}  // namespace CaptureClientCore
