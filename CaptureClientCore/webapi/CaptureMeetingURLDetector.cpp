/*
 * Finds meeting links by cutting text into tokens, parsing each token as a web URL and testing its
 * host and path against the rules of each service. Parsing rewrites the URL to "https" with a
 * lowercase host before any rule runs, so the rules compare hosts exactly and the result comes out
 * normalized. detect() searches free text, whereas normalize() skips the cutting and takes its
 * input as one link for a given service. The JSON functions carry a result as its url and the
 * service's word. No state is kept between calls.
 */
#include "CaptureClientCore/webapi/CaptureMeetingURLDetector.h"

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureURLComponents.h"
#include "CaptureClientCore/webapi/CaptureUnicodeScalars.h"
#include "foundation/Json.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

std::string_view toString(CaptureMeetingPlatform platform) {
    switch (platform) {
        case CaptureMeetingPlatform::googleMeet: return "google_meet";
        case CaptureMeetingPlatform::zoom: return "zoom";
        case CaptureMeetingPlatform::teams: return "teams";
    }
    // Reached only by a value outside the enumerators.
    return "google_meet";
}

// Searches through toString(), so both directions share one spelling of each word. The pointer is
// never read; only its type matters, in choosing this overload.
std::optional<CaptureMeetingPlatform> fromString(std::string_view text, CaptureMeetingPlatform*) {
    for (CaptureMeetingPlatform platform : allCaptureMeetingPlatforms) {
        if (toString(platform) == text) return platform;
    }
    return std::nullopt;
}

CaptureDetectedMeeting CaptureDetectedMeeting::fromJson(const JsonValue& object) {
    json::requireObject(object);
    return {json::required<std::string>(object, "url"), json::required<CaptureMeetingPlatform>(object, "platform")};
}

JsonValue CaptureDetectedMeeting::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "url", url);
    json::put(object, "platform", platform);
    return object;
}

