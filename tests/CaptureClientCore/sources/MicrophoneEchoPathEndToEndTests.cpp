// The microphone's echo path end to end on the stand-ins: a meeting
// process plays a far end through the machine's speakers; the microphone
// device hears its echo (50 ms, -10 dB) and, later, the near end. The
// microphone backend (HAL output unit) and the whole-system output
// reference tap run on the in-process HAL; their packets meet in the
// reference pipeline over the real canceller, are marked by the echo gate's
// rules and cut into 100 ms chunks by the chunk assembler.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "aec_bridge/kelbrin_aec.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "CaptureClientCore/sources/MicrophoneChunkAssembler.h"
#include "CaptureClientCore/sources/MicrophoneEchoGate.h"
#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"
#include "platform/audiounit/InProcessAudioToolbox.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "tests/aec_bridge/SpeechLikeSignal.h"
#include "tests/CaptureClientCore/sources/EchoPathRoomSupport.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using namespace CapturePlatform;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackPacket;

using namespace EchoPathTestSupport;

namespace {


double meanSquare(const std::vector<float>& samples, size_t begin, size_t end) {
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return sum / static_cast<double>(end - begin);
}

double meanSquare(const std::vector<CaptureAudioChunk>& chunks, size_t begin, size_t end) {
    double sum = 0;
    size_t count = 0;
    for (size_t i = begin; i < end && i < chunks.size(); ++i) {
        const auto& data = chunks[i].data;
        for (size_t b = 0; b + 1 < data.size(); b += 2) {
            const auto value = static_cast<int16_t>(static_cast<uint16_t>(data[b]) | (static_cast<uint16_t>(data[b + 1]) << 8));
            const double sample = value / 32768.0;
            sum += sample * sample;
            ++count;
        }
    }
    return count ? sum / static_cast<double>(count) : 0;
}

TEST(MicrophoneEchoPathEndToEndTest, EchoCancelledChunksFromTheStandIns) {
    const auto room = echoPathRoom(false);
    const double seconds = room.seconds;
    const auto& microphoneInput = room.microphoneInput;
    const size_t nearFrom = room.nearFrom;
    const auto& hal = room.hal;
    const AudioObjectID mic = room.mic;

    auto handle = kelbrin_aec_create(48000);
    ASSERT_NE(handle, nullptr);
    ReferenceEchoCancellationPipeline pipeline(40, std::make_shared<WebRTCEchoCancellationEngine>(handle));
    const std::optional<EchoPathDelay> delay = EchoPathDelay{40, EchoPathDelaySource::measured};

    std::mutex chunkMutex;
    std::vector<CaptureAudioChunk> chunks;
    MicrophoneChunkAssembler assembler(48000);
    CaptureSourceTimeline timeline;
    auto referenceProgress = std::make_shared<Progress>();
    auto microphoneProgress = std::make_shared<Progress>();

    CaptureCapability::CoreAudioProcessTapBackend reference(
        std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(),
        CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference, hal);
    reference.startTimed({}, [&pipeline, referenceProgress](CaptureAudioCallbackEvent event) {
        if (const auto* packet = event.packetValue()) pipeline.appendReference(onSharedClock(*packet));
        if (!event.isFenced()) referenceProgress->note();
    });
    ASSERT_FALSE(hal->aggregateDevices().empty());
    const AudioObjectID aggregate = hal->aggregateDevices().back().deviceID;

    auto toolbox = std::make_shared<InProcessAudioToolbox>(hal);
    MacOSMicrophoneCaptureBackend backend(MacOSMicrophoneCaptureBackend::Environment{
        toolbox, std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(hal), nullptr, nullptr});
    backend.startTimed(mic, [&, microphoneProgress](CaptureAudioCallbackEvent event) {
        if (const auto* packet = event.packetValue()) {
            auto result = pipeline.processMicrophone(onSharedClock(*packet), true);
            if (!result.samples.empty()) {
                const auto marks = MicrophoneEchoGate::processedPacketMarks(delay, delay, result.refusedState, result.metrics,
                                                                            result.cancelledAnyFrame);
                CaptureAudioCallbackPacket out;
                out.frameCount = static_cast<int64_t>(result.samples.size());
                out.samples = std::move(result.samples);
                out.sampleRate = 48000;
                if (result.timing) out.timing = *result.timing;
                out.echoCancellationVerified = marks.echoCancellationVerified;
                out.echoCancellationRefusal = marks.echoCancellationRefusal;
                std::lock_guard lock(chunkMutex);
                auto assembly = assembler.append(out, marks.echoCancellationVerified, timeline);
                for (auto& chunk : assembly.chunks) chunks.push_back(std::move(chunk));
            }
        }
        if (!event.isFenced()) microphoneProgress->note();
    });

    // One cycle of each device at a time, the reference first, each handled
    // before the next (a cycle the hand-off drops still ends in a gap event).
    const auto cycles = static_cast<size_t>(seconds * kRate / kCycle);
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_EQ(hal->runIOCycles(aggregate, 1), 1);
        ASSERT_TRUE(referenceProgress->waitFor(cycle + 1));
        ASSERT_EQ(hal->runIOCycles(mic, 1), 1);
        ASSERT_TRUE(microphoneProgress->waitFor(cycle + 1));
    }
    backend.stop();
    reference.stop();

