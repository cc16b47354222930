/*
 * Pins down the echo gate's three pure decisions: whether a processed packet counts as
 * echo-verified, how metrics are printed in the health line, and when that line is due. The marks
 * come from a table in which each row gives the delay before and after the canceller, a possible
 * refusal, the metrics and the cancelled flag. The throttle is the only part with state: it
 * carries the last logged state and time from call to call, so the order of calls in its test
 * matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CaptureClientCore/sources/MicrophoneEchoGate.h"

using namespace CaptureClientCore;
using CaptureCapability::EchoCancellationEvidenceRefusal;
using Gate = EchoCancellationMetrics::GateState;

namespace {

// Metrics that pass the gate check, leaving the engine's delay estimate as the one value a row
// varies.
EchoCancellationMetrics healthy(std::optional<int64_t> engineDelay) {
    EchoCancellationMetrics metrics;
    metrics.gateState = Gate::referenceHealthy;
    metrics.estimatedDelayMilliseconds = engineDelay;
    return metrics;
}

TEST(MicrophoneEchoGateTest, MarksTakeTheFirstReasonThatApplies) {
    const EchoPathDelay measured250{250, EchoPathDelaySource::measured};
    const EchoPathDelay measured251{251, EchoPathDelaySource::measured};
    const EchoPathDelay fallback250{250, EchoPathDelaySource::fallback};
    // before and after are the path delay on either side of the canceller. refused is empty when
    // the pipeline did not refuse the packet.
    struct Case {
        std::string what;
        std::optional<EchoPathDelay> before;
        std::optional<EchoPathDelay> after;
        std::optional<Gate> refused;
        EchoCancellationMetrics metrics;
        bool cancelled;
        MicrophoneEchoMarks expected;
    };
    auto refused = [](EchoCancellationEvidenceRefusal r) { return MicrophoneEchoMarks{false, r}; };
    // Left at its defaults, whose gate state is reference_warming, so it fails the gate check.
    EchoCancellationMetrics warming;
    // Both limits are inclusive: a path delay of 250 passes and 251 is refused, an engine delay of
    // 300 passes and 301 is refused. A missing engine estimate does not refuse. The "delay
    // changed" row breaks several rules at once and still expects delayChanged, so that check
    // comes first. Its delay stays at 250 and only the source differs, which is enough to count as
    // a change.
    const Case cases[] = {
        {"verified at the limits", measured250, measured250, std::nullopt, healthy(300), true, {true, std::nullopt}},
        {"no engine estimate", measured250, measured250, std::nullopt, healthy(std::nullopt), true, {true, std::nullopt}},
        {"delay out of range", measured251, measured251, std::nullopt, healthy(300), true,
         refused(EchoCancellationEvidenceRefusal::delayRange)},
        {"engine delay", measured250, measured250, std::nullopt, healthy(301), true,
         refused(EchoCancellationEvidenceRefusal::engineDelay)},
        {"fallback delay", fallback250, fallback250, std::nullopt, healthy(300), true,
         refused(EchoCancellationEvidenceRefusal::delayUnmeasured)},
        {"no delay", std::nullopt, std::nullopt, std::nullopt, healthy(300), true,
         refused(EchoCancellationEvidenceRefusal::delayUnmeasured)},
        {"nothing cancelled", measured250, measured250, std::nullopt, healthy(300), false,
         refused(EchoCancellationEvidenceRefusal::notCancelled)},
        {"gate not healthy", measured250, measured250, std::nullopt, warming, true,
         refused(EchoCancellationEvidenceRefusal::gate)},
        {"refused", measured250, measured250, Gate::referenceStarved, healthy(300), true,
         refused(EchoCancellationEvidenceRefusal::refusedState)},
        {"delay changed while in the canceller", measured250, fallback250, Gate::referenceStarved, warming, false,
         refused(EchoCancellationEvidenceRefusal::delayChanged)},
        {"delay installed while in the canceller", std::nullopt, measured250, std::nullopt, healthy(300), true,
         refused(EchoCancellationEvidenceRefusal::delayChanged)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MicrophoneEchoGate::processedPacketMarks(c.before, c.after, c.refused, c.metrics, c.cancelled), c.expected)
            << c.what;
    }
}

TEST(MicrophoneEchoGateTest, HealthLineRoundsHalvesAwayAndPrintsAbsentAsMinusOne) {
    EchoCancellationMetrics metrics;
    metrics.gateState = Gate::referenceHealthy;
    metrics.coarseDelayMilliseconds = 60;
    metrics.estimatedDelayMilliseconds = 64;
    // The halves show the rounding: 12.5 becomes 13, -2.5 becomes -3 and a likelihood of 0.0125,
    // printed in thousandths as 12.5, becomes 13. The 18.49 below is under a half and becomes 18.
    metrics.referenceAgeMilliseconds = 12.5;
    metrics.referenceCorrectionPPM = -2.5;
    metrics.echoReturnLossEnhancementDB = 18.49;
    metrics.residualEchoLikelihood = 0.0125;
    metrics.processedFrameCount = 100;
    metrics.suppressedFrameCount = 7;
    EXPECT_EQ(MicrophoneEchoGate::healthLogDetail(metrics),
              "gate=reference_healthy delay_ms=60 est_delay_ms=64 reference_age_ms=13 drift_ppm=-3 erle_db=18 "
              "residual_milli=13 processed=100 suppressed=7");
    // Only the engine estimate, reference age, loss enhancement and residual print -1 when unset;
    // the coarse delay, drift and frame counts print 0.
    EchoCancellationMetrics empty;
    EXPECT_EQ(MicrophoneEchoGate::healthLogDetail(empty),
              "gate=reference_warming delay_ms=0 est_delay_ms=-1 reference_age_ms=-1 drift_ppm=0 erle_db=-1 "
              "residual_milli=-1 processed=0 suppressed=0");
}

TEST(MicrophoneEchoGateTest, HealthLinesOncePerStatePerFiveSeconds) {
    MicrophoneEchoHealthLogThrottle throttle;
    int lines = 0;
    // The same state every 10 ms for 12 s: at 0, 5 and 10 s.
    for (uint64_t t = 0; t <= 12'000'000'000; t += 10'000'000) lines += throttle.shouldLog(Gate::referenceHealthy, t) ? 1 : 0;
    // Both ends of the loop are included, so 1201 calls give three lines, the last at 10 s.
    EXPECT_EQ(lines, 3);
    // A change of state logs at once, and so does the change back.
    EXPECT_TRUE(throttle.shouldLog(Gate::bypass, 12'000'000'001));
    // Healthy last logged at 10 s, only about 2 s earlier, so the five seconds apply to an
    // unchanged state and not to each state separately.
    EXPECT_TRUE(throttle.shouldLog(Gate::referenceHealthy, 12'000'000'002));
    // A clock that went backwards is not due.
    EXPECT_FALSE(throttle.shouldLog(Gate::referenceHealthy, 1));
    // Forgets the last line, so the very call refused just above is now due.
    throttle.reset();
    EXPECT_TRUE(throttle.shouldLog(Gate::referenceHealthy, 1));
}

}  // namespace
