#pragma once

// Tables of wire strings for enumerations: one table per enum, beside it in
// its .cpp, read both ways. Matching is exact and case-sensitive.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace CaptureClientCore::wire {

template <class E>
struct EnumText {
    E value;
    std::string_view text;
};

template <class E, size_t N>
constexpr std::string_view textOf(const std::array<EnumText<E>, N>& table, E value) {
    for (const auto& entry : table) {
        if (entry.value == value) return entry.text;
    }
    return {};
}

template <class E, size_t N>
constexpr std::optional<E> valueOf(const std::array<EnumText<E>, N>& table, std::string_view text) {
    for (const auto& entry : table) {
        if (entry.text == text) return entry.value;
    }
    return std::nullopt;
}

}  // namespace CaptureClientCore::wire