namespace CaptureMeetingURLDetector {

namespace {

// These characters end a token wherever they stand, so a link inside an HTML attribute such as
// href="..." is cut out at the quotes.
bool isSeparator(char32_t scalar) {
    if (CaptureFoundation::text::isWhitespace(scalar)) return true;
    switch (scalar) {
        case U'"': case U'\'': case U'<': case U'>': case U'`': case U'|':
            return true;
        default:
            return false;
    }
}

// Opening marks are stripped only from the start of a token; inside it they stay part of the link.
bool isLeadingTrim(char32_t scalar) {
    return scalar == U'(' || scalar == U'[' || scalar == U'{' || scalar == U'\u201C' || scalar == U'\u2018';
}

bool isTrailingTrim(char32_t scalar) {
    switch (scalar) {
        case U')': case U']': case U'}': case U'.': case U',': case U';': case U':': case U'!': case U'?':
        case U'\u201C': case U'\u201D': case U'\u2019':
            return true;
        default:
            return false;
    }
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Empty text is not a number, so a "meet" path with an empty second segment is no Teams link.
bool isAsciiDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Changes only the bytes A to Z, independent of locale, so multi-byte UTF-8 characters pass
// through intact.
std::string asciiLowercased(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// On success the scheme is "https" and the host is present, non-empty and lowercase; the service
// checks dereference the host relying on this. Only http and https are accepted, and a user,
// password or explicit port rejects the URL.
std::optional<CaptureURLComponents> parseWithOptionalScheme(std::string_view token) {
    std::string text = CaptureFoundation::text::trimmed(token);
    if (text.empty()) return std::nullopt;
    const size_t marker = text.find("://");
    if (marker == std::string::npos || !isURLScheme(std::string_view(text).substr(0, marker))) {
        text = "https://" + text;
    }
    std::optional<CaptureURLComponents> parts = CaptureURLComponents::parse(text);
    if (!parts || !parts->scheme) return std::nullopt;
    const std::string scheme = asciiLowercased(*parts->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (parts->user || parts->password || parts->port) return std::nullopt;
    if (!parts->host || parts->host->empty()) return std::nullopt;
    parts->scheme = "https";
    parts->host = asciiLowercased(*parts->host);
    return parts;
}

// Drops one slash at each end and splits the rest: "/j/123/" gives "j" and "123", "/" gives
// nothing, and "a//b" keeps an empty middle segment. The views point into the caller's path, which
// must outlive them.
std::vector<std::string_view> pathSegments(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> segments;
    if (path.empty()) return segments;
    while (true) {
        const size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Accepts a single segment of exactly three non-empty letter groups joined by hyphens.
// "abc-defg-hij" passes; "abc--hij" fails at the second hyphen, and "abc-defg-" fails at the end
// because its last group is empty.
bool isGoogleMeet(const CaptureURLComponents& parts) {
    if (*parts.host != deployment::kGoogleMeetWebHost) return false;
    const std::vector<std::string_view> segments = pathSegments(parts.path);
    if (segments.size() != 1) return false;
    int groups = 1;
    size_t groupLength = 0;
    for (char c : segments[0]) {
        if (c == '-') {
            if (groupLength == 0) return false;
            ++groups;
            groupLength = 0;
            continue;
        }
        if (!isAsciiLetter(c)) return false;
        ++groupLength;
    }
    return groups == 3 && groupLength > 0;
}

bool isZoom(const CaptureURLComponents& parts) {
    const std::string_view host = *parts.host;
    const std::string_view zoom = deployment::kZoomWebHost;
    // Accepts the host itself or a subdomain of it. The character before the suffix must be a dot,
    // so a longer name that merely ends in the same letters does not match; the size test keeps
    // that index in range.
    const bool zoomHost =
        host == zoom || (host.size() > zoom.size() + 1 && host.ends_with(zoom) && host[host.size() - zoom.size() - 1] == '.');
    if (!zoomHost) return false;
    const std::vector<std::string_view> segments = pathSegments(parts.path);
    std::string number;
    // A "j" or "wc" path settles where the number comes from: the query is then not consulted,
    // even if the segment turns out not to be a number.
    if (segments.size() > 1 && (segments[0] == "j" || segments[0] == "wc")) {
        number = std::string(segments[1]);
    } else {
        const std::vector<CaptureURLQueryItem> items = parts.queryItems();
        // The outer optional says whether the name occurs, the inner one whether it has a value. A
        // confno without a value falls back to meetingNumber, but one with an empty value is used
        // and then fails the length check.
        const auto firstValue = [&](std::string_view name) -> std::optional<std::optional<std::string>> {
            for (const CaptureURLQueryItem& item : items) {
                if (item.name == name) return item.value;
            }
            return std::nullopt;
        };
        std::optional<std::optional<std::string>> confno = firstValue("confno");
        if (confno && *confno) {
            number = **confno;
        } else {
            std::optional<std::optional<std::string>> meetingNumber = firstValue("meetingNumber");
            number = meetingNumber && *meetingNumber ? **meetingNumber : std::string();
        }
    }
    // Eight to fourteen digits: "12345678" passes, "1234567" is too short.
    return number.size() >= 8 && number.size() <= 14 && isAsciiDigits(number);
}

// Two link shapes count: "/meet/<digits>" with exactly two segments, and "/l/meetup-join/..." with
// at least three. The consumer host takes only the first shape, the other two hosts take both.
bool isTeams(const CaptureURLComponents& parts) {
    const std::string_view host = *parts.host;
    const std::vector<std::string_view> segments = pathSegments(parts.path);
    const bool meetLink = segments.size() == 2 && segments[0] == "meet" && isAsciiDigits(segments[1]);
    const bool meetupJoin = segments.size() >= 3 && segments[0] == "l" && segments[1] == "meetup-join";
    if (host == deployment::kTeamsConsumerHost) return meetLink;
    if (host == deployment::kTeamsWebHost || host == deployment::kTeamsCloudHost) return meetLink || meetupJoin;
    return false;
}

bool matches(const CaptureURLComponents& parts, CaptureMeetingPlatform platform) {
    switch (platform) {
        case CaptureMeetingPlatform::googleMeet: return isGoogleMeet(parts);
        case CaptureMeetingPlatform::zoom: return isZoom(parts);
        case CaptureMeetingPlatform::teams: return isTeams(parts);
    }
    return false;
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
    const std::u32string scalars = unicodeScalars(text);
    std::vector<std::string> pieces;
    size_t start = 0;
    // Runs one step past the last scalar so that the end of the text closes the final piece like a
    // separator does.
    for (size_t i = 0; i <= scalars.size(); ++i) {
        if (i < scalars.size() && !isSeparator(scalars[i])) continue;
        // Trimming works on both ends until neither gives way: "(a.b/c)," becomes "a.b/c", with
        // its inner dot kept. A piece made only of trimmed characters shrinks to nothing and is
        // dropped.
        size_t begin = start;
        size_t end = i;
        while (begin < end && isLeadingTrim(scalars[begin])) ++begin;
        while (end > begin && isTrailingTrim(scalars[end - 1])) --end;
        if (begin < end) pieces.push_back(utf8(std::u32string_view(scalars).substr(begin, end - begin)));
        start = i + 1;
    }
    return pieces;
}

std::optional<CaptureDetectedMeeting> detect(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    for (const std::string& token : tokens(*text)) {
        for (CaptureMeetingPlatform platform : allCaptureMeetingPlatforms) {
            std::optional<CaptureURLComponents> parts = parseWithOptionalScheme(token);
            if (!parts) continue;
            // The url is rebuilt from the rewritten parts, so it can differ from the token: "http"
            // becomes "https" and a host in capitals becomes lowercase.
            if (matches(*parts, platform)) return CaptureDetectedMeeting{parts->string(), platform};
        }
    }
    return std::nullopt;
}

std::optional<CaptureDetectedMeeting> detect(const std::vector<std::optional<std::string>>& texts) {
    for (const std::optional<std::string>& text : texts) {
        if (std::optional<CaptureDetectedMeeting> found = detect(text)) return found;
    }
    return std::nullopt;
}

// Strips no brackets or punctuation, unlike detect(), so text with words around the link does not
// yield that link.
std::optional<std::string> normalize(std::string_view text, CaptureMeetingPlatform platform) {
    std::optional<CaptureURLComponents> parts = parseWithOptionalScheme(text);
    if (!parts || !matches(*parts, platform)) return std::nullopt;
    return parts->string();
}

}  // namespace CaptureMeetingURLDetector

}  // namespace CaptureClientCore
