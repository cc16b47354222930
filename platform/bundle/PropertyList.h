#pragma once

// XML property lists, as an app bundle's Info.plist is written: dict,
// array, string, integer, real, true/false, date (kept as its text) and
// data (base64). Booleans are their own kind, never numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/CaptureError.h"

namespace CapturePlatform {

// The text is not a property list this reader accepts.
class PropertyListError final : public CaptureFoundation::CaptureError {
public:
    explicit PropertyListError(std::string description) : CaptureError(std::move(description)) {}
    std::string qualifiedTypeName() const override { return "CapturePlatform.PropertyListError"; }
    int64_t code() const override { return 0; }
};

struct PropertyListDictionaryEntry;

class PropertyListValue {
public:
    struct Date {
        std::string text;  // as written, surrounding whitespace removed
        bool operator==(const Date&) const = default;
    };
    using Data = std::vector<uint8_t>;
    using Array = std::vector<PropertyListValue>;
    // Keys in document order, each key once (a repeated key keeps its last value).
    using Dictionary = std::vector<PropertyListDictionaryEntry>;

    enum class Kind { string, integer, real, boolean, date, data, array, dictionary };

    PropertyListValue() : value_(std::string()) {}
    static PropertyListValue makeString(std::string text);
    static PropertyListValue makeInteger(int64_t number);
    static PropertyListValue makeReal(double number);
    static PropertyListValue makeBoolean(bool flag);
    static PropertyListValue makeDate(std::string text);
    static PropertyListValue makeData(Data bytes);
    static PropertyListValue makeArray(Array elements);
    static PropertyListValue makeDictionary(Dictionary entries);

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // The value when it is of that kind; nothing (or null) otherwise.
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    std::optional<int64_t> integer() const;
    std::optional<double> real() const;
    std::optional<bool> boolean() const;
    const Date* date() const { return std::get_if<Date>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }

    // The value under `key` of a dictionary; null for other kinds and
    // missing keys.
    const PropertyListValue* find(std::string_view key) const;

    bool operator==(const PropertyListValue& other) const;

private:
    using Storage = std::variant<std::string, int64_t, double, bool, Date, Data, Array, Dictionary>;
    explicit PropertyListValue(Storage value) : value_(std::move(value)) {}
    Storage value_;
};

struct PropertyListDictionaryEntry {
    std::string key;
    PropertyListValue value;
    bool operator==(const PropertyListDictionaryEntry&) const = default;
};

struct PropertyList {
    PropertyList() = delete;

    static constexpr int maximumDepth = 64;

    // Parses an XML property list: an optional declaration, DOCTYPE and
    // comments, then <plist> holding one value (or the value alone).
    // Throws PropertyListError for anything else: malformed XML, unknown
    // elements, a key without value, an integer out of the 64-bit range,
    // a real that is not a number, bad base64, text that is not UTF-8,
    // nesting deeper than maximumDepth.
    static PropertyListValue parseXml(std::string_view text);
};

}  // namespace CapturePlatform
