#pragma once

// The web-app pages the home screen opens: a meeting, all meetings, the
// connected calendars, help, the settings sections, the devices and the
// download page. Each keeps the base's scheme, host and port and replaces
// its path, query and fragment with the page's own. The base must be
// "https", or "http" on a loopback host ("localhost", "127.0.0.1", "::1"),
// with a host and without user or password. Every refusal is
// CaptureHomeError::invalidResponse.

#include <optional>
#include <string_view>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "CaptureClientCore/webapi/CaptureWebAPIClientErrors.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

enum class CaptureSettingsDestination { account, language, devices, download };

std::string_view toString(CaptureSettingsDestination destination);
// Exact raw values only.
std::optional<CaptureSettingsDestination> fromString(std::string_view rawValue, CaptureSettingsDestination*);
const std::array<CaptureSettingsDestination, 4>& allCaptureSettingsDestinations();

namespace CaptureHomeWebURL {

// "/m/<id>"; the id is 1 to 256 of A-Z a-z 0-9 "_" "-".
CaptureFoundation::Url meeting(const CaptureFoundation::Url& baseURL, std::string_view meetingId);
// "/dashboard?view=meetings".
CaptureFoundation::Url allMeetings(const CaptureFoundation::Url& baseURL);
// "/settings/calendars".
CaptureFoundation::Url calendars(const CaptureFoundation::Url& baseURL);
// "/help?lang=en|ja|fr".
CaptureFoundation::Url help(const CaptureFoundation::Url& baseURL, CaptureCapability::CaptureAppLanguage language);
// "/dashboard?view=settings&section=account|language", "/settings/devices", "/download".
CaptureFoundation::Url settings(const CaptureFoundation::Url& baseURL, CaptureSettingsDestination destination);

}  // namespace CaptureHomeWebURL

}  // namespace CaptureClientCore
