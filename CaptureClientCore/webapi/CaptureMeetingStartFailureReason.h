#pragma once

// Why a transcript the user asked for could not start: a stable snake-case
// word, the message shown to the user (English, Japanese, French) and the
// detail of the failure's log line. Which reason applies is the app's call.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "foundation/CaptureError.h"

namespace CaptureClientCore {

class CaptureMeetingStartFailureReason final : public CaptureFoundation::CaptureError {
public:
    enum Value {
        noObserverAuthority,
        chromeAudioUnavailable,
        registerFailed,
        unauthorized,
        noForegroundAuthority,
        documentLost,
        observerChanged,
        desktopSourceUnavailable,
        handoffFailed,
        invalidResponse,
        bridgeUnavailable,
        prepareTimeout,
        prepareRejected,
        handoffRejected,
        meetingEnded,
        authorityLost,
        superseded,
        notRegistered,
        calendarMeetingNotFound,
        lobbyGone,
        failed,
    };

    CaptureMeetingStartFailureReason(Value value);  // NOLINT: implicit on purpose

    static const std::array<CaptureMeetingStartFailureReason, 21>& allCases();
    // Exact raw values only.
    static std::optional<CaptureMeetingStartFailureReason> fromRawValue(std::string_view rawValue);

    Value value() const { return value_; }
    std::string_view rawValue() const;
    // The message of the reason's group, stored as written.
    const CaptureCapability::CaptureText& ownerText() const;
    // ownerText() in the current app language.
    std::string ownerMessage() const;
    // "event=failed reason=<raw> provider=<provider or none> surface=<surface>",
    // the provider and surface passed through the log-field sanitizer.
    std::string logDetail(const std::optional<std::string>& provider, std::string_view surface) const;

    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureMeetingStartFailureReason"; }
    int64_t code() const override { return static_cast<int64_t>(value_); }

    bool operator==(const CaptureMeetingStartFailureReason& other) const { return value_ == other.value_; }

private:
    Value value_;
};

}  // namespace CaptureClientCore

template <>
struct std::hash<CaptureClientCore::CaptureMeetingStartFailureReason> {
    size_t operator()(const CaptureClientCore::CaptureMeetingStartFailureReason& reason) const noexcept {
        return std::hash<std::string_view>()(reason.rawValue());
    }
};
