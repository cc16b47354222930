/*
 * Adapts the flat kelbrin_aec C interface to a C++ engine object that owns one handle from
 * construction to destruction. The operations hand that handle to the C functions and turn a zero
 * status into true and any other into false, so a failure reaches the caller only as a return
 * value. Sample counts are checked before they are narrowed to 32 bits.
 */
#include "CaptureClientCore/sources/EchoCancellationEngine.h"

#include <limits>

#include "aec_bridge/kelbrin_aec.h"

namespace CaptureClientCore {

namespace {

// Counts beyond the flat interface's 32-bit range are refused, not truncated.
bool fitsCount(size_t count) { return count <= static_cast<size_t>(std::numeric_limits<int32_t>::max()); }

}  // namespace

// Takes ownership of the handle: the destructor destroys it, so nobody else may.
WebRTCEchoCancellationEngine::WebRTCEchoCancellationEngine(kelbrin_aec* handle) : handle_(handle) {}

WebRTCEchoCancellationEngine::~WebRTCEchoCancellationEngine() { kelbrin_aec_destroy(handle_); }

bool WebRTCEchoCancellationEngine::reset() { return kelbrin_aec_reset(handle_) == 0; }

bool WebRTCEchoCancellationEngine::setRenderChannels(int32_t channels) {
    return kelbrin_aec_set_render_channels(handle_, channels) == 0;
}

bool WebRTCEchoCancellationEngine::setStreamDelayMilliseconds(int32_t delayMilliseconds) {
    return kelbrin_aec_set_stream_delay_ms(handle_, delayMilliseconds) == 0;
}

// The count is tested first, so an oversized one returns false without a call: 2147483647 still
// passes, 2147483648 does not.
bool WebRTCEchoCancellationEngine::processRender(const int16_t* samples, size_t count) {
    return fitsCount(count) && kelbrin_aec_process_render(handle_, samples, static_cast<int32_t>(count)) == 0;
}

bool WebRTCEchoCancellationEngine::processCapture(int16_t* samples, size_t count) {
    return fitsCount(count) && kelbrin_aec_process_capture(handle_, samples, static_cast<int32_t>(count)) == 0;
}

EchoCancellationEngineStatistics WebRTCEchoCancellationEngine::metrics() {
    // Zeroed so that no presence bit is set before the call fills the record.
    kelbrin_aec_metrics record{};
    EchoCancellationEngineStatistics statistics;
    if (kelbrin_aec_get_metrics(handle_, &record) != 0) {
        return statistics;
    }
    // Only a value whose bit is set in `present` is copied; the others keep their defaults, as
    // they all do when the call fails.
    auto has = [&](uint32_t bit) { return (record.present & bit) != 0; };
    if (has(KELBRIN_AEC_METRIC_ECHO_RETURN_LOSS)) statistics.echoReturnLossDB = record.echo_return_loss;
    if (has(KELBRIN_AEC_METRIC_ECHO_RETURN_LOSS_ENHANCEMENT)) statistics.echoReturnLossEnhancementDB = record.echo_return_loss_enhancement;
    if (has(KELBRIN_AEC_METRIC_RESIDUAL_ECHO_LIKELIHOOD)) statistics.residualEchoLikelihood = record.residual_echo_likelihood;
    if (has(KELBRIN_AEC_METRIC_RESIDUAL_ECHO_LIKELIHOOD_RECENT_MAX)) {
        statistics.residualEchoLikelihoodRecentMax = record.residual_echo_likelihood_recent_max;
    }
    if (has(KELBRIN_AEC_METRIC_DIVERGENT_FILTER_FRACTION)) statistics.divergentFilterFraction = record.divergent_filter_fraction;
    if (has(KELBRIN_AEC_METRIC_DELAY_MS)) statistics.delayMilliseconds = record.delay_ms;
    return statistics;
}

}  // namespace CaptureClientCore
