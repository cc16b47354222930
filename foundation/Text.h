#pragma once

// Text the way the system's strings behave, on ICU: lengths in UTF-16 code
// units and in grapheme clusters (user-perceived characters), case mapping,
// canonical normalization, boundary-respecting truncation and trimming.
//
// Every function takes UTF-8. Input that is not valid UTF-8 is read as if
// each ill-formed sequence (maximal subpart, as Unicode recommends) were
// U+FFFD; functions that return text then return valid UTF-8.
// Identifiers compare by bytes elsewhere; these helpers are for lengths and
// for text shown to people.

#include <cstdint>
#include <string>
#include <string_view>

namespace CaptureFoundation::text {

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Number of Unicode scalars.
int64_t unicodeScalarCount(std::string_view text);
// Number of UTF-16 code units (astral scalars count 2).
int64_t utf16Count(std::string_view text);
// Number of extended grapheme clusters ("e" + U+0301 is one, a family emoji
// joined with ZWJ is one, a flag of two regional indicators is one).
int64_t graphemeCount(std::string_view text);

// Full Unicode case mapping in the root locale (no Turkish dotless i; "ß"
// upper-cases to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Canonical composition (NFC): "e" + U+0301 becomes "é".
std::string nfc(std::string_view text);
// True when the two texts are canonically equivalent (equal after NFC).
bool canonicallyEqual(std::string_view a, std::string_view b);

// The longest prefix of at most maxClusters grapheme clusters.
std::string prefixGraphemes(std::string_view text, int64_t maxClusters);

// Where a byte-limited cut may fall.
enum class CutBoundary {
    scalar,            // between Unicode scalars
    graphemeCluster,   // between grapheme clusters (keeps "é" = e + U+0301 whole)
};
// The longest prefix of at most maxBytes UTF-8 bytes that ends on the
// boundary. Negative limits count as 0.
std::string prefixUtf8Bytes(std::string_view text, int64_t maxBytes,
                            CutBoundary boundary = CutBoundary::graphemeCluster);

// True for a Unicode White_Space scalar: the spaces (U+0020, U+00A0,
// U+1680, U+2000-U+200A, U+202F, U+205F, U+3000), tab, line feed, U+000B,
// form feed, carriage return, U+0085, U+2028 and U+2029.
bool isWhitespace(char32_t scalar);
// The text without leading and trailing White_Space scalars (whitespace and
// newlines).
std::string trimmed(std::string_view text);
// True when the text is empty or only White_Space.
bool isBlank(std::string_view text);

}  // namespace CaptureFoundation::text
