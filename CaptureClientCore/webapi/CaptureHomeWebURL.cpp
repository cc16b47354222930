/*
 * Forms the addresses of web pages on a configured base and maps settings destinations to and from
 * their names. The functions in CaptureHomeWebURL choose a path and query, and page puts them on
 * the base after checking its scheme, host and credentials. A refusal at any of these steps is the
 * same invalidResponse error. Nothing is kept between calls apart from the constant list of
 * destinations.
 */
#include "CaptureClientCore/webapi/CaptureHomeWebURL.h"

#include <array>

#include "CaptureClientCore/webapi/CaptureURLComponents.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace {

using CaptureFoundation::Url;

[[noreturn]] void refuse() { throw CaptureHomeError(CaptureHomeError::Case::invalidResponse); }

// Matches whole names in lower case, which is why page lowercases the host first.
bool isLoopbackName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The id is joined into the path unescaped, so characters that could change the path, such as "/",
// "?", "%" or ".", must be kept out.
bool isMeetingId(std::string_view id) {
    if (id.empty() || id.size() > 256) return false;
    for (const char c : id) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// The page on the base: the base's scheme, host and port; the page's path
// and query; no fragment.
Url page(const Url& baseURL, std::string path, std::optional<std::string> query) {
    std::optional<CaptureURLComponents> components = CaptureURLComponents::parse(baseURL.toString());
    if (!components || !components->host) refuse();
    const std::string host = CaptureFoundation::text::lowercased(*components->host);
    if (host.empty()) refuse();
    // A base carrying credentials is refused, not stripped of them.
    if (components->user || components->password) refuse();
    const bool secure = components->scheme == "https";
    // Plain http is accepted for the loopback names only; any other host needs https.
    const bool loopback = components->scheme == "http" && isLoopbackName(host);
    if (!secure && !loopback) refuse();
    // Replaces the base's path instead of extending it: with a base path of "/app", the help page
    // is "/help", not "/app/help".
    components->path = std::move(path);
    components->query = std::move(query);
    components->fragment.reset();
    std::optional<Url> formed = Url::parse(components->string());
    if (!formed) refuse();
    return *formed;
}

}  // namespace

std::string_view toString(CaptureSettingsDestination destination) {
    switch (destination) {
        case CaptureSettingsDestination::account: return "account";
        case CaptureSettingsDestination::language: return "language";
        case CaptureSettingsDestination::devices: return "devices";
        case CaptureSettingsDestination::download: return "download";
    }
    // Reached only by a value outside the four enumerators.
    return "account";
}

// fromString searches this list, so a destination left out of it has a name that cannot be read
// back.
const std::array<CaptureSettingsDestination, 4>& allCaptureSettingsDestinations() {
    static const std::array<CaptureSettingsDestination, 4> all{
        CaptureSettingsDestination::account, CaptureSettingsDestination::language, CaptureSettingsDestination::devices,
        CaptureSettingsDestination::download};
    return all;
}

// The unnamed pointer is not read; its type alone tells this overload from others. Names match
// exactly, so "Account" gives nullopt.
std::optional<CaptureSettingsDestination> fromString(std::string_view rawValue, CaptureSettingsDestination*) {
    for (const CaptureSettingsDestination destination : allCaptureSettingsDestinations()) {
        if (toString(destination) == rawValue) return destination;
    }
    return std::nullopt;
}

namespace CaptureHomeWebURL {

Url meeting(const Url& baseURL, std::string_view meetingId) {
    if (!isMeetingId(meetingId)) refuse();
    return page(baseURL, "/m/" + std::string(meetingId), std::nullopt);
}

Url allMeetings(const Url& baseURL) { return page(baseURL, "/dashboard", "view=meetings"); }

Url calendars(const Url& baseURL) { return page(baseURL, "/settings/calendars", std::nullopt); }

Url help(const Url& baseURL, CaptureCapability::CaptureAppLanguage language) {
    return page(baseURL, "/help", "lang=" + std::string(language.rawValue()));
}

// Account and language are sections of the dashboard, while devices and download have their own
// paths. The name from toString becomes part of the query, as in "view=settings&section=language",
// so renaming it changes the link.
Url settings(const Url& baseURL, CaptureSettingsDestination destination) {
    switch (destination) {
        case CaptureSettingsDestination::account:
        case CaptureSettingsDestination::language:
            return page(baseURL, "/dashboard", "view=settings&section=" + std::string(toString(destination)));
        case CaptureSettingsDestination::devices: return page(baseURL, "/settings/devices", std::nullopt);
        case CaptureSettingsDestination::download: return page(baseURL, "/download", std::nullopt);
    }
    refuse();
}

}  // namespace CaptureHomeWebURL

}  // namespace CaptureClientCore
