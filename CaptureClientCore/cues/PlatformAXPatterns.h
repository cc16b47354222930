#pragma once

// The fixed label patterns the Teams and Zoom parsers read, each decided by
// a hand-written scanner that walks the text once or twice and never
// retries. Labels come from another application's windows, so their shape
// is outside input: a backtracking matcher could be made to spend seconds
// on one kilobyte of spaces and parentheses.
//
// Every scanner gives exactly the match and the captures of the ICU
// pattern written beside it, with ICU's classes: `\s` is White_Space, `\d`
// any decimal digit (general category Nd), "." anything but a line
// terminator (U+000A-U+000D, U+0085, U+2028, U+2029), `[^...]` anything
// else including line terminators, and "$" holds at the end of the text or
// before a line terminator (or CR LF) that ends it. Text that is not valid
// UTF-8 is read with U+FFFD for each ill-formed sequence, as ICU reads it,
// so captures are always valid UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace CaptureClientCore {

struct PlatformAXPatterns {
    PlatformAXPatterns() = delete;

    // "^<prefix> \((\d{1,3})\)$": the digits. `prefix` is literal text.
    static std::optional<std::string> countAfter(std::string_view prefix, std::string_view text);

    // "^<prefix>(.+)<suffix>$": the text between. `prefix` and `suffix`
    // are literal text; `suffix` holds no line terminator.
    static std::optional<std::string> between(std::string_view prefix, std::string_view suffix, std::string_view text);

    // "^[^,]+, \d+ total": whether the text starts with a list total.
    static bool startsWithTotal(std::string_view text);

    // "^.+ \(\d{1,3}\)$": whether a line ends in a count in parentheses.
    static bool endsWithCount(std::string_view text);

    // "^(.*?)\s*\(([^()]*)\)$": the text before the last group (without
    // the white space in front of it) and the group's inside.
    static std::optional<std::pair<std::string, std::string>> trailingGroup(std::string_view text);

    // "^\s*([^()]+?)\s*\((\d{1,3})\)\s*$": the title (trimmed by the
    // pattern) and the digits of a title with a count.
    static std::optional<std::pair<std::string, std::string>> titledCount(std::string_view text);

    // "\(\s*\d+\s*\)" anywhere in the text.
    static bool containsNumberInParentheses(std::string_view text);
};

}  // namespace CaptureClientCore
