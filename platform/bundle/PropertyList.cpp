/*
 * Turns the text of an XML property list into a tree of PropertyListValue in one forward pass,
 * without building a separate XML tree first. parseXml checks the encoding and hands the text to a
 * parser object whose reading methods share one cursor, position_: they expect it at the start of
 * their construct and leave it just past the end. parseValue picks a reader by element name, and
 * the array and dictionary readers call back into it for their children. Rejected input throws
 * PropertyListError through fail, so no partial tree reaches the caller.
 */
#include "platform/bundle/PropertyList.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/Base64.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Text.h"

namespace CapturePlatform {

// The parameter type fixes the kind: the factories hand Storage a value that already has the type
// of one alternative, so a bool stays a boolean and an int64_t does not become a real.
PropertyListValue PropertyListValue::makeString(std::string text) { return PropertyListValue(Storage(std::move(text))); }
PropertyListValue PropertyListValue::makeInteger(int64_t number) { return PropertyListValue(Storage(number)); }
PropertyListValue PropertyListValue::makeReal(double number) { return PropertyListValue(Storage(number)); }
PropertyListValue PropertyListValue::makeBoolean(bool flag) { return PropertyListValue(Storage(flag)); }
PropertyListValue PropertyListValue::makeDate(std::string text) {
    return PropertyListValue(Storage(Date{std::move(text)}));
}
PropertyListValue PropertyListValue::makeData(Data bytes) { return PropertyListValue(Storage(std::move(bytes))); }
PropertyListValue PropertyListValue::makeArray(Array elements) {
    return PropertyListValue(Storage(std::move(elements)));
}
PropertyListValue PropertyListValue::makeDictionary(Dictionary entries) {
    return PropertyListValue(Storage(std::move(entries)));
}

std::optional<int64_t> PropertyListValue::integer() const {
    if (const auto* number = std::get_if<int64_t>(&value_)) return *number;
    return std::nullopt;
}

std::optional<double> PropertyListValue::real() const {
    if (const auto* number = std::get_if<double>(&value_)) return *number;
    return std::nullopt;
}

std::optional<bool> PropertyListValue::boolean() const {
    if (const auto* flag = std::get_if<bool>(&value_)) return *flag;
    return std::nullopt;
}

// Scans the entries in document order, so the cost grows with their number. The returned pointer
// refers into this value and must not outlive it.
const PropertyListValue* PropertyListValue::find(std::string_view key) const {
    const auto* entries = dictionary();
    if (entries == nullptr) return nullptr;
    for (const auto& entry : *entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

bool PropertyListValue::operator==(const PropertyListValue& other) const {
    // Values of different kinds are unequal, so integer 1 differs from real 1.0. This check also
    // keeps std::get below from throwing, since both sides then hold the same alternative.
    if (value_.index() != other.value_.index()) return false;
    return std::visit(
        [&](const auto& mine) {
            using T = std::decay_t<decltype(mine)>;
            const auto& theirs = std::get<T>(other.value_);
            if constexpr (std::is_same_v<T, double>) {
                // Bitwise-equal NaNs compare equal, so that a parsed list
                // equals itself.
                return mine == theirs || (std::isnan(mine) && std::isnan(theirs));
            } else {
                // Arrays and dictionaries compare element by element and come back to this
                // operator for nested values. Order counts, so two dictionaries with the same
                // entries in a different order are unequal.
                return mine == theirs;
            }
        },
        value_);
}

namespace {

// Being noreturn lets functions that return a value end in a call to fail, as readTag and
// parseValue do.
[[noreturn]] void fail(const std::string& what) { throw PropertyListError("property list: " + what); }

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 name is read whole. The cast
// is needed because char may be signed, which would make those bytes negative.
bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// Returns a view into the caller's characters, so the string behind it has to stay alive while the
// result is used.
std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
    return text;
}

void appendUtf8(std::string& out, uint32_t scalar) {
    // Surrogates and values above 0x10FFFF have no UTF-8 form, and XML does not allow a NUL
    // character. Refusing them keeps the output valid UTF-8.
    if (scalar == 0 || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) fail("invalid character reference");
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits. For 0x20AC they are 0xE0 | 0x2, 0x80 | 0x02 and 0x80
        // | 0x2C, giving E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

struct Tag {
    std::string name;
    bool closing = false;
    bool selfClosing = false;
};

class XmlPropertyListParser {
public:
    explicit XmlPropertyListParser(std::string_view text) : text_(text) {}

    PropertyListValue parseDocument() {
        // A UTF-8 byte order mark is three bytes long and is not XML white space, so skipMisc
        // would stop at it and readTag would fail.
        if (text_.starts_with("\xEF\xBB\xBF")) position_ = 3;
        skipMisc(true);
        Tag root = readTag();
        if (root.closing) fail("unexpected closing tag");
        PropertyListValue value;
        if (root.name == "plist") {
            if (root.selfClosing) fail("empty plist");
            skipMisc(false);
            // The <plist> wrapper does not count as a level; its value starts at depth 1, as a
            // bare root value does. An empty <plist></plist> fails here, because the tag read is
            // then a closing one.
            value = parseValue(readTag(), 1);
            skipMisc(false);
            // A second value inside <plist> is refused here, since an opening tag is found where
            // the closing one must be.
            expectClosing("plist");
        } else {
            value = parseValue(root, 1);
        }
        skipMisc(false);
        if (position_ != text_.size()) fail("content after the property list");
        return value;
    }

private:
    bool atEnd() const { return position_ >= text_.size(); }

    // substr accepts an offset equal to the size and gives an empty view, so this is false at the
    // end of the text. An offset beyond the size would throw, so position_ must never pass it.
    bool lookingAt(std::string_view prefix) const { return text_.substr(position_).starts_with(prefix); }

    void skipSpaces() {
        while (!atEnd() && isXmlSpace(text_[position_])) ++position_;
    }

    void skipPast(std::string_view terminator, const char* what) {
        const auto found = text_.find(terminator, position_);
        if (found == std::string_view::npos) fail(std::string("unterminated ") + what);
        position_ = found + terminator.size();
    }

    // Whitespace, comments and processing instructions; the DOCTYPE only in
    // the prolog.
    void skipMisc(bool prolog) {
        while (true) {
            skipSpaces();
            if (lookingAt("<!--")) {
                skipPast("-->", "comment");
            } else if (lookingAt("<?")) {
                skipPast("?>", "processing instruction");
            } else if (prolog && lookingAt("<!DOCTYPE")) {
                skipDoctype();
            } else {
                return;
            }
        }
    }

    // Finds the '>' that ends the DOCTYPE, ignoring those in quotes or in a bracketed internal
    // subset. In <!DOCTYPE plist [<!ENTITY a "x">]> the first '>' is seen at depth 1 and passed
    // over; ']' brings the depth to 0 and the next '>' ends it. Entities declared there are not
    // recorded, so a reference to one fails in readEntity.
    void skipDoctype() {
        int bracketDepth = 0;
        char quote = 0;
        // Starts after the nine characters of "<!DOCTYPE", which the caller has already matched.
        for (position_ += 9; !atEnd(); ++position_) {
            const char c = text_[position_];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++bracketDepth;
            } else if (c == ']') {
                --bracketDepth;
            } else if (c == '>' && bracketDepth <= 0) {
                ++position_;
                return;
            }
        }
        fail("unterminated DOCTYPE");
    }

    // Reads one opening, closing or self-closing tag and leaves the cursor after its '>'. Callers
    // skip white space and comments first, because anything but '<' at the cursor is an error.
    Tag readTag() {
        if (atEnd() || text_[position_] != '<') fail("expected an element");
        ++position_;
        Tag tag;
        if (!atEnd() && text_[position_] == '/') {
            tag.closing = true;
            ++position_;
        }
        const size_t nameStart = position_;
        while (!atEnd() && isNameCharacter(text_[position_])) ++position_;
        if (position_ == nameStart) fail("element without a name");
        tag.name = std::string(text_.substr(nameStart, position_ - nameStart));
        // Attributes are read past and ignored (plist's version).
        char quote = 0;
        while (!atEnd()) {
            const char c = text_[position_];
            // Inside a quoted attribute value '>', '/' and '<' are plain characters; only the
            // matching quote ends it, so version="a>b" does not cut the tag short.
            if (quote != 0) {
                if (c == quote) quote = 0;
                ++position_;
                continue;
            }
            if (c == '"' || c == '\'') {
                if (tag.closing) fail("attribute on a closing tag");
                quote = c;
                // The opening quote is stepped over here; otherwise the next round would take it
                // for the closing one.
                ++position_;
            } else if (c == '/' && position_ + 1 < text_.size() && text_[position_ + 1] == '>') {
                if (tag.closing) fail("malformed closing tag");
                tag.selfClosing = true;
                position_ += 2;
                return tag;
            } else if (c == '>') {
                ++position_;
                return tag;
            } else if (c == '<') {
                fail("malformed tag");
            } else {
                ++position_;
            }
        }
        fail("unterminated tag");
    }

    void expectClosing(std::string_view name) {
        Tag tag = readTag();
        if (!tag.closing || tag.name != name) fail("expected </" + std::string(name) + ">");
    }

    // Character data up to the closing tag of `name`: entities resolved,
    // CDATA kept verbatim, comments dropped; no child elements.
    std::string readText(std::string_view name) {
        std::string out;
        while (true) {
            if (atEnd()) fail("unterminated <" + std::string(name) + ">");
            const char c = text_[position_];
            if (c == '<') {
                if (lookingAt("<![CDATA[")) {
                    const size_t start = position_ + 9;
                    const auto end = text_.find("]]>", start);
                    if (end == std::string_view::npos) fail("unterminated CDATA");
                    // Copied without entity handling, so &lt; inside CDATA stays four characters.
                    out.append(text_.substr(start, end - start));
                    position_ = end + 3;
                } else if (lookingAt("<!--")) {
                    skipPast("-->", "comment");
                } else {
                    // Any other '<' has to begin the closing tag. A child element, as in
                    // <string><b>, fails here because its tag is not a closing one.
                    expectClosing(name);
                    return out;
                }
            } else if (c == '&') {
                readEntity(out);
            } else {
                out.push_back(c);
                ++position_;
            }
        }
    }

    void readEntity(std::string& out) {
        const auto end = text_.find(';', position_);
        // The distance runs from '&' to ';', so at most 11 characters may lie between them. This
        // stops a stray '&' from pairing with a semicolon far along in the text, while the longest
        // needed form, &#x10FFFF;, has a distance of 9.
        if (end == std::string_view::npos || end - position_ > 12) fail("malformed entity");
        const std::string_view entity = text_.substr(position_ + 1, end - position_ - 1);
        position_ = end + 1;
        if (entity == "lt") {
            out.push_back('<');
        } else if (entity == "gt") {
            out.push_back('>');
        } else if (entity == "amp") {
            out.push_back('&');
        } else if (entity == "quot") {
            out.push_back('"');
        } else if (entity == "apos") {
            out.push_back('\'');
        } else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            const std::string_view digits = entity.substr(hex ? 2 : 1);
            uint32_t scalar = 0;
            const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), scalar, hex ? 16 : 10);
            // from_chars stops at the first character that is not a digit, so the end pointer must
            // be checked too: without that, "#65z" would pass as 65, the letter A.
            if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
                fail("malformed character reference");
            }
            appendUtf8(out, scalar);
        } else {
            fail("unknown entity &" + std::string(entity) + ";");
        }
    }

    // A self-closing element has empty text, so <string/> is an empty string while <integer/> is
    // refused by parseInteger.
    std::string leafText(const Tag& tag) { return tag.selfClosing ? std::string() : readText(tag.name); }

    PropertyListValue parseValue(const Tag& tag, int depth) {
        if (tag.closing) fail("unexpected </" + tag.name + ">");
        // Bounds the recursion through parseArray and parseDictionary, and so the stack used by
        // hostile nesting. Scalars count as a level as well: a string inside 63 arrays is at depth
        // 64 and accepted, one array more is refused.
        if (depth > PropertyList::maximumDepth) fail("nesting too deep");
        const std::string& name = tag.name;
        if (name == "string") return PropertyListValue::makeString(leafText(tag));
        if (name == "integer") return PropertyListValue::makeInteger(parseInteger(leafText(tag)));
        if (name == "real") return PropertyListValue::makeReal(parseReal(leafText(tag)));
        if (name == "true" || name == "false") {
            // Both <true/> and <true> </true> are accepted; the text is read even though it must
            // be blank, because that also consumes the closing tag.
            if (!tag.selfClosing && !trimSpaces(readText(name)).empty()) fail("text inside <" + name + ">");
            return PropertyListValue::makeBoolean(name == "true");
        }
        if (name == "date") return PropertyListValue::makeDate(std::string(trimSpaces(leafText(tag))));
        if (name == "data") return PropertyListValue::makeData(parseData(leafText(tag)));
        if (name == "array") return parseArray(tag, depth);
        if (name == "dict") return parseDictionary(tag, depth);
        fail("unknown element <" + name + ">");
    }

    PropertyListValue parseArray(const Tag& tag, int depth) {
        PropertyListValue::Array elements;
        if (tag.selfClosing) return PropertyListValue::makeArray(std::move(elements));
        while (true) {
            skipMisc(false);
            Tag next = readTag();
            if (next.closing) {
                if (next.name != "array") fail("expected </array>");
                return PropertyListValue::makeArray(std::move(elements));
            }
            elements.push_back(parseValue(next, depth + 1));
        }
    }

    // Reads key and value pairs until </dict>. The closing tag is accepted only where a key could
    // start, so a key is always followed by its value.
    PropertyListValue parseDictionary(const Tag& tag, int depth) {
        PropertyListValue::Dictionary entries;
        if (tag.selfClosing) return PropertyListValue::makeDictionary(std::move(entries));
        while (true) {
            skipMisc(false);
            Tag keyTag = readTag();
            if (keyTag.closing) {
                if (keyTag.name != "dict") fail("expected </dict>");
                return PropertyListValue::makeDictionary(std::move(entries));
            }
            if (keyTag.name != "key") fail("expected <key> in <dict>");
            std::string key = leafText(keyTag);
            skipMisc(false);
            Tag valueTag = readTag();
            if (valueTag.closing) fail("key \"" + key + "\" without a value");
            PropertyListValue value = parseValue(valueTag, depth + 1);
            auto existing = std::find_if(entries.begin(), entries.end(),
                                         [&](const PropertyListDictionaryEntry& entry) { return entry.key == key; });
            if (existing != entries.end()) {
                // A repeated key keeps the place of its first appearance and takes the new value:
                // a=1, b=2, a=3 gives a=3, b=2. Keys are compared as written, with surrounding
                // spaces included.
                existing->value = std::move(value);
            } else {
                entries.push_back(PropertyListDictionaryEntry{std::move(key), std::move(value)});
            }
        }
    }

    // Reads the sign, then an optional 0x prefix, then the magnitude as unsigned, so "-0x10" gives
    // -16. A second sign is refused, since from_chars takes no sign for unsigned types.
    static int64_t parseInteger(const std::string& raw) {
        std::string_view text = trimSpaces(raw);
        bool negative = false;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        uint64_t magnitude = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
            fail("malformed integer");
        }
        if (negative) {
            // The negative range reaches one further than the positive one: a magnitude of 2^63 is
            // allowed here and gives the smallest int64_t, but is out of range without the minus
            // sign.
            if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) fail("integer out of range");
            // Negates in unsigned arithmetic, where wrapping is defined; negating the smallest
            // int64_t as a signed number would overflow.
            return magnitude == 0 ? 0 : static_cast<int64_t>(0 - magnitude);
        }
        if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("integer out of range");
        return static_cast<int64_t>(magnitude);
    }

    static double parseReal(const std::string& raw) {
        std::string_view text = trimSpaces(raw);
        std::string lower = CaptureFoundation::text::lowercased(text);
        if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") {
            return std::numeric_limits<double>::infinity();
        }
        if (lower == "-inf" || lower == "-infinity") return -std::numeric_limits<double>::infinity();
        // from_chars does not accept a leading plus sign, so it is removed first. The parse does
        // not depend on the locale, and a number too large for a double, such as 1e999, is refused
        // through result.ec.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        double number = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
            fail("malformed real");
        }
        return number;
    }

    static PropertyListValue::Data parseData(const std::string& raw) {
        std::string compact;
        compact.reserve(raw.size());
        for (char c : raw) {
            // Base64 in a property list is usually wrapped and indented over several lines, so
            // white space is dropped before decoding.
            if (!isXmlSpace(c)) compact.push_back(c);
        }
        auto bytes = CaptureFoundation::base64::decode(compact);
        if (!bytes) fail("malformed base64 data");
        return *bytes;
    }

    std::string_view text_;
    size_t position_ = 0;
};

}  // namespace

PropertyListValue PropertyList::parseXml(std::string_view text) {
    // Checked once for the whole text before parsing, so the parser can cut it at ASCII characters
    // and still produce valid UTF-8 strings. An encoding named in the XML declaration is skipped,
    // not honored.
    if (!CaptureFoundation::text::isValidUtf8(text)) fail("not UTF-8");
    return XmlPropertyListParser(text).parseDocument();
}

}  // namespace CapturePlatform
