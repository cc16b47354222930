#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// What happens to frames that outgrew an age limit.
//   deferForRepair "defer_for_repair": kept as repair records (with gaps for
//                  audio never accepted), to be repaired later;
//   discardWithGap "discard_with_gap": given up, declared lost by gaps only.
enum class CaptureOldAudioDisposition { deferForRepair, discardWithGap };

std::string_view toString(CaptureOldAudioDisposition disposition);
std::optional<CaptureOldAudioDisposition> fromString(std::string_view text, CaptureOldAudioDisposition*);

// The same two choices for frames whose consumption by the provider is
// ambiguous; a separate type with the same wire strings.
enum class CaptureAmbiguousConsumptionDisposition { deferForRepair, discardWithGap };

std::string_view toString(CaptureAmbiguousConsumptionDisposition disposition);
std::optional<CaptureAmbiguousConsumptionDisposition> fromString(std::string_view text,
                                                                 CaptureAmbiguousConsumptionDisposition*);

// How long live audio is worth sending and accepted audio worth waiting
// for. Every limit is positive; there are no defaults.
class CaptureLiveTransportPolicy {
public:
    // Nothing when any of the three limits is 0 or negative.
    static std::optional<CaptureLiveTransportPolicy> make(
        int64_t acknowledgementDeadlineMilliseconds, int64_t maximumLiveAgeMilliseconds,
        int64_t maximumAcceptedNotDurableAgeMilliseconds, CaptureOldAudioDisposition oldAudioDisposition,
        CaptureAmbiguousConsumptionDisposition ambiguousConsumptionDisposition);

    // How long an acknowledgement may take (read by the transport and the
    // delivery watchdog, not by the planner or the freshness projector).
    int64_t acknowledgementDeadlineMilliseconds() const { return acknowledgementDeadlineMilliseconds_; }
    // The oldest a not-yet-accepted frame may be and still be sent live.
    int64_t maximumLiveAgeMilliseconds() const { return maximumLiveAgeMilliseconds_; }
    // The oldest an accepted frame may be while it waits to become durable.
    int64_t maximumAcceptedNotDurableAgeMilliseconds() const { return maximumAcceptedNotDurableAgeMilliseconds_; }
    CaptureOldAudioDisposition oldAudioDisposition() const { return oldAudioDisposition_; }
    CaptureAmbiguousConsumptionDisposition ambiguousConsumptionDisposition() const {
        return ambiguousConsumptionDisposition_;
    }

    bool operator==(const CaptureLiveTransportPolicy&) const = default;

private:
    CaptureLiveTransportPolicy(int64_t acknowledgementDeadlineMilliseconds, int64_t maximumLiveAgeMilliseconds,
                               int64_t maximumAcceptedNotDurableAgeMilliseconds,
                               CaptureOldAudioDisposition oldAudioDisposition,
                               CaptureAmbiguousConsumptionDisposition ambiguousConsumptionDisposition)
        : acknowledgementDeadlineMilliseconds_(acknowledgementDeadlineMilliseconds),
          maximumLiveAgeMilliseconds_(maximumLiveAgeMilliseconds),
          maximumAcceptedNotDurableAgeMilliseconds_(maximumAcceptedNotDurableAgeMilliseconds),
          oldAudioDisposition_(oldAudioDisposition),
          ambiguousConsumptionDisposition_(ambiguousConsumptionDisposition) {}

    int64_t acknowledgementDeadlineMilliseconds_;
    int64_t maximumLiveAgeMilliseconds_;
    int64_t maximumAcceptedNotDurableAgeMilliseconds_;
    CaptureOldAudioDisposition oldAudioDisposition_;
    CaptureAmbiguousConsumptionDisposition ambiguousConsumptionDisposition_;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureOldAudioDisposition);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureAmbiguousConsumptionDisposition);
