#include "foundation/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace CaptureFoundation::json {

namespace {

[[noreturn]] void throwCorrupted(std::string description) {
    throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, std::move(description));
}

// The JSON type name used in error descriptions. Descriptions never quote
// the offending input: parse errors of outside messages end up in logs.
std::string typeName(const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::null: return "null";
        case JsonValue::value_t::object: return "object";
        case JsonValue::value_t::array: return "array";
        case JsonValue::value_t::string: return "string";
        case JsonValue::value_t::boolean: return "boolean";
        case JsonValue::value_t::number_integer:
        case JsonValue::value_t::number_unsigned: return "integer";
        case JsonValue::value_t::number_float: return "number";
        case JsonValue::value_t::binary: return "binary";
        case JsonValue::value_t::discarded: return "discarded";
    }
    return "unknown";
}

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80),
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceLength(const unsigned char* p, size_t remaining) {
    const unsigned char lead = p[0];
    auto trail = [&](size_t i) { return i < remaining && (p[i] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) return trail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (remaining < 3 || !trail(1) || !trail(2)) return 0;
        if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (remaining < 4 || !trail(1) || !trail(2) || !trail(3)) return 0;
        if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (lead == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// An integer's decimal digits, as JSON writes them.
template <class Integer>
void appendDigits(std::string& out, Integer number) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

// Eight bytes that need no escape: none below 0x20 or from 0x80 on, no
// quote, backslash or (when escaped) slash.
bool plainWord(const unsigned char* at, bool escapeSlash) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const auto hasByteBelow = [](uint64_t w, uint64_t n) { return ((w - ones * n) & ~w & highs) != 0; };
    const auto hasByte = [&](uint64_t w, uint64_t b) { return hasByteBelow(w ^ (ones * b), 1); };
    if ((word & highs) != 0 || hasByteBelow(word, 0x20) || hasByte(word, '"') || hasByte(word, '\\')) return false;
    return !(escapeSlash && hasByte(word, '/'));
}

// Compact JSON text in one pass: the same bytes nlohmann's dump() writes
// (UTF-8 kept, control characters escaped, shortest round-trip numbers),
// with "/" escaped on request and keys sorted on request, refusing
// non-finite numbers, invalid UTF-8 and binary values.
class Writer {
public:
    Writer(std::string& out, EncodeOptions options) : out_(out), options_(options) {}

    void value(const JsonValue& v) {
        switch (v.type()) {
            case JsonValue::value_t::null: out_ += "null"; break;
            case JsonValue::value_t::boolean: out_ += v.get_ref<const JsonValue::boolean_t&>() ? "true" : "false"; break;
            case JsonValue::value_t::number_integer: integer(v.get_ref<const JsonValue::number_integer_t&>()); break;
            case JsonValue::value_t::number_unsigned: integer(v.get_ref<const JsonValue::number_unsigned_t&>()); break;
            case JsonValue::value_t::number_float: floating(v.get_ref<const JsonValue::number_float_t&>()); break;
            case JsonValue::value_t::string: string(v.get_ref<const JsonValue::string_t&>()); break;
            case JsonValue::value_t::array: array(v); break;
            case JsonValue::value_t::object: object(v); break;
            case JsonValue::value_t::binary: throw JsonEncodingError("cannot encode binary data");
            case JsonValue::value_t::discarded: throw JsonEncodingError("cannot encode a discarded value");
        }
    }

private:
    template <class Integer>
    void integer(Integer number) {
        appendDigits(out_, number);
    }

    void floating(double number) {
        if (!std::isfinite(number)) throw JsonEncodingError("cannot encode a non-finite number");
        char buffer[64];
        char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
        out_.append(buffer, end);
    }

    void string(const std::string& text) { appendString(out_, text, options_); }

    void array(const JsonValue& v) {
        out_.push_back('[');
        bool first = true;
        for (const auto& element : v) {
            if (!first) out_.push_back(',');
            first = false;
            value(element);
        }
        out_.push_back(']');
    }

    void object(const JsonValue& v) {
        out_.push_back('{');
        if (options_.sortedKeys && v.size() > 1) {
            std::vector<std::pair<const std::string*, const JsonValue*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
            // std::string compares its chars as unsigned char: byte order,
            // so UTF-8 keys sort by code point.
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            for (size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out_.push_back(',');
                member(*members[i].first, *members[i].second);
            }
        } else {
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out_.push_back(',');
                first = false;
                member(it.key(), it.value());
            }
        }
        out_.push_back('}');
    }

    void member(const std::string& key, const JsonValue& v) {
        string(key);
        out_.push_back(':');
        value(v);
    }

    std::string& out_;
    EncodeOptions options_;
};

// Builds the value from the parser's events, refusing what the plain
// parser lets through: nesting deeper than the limit (checked as each
// container opens, so a deep text fails before it is read whole) and an
// object that names one key twice, at any level. The plain parser keeps the
// last of two equal keys, so two readers of one text could disagree on what
// it says (one seeing the first value, one the last); such a text is refused.
class TreeBuilder {
public:
    using number_integer_t = JsonValue::number_integer_t;
    using number_unsigned_t = JsonValue::number_unsigned_t;
    using number_float_t = JsonValue::number_float_t;
    using string_t = JsonValue::string_t;
    using binary_t = JsonValue::binary_t;

    enum class Failure { none, syntax, tooDeep, duplicateKey };

    TreeBuilder(JsonValue& root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

    Failure failure() const { return failure_; }
    size_t failureByte() const { return failureByte_; }

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(number_integer_t value) { return place(value); }
    bool number_unsigned(number_unsigned_t value) { return place(value); }
    bool number_float(number_float_t value, const string_t&) { return place(value); }
    bool string(string_t& value) { return place(std::move(value)); }
    bool binary(binary_t&) { return fail(Failure::syntax); }  // never produced by JSON text

    bool start_object(std::size_t) { return open(JsonValue::value_t::object); }
    bool start_array(std::size_t) { return open(JsonValue::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        auto& object = open_.back()->get_ref<JsonValue::object_t&>();
        // The same linear search the object does for every key it stores.
        auto [member, inserted] = object.emplace(std::move(name), JsonValue());
        if (!inserted) return fail(Failure::duplicateKey);
        member_ = &member->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        failureByte_ = position;
        return fail(Failure::syntax);
    }

private:
    // Puts a finished value where the text has it: the root, the next
    // element of the open array or the member whose key came last.
    // Containers being filled stay where they are: their parents grow only
    // after they close, so the pointers in open_ stay valid.
    template <class Value>
    JsonValue* put(Value&& value) {
        if (open_.empty()) {
            root_ = JsonValue(std::forward<Value>(value));
            return &root_;
        }
        JsonValue* parent = open_.back();
        if (parent->is_array()) {
            auto& array = parent->get_ref<JsonValue::array_t&>();
            array.emplace_back(std::forward<Value>(value));
            return &array.back();
        }
        *member_ = JsonValue(std::forward<Value>(value));
        return member_;
    }

    template <class Value>
    bool place(Value&& value) {
        put(std::forward<Value>(value));
        return true;
    }

    bool open(JsonValue::value_t type) {
        // The new container's nesting level is the number already open
        // around it plus one; a scalar at the top has level 0.
        if (static_cast<int64_t>(open_.size()) + 1 > maxDepth_) return fail(Failure::tooDeep);
        open_.push_back(put(type));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    bool fail(Failure failure) {
        failure_ = failure;
        return false;
    }

    JsonValue& root_;
    int maxDepth_;
    std::vector<JsonValue*> open_;
    JsonValue* member_ = nullptr;
    Failure failure_ = Failure::none;
    size_t failureByte_ = 0;
};

}  // namespace

JsonValue parse(std::string_view text, int maxDepth) {
    // The parser takes a NUL byte for the end of the input, which would let
    // anything after it through. NUL is never valid in JSON text (raw
    // control characters are refused inside strings too).
    if (text.find('\0') != std::string_view::npos) throwCorrupted("invalid JSON: NUL byte");
    JsonValue root;
    TreeBuilder builder(root, maxDepth);
    bool parsed = false;
    try {
        parsed = JsonValue::sax_parse(text.begin(), text.end(), &builder, JsonValue::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
    } catch (const JsonValue::exception& e) {
        throwCorrupted("invalid JSON (error " + std::to_string(e.id) + ")");
    }
    if (parsed) return root;
    switch (builder.failure()) {
        case TreeBuilder::Failure::tooDeep:
            throwCorrupted("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
        case TreeBuilder::Failure::duplicateKey:
            throwCorrupted("invalid JSON: an object names a key twice");
        case TreeBuilder::Failure::syntax:
        case TreeBuilder::Failure::none:
            break;
    }
    throwCorrupted("invalid JSON near byte " + std::to_string(builder.failureByte()));
}

std::optional<JsonValue> tryParse(std::string_view text, int maxDepth) {
    try {
        return parse(text, maxDepth);
    } catch (const JsonDecodingError&) {
        return std::nullopt;
    }
}

void appendString(std::string& out, std::string_view text, EncodeOptions options) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    const bool escapeSlash = options.escapeSlash;
    out.push_back('"');
    size_t runStart = 0;
    size_t i = 0;
    while (i < size) {
        // Eight plain characters at a time.
        if (size - i >= 8 && plainWord(p + i, escapeSlash)) {
            i += 8;
            continue;
        }
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(c == '/' && escapeSlash)) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t length = utf8SequenceLength(p + i, size - i);
            if (length == 0) throw JsonEncodingError("cannot encode a string that is not valid UTF-8");
            i += length;
            continue;
        }
        out.append(text, runStart, i - runStart);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0x0F]};
                out.append(escape, sizeof escape);
            }
        }
        ++i;
        runStart = i;
    }
    out.append(text, runStart, size - runStart);
    out.push_back('"');
}

