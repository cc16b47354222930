/*
 * Makes outside text fit for a log field in one pass: each scalar is decoded, tested by
 * isReplaced, then copied or written as an underscore until the byte limit ends the loop.
 */
#include "foundation/LogFieldSanitizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace CaptureFoundation {

namespace {

bool isReplaced(int32_t scalar) {
    if (scalar < 0) return true;                         // ill-formed
    if (scalar <= 0x1F || scalar == 0x7F) return true;   // C0, DEL
    if (scalar >= 0x80 && scalar <= 0x9F) return true;   // C1
    if (scalar == '=') return true;
    return u_isUWhiteSpace(scalar) != 0;                 // spaces, line and paragraph separators
}

}  // namespace

std::string sanitizeLogField(std::string_view text, size_t maxBytes) {
    maxBytes = std::max<size_t>(maxBytes, 1);
    if (text.empty()) return "_";
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t length = text.size();
    size_t i = 0;
    while (i < length) {
        const size_t start = i;
        int32_t scalar = 0;
        U8_NEXT(s, i, length, scalar);
        if (isReplaced(scalar)) {
            // The limit counts output bytes, so a three-byte ideographic space costs one. The
            // first piece that does not fit ends the loop, even if a later one would fit.
            if (out.size() + 1 > maxBytes) break;
            out.push_back('_');
        } else {
            const size_t width = i - start;
            if (out.size() + width > maxBytes) break;
            out.append(text.substr(start, width));
        }
    }
    return out;
}

}  // namespace CaptureFoundation
