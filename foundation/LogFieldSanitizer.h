#pragma once

// The one sanitizer for outside text that goes into a log detail
// ("key=value key=value" lines): the result holds no character that could
// end a field or a line, or forge another field.
//
// - Every Unicode White_Space scalar (space, tab, line feed, carriage
//   return, no-break and ideographic spaces, U+0085, U+2028 line separator,
//   U+2029 paragraph separator, ...) becomes "_".
// - Control characters (C0 U+0000-U+001F, DEL U+007F, C1 U+0080-U+009F)
//   become "_".
// - "=" becomes "_".
// - Each ill-formed UTF-8 sequence (maximal subpart) becomes one "_".
// - The result is cut to at most maxBytes UTF-8 bytes, on a scalar
//   boundary (never inside a multi-byte character).
// - Empty input gives "_", so a field never reads as missing; a limit
//   below 1 counts as 1.
//
// Everything else, including non-ASCII letters and emoji, is kept as is.

#include <cstddef>
#include <string>
#include <string_view>

namespace CaptureFoundation {

inline constexpr size_t kLogFieldMaxBytes = 128;

std::string sanitizeLogField(std::string_view text, size_t maxBytes = kLogFieldMaxBytes);

}  // namespace CaptureFoundation
