/*
 * Parses one JSON text strictly into a JsonValue by recursive descent and gives nullopt for
 * whatever does not conform. read() sets up a Reader, whose document() calls value(); that picks a
 * method by the first byte, and object() and array() call value() again for what they contain. All
 * methods share one cursor that only moves forward. A false return is final: the cursor and the
 * output may be left half way, every caller passes the failure up, and read() discards the partial
 * value.
 */
#include "CaptureClientCore/spool/CaptureSpoolJsonReader.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace CaptureClientCore {

namespace {

using CaptureFoundation::JsonValue;

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceLength(const unsigned char* p, size_t remaining) {
    const unsigned char lead = p[0];
    // Tests the bound before the byte, so a sequence cut off by the end of the text is refused
    // without reading past it.
    auto trail = [&](size_t i) { return i < remaining && (p[i] & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only encode values below 0x80, which take one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) return trail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!trail(1) || !trail(2)) return 0;
        if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!trail(1) || !trail(2) || !trail(3)) return 0;
        if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (lead == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    // A stray continuation byte (80 to BF), C0, C1, or F5 and above.
    return 0;
}

// Writes the shortest form. U+20AC takes the third branch: E0 | 2, 80 | 02 and 80 | 2C give E2 82
// AC. The caller must not pass a lone surrogate, which would be encoded as it stands; escape()
// sorts those out beforehand.
void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// A byte that stands for itself inside a JSON string: printable ASCII other
// than the quote and the backslash.
inline bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first byte at or after p that is not plain, or end.
const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // A full block is loaded only when 16 bytes are left, so the load never passes `end`; the
    // scalar loop below does the rest.
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed comparison: bytes below 0x20 and bytes of 0x80 and above
        // both compare below the space.
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                             _mm_cmplt_epi8(chunk, space));
        const int mask = _mm_movemask_epi8(special);
        // Bit i stands for byte i, so the lowest set bit is the distance to the first special
        // byte: for abc" the mask ends in 1000 and the result is p + 3.
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && isPlain(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Returns -1 for a character that is no hexadecimal digit; hex4() relies on the negative value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Doubles are read the way the general parser reads them (strtod), in the
// C locale whatever the process's locale is.
locale_t cLocale() {
    // Created once, on first use, and kept for the life of the process. Under a process locale
    // with a decimal comma, plain strtod would stop at the point of 1.5.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Room made for the members of every object up front: the journal's
// records have about a dozen, and growing one by one moves them four times.
constexpr size_t kReservedMembers = 16;

// Works directly on the caller's characters, which need no terminating zero but must stay in place
// during the parse. One Reader serves one text.
class Reader {
public:
    Reader(std::string_view text, int maxDepth)
        : p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

    bool document(JsonValue& out) {
        // Skips a UTF-8 byte order mark. The casts matter where char is signed, as 0xEF would then
        // compare as a negative number.
        if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
            static_cast<unsigned char>(p_[2]) == 0xBF) {
            p_ += 3;
        }
        skipSpace();
        if (!value(out, 0)) return false;
        skipSpace();
        // Anything but white space after the value makes the whole text invalid, so "1 2" is
        // refused. An empty text has already failed in value().
        return p_ == end_;
    }

private:
    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // `level`: the number of containers open around the value.
    bool value(JsonValue& out, int level) {
        if (p_ == end_) return false;
        switch (*p_) {
            // The container being entered counts itself. With maxDepth 2, [[1]] is accepted and
            // [[[1]]] is refused; with 0 only scalars pass. The limit also bounds the recursion
            // and so the stack.
            case '{': return object(out, level + 1);
            case '[': return array(out, level + 1);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': return literal("true", out, JsonValue(true));
            case 'f': return literal("false", out, JsonValue(false));
            case 'n': return literal("null", out, JsonValue(nullptr));
            // Takes every other byte, including stray brackets and letters; number() refuses those
            // that cannot start a number.
            default: return number(out);
        }
    }

    bool literal(std::string_view word, JsonValue& out, JsonValue value) {
        // The length is compared first so that memcmp stays inside the text. What follows the word
        // is not looked at: in "truex" the x is refused by the caller, which expects a separator
        // or the end.
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        out = std::move(value);
        return true;
    }

    bool object(JsonValue& out, int level) {
        if (level > maxDepth_) return false;
        ++p_;
        out = JsonValue::object();
        auto& members = out.get_ref<JsonValue::object_t&>();
        members.reserve(kReservedMembers);
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        while (true) {
            // Also reached after a comma, which is why {"a":1,} fails: a closing brace is not a
            // key.
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skipSpace();
            // Parsed into a local and moved in afterwards, because the key must be complete and
            // the value valid before the object takes them.
            JsonValue member;
            if (!value(member, level)) return false;
            // The same linear search the object does for every key it stores.
            if (!members.emplace(std::move(key), std::move(member)).second) return false;
            // A repeated key has made the whole text invalid by now, instead of one value silently
            // replacing the other.
            const Separator next = separator('}');
            if (next != Separator::more) return next == Separator::closed;
        }
    }

    bool array(JsonValue& out, int level) {
        if (level > maxDepth_) return false;
        ++p_;
        out = JsonValue::array();
        auto& elements = out.get_ref<JsonValue::array_t&>();
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        while (true) {
            // The element is built in place. The reference stays good during the nested call,
            // which only touches that element and never this vector.
            elements.emplace_back();
            // After a comma a closing bracket ends up in number() and fails, so [1,] is refused
            // just as in objects.
            if (!value(elements.back(), level)) return false;
            const Separator next = separator(']');
            if (next != Separator::more) return next == Separator::closed;
        }
    }

    enum class Separator { more, closed, invalid };

    // After a member or element: a comma (another follows), the closing
    // bracket, or anything else (invalid).
    Separator separator(char close) {
        skipSpace();
        if (p_ == end_) return Separator::invalid;
        if (*p_ == ',') {
            ++p_;
            // Skips the space before the next item as well, since both loops test the very next
            // byte.
            skipSpace();
            return Separator::more;
        }
        if (*p_ != close) return Separator::invalid;
        ++p_;
        return Separator::closed;
    }

    bool string(std::string& out) {
        ++p_;  // the opening quote
        // Start of the stretch not copied yet. Plain bytes and valid UTF-8 sequences only extend
        // it, and it is appended in one go at an escape or at the closing quote. For ab\ncd the
        // output receives "ab", the newline, then "cd".
        const char* run = p_;
        while (true) {
            p_ = skipPlain(p_, end_);
            // The text ended before the closing quote.
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c == '\\') {
                out.append(run, p_);
                ++p_;
                if (!escape(out)) return false;
                // The next stretch begins after the escape, whose source characters must not be
                // copied.
                run = p_;
                continue;
            }
            // Control characters are accepted only in escaped form.
            if (c < 0x20) return false;
            const size_t length =
                utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_), static_cast<size_t>(end_ - p_));
            if (length == 0) return false;
            p_ += length;
        }
    }

    // Reads exactly four digits, of either case: 20aC gives 0x20AC. The cursor moves only on
    // success.
    bool hex4(uint32_t& value) {
        if (end_ - p_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(p_[i]);
            if (digit < 0) return false;
            value = (value << 4) | static_cast<uint32_t>(digit);
        }
        p_ += 4;
        return true;
    }

    bool escape(std::string& out) {
        if (p_ == end_) return false;
        const char c = *p_++;
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': {
                uint32_t codePoint = 0;
                if (!hex4(codePoint)) return false;
                if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return false;  // a low surrogate first
                // A high surrogate counts only with a low one escaped right behind it.
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    uint32_t low = 0;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, codePoint);
                return true;
            }
            default: return false;
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON grammar by hand first, because strtod alone would also take forms such as
    // "inf", hexadecimal numbers or a leading plus. Only the span between `start` and the cursor
    // is then converted.
    bool number(JsonValue& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            // A leading zero stands alone: 012 is read as 0, and the caller then refuses the 1
            // that follows.
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && isDigit(*p_)) ++p_;
        } else {
            return false;
        }
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !isDigit(*p_)) return false;
            while (p_ < end_ && isDigit(*p_)) ++p_;
            // A fraction or an exponent makes the value a double even when it is whole, so 1.0 and
            // 1e2 are not stored as integers.
            integral = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !isDigit(*p_)) return false;
            while (p_ < end_ && isDigit(*p_)) ++p_;
            integral = false;
        }
        if (integral) {
            // Negative numbers are stored signed and all others unsigned, which keeps the full
            // range of both: 18446744073709551615 stays exact, while 18446744073709551616 fails
            // here with a range error and goes on as a double.
            if (negative) {
                int64_t value = 0;
                const auto result = std::from_chars(start, p_, value);
                if (result.ec == std::errc() && result.ptr == p_) {
                    out = value;
                    return true;
                }
            } else {
                uint64_t value = 0;
                const auto result = std::from_chars(start, p_, value);
                if (result.ec == std::errc() && result.ptr == p_) {
                    out = value;
                    return true;
                }
            }
            // Beyond 64 bits: a double, as the general parser reads it.
        }
        // strtod_l needs a terminating zero, which the caller's text may not have.
        const std::string text(start, p_);
        char* stop = nullptr;
        const double value = ::strtod_l(text.c_str(), &stop, cLocale());
        // A number too large for a double, such as 1e999, comes back as infinity and is refused;
        // one too small is kept as whatever finite value strtod_l returns.
        if (stop != text.c_str() + text.size() || !std::isfinite(value)) return false;
        out = value;
        return true;
    }

    const char* p_;
    const char* end_;
    // The most containers that may be open at once.
    const int maxDepth_;
};

}  // namespace

// An absent result means invalid text or nesting deeper than maxDepth, without telling which. A
// valid `null` comes back as a present value holding null, so test the optional itself.
std::optional<JsonValue> CaptureSpoolJsonReader::read(std::string_view text, int maxDepth) {
    JsonValue value;
    Reader reader(text, maxDepth);
    if (!reader.document(value)) return std::nullopt;
    return value;
}

}  // namespace CaptureClientCore
