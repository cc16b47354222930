#pragma once

// JSON for every message, record and file of the system, over nlohmann-json.
//
// Values keep their keys in insertion order (ordered_json), so writers emit
// keys in the order a type lists them; `EncodeOptions::sortedKeys` sorts
// them where a format asks for sorted keys.
//
// Reading never uses raw get<T>(): `required`, `optional` and `lenient`
// below check types and ranges; a type is readable when JsonCodec<T> knows
// it (primitives here; records through `static T fromJson(const JsonValue&)`
// and `JsonValue toJson() const` members; enums through a JsonCodec
// specialization, see CAPTURE_JSON_ENUM in JsonFwd.h). Headers that only
// declare JSON forms include "foundation/JsonFwd.h" instead of this one.

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CaptureError.h"
#include "foundation/JsonFwd.h"

namespace CaptureFoundation {

// Swift-style decoding failure: which case, and a path/description text.
class JsonDecodingError final : public CaptureError {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
    JsonDecodingError(Kind kind, std::string description)
        : CaptureError(std::move(description)), kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string qualifiedTypeName() const override { return "CaptureFoundation.JsonDecodingError"; }
    int64_t code() const override { return static_cast<int64_t>(kind_); }

private:
    Kind kind_;
};

// Encoding failure (a non-finite number, a value that cannot be written).
class JsonEncodingError final : public CaptureError {
public:
    explicit JsonEncodingError(std::string description) : CaptureError(std::move(description)) {}
    std::string qualifiedTypeName() const override { return "CaptureFoundation.JsonEncodingError"; }
    int64_t code() const override { return 0; }
};

namespace json {

inline constexpr int kDefaultMaxDepth = 64;

// Parses UTF-8 JSON text. Throws JsonDecodingError(dataCorrupted) for text
// that is not JSON, for trailing garbage, for nesting deeper than maxDepth
// and for an object that names one key twice (at any level): readers that
// kept the first or the last of the two would disagree about the text.
JsonValue parse(std::string_view text, int maxDepth = kDefaultMaxDepth);
// The same, giving nothing instead of throwing.
std::optional<JsonValue> tryParse(std::string_view text, int maxDepth = kDefaultMaxDepth);

struct EncodeOptions {
    bool escapeSlash = true;   // "/" written as "\/"
    bool sortedKeys = false;   // keys of every object in byte order
};
// Compact text. Throws JsonEncodingError when a number is not finite.
std::string encode(const JsonValue& value, EncodeOptions options = {});
// The pieces of that text, for writers of a fixed shape that build no
// value: a string exactly as encode writes it (quotes, escapes, and the
// JsonEncodingError for text that is not valid UTF-8) and an integer.
void appendString(std::string& out, std::string_view text, EncodeOptions options = {});
void appendInteger(std::string& out, int64_t number);

// Equality as JSON means it: objects compare as sets of members, whatever
// their key order (JsonValue's own == is order-sensitive for objects,
// because ordered_json keeps insertion order). Numbers compare by value
// (1 equals 1.0), arrays element by element.
bool equivalent(const JsonValue& a, const JsonValue& b);

// ---- Codecs ---------------------------------------------------------------

template <class T>
concept JsonRecord = requires(const T& value, const JsonValue& json) {
    { T::fromJson(json) } -> std::same_as<T>;
    { value.toJson() } -> std::convertible_to<JsonValue>;
};

template <class T>
concept JsonReadable = requires(const JsonValue& json) {
    { JsonCodec<T>::decode(json) } -> std::same_as<T>;
};

[[noreturn]] void throwTypeMismatch(std::string_view expected, const JsonValue& found);
[[noreturn]] void throwDataCorrupted(std::string description);

// Integers: JSON integers within the type's range. Exactly integral floats
// are refused here; readers that accept 1.0 use `integralNumber`.
template <std::integral T>
    requires(!std::same_as<T, bool>)
struct JsonCodec<T> {
    static T decode(const JsonValue& json) {
        if (json.is_number_unsigned()) {
            auto value = json.get_ref<const JsonValue::number_unsigned_t&>();
            if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                throwDataCorrupted("integer out of range");
            }
            return static_cast<T>(value);
        }
        if (json.is_number_integer()) {
            auto value = json.get_ref<const JsonValue::number_integer_t&>();
            if constexpr (std::is_unsigned_v<T>) {
                if (value < 0) throwDataCorrupted("integer out of range");
                if (static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                    throwDataCorrupted("integer out of range");
                }
            } else {
                if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                    value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
                    throwDataCorrupted("integer out of range");
                }
            }
            return static_cast<T>(value);
        }
        throwTypeMismatch("integer", json);
    }
    static JsonValue encode(const T& value) { return JsonValue(value); }
};

template <>
struct JsonCodec<bool> {
    static bool decode(const JsonValue& json) {
        if (!json.is_boolean()) throwTypeMismatch("boolean", json);
        return json.get<bool>();
    }
    static JsonValue encode(const bool& value) { return JsonValue(value); }
};

template <>
struct JsonCodec<double> {
    // Any JSON number.
    static double decode(const JsonValue& json) {
        if (!json.is_number()) throwTypeMismatch("number", json);
        return json.get<double>();
    }
    static JsonValue encode(const double& value) { return JsonValue(value); }
};

