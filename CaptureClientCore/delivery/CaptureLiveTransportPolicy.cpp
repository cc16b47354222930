/*
 * Translates the two disposition enums to and from their wire strings and builds the live
 * transport policy from checked limits. Both directions of a translation read the same table, so a
 * string changed there changes for writing and reading together. The policy's constructor is
 * private, so callers get a new policy through make, which refuses limits that are not positive.
 */
#include "CaptureClientCore/delivery/CaptureLiveTransportPolicy.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"

namespace CaptureClientCore {

namespace {
constexpr std::array<wire::EnumText<CaptureOldAudioDisposition>, 2> kOldAudio{{
    {CaptureOldAudioDisposition::deferForRepair, "defer_for_repair"},
    {CaptureOldAudioDisposition::discardWithGap, "discard_with_gap"},
}};
// Holds the same strings as kOldAudio, so the text alone does not tell which enum it belongs to;
// the caller picks the type.
constexpr std::array<wire::EnumText<CaptureAmbiguousConsumptionDisposition>, 2> kAmbiguous{{
    {CaptureAmbiguousConsumptionDisposition::deferForRepair, "defer_for_repair"},
    {CaptureAmbiguousConsumptionDisposition::discardWithGap, "discard_with_gap"},
}};
}  // namespace

std::string_view toString(CaptureOldAudioDisposition disposition) { return wire::textOf(kOldAudio, disposition); }

// The unnamed pointer is never read. Its type selects the overload, because C++ cannot overload on
// the return type alone.
std::optional<CaptureOldAudioDisposition> fromString(std::string_view text, CaptureOldAudioDisposition*) {
    return wire::valueOf(kOldAudio, text);
}

std::string_view toString(CaptureAmbiguousConsumptionDisposition disposition) {
    return wire::textOf(kAmbiguous, disposition);
}

std::optional<CaptureAmbiguousConsumptionDisposition> fromString(std::string_view text,
                                                                 CaptureAmbiguousConsumptionDisposition*) {
    return wire::valueOf(kAmbiguous, text);
}

std::optional<CaptureLiveTransportPolicy> CaptureLiveTransportPolicy::make(
    int64_t acknowledgementDeadlineMilliseconds, int64_t maximumLiveAgeMilliseconds,
    int64_t maximumAcceptedNotDurableAgeMilliseconds, CaptureOldAudioDisposition oldAudioDisposition,
    CaptureAmbiguousConsumptionDisposition ambiguousConsumptionDisposition) {
    // Each limit is checked by itself and none against another: 5000, 3000 and 0 give nothing,
    // while 1, 3000 and 1 pass.
    if (acknowledgementDeadlineMilliseconds <= 0 || maximumLiveAgeMilliseconds <= 0 ||
        maximumAcceptedNotDurableAgeMilliseconds <= 0) {
        return std::nullopt;
    }
    return CaptureLiveTransportPolicy(acknowledgementDeadlineMilliseconds, maximumLiveAgeMilliseconds,
                                      maximumAcceptedNotDurableAgeMilliseconds, oldAudioDisposition,
                                      ambiguousConsumptionDisposition);
}

}  // namespace CaptureClientCore
