/*
 * Decides whether a credential may be used for a handoff challenge, and converts credentials to
 * and from JSON. fromJson asks only for keys and types, so a parsed credential says nothing about
 * its match until fits has accepted it. fits compares the plain fields first and leaves the panel
 * addresses to isCompanionPanelAddress, which rebuilds the expected path with companionPanelPath
 * and compares the text. The functions keep no state between calls; the time and the installation
 * id come from the caller.
 */
#include "CaptureClientCore/model/CaptureScopedCredential.h"

#include <algorithm>

#include "foundation/Json.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

namespace {

// The characters a URL path may hold unescaped, less "/": the unreserved
// characters, the sub-delimiters, ":" and "@".
bool isPathComponentCharacter(unsigned char c) {
    // Plain range tests give the same answer in every locale; bytes of 0x80 and above match
    // nothing here or in the switch, so multi-byte characters are escaped byte by byte.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
        case ':': case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string companionPanelPath(std::string_view meetingId) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped = "/m/";
    escaped.reserve(escaped.size() + meetingId.size());
    // The loop variable is unsigned so that c >> 4 stays within 0 to 15. A signed char of 0x80 or
    // more could be negative and index before kHex.
    for (unsigned char c : meetingId) {
        if (isPathComponentCharacter(c)) {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped.push_back('%');
            // High half first: "/" is 0x2F, so the digits at 2 and 15 give "%2F", and the id "a/b"
            // becomes "/m/a%2Fb".
            escaped.push_back(kHex[c >> 4]);
            escaped.push_back(kHex[c & 0x0F]);
        }
    }
    return escaped;
}

namespace {

bool contains(const std::vector<std::string>& values, std::string_view wanted) {
    return std::find(values.begin(), values.end(), wanted) != values.end();
}

}  // namespace

bool isCompanionPanelAddress(std::string_view text, std::string_view meetingId) {
    // Without this test an empty id would make the expected path "/m/", and an address naming no
    // meeting would match.
    if (meetingId.empty()) return false;
    auto url = CaptureFoundation::Url::parse(CaptureFoundation::text::trimmed(text));
    // The parser refuses user information outright.
    if (!url || url->scheme != "https" || url->host.empty()) return false;
    if (url->query || url->fragment) return false;
    // Compares the escaped forms and decodes nothing: for the id "a/b" the path "/m/a%2Fb"
    // matches, "/m/a/b" does not.
    return url->path == companionPanelPath(meetingId);
}

// The first test that fails ends the call, and the caller does not learn which one it was.
bool CaptureScopedCredential::fits(const CaptureScopedCredentialChallenge& challenge,
                                   std::string_view installationId, int64_t nowMilliseconds) const {
    if (hostId != challenge.hostId) return false;
    if (meetingId != challenge.meetingId) return false;
    if (sessionId != challenge.sessionId) return false;
    // Together with the next line this makes three ids equal: the credential's, the challenge's
    // and the one the caller passes for itself.
    if (installId != installationId) return false;
    if (installId != challenge.installId) return false;
    if (protocolVersion != challenge.protocolVersion) return false;
    // expiresAt is the first instant that no longer fits: with expiresAt 1000, a time of 999
    // passes and 1000 fails.
    if (!(nowMilliseconds < expiresAt)) return false;
    if (accessToken.empty()) return false;
    // Further operations do no harm and the order is irrelevant here, although operator== compares
    // the list in order.
    if (!contains(allowedOperations, "handshake")) return false;
    if (!contains(allowedOperations, "stream")) return false;
    // Presence has to agree first, because the next line dereferences the challenge's binding
    // whenever the credential has one.
    if (observerBinding.has_value() != challenge.observerBinding.has_value()) return false;
    if (observerBinding && (*observerBinding != *challenge.observerBinding || !observerBinding->isValid())) {
        return false;
    }
    // Checked even when the challenge names no panel address, so a wrong address on the credential
    // is enough to refuse it.
    if (companionPanelUrl && !isCompanionPanelAddress(*companionPanelUrl, meetingId)) return false;
    if (!challenge.companionPanelUrl) return true;
    if (!isCompanionPanelAddress(*challenge.companionPanelUrl, meetingId)) return false;
    // Both addresses can be valid and still differ, for example in the host or in surrounding
    // blanks that the address check trims; exact text equality refuses that.
    return companionPanelUrl && *companionPanelUrl == *challenge.companionPanelUrl;
}

// Takes values as they come: an empty token or a past expiry is read without complaint and refused
// only by fits.
CaptureScopedCredential CaptureScopedCredential::fromJson(const JsonValue& object) {
    CaptureScopedCredential credential;
    credential.accessToken = json::required<std::string>(object, "accessToken");
    credential.hostId = json::required<std::string>(object, "hostId");
    credential.meetingId = json::required<std::string>(object, "meetingId");
    credential.sessionId = json::required<std::string>(object, "sessionId");
    credential.installId = json::required<std::string>(object, "installId");
    credential.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    credential.allowedOperations = json::required<std::vector<std::string>>(object, "allowedOperations");
    credential.expiresAt = json::required<int64_t>(object, "expiresAt");
    credential.meetingTitle = json::optional<std::string>(object, "meetingTitle");
    credential.companionPanelUrl = json::optional<std::string>(object, "companionPanelUrl");
    credential.observerBinding = json::optional<CaptureMeetingObserverBinding>(object, "observerBinding");
    return credential;
}

// The object carries the access token itself, so whatever stores or prints it holds a usable
// credential. The keys must stay the ones fromJson reads.
JsonValue CaptureScopedCredential::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "accessToken", accessToken);
    json::put(object, "hostId", hostId);
    json::put(object, "meetingId", meetingId);
    json::put(object, "sessionId", sessionId);
    json::put(object, "installId", installId);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "allowedOperations", allowedOperations);
    json::put(object, "expiresAt", expiresAt);
    json::putIfPresent(object, "meetingTitle", meetingTitle);
    json::putIfPresent(object, "companionPanelUrl", companionPanelUrl);
    json::putIfPresent(object, "observerBinding", observerBinding);
    return object;
}

}  // namespace CaptureClientCore
