/*
 * Converts restart reasons and ordering points to and from their fixed texts, and turns device
 * names and identifiers into log fields. Both directions of a conversion read the same table, so a
 * value's text and its parse cannot drift apart. For the log, the input is decoded one UTF-8
 * scalar at a time, unsuitable parts are replaced, the result is cut, and two such fields are
 * joined into one detail. Nothing here keeps state between calls.
 */
#include "CaptureClientCore/sources/MicrophoneAudioSourceTypes.h"

#include <array>

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace {

// The compiler does not notice an enumerator without a row, so a new reason needs its row added
// and the count raised here by hand.
constexpr std::array<wire::EnumText<MicrophoneRestartReason>, 4> kRestartReasons{{
    {MicrophoneRestartReason::deviceChanged, "device_changed"},
    {MicrophoneRestartReason::defaultDeviceFallback, "default_device_fallback"},
    {MicrophoneRestartReason::preferredDeviceReappeared, "preferred_device_reappeared"},
    {MicrophoneRestartReason::explicitRestart, "explicit_restart"},
}};

constexpr std::array<wire::EnumText<MicrophoneOrderingPoint>, 8> kOrderingPoints{{
    {MicrophoneOrderingPoint::afterLifecycleFence, "afterLifecycleFence"},
    {MicrophoneOrderingPoint::beforeReportLeakedCalls, "beforeReportLeakedCalls"},
    {MicrophoneOrderingPoint::beforeSleepWakeStop, "beforeSleepWakeStop"},
    {MicrophoneOrderingPoint::beforeFinishReferencePathForStop, "beforeFinishReferencePathForStop"},
    {MicrophoneOrderingPoint::atClaimCommit, "atClaimCommit"},
    {MicrophoneOrderingPoint::atParkedTimeoutCompletion, "atParkedTimeoutCompletion"},
    {MicrophoneOrderingPoint::afterCancellerInstallBeforeFormatRead, "afterCancellerInstallBeforeFormatRead"},
    {MicrophoneOrderingPoint::beforeSecondCandidateTake, "beforeSecondCandidateTake"},
}};

bool isControl(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

// The next scalar of `text` at `i` (advancing it), or none for a byte that
// does not start a valid UTF-8 sequence (advancing one byte).
std::optional<char32_t> nextScalar(std::string_view text, size_t& i) {
    // This byte is read unchecked, so the caller must keep `i` below the text's size.
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t scalar = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // C0 and C1 could only begin overlong two-byte forms and fall through to the invalid
        // branch, which is why the overlong check below covers lengths 3 and 4 only.
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + length > text.size()) {
        ++i;
        return std::nullopt;
    }
    for (size_t k = 1; k < length; ++k) {
        const auto continuation = static_cast<unsigned char>(text[i + k]);
        if ((continuation & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is read again as
            // a possible start: in E2 41 42 the E2 is invalid, but "AB" survives.
            ++i;
            return std::nullopt;
        }
        scalar = (scalar << 6) | (continuation & 0x3F);
    }
    const bool overlong = (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000);
    // Surrogates are refused although their bytes are well formed: ED A0 80 decodes to 0xD800, and
    // its three bytes then count as invalid one by one.
    if (overlong || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += length;
    return scalar;
}

}  // namespace

std::string_view toString(MicrophoneRestartReason reason) { return wire::textOf(kRestartReasons, reason); }
// The unnamed pointer is never read; its type selects the overload, which a return type alone
// cannot do.
std::optional<MicrophoneRestartReason> fromString(std::string_view text, MicrophoneRestartReason*) {
    return wire::valueOf(kRestartReasons, text);
}

std::string_view toString(MicrophoneOrderingPoint point) { return wire::textOf(kOrderingPoints, point); }
std::optional<MicrophoneOrderingPoint> fromString(std::string_view text, MicrophoneOrderingPoint*) {
    return wire::valueOf(kOrderingPoints, text);
}

std::string microphoneDeviceLogField(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const auto scalar = nextScalar(text, i);
        if (!scalar || CaptureFoundation::text::isWhitespace(*scalar) || isControl(*scalar)) {
            cleaned.push_back('_');
        } else {
            // Accepted scalars are copied as their original bytes, so nothing has to be encoded
            // again.
            cleaned.append(text.substr(start, i - start));
        }
    }
    // The cut comes after the replacement, so underscores count towards the 64. A text of two
    // spaces gives "__", not "unknown".
    std::string field = CaptureFoundation::text::prefixGraphemes(cleaned, 64);
    return field.empty() ? std::string("unknown") : field;
}

std::string microphoneDeviceLogDetail(const CaptureCapability::AudioDeviceIdentity& device) {
    return "name=" + microphoneDeviceLogField(device.name) + " uid=" + microphoneDeviceLogField(device.stableIdentifier());
}

}  // namespace CaptureClientCore
