// The echo canceller end to end on the Core Audio stand-in: a meeting
// application plays speech, the whole-system output reference tap picks it
// up through the HAL's IO cycles, and the microphone hears it through an
// echo path (delay and attenuation) with a near-end talker afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"
#include "aec_bridge/kelbrin_aec.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "tests/aec_bridge/SpeechLikeSignal.h"

namespace {

using namespace CaptureClientCore;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackPacket;
using CaptureCapability::CoreAudioProcessTapBackend;
using namespace CapturePlatform;

constexpr double kRate = 48000;

TEST(ReferenceEchoCancellationOnTheHAL, FarEndPlayedThroughTheOutputTapIsCancelledAndNearEndPasses) {
    const double farSeconds = 12, nearSeconds = 6;
    auto far = std::make_shared<std::vector<float>>(CaptureTestAudio::speechLike(farSeconds, kRate, {115, 41, 0.6}));
    // The padding brings the signal to 18 s, or 864,000 samples, so the reference keeps running
    // through the near-end part.
    far->resize(static_cast<size_t>((farSeconds + nearSeconds) * kRate), 0.0f);  // then the far end is silent

    // With the manual clock, IO cycles run when the test asks for them, not at the pace of real
    // time.
    auto hal = InProcessCoreAudioHAL::makeDefaultMachine(CoreAudioIOClock::manual);
    CoreAudioProcessConfiguration meeting;
    meeting.pid = 700;
    meeting.bundleIdentifier = "us.zoom.xos";
    meeting.isRunningOutput = true;
    // Captures the shared pointer by value, so the samples live as long as the callback. The mono
    // signal is copied to each interleaved channel, and frames past the end are silent.
    meeting.outputSignal = [far](int64_t firstFrame, UInt32 frames, UInt32 channels, Float64, float* out) {
        for (UInt32 f = 0; f < frames; ++f) {
            const auto at = static_cast<size_t>(firstFrame + f);
            const float v = at < far->size() ? (*far)[at] : 0.0f;
            for (UInt32 c = 0; c < channels; ++c) out[f * channels + c] = v;
        }
    };
    hal->addProcess(meeting);

    // Collect the reference tap's packets, one IO cycle after another.
    auto backend = std::make_shared<CoreAudioProcessTapBackend>(std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(),
                                                                CoreAudioProcessTapBackend::Scope::globalOutputReference, hal);
    // Counts 512 frames to a packet: 864,000 / 512 gives 1,687 whole packets.
    const auto wanted = static_cast<size_t>(far->size() / 512);
    std::mutex mutex;
    std::condition_variable done;
    std::vector<CaptureAudioCallbackPacket> references;
    std::atomic<AudioObjectID> device{0};
    backend->startTimed({}, [&](CaptureAudioCallbackEvent event) {
        const auto* packet = event.packetValue();
        if (!packet) return;
        std::lock_guard lock(mutex);
        references.push_back(*packet);
        // The next cycle is requested only once this packet is stored, so cycles do not run ahead
        // of the collecting.
        if (references.size() < wanted) {
            hal->runIOCycles(device.load(), 1);
        } else {
            done.notify_all();
        }
    });
    // The aggregate device is looked up after the start, and its ID must be stored before the
    // first cycle, because the handler uses it to request the following ones.
    device = hal->aggregateDevices().at(0).deviceID;
    hal->runIOCycles(device.load(), 1);
    {
        std::unique_lock lock(mutex);
        // The limit turns a stalled chain of cycles into a failure instead of a hang.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return references.size() >= wanted; }));
    }
    // The packets are read without the mutex from here on, so the tap is stopped first.
    backend->stop();
    ASSERT_EQ(references.front().channelCount, 2);
    ASSERT_TRUE(references.front().timing.hostTimeNanoseconds);

    // The microphone: the echo of what was played, and a near-end talker once the far end is silent.
    auto microphone = CaptureTestAudio::echoPath(*far, kRate, 45, 0.3);
    // The talker begins at sample 576,000, where the far end falls silent, so echo removal and
    // near-end passing can be measured on separate stretches.
    const auto nearStart = static_cast<size_t>(farSeconds * kRate);
    auto near = CaptureTestAudio::speechLike(nearSeconds, kRate, {220, 43, 0.4});
    for (size_t i = 0; i < near.size() && nearStart + i < microphone.size(); ++i) microphone[nearStart + i] += near[i];

    // The pipeline is told 30 ms while the echo arrives after 45 ms, so the result does not depend
    // on an exact delay hint.
    ReferenceEchoCancellationPipeline pipeline(30, std::make_shared<WebRTCEchoCancellationEngine>(kelbrin_aec_create(48000)));
    // Microphone stamps count from the first reference packet, which puts both streams on one
    // timeline.
    const uint64_t origin = *references.front().timing.hostTimeNanoseconds;
    std::vector<float> in, out;
    size_t nextReference = 0;
    for (size_t block = 0; (block + 1) * 480 <= microphone.size(); ++block) {
        const uint64_t host = origin + block * 10'000'000;
        // References stamped up to this block go in first. A 512-frame packet lasts about 10.67 ms
        // against the block's 10 ms, so now and then a block brings no new reference.
        while (nextReference < references.size() && *references[nextReference].timing.hostTimeNanoseconds <= host) {
            pipeline.appendReference(references[nextReference++]);
        }
        CaptureAudioCallbackPacket packet;
        packet.sampleRate = kRate;
        packet.frameCount = 480;
        packet.timing.hostTimeNanoseconds = host;
        packet.timing.sampleTime = static_cast<double>(block * 480);
        packet.samples.assign(microphone.begin() + static_cast<std::ptrdiff_t>(block * 480),
                              microphone.begin() + static_cast<std::ptrdiff_t>((block + 1) * 480));
        auto result = pipeline.processMicrophone(packet, true);
        if (result.samples.empty()) continue;
        // Compare each emitted block with the microphone samples it came from.
        ASSERT_TRUE(result.timing && result.timing->sampleTime);
        // Output trails input, so the matching input is found by sample time, which counts
        // microphone samples from 0 because of the stamps set above.
        const auto first = static_cast<size_t>(std::lround(*result.timing->sampleTime));
        for (size_t i = 0; i < result.samples.size() && first + i < microphone.size(); ++i) {
            in.push_back(microphone[first + i]);
            out.push_back(result.samples[i]);
        }
    }
    // Sums squares over [from, to), cut off at the vector's end. Samples enter `in` and `out` in
    // pairs, so one index means the same moment in both.
    auto energy = [](const std::vector<float>& v, size_t from, size_t to) {
        double sum = 0;
        for (size_t i = from; i < to && i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
        return sum;
    };
    // The first 4 s are left out to give the canceller time to adapt, so the echo is measured from
    // 4 s to 12 s.
    const auto warm = static_cast<size_t>(4 * kRate);
    // The floor keeps the ratio finite should the output be pure silence.
    const double erle = 10 * std::log10(energy(in, warm, nearStart) / std::max(energy(out, warm, nearStart), 1e-12));
    // Skips half a second after the switch, so the 45 ms echo tail and the canceller's adjustment
    // do not count against the talker.
    const auto nearFrom = nearStart + static_cast<size_t>(kRate / 2);
    const double nearChange = 10 * std::log10(energy(out, nearFrom, in.size()) / energy(in, nearFrom, in.size()));
    std::printf("HAL reference: ERLE %.1f dB, near-end change %.2f dB\n", erle, nearChange);
    // 15 dB means at most about 1/32 of the echo energy is left.
    EXPECT_GE(erle, 15.0);
    EXPECT_LE(std::abs(nearChange), 1.0);
}

}  // namespace