void appendInteger(std::string& out, int64_t number) { appendDigits(out, number); }

std::string encode(const JsonValue& value, EncodeOptions options) {
    std::string text;
    Writer(text, options).value(value);
    return text;
}

bool equivalent(const JsonValue& a, const JsonValue& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !equivalent(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!equivalent(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

void throwTypeMismatch(std::string_view expected, const JsonValue& found) {
    throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch,
                            "expected " + std::string(expected) + ", found " + typeName(found));
}

void throwDataCorrupted(std::string description) { throwCorrupted(std::move(description)); }

const JsonValue& requireObject(const JsonValue& json) {
    if (!json.is_object()) throwTypeMismatch("object", json);
    return json;
}

const JsonValue* member(const JsonValue& object, std::string_view key) {
    const JsonValue& obj = requireObject(object);
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

int64_t integralNumber(const JsonValue& json) {
    if (json.is_number_unsigned()) {
        auto value = json.get_ref<const JsonValue::number_unsigned_t&>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throwCorrupted("integer out of range");
        }
        return static_cast<int64_t>(value);
    }
    if (json.is_number_integer()) return json.get_ref<const JsonValue::number_integer_t&>();
    if (json.is_number_float()) {
        double value = json.get_ref<const JsonValue::number_float_t&>();
        if (!std::isfinite(value) || std::trunc(value) != value) throwCorrupted("number is not integral");
        // -2^63 is exactly representable; 2^63 is the first double above int64.
        constexpr double lowest = -9223372036854775808.0;
        constexpr double pastHighest = 9223372036854775808.0;
        if (value < lowest || value >= pastHighest) throwCorrupted("integer out of range");
        return static_cast<int64_t>(value);
    }
    throwTypeMismatch("integer", json);
}

bool hasOnlyKeys(const JsonValue& object, std::initializer_list<std::string_view> allowed) {
    if (!object.is_object()) return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(it.key())) == allowed.end()) return false;
    }
    return true;
}

bool hasExactKeys(const JsonValue& object, std::initializer_list<std::string_view> keys) {
    if (!hasOnlyKeys(object, keys)) return false;
    for (std::string_view key : keys) {
        if (!object.contains(std::string(key))) return false;
    }
    return true;
}

}  // namespace CaptureFoundation::json
