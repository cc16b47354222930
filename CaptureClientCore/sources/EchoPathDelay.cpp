/*
 * Combines one look at the output route with the input device's latency into a delay in
 * milliseconds and a label saying whether that number was measured. The functions keep no state:
 * the caller holds the last delay and passes it into the next reading. Estimator errors become the
 * 40 ms default, while provider errors other than a vanished process group reach the caller.
 */
#include "CaptureClientCore/sources/EchoPathDelay.h"

#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureCapabilityError;

std::string_view toString(EchoPathDelaySource source) {
    return source == EchoPathDelaySource::measured ? "measured" : "fallback";
}

// The unnamed pointer is not read; its type alone selects this overload. Matching is
// case-sensitive, so "Measured" gives none.
std::optional<EchoPathDelaySource> fromString(std::string_view text, EchoPathDelaySource*) {
    if (text == "measured") return EchoPathDelaySource::measured;
    if (text == "fallback") return EchoPathDelaySource::fallback;
    return std::nullopt;
}

std::optional<EchoPathDelay> demoted(std::optional<EchoPathDelay> delay) {
    if (delay) delay->source = EchoPathDelaySource::fallback;
    return delay;
}

MicrophoneEchoPathReading readEchoPathOnce(uint32_t inputDeviceID, std::optional<int64_t> lastDelayMilliseconds,
                                           CaptureCapability::AudioOutputPathProviding* outputPathProvider,
                                           CaptureCapability::AudioRouteLatencyEstimating& routeLatencyEstimator) {
    if (!outputPathProvider) {
        int64_t milliseconds = kFallbackEchoPathDelayMilliseconds;
        try {
            // The assignment happens only if the call returns, so a throw leaves the 40 ms set
            // above.
            milliseconds = routeLatencyEstimator.estimateDelayMilliseconds(inputDeviceID, {});
        } catch (...) {
        }
        return {milliseconds, EchoPathDelaySource::fallback, false};
    }
    std::optional<CaptureCapability::CoreAudioOutputPathSnapshot> path;
    try {
        path.emplace(outputPathProvider->currentOutputPath());
    } catch (const CaptureCapabilityError& error) {
        // A bare throw passes on the original exception object, so the caller still sees its type
        // and case.
        if (error.errorCase() != CaptureCapabilityError::Case::noCapturableProcessGroup) throw;
        return {lastDelayMilliseconds.value_or(kFallbackEchoPathDelayMilliseconds), EchoPathDelaySource::fallback, true};
    }
    bool estimated = true;
    int64_t milliseconds = kFallbackEchoPathDelayMilliseconds;
    try {
        milliseconds = routeLatencyEstimator.estimateDelayMilliseconds(inputDeviceID, path->outputDeviceIDs());
    } catch (...) {
        estimated = false;
        milliseconds = kFallbackEchoPathDelayMilliseconds;
        CaptureDiagnostics::event("aec_delay_hint", "outcome=metadata_unavailable fallback_ms=40");
    }
    // A path without processes keeps its estimate but loses the measured label: an estimate of 62
    // comes back as 62, fallback, process gone.
    const bool hasProcesses = !path->processObjectIDs().empty();
    const bool measured = estimated && hasProcesses && !path->outputDeviceIDs().empty();
    return {milliseconds, measured ? EchoPathDelaySource::measured : EchoPathDelaySource::fallback, !hasProcesses};
}

}  // namespace CaptureClientCore
