/*
 * Creates, reads and prints 16-byte identifiers in their 36-character text form. Parsing and
 * printing put the hyphens in the same places, so text that parse accepts comes back from toString
 * in lower case.
 */
#include "foundation/Uuid.h"

#include <algorithm>

#include "foundation/Crypto.h"

namespace CaptureFoundation {

namespace {

constexpr size_t kTextLength = 36;

bool isHyphenOffset(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Returns -1 for anything that is not an accepted digit; parse tests for it before shifting.
int hexValue(char c, bool acceptUpperCase) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (acceptUpperCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::random() {
    Uuid uuid;
    crypto::fillRandom(uuid.bytes);
    // Six bits are overwritten, leaving 122 random ones. For example, 0xAB in byte 6 becomes 0x4B,
    // and 0xFF in byte 8 becomes 0xBF.
    uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // variant 10xx
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text, bool acceptUpperCase) {
    if (text.size() != kTextLength) return std::nullopt;
    Uuid uuid;
    size_t byte = 0;
    for (size_t i = 0; i < kTextLength;) {
        if (isHyphenOffset(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i], acceptUpperCase);
        // Reading i + 1 stays in range: each group has an even number of digits, so a pair never
        // straddles a hyphen and the last one starts at offset 34. The 32 digits fill exactly 16
        // bytes.
        const int low = hexValue(text[i + 1], acceptUpperCase);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<uint8_t>((high << 4) | low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::toString() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kTextLength);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which are text offsets 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

bool Uuid::isNil() const {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace CaptureFoundation
