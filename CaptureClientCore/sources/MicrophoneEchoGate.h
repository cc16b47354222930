#pragma once

// The pure rules of the microphone's echo gate: how a packet that went
// through the canceller is marked (echo-verified, or the first reason it
// is not), and the "aec_health" diagnostics line with its throttle (one
// line per gate state per 5 s, a change of state at once).

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureClientCore/model/EchoCancellationEvidenceRefusal.h"
#include "CaptureClientCore/sources/EchoPathDelay.h"
#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"

namespace CaptureClientCore {

struct MicrophoneEchoMarks {
    bool echoCancellationVerified = false;
    std::optional<CaptureCapability::EchoCancellationEvidenceRefusal> echoCancellationRefusal;

    bool operator==(const MicrophoneEchoMarks&) const = default;
};

class MicrophoneEchoGate {
public:
    MicrophoneEchoGate() = delete;

    // Delays above this are out of the range a verified chunk may have.
    static constexpr int64_t maximumVerifiedDelayMilliseconds = 250;
    // Engine delay estimates from this on refuse verification.
    static constexpr int64_t refusedEngineDelayMilliseconds = 301;

    // The first that applies: the stored delay changed while the packet was
    // in the canceller (delayChanged); the pipeline refused (refusedState);
    // the gate is not healthy (gate); nothing was cancelled (notCancelled);
    // no delay or a fallback one (delayUnmeasured); a delay above 250 ms
    // (delayRange); an engine estimate of 301 ms or more (engineDelay);
    // otherwise verified.
    static MicrophoneEchoMarks processedPacketMarks(const std::optional<EchoPathDelay>& delayBefore,
                                                    const std::optional<EchoPathDelay>& delayAfter,
                                                    std::optional<EchoCancellationMetrics::GateState> refusedState,
                                                    const EchoCancellationMetrics& metrics, bool cancelledAnyFrame);

    // "gate=<raw> delay_ms=<n> est_delay_ms=<n> reference_age_ms=<n>
    // drift_ppm=<n> erle_db=<n> residual_milli=<n> processed=<n>
    // suppressed=<n>", doubles rounded halves away from zero, absent values -1.
    static std::string healthLogDetail(const EchoCancellationMetrics& metrics);
};

// When to write the next "aec_health" line. Not thread-safe: its owner
// guards it (the source's lock).
class MicrophoneEchoHealthLogThrottle {
public:
    static constexpr uint64_t repeatIntervalNanoseconds = 5'000'000'000;

    // True (and remembered) when the line is due: another gate state than
    // the last line's, or 5 s since it; a clock that went backwards is not due.
    bool shouldLog(EchoCancellationMetrics::GateState state, uint64_t now);
    void reset();

private:
    std::optional<EchoCancellationMetrics::GateState> lastReportedGate_;
    uint64_t lastLogHostTimeNanoseconds_ = 0;
};

}  // namespace CaptureClientCore
