/*
 * Drives startMicrophoneBackendWithinDeadline with fake backends and checks how a start can end:
 * installed, refused, failed, abandoned beforehand or answered too late. take() ties a backend to
 * a record whose disposal stops it through the shared teardown, and run() turns the outcome into
 * text. The hardware call and the teardown take their time from one test runtime, so a deadline
 * passes only when a test advances the clock. A hanging start occupies a real thread, so results
 * from there are awaited with eventually().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/MicrophoneBackendStart.h"
#include "SourcesTestSupport.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using namespace CaptureSourcesTestSupport;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureCapabilityError;

namespace {

// The counters are atomic because starts and stops can run on other threads than the test. A hang
// comes before the throw, so one start can do both. The untimed start reports a failure: a timed
// backend has to be started through startTimed.
struct TimedFake final : TimedMicrophoneCaptureBackend {
    Gate* hangAt = nullptr;
    bool throws = false;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override { return std::nullopt; }
    void start(std::optional<uint32_t>, MicrophoneSampleHandler) override { ADD_FAILURE() << "untimed start"; }
    void startTimed(std::optional<uint32_t>, MicrophoneEventHandler) override {
        ++starts;
        if (hangAt) hangAt->pass();
        if (throws) throw CaptureCapabilityError::microphoneUnavailable("input audio unit failed (OSStatus -10851)");
    }
    void stop() override { ++stops; }
};

// Keeps the handler so that a test can feed samples by hand. A plain sample vector carries no
// rate, so the 44100 Hz of a resulting packet can only come from captureFormat.
struct UntimedFake final : MicrophoneCaptureBackend {
    MicrophoneSampleHandler onSamples;
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override {
        return CaptureCapability::AudioFormat{44100, 1, 32, true, false};
    }
    void start(std::optional<uint32_t>, MicrophoneSampleHandler handler) override { onSamples = std::move(handler); }
    void stop() override {}
};

class MicrophoneBackendStartTest : public ::testing::Test {
protected:
    void SetUp() override { recorder = DiagnosticsRecorder::install(); }
    // The order matters: opening the gate frees a hung start, then the calls and stops drain, and
    // the empty sync flushes the delivery queue. Only then may the recorder and the fixture's
    // members go, since that work still uses them.
    void TearDown() override {
        gate.open();
        EXPECT_TRUE(eventually([&] { return call.runningCallCount() == 0 && teardown->runningStopCount() == 0; }));
        deliver->sync([] {});
        DiagnosticsRecorder::uninstall();
    }

    // The stop closure holds its own reference to the backend, so a late stop still finds it. The
    // 5 is the generation that later appears in the hardware_call line.
    MicrophoneBackendStart take(std::shared_ptr<MicrophoneCaptureBackend> backend) {
        auto record = std::make_shared<InFlightBackend>(teardown, [backend] { backend->stop(); }, 2);
        return MicrophoneBackendStart{std::move(backend), std::move(record), 5};
    }

    // The start's error text, or "installed".
    std::string run(const MicrophoneBackendStart& start, bool installs) {
        try {
            // The first callback counts the starts that end without an installed backend. The
            // second decides whether a backend that did start is accepted.
            startMicrophoneBackendWithinDeadline(call, start, 7, [](CaptureAudioCallbackEvent) {}, deliver,
                                                 [&] { ++untracked; }, [&] { return installs; });
        } catch (const CaptureCapabilityError& error) {
            return error.errorCase() == CaptureCapabilityError::Case::captureNotRunning ? "not running" : error.detail();
        }
        return "installed";
    }

    // Declared first because the runtime reference, the call and the teardown below are built from
    // it, and members are initialised in declaration order.
    CaptureTestSupport::CaptureTestClocks clocks;
    CaptureFoundation::CaptureTestRuntime& runtime = clocks.runtime();
    BoundedHardwareCall call{"com.kelbrin.capture.microphone-hardware", runtime, clocks.monotonicClock()};
    std::shared_ptr<BoundedBackendTeardown> teardown =
        BoundedBackendTeardown::create(BoundedBackendTeardown::Backend::microphone, 2000, runtime, clocks.monotonicClock());
    std::shared_ptr<CaptureFoundation::SerialQueue> deliver =
        std::make_shared<CaptureFoundation::SerialQueue>("com.kelbrin.capture.microphone-refresh");
    std::shared_ptr<DiagnosticsRecorder> recorder;
    Gate gate;
    int untracked = 0;
};

// A backend that does not end up installed is stopped exactly once. That includes the one
// abandoned beforehand, which is never started (0 starts) but still disposed of (1 stop).
TEST_F(MicrophoneBackendStartTest, OutcomesOfAStartThatAnswersInTime) {
    struct Case {
        std::string what;
        bool throws;
        bool installs;
        bool abandonedFirst;
        std::string expected;
        int starts;
        int stops;
    };
    const Case cases[] = {
        {"installed", false, true, false, "installed", 1, 0},
        {"install refused", false, false, false, "not running", 1, 1},
        {"start threw", true, true, false, "input audio unit failed (OSStatus -10851)", 1, 1},
        {"abandoned before the start", false, true, true, "not running", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        untracked = 0;
        auto backend = std::make_shared<TimedFake>();
        backend->throws = c.throws;
        auto start = take(backend);
        if (c.abandonedFirst) start.record->markAbandoned();
        EXPECT_EQ(run(start, c.installs), c.expected);
        EXPECT_EQ(backend->starts.load(), c.starts);
        EXPECT_TRUE(eventually([&] { return backend->stops.load() == c.stops; }));
        EXPECT_EQ(start.record->isDisposed(), c.stops == 1);
        EXPECT_EQ(untracked, c.expected == "installed" ? 0 : 1);
    }
    // Every dispose waited for its stop and said so.
    EXPECT_EQ(recorder->details("backend_teardown"),
              std::vector<std::string>(3, "backend=microphone outcome=ok ms=0"));
}

TEST_F(MicrophoneBackendStartTest, AStartPastItsDeadlineIsAbandonedAndStoppedOnceWhenItAnswers) {
    auto backend = std::make_shared<TimedFake>();
    backend->hangAt = &gate;
    auto start = take(backend);
    std::string outcome;
    // The start blocks its caller until the deadline, so it needs a thread of its own while the
    // test moves the clock.
    std::thread starter([&] { outcome = run(start, true); });
    ASSERT_TRUE(gate.waitForWaiters(1));
    // Wait for the deadline's timer before advancing, or the 3000 ms would be counted from a later
    // time.
    ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() == 1; }));
    runtime.advance(2999);
    EXPECT_TRUE(outcome.empty());
    runtime.advance(1);
    starter.join();
    EXPECT_EQ(outcome, "the microphone device did not start within 3000 ms");
    EXPECT_EQ(untracked, 1);
    EXPECT_TRUE(start.record->isAbandoned());
    // Abandoned but not yet disposed: the stop is held back until the hanging start has answered.
    EXPECT_FALSE(start.record->isDisposed());
    EXPECT_EQ(backend->stops.load(), 0);
    // The late answer stops the backend, detached.
    gate.open();
    EXPECT_TRUE(eventually([&] { return backend->stops.load() == 1; }));
    EXPECT_TRUE(start.record->isDisposed());
    EXPECT_EQ(recorder->details("hardware_call").front(), "op=start_microphone outcome=timeout ms=3000 generation=5");
}

// Three mono samples become a packet of three frames. Without a clock from the backend the host
// time stays empty, and echo cancellation is not claimed as verified.
TEST_F(MicrophoneBackendStartTest, UntimedBackendsGetPacketsWithoutTiming) {
    auto backend = std::make_shared<UntimedFake>();
    auto start = take(backend);
    std::mutex mutex;
    std::vector<CaptureAudioCallbackEvent> events;
    startMicrophoneBackendWithinDeadline(
        call, start, std::nullopt,
        [&](CaptureAudioCallbackEvent event) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        },
        deliver, [] {}, [] { return true; });
    ASSERT_TRUE(backend->onSamples);
    backend->onSamples({0.5f, -0.5f, 0.25f});
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    const auto* packet = events[0].packetValue();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(*packet, untimedMicrophonePacket({0.5f, -0.5f, 0.25f}, 44100));
    EXPECT_EQ(packet->channelCount, 1);
    EXPECT_EQ(packet->frameCount, 3);
    EXPECT_FALSE(packet->timing.hostTimeNanoseconds.has_value());
    EXPECT_FALSE(packet->echoCancellationVerified);
}

}  // namespace
