#pragma once

// Pages of the service's web app the desktop app opens: the start page
// (optionally prefilled with a meeting link and title), the registration
// page and a meeting's companion panel, all on the web-app base address;
// and the check of a companion panel address the service sends. Builders
// require an "https" base with a host and refuse with
// CaptureHandoffError::transportFailure; the check answers absent instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureHandoff.h"
#include "CaptureClientCore/webapi/CaptureMeetingURLDetector.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

// The meeting to prefill on the start page.
struct CaptureMeetingPrefill {
    static constexpr int64_t maximumTitleLength = 120;  // UTF-16 code units

    std::string meetUrl;
    CaptureMeetingPlatform platform = CaptureMeetingPlatform::googleMeet;
    std::optional<std::string> title;  // canonical, never empty when present

    CaptureMeetingPrefill(std::string meetUrl, CaptureMeetingPlatform platform, const std::optional<std::string>& title);
    CaptureMeetingPrefill(const CaptureDetectedMeeting& meeting, const std::optional<std::string>& title);

    bool operator==(const CaptureMeetingPrefill&) const = default;

    // Runs of white space become one space (none at either end), control
    // characters are dropped, the result is cut to 120 UTF-16 units on a
    // scalar boundary and trailing spaces are trimmed. Line breaks thus
    // become spaces: a canonical title is one line.
    static std::string canonicalTitle(const std::optional<std::string>& title);
    // The canonical title, absent when empty.
    static std::optional<std::string> normalizedTitle(const std::optional<std::string>& title);
};

namespace CaptureClientWebURL {

// "/m/" and the meeting id escaped as one path segment (upper-case hex;
// "/", "?", "#", "%", spaces and non-ASCII escaped); no query or fragment.
CaptureFoundation::Url companionPanel(const CaptureFoundation::Url& baseURL, std::string_view meetingId);
// The handoff's panel, or the base unchanged without a handoff.
CaptureFoundation::Url make(const CaptureFoundation::Url& baseURL, const std::optional<CaptureHandoff>& handoff);
// The URL itself when it is an "https" panel address of the meeting on any
// host: no user, password, query or fragment (empty ones included), the
// path exactly the escaped panel path. Absent otherwise.
std::optional<CaptureFoundation::Url> validatedCompanionPanelURL(const std::optional<CaptureFoundation::Url>& url,
                                                                std::string_view meetingId);
// The text trimmed of white space and line breaks, parsed, then checked.
std::optional<CaptureFoundation::Url> validatedCompanionPanelURL(const std::optional<std::string>& text,
                                                                std::string_view meetingId);

}  // namespace CaptureClientWebURL

namespace CaptureWebStartURL {

// "/start?captureMode=local_client&installId=..&protocolVersion=1", then
// the prefill's normalized link, platform and title, or without a prefill
// the canonical title when not empty. Refuses an empty installation id, a
// version other than 1 and a prefill whose link is not a meeting link of
// its platform.
CaptureFoundation::Url make(const CaptureFoundation::Url& baseURL, std::string_view installationId,
                            int64_t protocolVersion, const std::optional<CaptureMeetingPrefill>& meeting,
                            const std::optional<std::string>& title);

}  // namespace CaptureWebStartURL

namespace CaptureWebRegistrationURL {

// "/capture/register?challenge=<id>&protocol=1". Refuses an empty
// challenge id and a version other than 1.
CaptureFoundation::Url make(const CaptureFoundation::Url& baseURL, std::string_view challengeId,
                            int64_t protocolVersion);

}  // namespace CaptureWebRegistrationURL

}  // namespace CaptureClientCore
