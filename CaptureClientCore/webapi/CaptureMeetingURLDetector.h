#pragma once

// Meeting links in free text (calendar locations, notes, pasted links):
// the first Google Meet, Zoom or Teams meeting link found, in one
// normalized "https" form with its service. Pure functions: no network,
// no lookups, no logging. The services' hosts are deployment
// configuration (CaptureClientDeploymentConfiguration.h).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

enum class CaptureMeetingPlatform {
    googleMeet,  // "google_meet"
    zoom,        // "zoom"
    teams,       // "teams"
};

inline constexpr std::array<CaptureMeetingPlatform, 3> allCaptureMeetingPlatforms{
    CaptureMeetingPlatform::googleMeet, CaptureMeetingPlatform::zoom, CaptureMeetingPlatform::teams};

std::string_view toString(CaptureMeetingPlatform platform);
std::optional<CaptureMeetingPlatform> fromString(std::string_view text, CaptureMeetingPlatform*);

struct CaptureDetectedMeeting {
    std::string url;  // normalized, always "https"
    CaptureMeetingPlatform platform = CaptureMeetingPlatform::googleMeet;

    bool operator==(const CaptureDetectedMeeting&) const = default;

    // Both keys required; an unknown platform fails.
    static CaptureDetectedMeeting fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

namespace CaptureMeetingURLDetector {

// The first meeting link of the text: tokens in text order, and within a
// token Google Meet, then Zoom, then Teams.
std::optional<CaptureDetectedMeeting> detect(const std::optional<std::string>& text);
// The first element that holds one; absent elements are skipped.
std::optional<CaptureDetectedMeeting> detect(const std::vector<std::optional<std::string>>& texts);
// The whole text (trimmed) as a meeting link of exactly that service.
std::optional<std::string> normalize(std::string_view text, CaptureMeetingPlatform platform);

// The pieces of the text between separators (white space, line breaks and
// " ' < > ` |), with enclosing brackets and quotes and trailing
// punctuation trimmed; empty pieces dropped.
std::vector<std::string> tokens(std::string_view text);

}  // namespace CaptureMeetingURLDetector

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureMeetingPlatform);
