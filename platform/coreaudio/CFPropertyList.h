#pragma once

// Property-list values as Core Audio takes them in dictionaries (the
// description of an aggregate device): Booleans, integers, doubles,
// strings, arrays and dictionaries. A dictionary keeps its keys in the
// order they were set; setting a key again replaces its value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace CapturePlatform {

class CFPropertyList;
using CFArray = std::vector<CFPropertyList>;

class CFDictionary {
public:
    CFDictionary() = default;
    CFDictionary(std::initializer_list<std::pair<std::string, CFPropertyList>> entries);

    void set(std::string key, CFPropertyList value);
    const CFPropertyList* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::vector<std::string> keys() const;
    size_t size() const { return entries_.size(); }

    const std::string* string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    const CFArray* array(std::string_view key) const;
    const CFDictionary* dictionary(std::string_view key) const;

    bool operator==(const CFDictionary& other) const;

private:
    std::vector<std::pair<std::string, CFPropertyList>> entries_;
};

class CFPropertyList {
public:
    using Storage = std::variant<bool, int64_t, double, std::string, CFArray, CFDictionary>;

    CFPropertyList(bool value) : value_(value) {}
    CFPropertyList(int value) : value_(static_cast<int64_t>(value)) {}
    CFPropertyList(int64_t value) : value_(value) {}
    CFPropertyList(double value) : value_(value) {}
    CFPropertyList(const char* value) : value_(std::string(value)) {}
    CFPropertyList(std::string value) : value_(std::move(value)) {}
    CFPropertyList(CFArray value) : value_(std::move(value)) {}
    CFPropertyList(CFDictionary value) : value_(std::move(value)) {}

    const Storage& storage() const { return value_; }
    template <class T>
    const T* get() const { return std::get_if<T>(&value_); }

    bool operator==(const CFPropertyList& other) const { return value_ == other.value_; }

private:
    Storage value_;
};

}  // namespace CapturePlatform
