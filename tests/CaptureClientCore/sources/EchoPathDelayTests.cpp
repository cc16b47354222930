/*
 * Checks how one reading of the echo path chooses its delay, its measured or fallback tag and its
 * third field, a flag. A scripted provider supplies the process and output lists or throws, and a
 * scripted estimator supplies milliseconds or throws. Both go into `readEchoPathOnce` with the
 * earlier delay, and the result is compared whole. The diagnostics recorder, installed around each
 * test, shows whether a failed estimate was logged. The second test covers errors that must escape
 * the reading, then demotion and the tag's text form.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/EchoPathDelay.h"
#include "SourcesTestSupport.h"

using namespace CaptureClientCore;
using namespace CaptureSourcesTestSupport;
using CaptureCapability::CaptureCapabilityError;
using CaptureCapability::CoreAudioOutputPathSnapshot;

namespace {

struct ScriptedPath final : CaptureCapability::AudioOutputPathProviding {
    // Must be set before the path is read: calling an empty `std::function` throws
    // `std::bad_function_call`.
    std::function<CoreAudioOutputPathSnapshot()> answer;
    CoreAudioOutputPathSnapshot currentOutputPath() override { return answer(); }
};

struct ScriptedEstimator final : CaptureCapability::AudioRouteLatencyEstimating {
    std::optional<int64_t> answer;  // none: throws
    // One entry per call, stored before the possible throw, so failed estimates are recorded too.
    std::vector<std::vector<uint32_t>> asked;
    int64_t estimateDelayMilliseconds(uint32_t, const std::vector<uint32_t>& outputDeviceIDs) override {
        asked.push_back(outputDeviceIDs);
        if (!answer) throw CaptureCapabilityError::audioDeviceUnavailable("latency unreadable");
        return *answer;
    }
};

class EchoPathDelayTest : public ::testing::Test {
protected:
    void SetUp() override { recorder = DiagnosticsRecorder::install(); }
    void TearDown() override { DiagnosticsRecorder::uninstall(); }
    std::shared_ptr<DiagnosticsRecorder> recorder;
};

TEST_F(EchoPathDelayTest, ReadingIsMeasuredOnlyForAnEstimatedRouteWithProcessesAndOutputs) {
    using S = EchoPathDelaySource;
    struct Case {
        std::string what;
        std::function<CoreAudioOutputPathSnapshot()> path;  // none: no provider
        std::optional<int64_t> estimate;
        MicrophoneEchoPathReading expected;
        bool logsHint;
    };
    // The returned lambda copies both lists, because it runs after this call's parameters are
    // gone.
    auto path = [](std::vector<uint32_t> processes, std::vector<uint32_t> outputs) {
        return [=] { return CoreAudioOutputPathSnapshot(processes, outputs); };
    };
    // Every row runs with an earlier delay of 120 ms, yet 120 is expected only when the process is
    // gone: there the scripted 65 is passed over. A failed estimate gives 40 instead, and is
    // logged only when a provider supplied the route.
    const Case cases[] = {
        {"route measured", path({7}, {3}), 65, {65, S::measured, false}, false},
        {"no output devices", path({7}, {}), 65, {65, S::fallback, false}, false},
        {"no processes", path({}, {3}), 65, {65, S::fallback, true}, false},
        {"estimate fails", path({7}, {3}), std::nullopt, {40, S::fallback, false}, true},
        {"process gone",
         [] () -> CoreAudioOutputPathSnapshot { throw CaptureCapabilityError::noCapturableProcessGroup("gone"); }, 65,
         {120, S::fallback, true}, false},
        {"no provider", nullptr, 33, {33, S::fallback, false}, false},
        {"no provider, estimate fails", nullptr, std::nullopt, {40, S::fallback, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPath provider;
        provider.answer = c.path;
        ScriptedEstimator estimator;
        estimator.answer = c.estimate;
        // The recorder lives through all rows, so each row compares the growth in hints, not the
        // total.
        const size_t hintsBefore = recorder->details("aec_delay_hint").size();
        EXPECT_EQ(readEchoPathOnce(9, 120, c.path ? &provider : nullptr, estimator), c.expected);
        const auto hints = recorder->details("aec_delay_hint");
        EXPECT_EQ(hints.size() - hintsBefore, c.logsHint ? 1u : 0u);
        if (c.logsHint) {
            EXPECT_EQ(hints.back(), "outcome=metadata_unavailable fallback_ms=40");
        }
        if (!c.path) {
            // Stops the test on a wrong count, since the next line indexes the first entry.
            // Without a provider the estimator is still asked once, with no output devices.
            ASSERT_EQ(estimator.asked.size(), 1u);
            EXPECT_TRUE(estimator.asked[0].empty());
        }
    }
    // A process-gone reading without an earlier delay falls back to 40 ms.
    ScriptedPath gone;
    gone.answer = []() -> CoreAudioOutputPathSnapshot { throw CaptureCapabilityError::noCapturableProcessGroup("gone"); };
    // Left without an answer, so the expected 40 cannot come from an estimate.
    ScriptedEstimator estimator;
    EXPECT_EQ(readEchoPathOnce(9, std::nullopt, &gone, estimator), (MicrophoneEchoPathReading{40, S::fallback, true}));
}

TEST_F(EchoPathDelayTest, OtherProviderErrorsAreThrownAndDemotionKeepsTheMilliseconds) {
    ScriptedPath broken;
    broken.answer = []() -> CoreAudioOutputPathSnapshot { throw CaptureCapabilityError::audioDeviceUnavailable("hal"); };
    ScriptedEstimator estimator;
    // The estimator would succeed, so the expected exception can come only from the provider.
    estimator.answer = 10;
    EXPECT_THROW(readEchoPathOnce(1, 50, &broken, estimator), CaptureCapabilityError);
    EXPECT_EQ(demoted(EchoPathDelay{85, EchoPathDelaySource::measured}), (EchoPathDelay{85, EchoPathDelaySource::fallback}));
    EXPECT_EQ(demoted(std::nullopt), std::nullopt);
    // Serves only to give `fromString` the enum type to parse into; it points at nothing.
    EchoPathDelaySource* tag = nullptr;
    EXPECT_EQ(fromString("measured", tag), EchoPathDelaySource::measured);
    // Matching is case-sensitive, and unknown text yields no value rather than an exception.
    EXPECT_EQ(fromString("Measured", tag), std::nullopt);
    EXPECT_EQ(toString(EchoPathDelaySource::fallback), "fallback");
}

}  // namespace