template <>
struct JsonCodec<std::string> {
    static std::string decode(const JsonValue& json) {
        if (!json.is_string()) throwTypeMismatch("string", json);
        return json.get_ref<const std::string&>();
    }
    static JsonValue encode(const std::string& value) { return JsonValue(value); }
};

template <>
struct JsonCodec<JsonValue> {
    static JsonValue decode(const JsonValue& json) { return json; }
    static JsonValue encode(const JsonValue& value) { return value; }
};

template <JsonRecord T>
struct JsonCodec<T> {
    static T decode(const JsonValue& json) { return T::fromJson(json); }
    static JsonValue encode(const T& value) { return value.toJson(); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static std::vector<T> decode(const JsonValue& json) {
        if (!json.is_array()) throwTypeMismatch("array", json);
        std::vector<T> result;
        result.reserve(json.size());
        for (const auto& element : json) result.push_back(JsonCodec<T>::decode(element));
        return result;
    }
    static JsonValue encode(const std::vector<T>& values) {
        JsonValue array = JsonValue::array();
        for (const auto& v : values) array.push_back(JsonCodec<T>::encode(v));
        return array;
    }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const JsonValue& json) {
        if (!json.is_object()) throwTypeMismatch("object", json);
        std::map<std::string, T> result;
        for (auto it = json.begin(); it != json.end(); ++it) {
            result.emplace(it.key(), JsonCodec<T>::decode(it.value()));
        }
        return result;
    }
    static JsonValue encode(const std::map<std::string, T>& values) {
        JsonValue object = JsonValue::object();
        for (const auto& [k, v] : values) object[k] = JsonCodec<T>::encode(v);
        return object;
    }
};

// Closed enums (and enum-like value types) marked with CAPTURE_JSON_ENUM:
// the case string; an unknown string fails.
template <class T>
    requires requires { JsonClosedEnum<T>::name; }
struct JsonCodec<T> {
    static T decode(const JsonValue& json) {
        auto text = JsonCodec<std::string>::decode(json);
        auto value = fromString(text, static_cast<T*>(nullptr));
        if (!value) throwDataCorrupted("unknown " + std::string(JsonClosedEnum<T>::name) + " \"" + text + "\"");
        return *value;
    }
    static JsonValue encode(const T& value) { return JsonValue(std::string(toString(value))); }
};

template <class T>
T decode(const JsonValue& json) { return JsonCodec<T>::decode(json); }
template <class T>
JsonValue encodeValue(const T& value) { return JsonCodec<T>::encode(value); }

// ---- Object readers -------------------------------------------------------

// The object itself; throws typeMismatch for a non-object.
const JsonValue& requireObject(const JsonValue& json);

// The member, or nothing when the key is missing or null.
const JsonValue* member(const JsonValue& object, std::string_view key);

// Present and non-null, of type T; else keyNotFound / valueNotFound /
// typeMismatch / dataCorrupted (with the key in the description).
template <class T>
T required(const JsonValue& object, std::string_view key) {
    const JsonValue& obj = requireObject(object);
    auto it = obj.find(std::string(key));
    if (it == obj.end()) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, "missing key \"" + std::string(key) + "\"");
    }
    if (it->is_null()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, "null value for \"" + std::string(key) + "\"");
    }
    try {
        return JsonCodec<T>::decode(*it);
    } catch (const JsonDecodingError& e) {
        throw JsonDecodingError(e.kind(), std::string(key) + ": " + e.what());
    }
}

// Missing and null are absent; a present value of the wrong type throws.
template <class T>
std::optional<T> optional(const JsonValue& object, std::string_view key) {
    const JsonValue* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    try {
        return JsonCodec<T>::decode(*value);
    } catch (const JsonDecodingError& e) {
        throw JsonDecodingError(e.kind(), std::string(key) + ": " + e.what());
    }
}

// Anything wrong (missing, null, wrong type, failed decode) is absent.
template <class T>
std::optional<T> lenient(const JsonValue& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const JsonValue* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    try {
        return JsonCodec<T>::decode(*value);
    } catch (const CaptureError&) {
        return std::nullopt;
    }
}

// A JSON integer, or a float with an exact integral value, within int64.
int64_t integralNumber(const JsonValue& json);

// True when every key of the object is one of `allowed`.
bool hasOnlyKeys(const JsonValue& object, std::initializer_list<std::string_view> allowed);
// True when the object's keys are exactly `keys` (no more, none missing).
bool hasExactKeys(const JsonValue& object, std::initializer_list<std::string_view> keys);

// ---- Object writers -------------------------------------------------------

// Sets key to the encoded value.
template <class T>
void put(JsonValue& object, std::string_view key, const T& value) {
    object[std::string(key)] = JsonCodec<T>::encode(value);
}
// Sets key only when the optional holds a value (absent optionals are left out).
template <class T>
void putIfPresent(JsonValue& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = JsonCodec<T>::encode(*value);
}

// Strict decoding for messages from outside: nothing, never an exception,
// for text that is not a JSON object (a repeated key included, see parse),
// for keys outside `allowedKeys` and for anything `decode` throws or refuses.
template <class T, class Decode>
std::optional<T> decodeStrict(std::string_view text, std::initializer_list<std::string_view> allowedKeys, Decode decode) {
    auto parsed = tryParse(text);
    if (!parsed || !parsed->is_object() || !hasOnlyKeys(*parsed, allowedKeys)) return std::nullopt;
    try {
        return decode(*parsed);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace json

}  // namespace CaptureFoundation
