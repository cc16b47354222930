/*
 * Decodes UTF-8 by hand into scalars and encodes scalars back. Decoding never fails: bad input
 * becomes U+FFFD and reading goes on behind it, so text that held bad bytes does not come back
 * unchanged from utf8().
 */
#include "CaptureClientCore/webapi/CaptureUnicodeScalars.h"

namespace CaptureClientCore {

std::u32string unicodeScalars(std::string_view text) {
    std::u32string scalars;
    // Enough for any input, as each scalar uses up at least one byte.
    scalars.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        char32_t scalar = 0;
        // The smallest value that needs this many bytes; anything below it is an overlong form.
        char32_t minimum = 0;
        if (byte < 0x80) {
            scalars.push_back(byte);
            ++i;
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2, scalar = byte & 0x1F, minimum = 0x80;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3, scalar = byte & 0x0F, minimum = 0x800;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4, scalar = byte & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte, or one of 0xC0, 0xC1 and 0xF5 to 0xFF, which cannot start
            // a sequence.
            scalars.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        size_t consumed = 1;
        bool valid = true;
        while (consumed < length) {
            if (i + consumed >= text.size()) {
                valid = false;
                break;
            }
            const auto next = static_cast<unsigned char>(text[i + consumed]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            scalar = (scalar << 6) | (next & 0x3F);
            ++consumed;
        }
        // Catches what the lead byte ranges let through: E0 80 80 is 0, ED A0 80 is the surrogate
        // 0xD800, and F4 90 80 80 is 0x110000.
        if (valid && (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))) valid = false;
        if (!valid) {
            scalars.push_back(U'\uFFFD');
            // The byte that broke the sequence is not skipped: E2 82 41 gives U+FFFD and then "A".
            i += consumed;  // the maximal subpart read so far
            continue;
        }
        scalars.push_back(scalar);
        i += length;
    }
    return scalars;
}

// Values are not checked here, so callers must pass real scalars, such as those unicodeScalars()
// returns.
std::string utf8(std::u32string_view scalars) {
    std::string text;
    text.reserve(scalars.size());
    for (char32_t scalar : scalars) {
        if (scalar < 0x80) {
            text.push_back(static_cast<char>(scalar));
        } else if (scalar < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
            text.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else if (scalar < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
            text.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
            text.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        }
    }
    return text;
}

}  // namespace CaptureClientCore