    std::lock_guard lock(chunkMutex);
    ASSERT_GE(chunks.size(), 115u);
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the worker is slow enough that the IO thread's
    // hand-off drops cycles (each one a gap), so the canceller's quality is
    // measured in the other builds; this build checks the threads only.
    GTEST_SKIP() << "echo quality is measured outside ThreadSanitizer";
#endif
    // Echo only, after a 4 s warm-up: at least 15 dB of echo return loss enhancement.
    const double echoIn = meanSquare(*microphoneInput, static_cast<size_t>(4 * kRate), nearFrom);
    const double echoOut = meanSquare(chunks, 40, 100);
    ASSERT_GT(echoIn, 0);
    const double erle = 10 * std::log10(echoIn / std::max(echoOut, 1e-12));
    EXPECT_GE(erle, 15.0);
    // The near end comes through: well above the echo residual.
    const double nearOut = meanSquare(chunks, 102, 118);
    EXPECT_GT(nearOut, 10 * echoOut);
    // Chunks after the warm-up are echo-verified by the gate's rules.
    size_t verified = 0;
    for (size_t i = 40; i < 100; ++i) verified += chunks[i].echoCancellationVerified ? 1 : 0;
    EXPECT_GE(verified, 50u);
    // The first 200 ms of the assembler are in the shadow of unverified audio.
    EXPECT_FALSE(chunks[0].echoCancellationVerified);
    std::printf("microphone path ERLE %.1f dB, verified %zu of 60 chunks\n", erle, verified);
}


// The same echo path through the microphone source itself: its route, its
// reference tap, its canceller and echo gate, its chunks.
TEST(MicrophoneEchoPathEndToEndTest, TheMicrophoneSourceDeliversEchoCancelledChunks) {
    const auto room = echoPathRoom(true);
    const double seconds = room.seconds;
    const auto& microphoneInput = room.microphoneInput;
    const size_t nearFrom = room.nearFrom;
    const auto& hal = room.hal;
    const AudioObjectID mic = room.mic;

    CaptureTestSupport::CaptureTestClocks clocks;
    auto& runtime = clocks.runtime();
    auto referenceProgress = std::make_shared<Progress>();
    auto microphoneProgress = std::make_shared<Progress>();
    auto source = roomMicrophoneSource(room, clocks, microphoneProgress, referenceProgress);

    std::mutex chunkMutex;
    std::vector<CaptureAudioChunk> chunks;
    auto run = [&](auto body) {
        auto task = runtime.spawn(body);
        ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
    };
    run([&]() -> boost::asio::awaitable<void> {
        CaptureAudioChunkHandler onChunk = [&](CaptureAudioChunk chunk) {
            std::lock_guard lock(chunkMutex);
            chunks.push_back(std::move(chunk));
        };
        co_await source->start(1, std::move(onChunk));
    });
    ASSERT_EQ(source->selectedDeviceIdentifier(), std::optional<std::string>("mic"));
    ASSERT_FALSE(hal->aggregateDevices().empty());
    const AudioObjectID aggregate = hal->aggregateDevices().back().deviceID;

    const auto cycles = static_cast<size_t>(seconds * kRate / kCycle);
    const size_t referenceBase = [&] {
        std::lock_guard lock(referenceProgress->mutex);
        return referenceProgress->events;
    }();
    const size_t microphoneBase = [&] {
        std::lock_guard lock(microphoneProgress->mutex);
        return microphoneProgress->events;
    }();
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_EQ(hal->runIOCycles(aggregate, 1), 1);
        ASSERT_TRUE(referenceProgress->waitFor(referenceBase + cycle + 1));
        ASSERT_EQ(hal->runIOCycles(mic, 1), 1);
        ASSERT_TRUE(microphoneProgress->waitFor(microphoneBase + cycle + 1));
        runtime.advance(10);
    }
    run([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    EXPECT_FALSE(source->isEchoCancellationBypassed());

    std::lock_guard lock(chunkMutex);
    ASSERT_GE(chunks.size(), 115u);
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "echo quality is measured outside ThreadSanitizer";
#endif
    // The gate withholds the first packets, so chunks are picked by their
    // host times on the shared clock: the echo alone from 4 s to 10 s, the
    // near end from 10.2 s on.
    auto chunksBetween = [&](double from, double to) {
        std::vector<CaptureAudioChunk> picked;
        for (const auto& chunk : chunks) {
            if (!chunk.sourceHostTimeNanoseconds) continue;
            const double at = (static_cast<double>(*chunk.sourceHostTimeNanoseconds) - 1e9) / 1e9;
            if (at >= from && at + 0.1 <= to) picked.push_back(chunk);
        }
        return picked;
    };
    const auto echoChunks = chunksBetween(4, 10);
    const auto nearChunks = chunksBetween(10.2, 11.8);
    ASSERT_GE(echoChunks.size(), 55u);
    ASSERT_GE(nearChunks.size(), 14u);
    const double echoIn = meanSquare(*microphoneInput, static_cast<size_t>(4 * kRate), nearFrom);
    const double echoOut = meanSquare(echoChunks, 0, echoChunks.size());
    ASSERT_GT(echoIn, 0);
    const double erle = 10 * std::log10(echoIn / std::max(echoOut, 1e-12));
    EXPECT_GE(erle, 15.0);
    const double nearOut = meanSquare(nearChunks, 0, nearChunks.size());
    EXPECT_GT(nearOut, 10 * echoOut);
    size_t verified = 0;
    for (const auto& chunk : echoChunks) verified += chunk.echoCancellationVerified ? 1 : 0;
    EXPECT_GE(verified, echoChunks.size() - 5);
    EXPECT_FALSE(chunks[0].echoCancellationVerified);
    std::printf("microphone source ERLE %.1f dB, verified %zu of %zu chunks\n", erle, verified, echoChunks.size());
}

}  // namespace
