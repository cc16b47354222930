/*
 * Judges whether a cancelled packet counts as echo-verified, and formats and paces the health
 * line. The marking is a chain of early returns, so a packet that fails several checks carries
 * only the first reason. Marking and formatting keep no state; the throttle remembers the last
 * reported gate state and its time, and changes them only when it answers true or is reset.
 */
#include "CaptureClientCore/sources/MicrophoneEchoGate.h"

#include <cmath>

namespace CaptureClientCore {

using CaptureCapability::EchoCancellationEvidenceRefusal;

MicrophoneEchoMarks MicrophoneEchoGate::processedPacketMarks(const std::optional<EchoPathDelay>& delayBefore,
                                                             const std::optional<EchoPathDelay>& delayAfter,
                                                             std::optional<EchoCancellationMetrics::GateState> refusedState,
                                                             const EchoCancellationMetrics& metrics,
                                                             bool cancelledAnyFrame) {
    auto refuse = [](EchoCancellationEvidenceRefusal reason) { return MicrophoneEchoMarks{false, reason}; };
    // A delay present on one side only also counts as changed. Past this line the two are equal,
    // so later checks read delayAfter alone.
    if (delayBefore != delayAfter) return refuse(EchoCancellationEvidenceRefusal::delayChanged);
    if (refusedState) return refuse(EchoCancellationEvidenceRefusal::refusedState);
    if (metrics.gateState != EchoCancellationMetrics::GateState::referenceHealthy) {
        return refuse(EchoCancellationEvidenceRefusal::gate);
    }
    if (!cancelledAnyFrame) return refuse(EchoCancellationEvidenceRefusal::notCancelled);
    // The empty test must come before the range check, which dereferences delayAfter.
    if (!delayAfter || delayAfter->source == EchoPathDelaySource::fallback) {
        return refuse(EchoCancellationEvidenceRefusal::delayUnmeasured);
    }
    // Exactly 250 ms still passes. The engine limit below is inclusive instead: 300 passes, 301
    // refuses, and a missing estimate does not refuse.
    if (delayAfter->milliseconds > maximumVerifiedDelayMilliseconds) return refuse(EchoCancellationEvidenceRefusal::delayRange);
    if (metrics.estimatedDelayMilliseconds && *metrics.estimatedDelayMilliseconds >= refusedEngineDelayMilliseconds) {
        return refuse(EchoCancellationEvidenceRefusal::engineDelay);
    }
    return {true, std::nullopt};
}

std::string MicrophoneEchoGate::healthLogDetail(const EchoCancellationMetrics& metrics) {
    auto rounded = [](std::optional<double> value) -> std::string {
        // NaN and infinity are caught here because llround has no meaningful result for them.
        if (!value || !std::isfinite(*value)) return "-1";
        return std::to_string(std::llround(*value));
    };
    auto integer = [](std::optional<int64_t> value) { return value ? std::to_string(*value) : std::string("-1"); };
    std::optional<double> residual;
    // Scaled before rounding, so the whole number keeps three decimals: 0.1234 is written as 123.
    if (metrics.residualEchoLikelihood) residual = *metrics.residualEchoLikelihood * 1000.0;
    return "gate=" + std::string(toString(metrics.gateState)) + " delay_ms=" + std::to_string(metrics.coarseDelayMilliseconds) +
           " est_delay_ms=" + integer(metrics.estimatedDelayMilliseconds) +
           " reference_age_ms=" + rounded(metrics.referenceAgeMilliseconds) +
           " drift_ppm=" + rounded(metrics.referenceCorrectionPPM) + " erle_db=" + rounded(metrics.echoReturnLossEnhancementDB) +
           " residual_milli=" + rounded(residual) + " processed=" + std::to_string(metrics.processedFrameCount) +
           " suppressed=" + std::to_string(metrics.suppressedFrameCount);
}

bool MicrophoneEchoHealthLogThrottle::shouldLog(EchoCancellationMetrics::GateState state, uint64_t now) {
    if (lastReportedGate_ == state) {
        // Must come before the subtraction: the times are unsigned, and an earlier now would wrap
        // to a huge difference that looks due.
        if (now < lastLogHostTimeNanoseconds_) return false;
        if (now - lastLogHostTimeNanoseconds_ < repeatIntervalNanoseconds) return false;
    }
    lastReportedGate_ = state;
    lastLogHostTimeNanoseconds_ = now;
    return true;
}

void MicrophoneEchoHealthLogThrottle::reset() {
    // An empty optional equals no gate state, so the next shouldLog answers true at once.
    lastReportedGate_.reset();
    lastLogHostTimeNanoseconds_ = 0;
}

}  // namespace CaptureClientCore
