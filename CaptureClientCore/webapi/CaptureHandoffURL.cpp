/*
 * Reads and writes the app's two link kinds. A parse function runs commonChecks for the parts both
 * kinds share, then tests its own path and query items, and finally calls the public constructor,
 * where checkValue judges the id and version. Values built directly therefore meet the same rules
 * as parsed ones. url() goes the other way and can join the id in without escaping, because the
 * allowed characters need none.
 */
#include "CaptureClientCore/webapi/CaptureHandoffURL.h"

#include <charconv>
#include <optional>

#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/CaptureURLComponents.h"

namespace CaptureClientCore {

namespace {

constexpr int64_t kSupportedProtocol = 1;

[[noreturn]] void refuse() { throw CaptureHandoffError::invalidURL(); }

// Changes A to Z only, whatever the locale; other bytes, including those of UTF-8 text, stay as
// they are.
std::string asciiLowercased(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// An optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> decimalInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading "+", and the
    // magnitude is read as unsigned. A sign with nothing after it is refused below.
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive: "-9223372036854775808" is
        // accepted, the same digits without the sign are not. That magnitude is returned as
        // INT64_MIN directly, since it does not fit int64_t before negation.
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// The checks both links share; the parsed parts.
CaptureURLComponents commonChecks(std::string_view text) {
    std::optional<CaptureURLComponents> parts = CaptureURLComponents::parse(text);
    if (!parts) refuse();
    if (!parts->scheme || asciiLowercased(*parts->scheme) != "kelbrin") refuse();
    if (!parts->host || asciiLowercased(*parts->host) != "capture") refuse();
    // What counts is whether such a part is present, not what it holds.
    if (parts->user || parts->password || parts->fragment) refuse();
    return *parts;
}

// Only reads the number. "protocol=2" passes here as 2 and is refused later by checkValue in the
// constructor.
int64_t protocolValue(const CaptureURLQueryItem& item) {
    if (!item.value || item.value->empty()) refuse();
    std::optional<int64_t> version = decimalInteger(*item.value);
    if (!version) refuse();
    return *version;
}

void checkValue(std::string_view id, int64_t protocolVersion) {
    if (!isCaptureLinkIdentifier(id) || protocolVersion != kSupportedProtocol) refuse();
}

}  // namespace

bool isCaptureLinkIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    for (char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

CaptureHandoffURL::CaptureHandoffURL(std::string handoffId, int64_t protocolVersion)
    : handoffId_(std::move(handoffId)), protocolVersion_(protocolVersion) {
    // Checks the member, since the parameter has already been moved from.
    checkValue(handoffId_, protocolVersion_);
}

CaptureHandoffURL CaptureHandoffURL::parse(std::string_view text) {
    const CaptureURLComponents parts = commonChecks(text);
    const std::vector<std::string> path = parts.pathComponents();
    // The size test comes first because path[0] and path[1] are read after it. Only the word
    // "handoff" ignores case; the id keeps its letters as given.
    if (path.size() != 2 || asciiLowercased(path[0]) != "handoff") refuse();
    const std::vector<CaptureURLQueryItem> items = parts.queryItems();
    if (items.size() != 1 || items[0].name != "protocol") refuse();
    return CaptureHandoffURL(path[1], protocolValue(items[0]));
}

// Built from the stored values, not the parsed text, so a link read with "protocol=01" is written
// with "protocol=1".
std::string CaptureHandoffURL::url() const {
    return std::string(scheme) + "://" + std::string(host) + "/handoff/" + handoffId_ +
           "?protocol=" + std::to_string(protocolVersion_);
}

CaptureInstallationRegistrationURL::CaptureInstallationRegistrationURL(std::string challengeId,
                                                                       int64_t protocolVersion)
    : challengeId_(std::move(challengeId)), protocolVersion_(protocolVersion) {
    checkValue(challengeId_, protocolVersion_);
}

CaptureInstallationRegistrationURL CaptureInstallationRegistrationURL::parse(std::string_view text) {
    const CaptureURLComponents parts = commonChecks(text);
    const std::vector<std::string> path = parts.pathComponents();
    if (path.size() != 1 || asciiLowercased(path[0]) != "register") refuse();
    const std::vector<CaptureURLQueryItem> items = parts.queryItems();
    if (items.size() != 2) refuse();
    // Returns a reference into items, so the address comparison below compares the items
    // themselves. With exactly two items and both names required, "challenge=a&challenge=b" finds
    // no "protocol" and is refused.
    const auto named = [&](std::string_view name) -> const CaptureURLQueryItem& {
        if (items[0].name == name) return items[0];
        if (items[1].name == name) return items[1];
        refuse();
    };
    const CaptureURLQueryItem& challenge = named("challenge");
    const CaptureURLQueryItem& protocol = named("protocol");
    // Two items of one name leave the other name missing.
    if (&challenge == &protocol) refuse();
    // Rejects a challenge without a value; an empty value gets past this line and fails the
    // identifier check in the constructor.
    if (!challenge.value) refuse();
    const int64_t version = protocolValue(protocol);
    return CaptureInstallationRegistrationURL(*challenge.value, version);
}

std::string CaptureInstallationRegistrationURL::url() const {
    return std::string(scheme) + "://" + std::string(host) + "/register?challenge=" + challengeId_ +
           "&protocol=" + std::to_string(protocolVersion_);
}

}  // namespace CaptureClientCore
