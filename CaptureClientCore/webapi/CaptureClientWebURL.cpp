/*
 * Builds the companion panel, start and registration addresses from a base URL, and checks
 * companion panel addresses handed in as a URL or as text. The builders throw transportFailure for
 * input they cannot use, while the validators answer with nullopt. Newly built addresses end in
 * formed, which parses them once more before they are returned. Meeting titles go through
 * canonicalTitle, whether they come with a prefill or on their own.
 */
#include "CaptureClientCore/webapi/CaptureClientWebURL.h"

#include <utility>
#include <vector>

#include "CaptureClientCore/model/CaptureScopedCredential.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/CaptureUnicodeScalars.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

using CaptureFoundation::Url;

namespace {

constexpr int64_t kSupportedProtocol = 1;

[[noreturn]] void refuse() { throw CaptureHandoffError::transportFailure(); }

void checkBase(const Url& baseURL) {
    if (baseURL.scheme != "https" || baseURL.host.empty()) refuse();
}

// Writes the URL out and parses it again, so the caller gets what a reader of the text would see.
// Host and port must survive that round trip; a component that would alter them once written as
// text is refused.
Url formed(Url url) {
    std::optional<Url> parsed = Url::parse(url.toString());
    if (!parsed || parsed->host != url.host || parsed->port != url.port) refuse();
    return *parsed;
}

// Keeps the scheme, host and port of the base but replaces the rest: a base path of "/app" is
// dropped, not prefixed to the new path.
Url withPathAndQuery(const Url& baseURL, std::string path,
                     const std::vector<std::pair<std::string, std::string>>& items) {
    Url url = baseURL;
    url.path = std::move(path);
    url.query = CaptureFoundation::url::buildQuery(items);
    url.fragment.reset();
    return formed(std::move(url));
}

bool isTitleWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Overlaps with the whitespace set from tab to carriage return, so canonicalTitle has to test for
// whitespace first. U+0085 is only in this set and vanishes without leaving a space.
bool isTitleControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// ---- Prefill ----------------------------------------------------------------

CaptureMeetingPrefill::CaptureMeetingPrefill(std::string meetUrl, CaptureMeetingPlatform platform,
                                             const std::optional<std::string>& title)
    : meetUrl(std::move(meetUrl)), platform(platform), title(normalizedTitle(title)) {}

CaptureMeetingPrefill::CaptureMeetingPrefill(const CaptureDetectedMeeting& meeting,
                                             const std::optional<std::string>& title)
    : CaptureMeetingPrefill(meeting.url, meeting.platform, title) {}

// Collapses each run of whitespace to one space, drops control characters and cuts to
// maximumTitleLength. A space is only noted when seen and written before the next kept character,
// so "  Weekly\t\n sync " becomes "Weekly sync" with nothing at either end.
std::string CaptureMeetingPrefill::canonicalTitle(const std::optional<std::string>& title) {
    if (!title) return {};
    std::u32string cleaned;
    bool spacePending = false;
    for (char32_t c : unicodeScalars(*title)) {
        if (isTitleWhitespace(c)) {
            if (!cleaned.empty()) spacePending = true;
            continue;
        }
        // Leaves spacePending alone, so a control character inside a run of whitespace does not
        // swallow the space.
        if (isTitleControl(c)) continue;
        if (spacePending) cleaned.push_back(U' ');
        cleaned.push_back(c);
        spacePending = false;
    }
    int64_t units = 0;
    size_t kept = 0;
    for (char32_t c : cleaned) {
        // The limit counts UTF-16 units, in which characters above U+FFFF take two. With one unit
        // left, such a character is left out whole and the cut falls before it.
        const int64_t width = c > 0xFFFF ? 2 : 1;
        if (units + width > maximumTitleLength) break;
        units += width;
        ++kept;
    }
    // The cut can fall right after a space, hence the second trim at the end.
    cleaned.resize(kept);
    while (!cleaned.empty() && cleaned.back() == U' ') cleaned.pop_back();
    return utf8(cleaned);
}

// A title with nothing left after cleaning counts as no title, so an empty one is not stored in a
// prefill.
std::optional<std::string> CaptureMeetingPrefill::normalizedTitle(const std::optional<std::string>& title) {
    std::string canonical = canonicalTitle(title);
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

// ---- Companion panel --------------------------------------------------------

namespace CaptureClientWebURL {

Url companionPanel(const Url& baseURL, std::string_view meetingId) {
    if (meetingId.empty()) refuse();
    checkBase(baseURL);
    Url url = baseURL;
    url.path = companionPanelPath(meetingId);
    url.query.reset();
    url.fragment.reset();
    return formed(std::move(url));
}

Url make(const Url& baseURL, const std::optional<CaptureHandoff>& handoff) {
    // Without a handoff the base is returned untouched, with no scheme or host check.
    if (!handoff) return baseURL;
    return companionPanel(baseURL, handoff->meetingId);
}

std::optional<Url> validatedCompanionPanelURL(const std::optional<Url>& url, std::string_view meetingId) {
    if (!url || meetingId.empty()) return std::nullopt;
    // The address type holds no user information: its parser refuses it.
    if (url->scheme != "https" || url->host.empty()) return std::nullopt;
    // A query or fragment that is present but empty is refused as well, since only the presence of
    // the optional is tested.
    if (url->query || url->fragment) return std::nullopt;
    if (url->path != companionPanelPath(meetingId)) return std::nullopt;
    return url;
}

std::optional<Url> validatedCompanionPanelURL(const std::optional<std::string>& text, std::string_view meetingId) {
    if (!text) return std::nullopt;
    // Text that does not parse becomes an empty optional, which the other overload turns down.
    return validatedCompanionPanelURL(Url::parse(CaptureFoundation::text::trimmed(*text)), meetingId);
}

}  // namespace CaptureClientWebURL

// ---- Start and registration pages ---------------------------------------------

namespace CaptureWebStartURL {

// The title argument counts only when there is no meeting. With one, the meeting's own title is
// used, and if it has none the page gets no title.
Url make(const Url& baseURL, std::string_view installationId, int64_t protocolVersion,
         const std::optional<CaptureMeetingPrefill>& meeting, const std::optional<std::string>& title) {
    checkBase(baseURL);
    // Only version 1 gets past this check, which is why the query can hold a literal "1".
    if (installationId.empty() || protocolVersion != kSupportedProtocol) refuse();
    std::vector<std::pair<std::string, std::string>> items{
        {"captureMode", "local_client"}, {"installId", std::string(installationId)}, {"protocolVersion", "1"}};
    if (meeting) {
        // The link is normalized for the stated platform, and one that fails stops the whole
        // address instead of being left out.
        std::optional<std::string> link = CaptureMeetingURLDetector::normalize(meeting->meetUrl, meeting->platform);
        if (!link) refuse();
        items.emplace_back("meetUrl", *link);
        items.emplace_back("platform", std::string(toString(meeting->platform)));
        if (meeting->title) items.emplace_back("title", *meeting->title);
    } else {
        std::string canonical = CaptureMeetingPrefill::canonicalTitle(title);
        if (!canonical.empty()) items.emplace_back("title", std::move(canonical));
    }
    return withPathAndQuery(baseURL, "/start", items);
}

}  // namespace CaptureWebStartURL

namespace CaptureWebRegistrationURL {

Url make(const Url& baseURL, std::string_view challengeId, int64_t protocolVersion) {
    if (challengeId.empty()) refuse();
    checkBase(baseURL);
    // Keeps the literal "1" below true to the argument; supporting another version means changing
    // both.
    if (protocolVersion != kSupportedProtocol) refuse();
    return withPathAndQuery(baseURL, "/capture/register", {{"challenge", std::string(challengeId)}, {"protocol", "1"}});
}

}  // namespace CaptureWebRegistrationURL

}  // namespace CaptureClientCore
