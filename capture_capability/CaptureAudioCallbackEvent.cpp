/*
 * Translates drop reasons to and from their raw text through one shared table, so both directions
 * agree. A new reason needs a row there, or toString returns empty text for it.
 */
#include "capture_capability/CaptureAudioCallbackEvent.h"

#include <array>
#include <utility>

namespace CaptureCapability {

namespace {
constexpr std::array<std::pair<CaptureAudioCallbackGapReason, std::string_view>, 3> gapReasonNames{{
    {CaptureAudioCallbackGapReason::ringOverflow, "ring_overflow"},
    {CaptureAudioCallbackGapReason::packetTooLarge, "packet_too_large"},
    {CaptureAudioCallbackGapReason::callbackOverrun, "callback_overrun"},
}};
}  // namespace

std::string_view toString(CaptureAudioCallbackGapReason reason) {
    for (const auto& [value, name] : gapReasonNames) {
        if (value == reason) return name;
    }
    return "";
}

// The unnamed pointer is never read; its type just tells this overload from others named
// fromString, so null will do.
std::optional<CaptureAudioCallbackGapReason> fromString(std::string_view text, CaptureAudioCallbackGapReason*) {
    for (const auto& [value, name] : gapReasonNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

}  // namespace CaptureCapability
