#pragma once

// The parts of a URL reference (RFC 3986) as written, for links of any
// scheme (the app's own "kelbrin" links, meeting links found in text).
// Parsing is strict: a character that RFC 3986 does not allow where it
// stands (a space, a non-ASCII byte, a bad percent escape) refuses the
// whole text. Absent and empty parts differ: "x://h?#" has an empty query
// and an empty fragment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CaptureClientCore {

struct CaptureURLQueryItem {
    std::string name;                  // percent-decoded
    std::optional<std::string> value;  // percent-decoded; absent without "="

    bool operator==(const CaptureURLQueryItem&) const = default;
};

struct CaptureURLComponents {
    std::optional<std::string> scheme;    // as written
    std::optional<std::string> user;      // percent-encoded, as written
    std::optional<std::string> password;  // percent-encoded, as written
    std::optional<std::string> host;      // as written (IPv6 without brackets); absent without "//"
    std::optional<int64_t> port;          // absent when not written or empty
    std::string path;                     // percent-encoded, as written
    std::optional<std::string> query;     // percent-encoded, without "?"
    std::optional<std::string> fragment;  // percent-encoded, without "#"

    static std::optional<CaptureURLComponents> parse(std::string_view text);

    // The path split at "/", empty pieces dropped, each percent-decoded.
    std::vector<std::string> pathComponents() const;
    // The query split at "&" into name and value at the first "="; none
    // without a query.
    std::vector<CaptureURLQueryItem> queryItems() const;
    // The text form of the parts.
    std::string string() const;

    bool operator==(const CaptureURLComponents&) const = default;
};

// The text with every "%XX" decoded; nothing for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// True for an RFC 3986 scheme: an ASCII letter, then letters, digits,
// "+", "-" or ".".
bool isURLScheme(std::string_view text);

}  // namespace CaptureClientCore
