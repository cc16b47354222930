/*
 * Turns absolute URL text into a normalized Url value and writes such values back as text. Parsing
 * leaves the grammar to Boost.URL and then applies narrower rules for scheme, host, port and path,
 * copying what it keeps into owned strings. Joining builds on this: it edits a copy of the base,
 * prints it and parses the print again, so a joined URL passes the same checks as a parsed one.
 * The percent-encoding helpers prepare text before it goes into a path or query, and the loopback
 * test works on a bare host string.
 */
#include "foundation/Url.h"

// Boost.URL is used header-only: its sources are compiled here, once.
#include <boost/url/src.hpp>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace CaptureFoundation {

namespace {

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a plain char can hold for bytes above 0x7F.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9". For "/" (0x2F) the high nibble 2 and the low nibble 15 select "2" and "F".
std::string percentEncodeUnreserved(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::optional<int64_t> parsePort(std::string_view text) {
    // Five digits are enough for 65535, and the cap keeps the sum below far from overflow. Leading
    // zeros pass within that length: "00080" gives 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& view = *parsed;

    Url url;
    url.scheme = lowerAscii(std::string_view(view.scheme().data(), view.scheme().size()));
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
        return std::nullopt;
    }
    if (!view.has_authority() || view.has_userinfo()) return std::nullopt;

    switch (view.host_type()) {
        case boost::urls::host_type::name: {
            const auto host = view.encoded_host();
            // A "%" in a registered name means an encoded host; it is refused rather than decoded,
            // so one host cannot appear under two spellings.
            if (host.empty() || std::find(host.begin(), host.end(), '%') != host.end()) return std::nullopt;
            url.host = lowerAscii(std::string_view(host.data(), host.size()));
            break;
        }
        case boost::urls::host_type::ipv4:
            // Printing the parsed address instead of copying the text gives equal IPv6 addresses
            // one spelling, which operator== and the host comparison in join rely on.
            url.host = view.host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::ipv6:
            url.host = view.host_ipv6_address().to_string();
            break;
        default:
            return std::nullopt;
    }

    if (view.has_port()) {
        const auto portText = view.port();
        // "host:" with nothing after the colon means the default port.
        if (!portText.empty()) {
            url.port = parsePort(std::string_view(portText.data(), portText.size()));
            if (!url.port) return std::nullopt;
        }
    }

    // The authority ends at the first "/", "?" or "#". Text the parser left
    // over after a port's digits or an IP literal ("127.0.0.1.evil.example",
    // "h:8080x", "h:pw") would otherwise become a path without its "/" and
    // print back as another address.
    const auto path = view.encoded_path();
    if (!path.empty() && path.front() != '/') return std::nullopt;
    url.path.assign(path.data(), path.size());
    if (view.has_query()) {
        const auto query = view.encoded_query();
        url.query = std::string(query.data(), query.size());
    }
    if (view.has_fragment()) {
        const auto fragment = view.encoded_fragment();
        url.fragment = std::string(fragment.data(), fragment.size());
    }
    return url;
}

int64_t Url::effectivePort() const {
    if (port) return *port;
    return isSecure() ? 443 : 80;
}

std::string Url::authority() const {
    // Only an IPv6 host can contain ":" after parsing, so the colon decides the brackets. Without
    // them the address would run into the port: "::1" with port 8080 must print as "[::1]:8080".
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port) text += ":" + std::to_string(*port);
    return text;
}

std::string Url::target() const {
    std::string text = path.empty() ? "/" : path;
    if (query) text += "?" + *query;
    return text;
}

std::string Url::toString() const {
    std::string text = scheme + "://" + authority() + path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    return text;
}

namespace url {

std::optional<Url> join(const Url& base, std::string_view pathAndQuery) {
    // Refused up front, because a "#" would turn the rest of the text into a fragment.
    if (pathAndQuery.find('#') != std::string_view::npos) return std::nullopt;
    std::string path = base.path;
    if (!pathAndQuery.empty()) {
        // Exactly one "/" ends up at the seam: "/base/" with "/v1" and "/base" with "v1" both give
        // "/base/v1". Text starting with "?" gets no slash, but the base's trailing one is still
        // removed, so "/base/" with "?a=b" gives "/base?a=b".
        if (!path.empty() && path.back() == '/') path.pop_back();
        if (pathAndQuery.front() != '/' && pathAndQuery.front() != '?') path.push_back('/');
        path.append(pathAndQuery);
    }
    Url joined = base;
    // The path may hold "?query" for the moment; printing and parsing again splits it into the
    // proper fields.
    joined.path = std::move(path);
    joined.query.reset();
    joined.fragment.reset();
    // Parse the result as a whole: whatever the path holds must be valid
    // path and query text, and the authority must stay the base's.
    auto reparsed = Url::parse(joined.toString());
    // Url is a plain struct that callers can fill by hand, so the authority is compared after the
    // round trip in case the path text changed where it ends.
    if (!reparsed || reparsed->host != base.host || reparsed->port != base.port || reparsed->fragment) {
        return std::nullopt;
    }
    return reparsed;
}

std::optional<std::string> join(std::string_view base, std::string_view pathAndQuery) {
    auto parsed = Url::parse(base);
    if (!parsed) return std::nullopt;
    auto joined = join(*parsed, pathAndQuery);
    if (!joined) return std::nullopt;
    return joined->toString();
}

std::string percentEncodePathSegment(std::string_view segment) {
    // Dots are unreserved and would pass through the encoder unchanged, so the two dot segments
    // need their own cases. Longer names such as "..." are encoded normally.
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    return percentEncodeUnreserved(segment);
}

std::string percentEncodeQueryComponent(std::string_view component) { return percentEncodeUnreserved(component); }

std::string buildQuery(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string query;
    for (const auto& [name, value] : items) {
        // An empty string reliably means "first item", since each item adds at least its "=".
        if (!query.empty()) query.push_back('&');
        query += percentEncodeQueryComponent(name);
        query.push_back('=');
        query += percentEncodeQueryComponent(value);
    }
    return query;
}

bool isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        auto v6 = boost::urls::parse_ipv6_address(boost::core::string_view(host.data(), host.size()));
        if (!v6) return false;
        if (v6->is_loopback()) return true;
        return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
    }
    if (lowerAscii(host) == "localhost") return true;
    if (auto v4 = boost::urls::parse_ipv4_address(boost::core::string_view(host.data(), host.size()))) {
        return v4->to_bytes()[0] == 127;
    }
    if (auto v6 = boost::urls::parse_ipv6_address(boost::core::string_view(host.data(), host.size()))) {
        if (v6->is_loopback()) return true;
        return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
    }
    return false;
}

}  // namespace url

}  // namespace CaptureFoundation
