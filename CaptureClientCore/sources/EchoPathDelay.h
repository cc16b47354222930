#pragma once

// The coarse echo-path delay the microphone's echo canceller runs with:
// how long sound played on the meeting application's output route takes
// to come back through the microphone, and whether it was measured from
// the route's latencies or is only a fallback (which keeps microphone
// chunks from being marked echo-verified until a fresh measurement
// confirms it).

#include <cstdint>
#include <optional>
#include <string_view>

namespace CaptureCapability {
class AudioOutputPathProviding;
class AudioRouteLatencyEstimating;
}  // namespace CaptureCapability

namespace CaptureClientCore {

enum class EchoPathDelaySource {
    measured,  // "measured"
    fallback,  // "fallback"
};

std::string_view toString(EchoPathDelaySource source);
// Exact raw values only.
std::optional<EchoPathDelaySource> fromString(std::string_view text, EchoPathDelaySource*);

struct EchoPathDelay {
    int64_t milliseconds = 0;
    EchoPathDelaySource source = EchoPathDelaySource::fallback;

    bool operator==(const EchoPathDelay&) const = default;
};

// A stored delay demoted to a fallback (its milliseconds kept); none stays none.
std::optional<EchoPathDelay> demoted(std::optional<EchoPathDelay> delay);

struct MicrophoneEchoPathReading {
    int64_t delayMilliseconds = 0;
    EchoPathDelaySource delaySource = EchoPathDelaySource::fallback;
    bool meetingProcessGone = false;

    bool operator==(const MicrophoneEchoPathReading&) const = default;
};

// The delay assumed when nothing better is known.
inline constexpr int64_t kFallbackEchoPathDelayMilliseconds = 40;

// One reading of the echo path for an input device. With an output-path
// provider: the meeting application's output devices and the input's
// latencies, `measured` only when the estimate answered for a path with
// processes and output devices; a meeting application whose processes are
// gone (noCapturableProcessGroup) answers the last delay (or 40 ms) as a
// fallback with `meetingProcessGone`; an estimate that fails is logged
// ("aec_delay_hint") and stands in as 40 ms. Without a provider: the input
// alone, always a fallback, 40 ms when the estimate fails. Other errors of
// the provider are thrown.
MicrophoneEchoPathReading readEchoPathOnce(uint32_t inputDeviceID, std::optional<int64_t> lastDelayMilliseconds,
                                           CaptureCapability::AudioOutputPathProviding* outputPathProvider,
                                           CaptureCapability::AudioRouteLatencyEstimating& routeLatencyEstimator);

}  // namespace CaptureClientCore
