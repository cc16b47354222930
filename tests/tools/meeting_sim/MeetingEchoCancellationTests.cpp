// The meeting's sound is one the engine's canceller can be judged on: the
// microphone backend and the whole-system output reference tap read the
// scene through the stand-ins, the reference pipeline cancels over the real
// canceller, and the ERLE meter, over the windows where only the far end
// speaks after the warm-up, finds the echo well down while the user's
// speech comes through.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "aec_bridge/kelbrin_aec.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneChunkAssembler.h"
#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"
#include "tools/meeting_sim/EchoReturnLossEnhancementMeter.h"
#include "tools/meeting_sim/MeetingAudioScene.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTools;
using namespace CapturePlatform;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackPacket;

struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    size_t events = 0;
    void note() {
        std::lock_guard lock(mutex);
        ++events;
        changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events >= n; });
    }
};

// The manual clock gives each device host times from its own start; both
// start together here, so their sample times put them on one clock.
CaptureAudioCallbackPacket onSharedClock(CaptureAudioCallbackPacket packet, double rate) {
    if (packet.timing.sampleTime) {
        packet.timing.hostTimeNanoseconds =
            1'000'000'000ull + static_cast<uint64_t>(std::llround(*packet.timing.sampleTime * 1e9 / rate));
    }
    return packet;
}

TEST(MeetingEchoCancellationTest, TheCancellerTakesTheEchoDownAndKeepsTheUser) {
    MeetingAudioSceneConfiguration configuration;
    configuration.sound.seed = 11;
    configuration.sound.seconds = 16;
    MeetingAudioScene scene(configuration);
    const auto& sound = scene.sound();
    const double rate = configuration.sound.sampleRate;

    auto handle = kelbrin_aec_create(static_cast<int>(rate));
    ASSERT_NE(handle, nullptr);
    ReferenceEchoCancellationPipeline pipeline(40, std::make_shared<WebRTCEchoCancellationEngine>(handle));
    std::mutex chunkMutex;
    std::vector<int16_t> cancelled;  // 16 kHz
    MicrophoneChunkAssembler assembler(rate);
    CaptureSourceTimeline timeline;
    auto referenceProgress = std::make_shared<Progress>();
    auto microphoneProgress = std::make_shared<Progress>();

    CaptureCapability::CoreAudioProcessTapBackend reference(
        std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(),
        CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference, scene.hal());
    reference.startTimed({}, [&pipeline, referenceProgress, rate](CaptureAudioCallbackEvent event) {
        if (const auto* packet = event.packetValue()) pipeline.appendReference(onSharedClock(*packet, rate));
        if (!event.isFenced()) referenceProgress->note();
    });
    ASSERT_EQ(scene.hal()->aggregateDevices().size(), 1u);
    const AudioObjectID aggregate = scene.hal()->aggregateDevices()[0].deviceID;
    MacOSMicrophoneCaptureBackend backend(MacOSMicrophoneCaptureBackend::Environment{
        scene.toolbox(), std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(scene.hal()), nullptr, nullptr});
    backend.startTimed(scene.microphone(), [&, microphoneProgress](CaptureAudioCallbackEvent event) {
        if (const auto* packet = event.packetValue()) {
            auto result = pipeline.processMicrophone(onSharedClock(*packet, rate), true);
            if (!result.samples.empty()) {
                CaptureAudioCallbackPacket out;
                out.frameCount = static_cast<int64_t>(result.samples.size());
                out.samples = std::move(result.samples);
                out.sampleRate = rate;
                if (result.timing) out.timing = *result.timing;
                std::lock_guard lock(chunkMutex);
                for (auto& chunk : assembler.append(out, true, timeline).chunks) {
                    for (size_t b = 0; b + 1 < chunk.data.size(); b += 2) {
                        cancelled.push_back(static_cast<int16_t>(chunk.data[b] | chunk.data[b + 1] << 8));
                    }
                }
            }
        }
        if (!event.isFenced()) microphoneProgress->note();
    });

    size_t referenceCycles = 0;
    size_t microphoneCycles = 0;
    scene.advance(scene.meetingSteps(), [&](AudioObjectID device) {
        if (device == aggregate) {
            ASSERT_TRUE(referenceProgress->waitFor(++referenceCycles));
        } else {
            ASSERT_TRUE(microphoneProgress->waitFor(++microphoneCycles));
        }
    });
    backend.stop();
    reference.stop();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "echo quality is measured outside ThreadSanitizer";
#endif
    std::lock_guard lock(chunkMutex);
    ASSERT_GE(cancelled.size(), static_cast<size_t>(15 * 16000));
    // The microphone's input at 16 kHz (every third sample: enough for energy).
    std::vector<float> input;
    for (size_t i = 0; i < sound.microphone.size(); i += 3) input.push_back(sound.microphone[i]);
    std::vector<float> output;
    for (int16_t s : cancelled) output.push_back(static_cast<float>(s / 32768.0));
    const size_t n = std::min(input.size(), output.size());

    EchoReturnLossEnhancementMeter meter(16000, 0.5, 4, -50);
    // Only the far end, with its echo tail: the window must end before the user's next turn.
    meter.setWindowFilter([&](double start, double end) { return sound.farEndOnly(start - 0.15, end + 0.15); });
    meter.append(std::span(input).first(n), std::span(output).first(n));
    ASSERT_GE(meter.judgedWindows(), 3);
    ASSERT_TRUE(meter.overallDecibels());
    EXPECT_GE(*meter.overallDecibels(), 15.0);
    // The user comes through: where the user speaks alone, the output keeps
    // most of the input's level.
    double userIn = 0, userOut = 0;
    for (const auto& turn : sound.turns) {
        if (turn.speaker != MeetingTurn::Speaker::user || turn.startSeconds < 4) continue;
        const auto from = static_cast<size_t>((turn.startSeconds + 0.2) * 16000);
        const auto to = std::min(n, static_cast<size_t>((turn.endSeconds - 0.1) * 16000));
        for (size_t i = from; i < to; ++i) {
            userIn += static_cast<double>(input[i]) * input[i];
            userOut += static_cast<double>(output[i]) * output[i];
        }
    }
    ASSERT_GT(userIn, 0);
    EXPECT_GT(10 * std::log10(userOut / userIn), -6.0);
    std::printf("meeting ERLE %.1f dB over %lld windows; user kept at %.1f dB\n", *meter.overallDecibels(),
                static_cast<long long>(meter.judgedWindows()), 10 * std::log10(userOut / userIn));
}

}  // namespace
