#pragma once

// Hexadecimal text of bytes: encoding writes lower case; decoding is strict
// (an even number of hex digits, nothing else: no prefix, no whitespace).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CaptureFoundation::hex {

enum class LetterCase {
    lower,  // only 0-9 a-f
    any,    // 0-9 a-f A-F
};

std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);
std::string encodeUpper(std::span<const uint8_t> bytes);

std::optional<std::vector<uint8_t>> decode(std::string_view text, LetterCase letters = LetterCase::any);

}  // namespace CaptureFoundation::hex
