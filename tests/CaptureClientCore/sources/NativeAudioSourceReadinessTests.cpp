/*
 * Checks how a capture source is judged ready from its kind, whether a callback arrived, the
 * format found and a possible start error. A single table drives
 * NativeAudioSourceReadiness::result and compares both the verdict and the diagnostics it caused.
 * The fixture installs a recorder as the diagnostics receiver for the length of the test, and each
 * row collects its lines through take(), which flushes before it reads.
 */
#include "CaptureClientCore/sources/NativeAudioSourceReadiness.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "platform/unified_log/UnifiedLog.h"

namespace {

using namespace CaptureClientCore;
using CaptureCapability::AudioFormat;
using CaptureCapability::CaptureCapabilityError;

// Records failure stages and error events.
class Recorder final : public CaptureDiagnosticsReporting {
public:
    // Only the stage is kept, so the table does not depend on the message or the exception passed
    // along.
    void reportFailure(const std::string& stage, const std::string&, std::exception_ptr) override {
        std::lock_guard lock(mutex);
        lines.push_back("failure " + stage);
    }
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(isError ? "error " : "info ") + stage + " " + detail);
    }
    std::vector<std::string> take() {
        // The flush comes before the lock because delivery takes the same mutex in the report
        // methods; flushing while holding it could block forever.
        CaptureDiagnostics::flush();
        std::lock_guard lock(mutex);
        // Leaves the list empty, so a row never sees the lines of the row before it.
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class NativeReadinessTest : public ::testing::Test {
protected:
    void SetUp() override {
        CapturePlatform::installUnifiedLogBackend(std::make_shared<CapturePlatform::UnifiedLogRecorder>());
        CaptureDiagnostics::install(recorder);
    }
    void TearDown() override {
        // Pending reports are delivered while the recorder is still installed, before it is taken
        // out.
        CaptureDiagnostics::flush();
        CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>());
        CapturePlatform::installUnifiedLogBackend(nullptr);
    }
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

const AudioFormat kValid{48000, 2, 32, true, true};
// Same as kValid except for the rate, so the rate is what gets it refused.
const AudioFormat kTooSlow{4000, 2, 32, true, true};

TEST_F(NativeReadinessTest, DecisionTable) {
    using K = CaptureSourceKind;
    struct Case {
        std::string name;
        K kind;
        bool callback;
        std::optional<AudioFormat> format;
        std::exception_ptr error;
        std::optional<std::string> reason;  // none: ready
        std::vector<std::string> lines;
    };
    // Takes the error as its own type, so the pointer holds a real CaptureCapabilityError or
    // runtime_error that the code under test can tell apart.
    auto err = [](auto e) { return std::make_exception_ptr(e); };
    // An error is judged first, even beside a valid format, then a missing format, then an
    // unacceptable one. The kind picks the reason for foreign errors and format trouble, while a
    // tap start timeout gives meetingAudioUnavailable even for the microphone. A missing format is
    // reported as an error event, the other refusals as failures.
    const std::vector<Case> cases = {
        {"valid, no callback", K::meetingAudio, false, kValid, nullptr, std::nullopt, {}},
        {"error wins over a valid format", K::meetingAudio, true, kValid, err(CaptureCapabilityError::captureAlreadyRunning()),
         "audioBusy", {"failure source_readiness"}},
        {"app gone", K::meetingAudio, false, std::nullopt, err(CaptureCapabilityError::noCapturableProcessGroup("x")),
         "meetingAppNotRunning", {"failure source_readiness"}},
        {"empty group", K::meetingAudio, false, std::nullopt, err(CaptureCapabilityError::emptyProcessGroup("x")),
         "meetingAppNotRunning", {"failure source_readiness"}},
        {"timed out", K::microphone, false, std::nullopt, err(CaptureCapabilityError::processTapStartTimedOut()),
         "meetingAudioUnavailable", {"failure source_readiness"}},
        {"foreign error, microphone", K::microphone, false, std::nullopt, err(std::runtime_error("x")), "microphoneUnavailable",
         {"failure source_readiness"}},
        {"no format, callback seen", K::meetingAudio, true, std::nullopt, nullptr, "meetingAudioUnavailable",
         {"error source_readiness outcome=no_format source=meeting_audio callback_received=true"}},
        {"no format, microphone", K::microphone, false, std::nullopt, nullptr, "microphoneUnavailable",
         {"error source_readiness outcome=no_format source=microphone callback_received=false"}},
        {"4000 Hz, meeting audio", K::meetingAudio, true, kTooSlow, nullptr, "meetingAudioUnavailable", {"failure source_readiness"}},
        {"4000 Hz, microphone", K::microphone, true, kTooSlow, nullptr, "microphoneUnavailable", {"failure source_readiness"}},
    };
    for (const auto& c : cases) {
        auto readiness = NativeAudioSourceReadiness::result(c.kind, c.callback, c.format, c.error);
        // The ready flag is derived from the row: a source is ready exactly when no reason is
        // given.
        EXPECT_EQ(readiness, (CaptureSourceReadiness{c.kind, !c.reason, c.reason})) << c.name;
        EXPECT_EQ(recorder->take(), c.lines) << c.name;
    }
}

}  // namespace
