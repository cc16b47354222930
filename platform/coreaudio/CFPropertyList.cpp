/*
 * Stores a dictionary as a flat list of pairs searched from the front. The constructor and set
 * keep each key unique, and the typed getters and the comparison look keys up through find.
 */
#include "platform/coreaudio/CFPropertyList.h"

namespace CapturePlatform {

CFDictionary::CFDictionary(std::initializer_list<std::pair<std::string, CFPropertyList>> entries) {
    // Going through set makes a repeated key keep its first position and take its last value: a=1,
    // b=2, a=3 ends as a=3, b=2.
    for (const auto& [key, value] : entries) set(key, value);
}

void CFDictionary::set(std::string key, CFPropertyList value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

// The result points into entries_, so a later set that appends may leave it dangling.
const CFPropertyList* CFDictionary::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

std::vector<std::string> CFDictionary::keys() const {
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_) result.push_back(entry.first);
    return result;
}

const std::string* CFDictionary::string(std::string_view key) const {
    const CFPropertyList* value = find(key);
    return value ? value->get<std::string>() : nullptr;
}

std::optional<bool> CFDictionary::boolean(std::string_view key) const {
    const CFPropertyList* value = find(key);
    if (!value) return std::nullopt;
    // Nothing is converted: an integer 1 under the key gives nullopt, just as a missing key does.
    if (const bool* b = value->get<bool>()) return *b;
    return std::nullopt;
}

const CFArray* CFDictionary::array(std::string_view key) const {
    const CFPropertyList* value = find(key);
    return value ? value->get<CFArray>() : nullptr;
}

const CFDictionary* CFDictionary::dictionary(std::string_view key) const {
    const CFPropertyList* value = find(key);
    return value ? value->get<CFDictionary>() : nullptr;
}

// Dictionaries compare as the platform's do: the same keys with equal
// values, whatever their order.
bool CFDictionary::operator==(const CFDictionary& other) const {
    // With unique keys, equal sizes and a one-way search prove the key sets match.
    if (entries_.size() != other.entries_.size()) return false;
    for (const auto& [key, value] : entries_) {
        const CFPropertyList* theirs = other.find(key);
        if (!theirs || !(*theirs == value)) return false;
    }
    return true;
}

}  // namespace CapturePlatform
