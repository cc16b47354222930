#include "CaptureClientCore/cues/PlatformAXPatterns.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace CaptureClientCore {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool isLineTerminator(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool isDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool isParenthesis(char32_t c) { return c == '(' || c == ')'; }

// A label as scalars, with the byte offset of each in its valid UTF-8.
class ScannedText {
public:
    explicit ScannedText(std::string_view text) {
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        // ICU's UTF-8 macros index with int32_t; labels are far shorter.
        const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
        scalars_.reserve(text.size());
        offsets_.reserve(text.size() + 1);
        utf8_.reserve(text.size());
        for (int32_t i = 0; i < length;) {
            const int32_t start = i;
            UChar32 c = 0;
            U8_NEXT(s, i, length, c);
            offsets_.push_back(utf8_.size());
            if (c < 0) {
                c = 0xFFFD;
                utf8_ += "\xEF\xBF\xBD";
            } else {
                utf8_.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            }
            scalars_.push_back(static_cast<char32_t>(c));
        }
        offsets_.push_back(utf8_.size());
    }

    std::size_t size() const { return scalars_.size(); }
    char32_t operator[](std::size_t i) const { return scalars_[i]; }
    bool is(std::size_t i, char32_t c) const { return i < size() && scalars_[i] == c; }

    std::string slice(std::size_t from, std::size_t to) const {
        return utf8_.substr(offsets_[from], offsets_[to] - offsets_[from]);
    }

    // Where `literal` ends when it stands at `at`; kNone otherwise.
    std::size_t literalAt(std::size_t at, std::string_view literal) const {
        if (at > size()) return kNone;
        const std::size_t begin = offsets_[at];
        if (utf8_.compare(begin, literal.size(), literal) != 0) return kNone;
        std::size_t end = at;
        while (end < size() && offsets_[end] < begin + literal.size()) ++end;
        return offsets_[end] == begin + literal.size() ? end : kNone;
    }

    // Where "$" holds: at the end, or before a final line terminator (not
    // between the CR and LF of a final CR LF), or before a final CR LF.
    bool endOfLineAt(std::size_t i) const {
        const std::size_t n = size();
        if (i == n) return true;
        if (i + 1 == n) return isLineTerminator(scalars_[i]) && !(scalars_[i] == '\n' && i > 0 && scalars_[i - 1] == '\r');
        return i + 2 == n && scalars_[i] == '\r' && scalars_[i + 1] == '\n';
    }

    // The first line terminator at or after `from`, or the end.
    std::size_t lineEnd(std::size_t from) const {
        while (from < size() && !isLineTerminator(scalars_[from])) ++from;
        return from;
    }

    // Where the run of scalars passing `test` that starts at `from` ends.
    template <class Test>
    std::size_t runEnd(std::size_t from, Test test) const {
        while (from < size() && test(scalars_[from])) ++from;
        return from;
    }

private:
    std::string utf8_;
    std::vector<char32_t> scalars_;
    std::vector<std::size_t> offsets_;
};

// Past "(", one to three digits and ")" at `open`; kNone when they are not there.
std::size_t parenthesizedCountEnd(const ScannedText& t, std::size_t open) {
    if (!t.is(open, '(')) return kNone;
    const std::size_t digitsEnd = t.runEnd(open + 1, isDigit);
    const std::size_t digits = digitsEnd - (open + 1);
    if (digits < 1 || digits > 3 || !t.is(digitsEnd, ')')) return kNone;
    return digitsEnd + 1;
}

}  // namespace

std::optional<std::string> PlatformAXPatterns::countAfter(std::string_view prefix, std::string_view text) {
    const ScannedText t(text);
    std::size_t at = t.literalAt(0, prefix);
    if (at == kNone || !t.is(at, ' ')) return std::nullopt;
    const std::size_t open = at + 1;
    const std::size_t end = parenthesizedCountEnd(t, open);
    if (end == kNone || !t.endOfLineAt(end)) return std::nullopt;
    return t.slice(open + 1, end - 1);
}

std::optional<std::string> PlatformAXPatterns::between(std::string_view prefix, std::string_view suffix,
                                                       std::string_view text) {
    const ScannedText t(text);
    const std::size_t from = t.literalAt(0, prefix);
    if (from == kNone) return std::nullopt;
    // "." stops at the first line terminator, and no "$" comes before it:
    // the suffix can only end there.
    const std::size_t lineEnd = t.lineEnd(from);
    if (!t.endOfLineAt(lineEnd)) return std::nullopt;
    const ScannedText s(suffix);
    if (lineEnd < from + 1 + s.size()) return std::nullopt;
    const std::size_t to = lineEnd - s.size();
    if (t.literalAt(to, suffix) != lineEnd) return std::nullopt;
    return t.slice(from, to);
}

