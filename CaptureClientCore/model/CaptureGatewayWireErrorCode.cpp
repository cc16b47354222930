#include "CaptureClientCore/model/CaptureGatewayWireErrorCode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {

constexpr size_t kMaxLength = 64;
constexpr std::string_view kFallback = "unrecognized";

constexpr bool isAllowed(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Plain ASCII: "\r\n" is the only cluster of more than one ASCII scalar,
// and neither of its scalars is allowed, so every allowed byte is a
// character of its own.
void keepAllowedAscii(std::string_view text, std::string& kept) {
    for (char c : text) {
        if (kept.size() == kMaxLength) return;
        if (isAllowed(static_cast<unsigned char>(c))) kept.push_back(c);
    }
}

// Walks user-perceived characters: a cluster is kept only when it is one
// allowed scalar (so "e" followed by a combining accent is dropped whole).
void keepAllowedClusters(std::string_view text, std::string& kept) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters) {
        // No break iterator: keep an allowed scalar only when the scalar
        // after it is ASCII, since a non-ASCII one might extend its cluster.
        for (int32_t i = 0; i < unicode.length() && kept.size() < kMaxLength; ++i) {
            char16_t unit = unicode.charAt(i);
            bool nextCombines = i + 1 < unicode.length() && unicode.charAt(i + 1) >= 0x80;
            if (isAllowed(unit) && !nextCombines) kept.push_back(static_cast<char>(unit));
        }
        return;
    }
    clusters->setText(unicode);
    int32_t start = clusters->first();
    for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE && kept.size() < kMaxLength;
         start = end, end = clusters->next()) {
        if (end - start != 1) continue;
        char16_t unit = unicode.charAt(start);
        if (isAllowed(unit)) kept.push_back(static_cast<char>(unit));
    }
}

}  // namespace

std::string CaptureGatewayWireErrorCode::sanitized(std::string_view text) {
    std::string kept;
    kept.reserve(std::min(text.size(), kMaxLength));
    if (isAscii(text)) {
        keepAllowedAscii(text, kept);
    } else {
        keepAllowedClusters(text, kept);
    }
    if (kept.empty()) return std::string(kFallback);
    return kept;
}

CaptureGatewayWireErrorCode::CaptureGatewayWireErrorCode(std::string_view rawValue)
    : rawValue_(sanitized(rawValue)) {}

#define CAPTURE_DEFINE_WIRE_ERROR_CODE(name, text)                       \
    const CaptureGatewayWireErrorCode& CaptureGatewayWireErrorCode::name() { \
        static const CaptureGatewayWireErrorCode code(text);             \
        return code;                                                     \
    }
CAPTURE_GATEWAY_WIRE_ERROR_CODES(CAPTURE_DEFINE_WIRE_ERROR_CODE)
#undef CAPTURE_DEFINE_WIRE_ERROR_CODE

const std::vector<CaptureGatewayWireErrorCode>& CaptureGatewayWireErrorCode::namedCodes() {
#define CAPTURE_LIST_WIRE_ERROR_CODE(name, text) CaptureGatewayWireErrorCode::name(),
    static const std::vector<CaptureGatewayWireErrorCode> codes{
        CAPTURE_GATEWAY_WIRE_ERROR_CODES(CAPTURE_LIST_WIRE_ERROR_CODE)};
#undef CAPTURE_LIST_WIRE_ERROR_CODE
    return codes;
}

}  // namespace CaptureClientCore

namespace CaptureFoundation::json {

CaptureClientCore::CaptureGatewayWireErrorCode JsonCodec<CaptureClientCore::CaptureGatewayWireErrorCode>::decode(
    const JsonValue& json) {
    return CaptureClientCore::CaptureGatewayWireErrorCode(JsonCodec<std::string>::decode(json));
}

JsonValue JsonCodec<CaptureClientCore::CaptureGatewayWireErrorCode>::encode(
    const CaptureClientCore::CaptureGatewayWireErrorCode& code) {
    return JsonValue(code.rawValue());
}

}  // namespace CaptureFoundation::json
