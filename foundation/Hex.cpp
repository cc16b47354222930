/*
 * Converts bytes to two hex digits each, high half first, and back. Both encoders share one loop
 * and differ only in their digit table, while decoding gives up at the first bad pair.
 */
#include "foundation/Hex.h"

namespace CaptureFoundation::hex {

namespace {

std::string encodeWith(std::span<const uint8_t> bytes, const char* digits) {
    std::string out(bytes.size() * 2, '\0');
    char* p = out.data();
    for (uint8_t byte : bytes) {
        *p++ = digits[byte >> 4];
        *p++ = digits[byte & 0x0F];
    }
    return out;
}

// Gives 0 to 15, or -1 for anything else, which includes A-F when only lower case is allowed.
int digitValue(char c, LetterCase letters) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (letters == LetterCase::any && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) { return encodeWith(bytes, "0123456789abcdef"); }

std::string encode(std::string_view bytes) {
    return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string encodeUpper(std::span<const uint8_t> bytes) { return encodeWith(bytes, "0123456789ABCDEF"); }

std::optional<std::vector<uint8_t>> decode(std::string_view text, LetterCase letters) {
    // Empty text passes and decodes to an empty vector, not to nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = digitValue(text[2 * i], letters);
        const int low = digitValue(text[2 * i + 1], letters);
        if (high < 0 || low < 0) return std::nullopt;
        // "3f" gives high 3 and low 15, so 48 | 15 = 63.
        bytes[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return bytes;
}

}  // namespace CaptureFoundation::hex
