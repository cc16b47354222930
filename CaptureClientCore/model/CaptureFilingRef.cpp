/*
 * Makes and checks the prefixed references of a recurring series. One path hashes a local event's
 * identifiers into a reference; the other takes a finished reference and returns it unchanged or
 * not at all. Both rest on the same prefixes and body length, so a change to either affects what
 * is made and what is accepted.
 */
#include "CaptureClientCore/model/CaptureFilingRef.h"

#include <string_view>

#include "foundation/Base64.h"
#include "foundation/Crypto.h"

namespace CaptureClientCore::CaptureFilingRef {

namespace {

constexpr std::string_view kSeriesTag = "kelbrin-filing-series-v1";
constexpr std::string_view kEventKitWord = "eventkit";
constexpr std::string_view kLocalPrefix = "ek:";
constexpr std::string_view kConnectedPrefix = "c:";
// A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
// without padding.
constexpr size_t kBodyLength = 43;

bool usableIdentifier(const std::optional<std::string>& identifier) {
    return identifier && !identifier->empty() && identifier->find('\n') == std::string::npos;
}

bool isBodyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every accepted character is one ASCII byte, so counting bytes here counts
// Unicode scalars: any non-ASCII scalar fails the character check anyway.
bool isBody(std::string_view body) {
    if (body.size() != kBodyLength) return false;
    for (char c : body) {
        if (!isBodyCharacter(c)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> eventKit(const std::optional<std::string>& sourceId,
                                    const std::optional<std::string>& calendarId,
                                    const std::optional<std::string>& externalId, bool isRecurring) {
    // This check must come before the dereferences below, which need all three identifiers to hold
    // a value.
    if (!isRecurring || !usableIdentifier(sourceId) || !usableIdentifier(calendarId) || !usableIdentifier(externalId)) {
        return std::nullopt;
    }
    // The line feeds keep the parts apart: without them "ab" and "c" would hash like "a" and "bc".
    // The tag, the order and the separators all feed the digest, so changing one changes every
    // reference.
    std::string identity;
    identity.append(kSeriesTag).append("\n");
    identity.append(kEventKitWord).append("\n");
    identity.append(*sourceId).append("\n");
    identity.append(*calendarId).append("\n");
    identity.append(*externalId);
    const auto digest = CaptureFoundation::crypto::sha256(std::string_view(identity));
    return std::string(kLocalPrefix) + CaptureFoundation::base64::urlEncode(digest);
}

std::optional<std::string> validated(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view text = *value;
    std::string_view body;
    if (text.starts_with(kConnectedPrefix)) {
        body = text.substr(kConnectedPrefix.size());
    } else if (text.starts_with(kLocalPrefix)) {
        body = text.substr(kLocalPrefix.size());
    } else {
        return std::nullopt;
    }
    if (!isBody(body)) return std::nullopt;
    return value;
}

std::optional<std::string> connected(const std::optional<std::string>& value) {
    // Validation runs first, so a "c:" prefix with a malformed body is refused too.
    auto checked = validated(value);
    if (!checked || !checked->starts_with(kConnectedPrefix)) return std::nullopt;
    return checked;
}

}  // namespace CaptureClientCore::CaptureFilingRef
