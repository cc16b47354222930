/*
 * Cuts a URL reference into its parts and joins parts back into text. parse() works on one
 * shrinking view: it takes off scheme, fragment, query and authority in that order, and what
 * remains is the path. Each piece is checked before it is stored, and the first failure drops the
 * whole result. Escapes stay encoded in the stored parts; pathComponents() and queryItems() decode
 * them only after splitting, so an escaped delimiter cannot act as a real one.
 */
#include "CaptureClientCore/webapi/CaptureURLComponents.h"

#include <charconv>

namespace CaptureClientCore {

namespace {

// Plain ASCII ranges: the answer does not depend on the locale, and a byte of 0x80 or above
// matches none of them, whether char is signed or not.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part
// of a well-formed percent escape.
bool isWellFormed(std::string_view text, std::string_view extra) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "a%4" has size 3 and fails at i = 1 because 1
            // + 2 >= 3, while "a%41" passes.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelimiter(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

// The character must already have passed isHex(); the last line takes anything else for a
// lower-case digit.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

// Looks only at the character set and the presence of a ":", not at the number or size of the
// groups. string() relies on that ":" to know when to write the brackets back.
bool isIPv6Literal(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return text.find(':') != std::string_view::npos;
}

}  // namespace

bool isURLScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text.front())) return false;
    for (char c : text.substr(1)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        // The result is raw bytes, not checked as UTF-8: "%4A" gives 4 * 16 + 10 = 74, the letter
        // "J", and "%FF" gives the single byte 0xFF.
        decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    return decoded;
}

std::optional<CaptureURLComponents> CaptureURLComponents::parse(std::string_view text) {
    CaptureURLComponents parts;
    std::string_view rest = text;

    // Scheme: the text before the first ":" when it comes before any of
    // "/?#" and is a valid scheme.
    const size_t colon = rest.find(':');
    const size_t firstDelimiter = rest.find_first_of("/?#");
    // A colon behind a delimiter belongs to a later part, so "/a:b" has no scheme. A colon in
    // front must end a valid scheme: "1a:b" is refused, and "h:80" reads as scheme "h" with path
    // "80".
    if (colon != std::string_view::npos && (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
        const std::string_view scheme = rest.substr(0, colon);
        if (!isURLScheme(scheme)) return std::nullopt;
        parts.scheme = std::string(scheme);
        rest.remove_prefix(colon + 1);
    }

    // Fragment and query.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // Cut before the query because a fragment may hold "?": "a#b?c" has the fragment "b?c" and
        // no query. A second "#" is refused.
        const std::string_view fragment = rest.substr(hash + 1);
        if (!isWellFormed(fragment, ":@/?")) return std::nullopt;
        parts.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!isWellFormed(query, ":@/?")) return std::nullopt;
        parts.query = std::string(query);
        rest = rest.substr(0, question);
    }

    // Authority.
    if (rest.starts_with("//")) {
        // With query and fragment already gone, a "/" inside them cannot end the authority:
        // "//h?a/b" gives host "h" and an empty path.
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // The npos test is needed because substr() throws when it starts past the end.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // Splitting at the last "@" leaves any earlier one in the user info, where the check
        // refuses it.
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            if (!isWellFormed(userInfo, ":")) return std::nullopt;
            // The first ":" separates, so "u:p:q@h" has user "u" and password "p:q".
            const size_t separator = userInfo.find(':');
            parts.user = std::string(userInfo.substr(0, separator));
            if (separator != std::string_view::npos) parts.password = std::string(userInfo.substr(separator + 1));
        }
        std::string_view portText;
        bool hasPort = false;
        if (authority.starts_with("[")) {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // For "[::1]:8080" close is 4, the literal is the 3 characters "::1", and ":8080" is
            // left for the port.
            const std::string_view literal = authority.substr(1, close - 1);
            if (!isIPv6Literal(literal)) return std::nullopt;
            parts.host = std::string(literal);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            const size_t portColon = authority.rfind(':');
            const std::string_view host = authority.substr(0, portColon);
            if (!isWellFormed(host, "")) return std::nullopt;
            parts.host = std::string(host);
            if (portColon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(portColon + 1);
            }
        }
        if (hasPort && !portText.empty()) {
            // Checked first because from_chars would accept a leading minus sign; a number too
            // large for int64_t comes back as its error.
            for (char c : portText) {
                if (!isDigit(c)) return std::nullopt;
            }
            int64_t port = 0;
            auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
            if (error != std::errc() || end != portText.data() + portText.size() || port > 65535) return std::nullopt;
            parts.port = port;
        }
    }

    if (!isWellFormed(rest, ":@/")) return std::nullopt;
    parts.path = std::string(rest);
    return parts;
}

std::vector<std::string> CaptureURLComponents::pathComponents() const {
    std::vector<std::string> components;
    std::string_view rest = path;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        // Decoding after the split keeps "%2F" inside its piece: "/a%2Fb//c/" gives "a/b" and "c".
        // The fallback to the raw piece matters for a path set directly, since parse() refuses bad
        // escapes.
        if (!piece.empty()) components.push_back(percentDecode(piece).value_or(std::string(piece)));
        // Without this exit, npos + 1 would wrap to 0 and the loop would never advance.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return components;
}

std::vector<CaptureURLQueryItem> CaptureURLComponents::queryItems() const {
    std::vector<CaptureURLQueryItem> items;
    if (!query || query->empty()) return items;
    std::string_view rest = *query;
    // Runs until no "&" is left, not until the text is empty, so empty pieces count: "a=1&&b"
    // gives "a" with "1", an item with an empty name, and "b" without a value. A "+" stays a plus
    // sign.
    while (true) {
        const size_t ampersand = rest.find('&');
        const std::string_view piece = rest.substr(0, ampersand);
        CaptureURLQueryItem item;
        const size_t equals = piece.find('=');
        const std::string_view name = piece.substr(0, equals);
        item.name = percentDecode(name).value_or(std::string(name));
        if (equals != std::string_view::npos) {
            const std::string_view value = piece.substr(equals + 1);
            item.value = percentDecode(value).value_or(std::string(value));
        }
        items.push_back(std::move(item));
        if (ampersand == std::string_view::npos) break;
        rest.remove_prefix(ampersand + 1);
    }
    return items;
}

std::string CaptureURLComponents::string() const {
    std::string text;
    if (scheme) text += *scheme + ":";
    if (host) {
        text += "//";
        if (user) {
            text += *user;
            if (password) text += ":" + *password;
            text += "@";
        }
        text += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
        if (port) text += ":" + std::to_string(*port);
    }
    text += path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    return text;
}

}  // namespace CaptureClientCore
