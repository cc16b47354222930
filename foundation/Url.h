#pragma once

// Absolute http, https, ws and wss URLs: parsing, joining a base address
// with a request path, percent-encoding of path segments and query
// components, and the loopback-host test that decides where plain
// (unencrypted) connections are allowed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CaptureFoundation {

struct Url {
    std::string scheme;                   // "http", "https", "ws" or "wss" (lower case)
    std::string host;                     // lower case; IPv6 without brackets, canonical text
    std::optional<int64_t> port;          // as written (1-65535), absent for the default
    std::string path;                     // percent-encoded as written; "" or starting with "/"
    std::optional<std::string> query;     // percent-encoded, without "?"
    std::optional<std::string> fragment;  // percent-encoded, without "#"; never sent

    // An absolute URL of one of the four schemes with a non-empty host, or
    // nothing. Refused as well: user information ("user:pass@", credentials
    // are never taken from URLs), percent-encoded or future-format hosts,
    // ports outside 1-65535.
    static std::optional<Url> parse(std::string_view text);

    bool isSecure() const { return scheme == "https" || scheme == "wss"; }
    bool isWebSocket() const { return scheme == "ws" || scheme == "wss"; }
    // The explicit port, else 443 for https/wss and 80 for http/ws.
    int64_t effectivePort() const;
    // host[:port] as a Host header writes it (IPv6 in brackets).
    std::string authority() const;
    // The request target: the path ("/" when empty) and "?query".
    std::string target() const;
    std::string toString() const;

    bool operator==(const Url&) const = default;
};

namespace url {

// The base address with `pathAndQuery` ("/v1/x", "/v1/x?a=b") appended to
// the base's own path: "https://h/base" + "/v1/x" gives
// "https://h/base/v1/x"; a trailing "/" of the base is not doubled, a
// missing leading "/" of the path is supplied. The base's query and
// fragment are dropped. Nothing when the base is not a valid URL or the
// result is not (characters that need encoding, a "#").
std::optional<Url> join(const Url& base, std::string_view pathAndQuery);
std::optional<std::string> join(std::string_view base, std::string_view pathAndQuery);

// One path segment: every byte except the unreserved characters
// (A-Z a-z 0-9 - . _ ~) as %XX (upper-case hex), so "/", "?", "#" and "%"
// never escape the segment. The dot segments "." and ".." are written
// "%2E" and "%2E%2E" so that no URL normalizer treats them as a step up.
// An empty input gives an empty segment: callers refuse empty identifiers.
std::string percentEncodePathSegment(std::string_view segment);

// A query name or value, encoded the same way (space as %20, "+" as %2B).
std::string percentEncodeQueryComponent(std::string_view component);

// "name=value&name=value" from the items in order (without "?").
std::string buildQuery(const std::vector<std::pair<std::string, std::string>>& items);

// True for "localhost" (any letter case), an IPv4 address in 127.0.0.0/8
// (dotted decimal), "::1" in any IPv6 form and IPv4-mapped 127.0.0.0/8.
// IPv6 may be given with or without brackets.
bool isLoopbackHost(std::string_view host);

}  // namespace url

}  // namespace CaptureFoundation