bool PlatformAXPatterns::startsWithTotal(std::string_view text) {
    const ScannedText t(text);
    const std::size_t comma = t.runEnd(0, [](char32_t c) { return c != ','; });
    if (comma == 0 || comma == t.size() || !t.is(comma + 1, ' ')) return false;
    const std::size_t digitsEnd = t.runEnd(comma + 2, isDigit);
    return digitsEnd > comma + 2 && t.literalAt(digitsEnd, " total") != kNone;
}

bool PlatformAXPatterns::endsWithCount(std::string_view text) {
    const ScannedText t(text);
    // "." covers the line up to its first terminator, and "$" can hold
    // there only: the count must close the line.
    const std::size_t lineEnd = t.lineEnd(0);
    if (!t.endOfLineAt(lineEnd) || lineEnd < 1 || !t.is(lineEnd - 1, ')')) return false;
    std::size_t digits = 0;
    while (digits < 4 && lineEnd >= digits + 2 && isDigit(t[lineEnd - 2 - digits])) ++digits;
    if (digits < 1 || digits > 3 || lineEnd < digits + 4) return false;
    const std::size_t open = lineEnd - 2 - digits;
    return t.is(open, '(') && t.is(open - 1, ' ');
}

std::optional<std::pair<std::string, std::string>> PlatformAXPatterns::trailingGroup(std::string_view text) {
    const ScannedText t(text);
    const std::size_t n = t.size();
    // The closing parenthesis stands where "$" holds right after it: at
    // most one place.
    std::size_t close = kNone;
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        if (t.is(n - back, ')') && t.endOfLineAt(n - back + 1)) {
            close = n - back;
            break;
        }
    }
    if (close == kNone) return std::nullopt;
    // The group's inside holds no parenthesis: it opens at the last one before.
    std::size_t open = close;
    while (open > 0 && !isParenthesis(t[open - 1])) --open;
    if (open == 0 || !t.is(open - 1, '(')) return std::nullopt;
    --open;
    // The lazy first group ends where the white space before the group
    // begins, and it may not cross a line terminator.
    std::size_t nameEnd = open;
    while (nameEnd > 0 && isSpace(t[nameEnd - 1])) --nameEnd;
    if (nameEnd > t.lineEnd(0)) return std::nullopt;
    return std::pair{t.slice(0, nameEnd), t.slice(open + 1, close)};
}

std::optional<std::pair<std::string, std::string>> PlatformAXPatterns::titledCount(std::string_view text) {
    const ScannedText t(text);
    // Nothing before the count holds a parenthesis: the count opens at the first one.
    const std::size_t open = t.runEnd(0, [](char32_t c) { return !isParenthesis(c); });
    if (open == 0) return std::nullopt;
    const std::size_t end = parenthesizedCountEnd(t, open);
    if (end == kNone || t.runEnd(end, isSpace) != t.size()) return std::nullopt;
    const std::size_t leading = t.runEnd(0, isSpace);
    std::size_t titleStart = leading;
    std::size_t titleEnd = open;
    if (leading == open) {
        // Only white space before the count: the title is its last scalar.
        titleStart = open - 1;
    } else {
        while (titleEnd > leading && isSpace(t[titleEnd - 1])) --titleEnd;
    }
    return std::pair{t.slice(titleStart, titleEnd), t.slice(open + 1, end - 1)};
}

bool PlatformAXPatterns::containsNumberInParentheses(std::string_view text) {
    const ScannedText t(text);
    enum class State { outside, opened, digits, afterDigits } state = State::outside;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char32_t c = t[i];
        if (c == '(') {
            state = State::opened;
            continue;
        }
        switch (state) {
            case State::outside: break;
            case State::opened: state = isSpace(c) ? State::opened : isDigit(c) ? State::digits : State::outside; break;
            case State::digits:
                if (c == ')') return true;
                state = isDigit(c) ? State::digits : isSpace(c) ? State::afterDigits : State::outside;
                break;
            case State::afterDigits:
                if (c == ')') return true;
                state = isSpace(c) ? State::afterDigits : State::outside;
                break;
        }
    }
    return false;
}

}  // namespace CaptureClientCore
