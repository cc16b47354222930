// The microphone's packet path on the IO thread: one device cycle through
// the HAL output unit's input callback, AudioUnitRender into the backend's
// render buffer and the callback hand-off's offer (latency per callback,
// allocations on the IO thread). The device cycles run on the benchmark's
// thread through the in-process HAL's manual clock, so each timing also
// holds the stand-in HAL's own cycle (its input synthesis and format
// conversion): an upper bound of the backend's share.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "aec_bridge/kelbrin_aec.h"
#include "bench/BenchBareAEC3.h"
#include "capture_capability/CaptureAudioCallbackHandoff.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "foundation/async/CaptureRuntime.h"
#include "CaptureClientCore/sources/MicrophoneChunkAssembler.h"
#include "CaptureClientCore/sources/MicrophoneEchoGate.h"
#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"
#include "platform/audiounit/InProcessAudioToolbox.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "tests/aec_bridge/SpeechLikeSignal.h"
#include "tests/CaptureClientCore/sources/EchoPathFixedRoute.h"

using namespace CaptureClientCore;
using namespace CapturePlatform;

// ---- Allocation counting on the IO thread -------------------------------------

#include "bench/BenchAllocationCounting.h"

namespace {

OSStatus idleIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*, void*) {
    benchmark::DoNotOptimize(input);
    return noErr;
}

// Runs one IO cycle of `device`, adding its duration (while there is room
// reserved) and the allocations made during it.
void timeOneIOCycle(InProcessCoreAudioHAL& hal, AudioObjectID device, std::vector<int64_t>& durations, int64_t& allocations) {
    allocationCount = 0;
    countingAllocations = true;
    const auto start = std::chrono::steady_clock::now();
    hal.runIOCycles(device, 1);
    const auto end = std::chrono::steady_clock::now();
    countingAllocations = false;
    allocations += allocationCount;
    if (durations.size() < durations.capacity()) {
        durations.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
}

template <class Record>
void reportDurations(benchmark::State& state, std::vector<int64_t>& durations, int64_t allocations, Record&& extra) {
    std::sort(durations.begin(), durations.end());
    auto percentile = [&](double p) {
        if (durations.empty()) return 0.0;
        const auto index = static_cast<size_t>(std::min<double>(static_cast<double>(durations.size() - 1),
                                                                std::ceil(p * static_cast<double>(durations.size())) - 1));
        return static_cast<double>(durations[index]) / 1000.0;
    };
    state.counters["median_us"] = percentile(0.5);
    state.counters["p99_9_us"] = percentile(0.999);
    state.counters["max_us"] = durations.empty() ? 0.0 : static_cast<double>(durations.back()) / 1000.0;
    state.counters["allocations"] = static_cast<double>(allocations);
    extra();
}

// The baseline: the same device cycle with an IO procedure that does
// nothing (the stand-in HAL's own share of every timing below).
void BM_HALCycleBaseline(benchmark::State& state) {
    const auto period = std::chrono::microseconds(state.range(0));
    const auto channels = static_cast<UInt32>(state.range(1));
    auto hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::manual);
    CoreAudioDeviceConfiguration microphone;
    microphone.uid = "bench-mic";
    microphone.name = "Bench Microphone";
    microphone.inputChannels = channels;
    microphone.outputChannels = 0;
    microphone.bufferFrameSize = 480;
    const AudioObjectID device = hal->addDevice(microphone);
    AudioDeviceIOProcID proc = nullptr;
    hal->AudioDeviceCreateIOProcID(device, &idleIOProc, nullptr, &proc);
    hal->AudioDeviceStart(device, proc);
    std::vector<int64_t> durations;
    durations.reserve(1 << 20);
    int64_t allocations = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += period;
        while (std::chrono::steady_clock::now() < next) {
        }
        timeOneIOCycle(*hal, device, durations, allocations);
    }
    hal->AudioDeviceStop(device, proc);
    hal->AudioDeviceDestroyIOProcID(device, proc);
    reportDurations(state, durations, allocations, [] {});
}
BENCHMARK(BM_HALCycleBaseline)->Args({1000, 1})->Args({1000, 2})->Iterations(20000)->UseRealTime();
BENCHMARK(BM_HALCycleBaseline)->Args({10000, 1})->Iterations(2000)->UseRealTime();

// Cycles paced like a device (one every `period`), each timed on its own.
void BM_MicrophonePacketPathPerCallback(benchmark::State& state) {
    const auto period = std::chrono::microseconds(state.range(0));
    const auto channels = static_cast<UInt32>(state.range(1));
    auto hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::manual);
    CoreAudioDeviceConfiguration microphone;
    microphone.uid = "bench-mic";
    microphone.name = "Bench Microphone";
    microphone.inputChannels = channels;
    microphone.outputChannels = 0;
    microphone.bufferFrameSize = 480;  // 10 ms at 48 kHz
    const AudioObjectID device = hal->addDevice(microphone);
    auto toolbox = std::make_shared<InProcessAudioToolbox>(hal);
    std::atomic<int64_t> packets{0};
    MacOSMicrophoneCaptureBackend backend(MacOSMicrophoneCaptureBackend::Environment{
        toolbox, std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(hal), nullptr, nullptr});
    backend.startTimed(device, [&](CaptureCapability::CaptureAudioCallbackEvent event) {
        if (event.packetValue()) packets.fetch_add(1);
    });
    std::vector<int64_t> durations;
    durations.reserve(1 << 20);
    int64_t allocations = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += period;
        while (std::chrono::steady_clock::now() < next) {
        }
        timeOneIOCycle(*hal, device, durations, allocations);
    }
    const auto snapshot = backend.handoff()->snapshot();
    backend.stop();
    reportDurations(state, durations, allocations, [&] {
        state.counters["accepted_share"] =
            state.iterations() > 0
                ? static_cast<double>(snapshot.acceptedPacketCount) / static_cast<double>(state.iterations())
                : 0.0;
    });
}
BENCHMARK(BM_MicrophonePacketPathPerCallback)->Args({1000, 1})->Args({1000, 2})->Iterations(20000)->UseRealTime();
// A device's own pace: 480 frames at 48 kHz.
BENCHMARK(BM_MicrophonePacketPathPerCallback)->Args({10000, 1})->Iterations(2000)->UseRealTime();

uint64_t threadCPUNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

// What the echo-path benchmarks feed both sides: 20 s of speech-like far
// audio at 48 kHz and the microphone hearing it through a 60 ms echo path,
// in 10 ms blocks.
constexpr size_t kBlock = 480;
struct EchoPathScene {
    std::vector<float> far = CaptureTestAudio::speechLike(20, 48000, {120, 3, 0.6});
    std::vector<float> microphone = CaptureTestAudio::echoPath(far, 48000, 60, 0.3);
    size_t blocks = far.size() / kBlock;

    // Block `b` of the far end into the stereo reference (both channels) and
    // of the microphone into the mono packet.
    void fillBlock(size_t b, CaptureCapability::CaptureAudioCallbackPacket& reference,
                   CaptureCapability::CaptureAudioCallbackPacket& microphonePacket) const {
        for (size_t i = 0; i < kBlock; ++i) {
            reference.samples[2 * i] = reference.samples[2 * i + 1] = far[b * kBlock + i];
            microphonePacket.samples[i] = microphone[b * kBlock + i];
        }
    }
};

// One pass of the bare canceller over the scene (stereo reference, mono
// microphone): thread CPU seconds.
double bareAEC3Seconds(const EchoPathScene& scene) { return CaptureBench::bareAEC3Seconds(scene.far, scene.microphone, 2); }

// A 10 ms block at 48 kHz with `channels` interleaved channels.
CaptureCapability::CaptureAudioCallbackPacket echoPathBlock(int64_t channels) {
    CaptureCapability::CaptureAudioCallbackPacket packet;
    packet.channelCount = channels;
    packet.sampleRate = 48000;
    packet.frameCount = kBlock;
    packet.samples.resize(kBlock * static_cast<size_t>(channels));
    return packet;
}

// Real-time factors of both sides over all iterations, and the path's
// throughput over the bare canceller's (1 = as fast).
void reportAgainstBareAEC3(benchmark::State& state, const EchoPathScene& scene, double bareSeconds, double pathSeconds) {
    const double audioSeconds = static_cast<double>(scene.blocks * kBlock) / 48000.0 * static_cast<double>(state.iterations());
    state.counters["bare_realtime_factor"] = audioSeconds / bareSeconds;
    state.counters["path_realtime_factor"] = audioSeconds / pathSeconds;
    state.counters["ratio"] = bareSeconds / pathSeconds;
}

// The echo-cancelled microphone path after the hand-off, per 10 ms block:
// the stereo 48 kHz reference into the pipeline, the mono 48 kHz
// microphone through it, the echo gate's marks and the chunk assembler
// (16 kHz frames), against the bare canceller at the same rate and channel
// counts (its 16-bit conversion included) in the same run. `ratio` is the
// path's throughput over the bare canceller's (1 = as fast).
void BM_EchoCancelledMicrophonePathAgainstBareAEC3(benchmark::State& state) {
    const EchoPathScene scene;
    double bareSeconds = 0;
    double pathSeconds = 0;
    int64_t chunks = 0;
    for (auto _ : state) {
        // The bare canceller.
        bareSeconds += bareAEC3Seconds(scene);

        // The microphone path over the pipeline.
        ReferenceEchoCancellationPipeline pipeline(40, std::make_shared<WebRTCEchoCancellationEngine>(kelbrin_aec_create(48000)));
        MicrophoneChunkAssembler assembler(48000);
        CaptureSourceTimeline timeline;
        const std::optional<EchoPathDelay> delay = EchoPathDelay{40, EchoPathDelaySource::measured};
        auto reference = echoPathBlock(2);
        auto mic = echoPathBlock(1);
        const uint64_t start = threadCPUNanoseconds();
        for (size_t b = 0; b < scene.blocks; ++b) {
            const uint64_t host = 1'000'000'000 + b * 10'000'000;
            reference.timing.hostTimeNanoseconds = host;
            mic.timing.hostTimeNanoseconds = host;
            scene.fillBlock(b, reference, mic);
            pipeline.appendReference(reference);
            auto result = pipeline.processMicrophone(mic, true);
            if (result.samples.empty()) continue;
            const auto marks = MicrophoneEchoGate::processedPacketMarks(delay, delay, result.refusedState, result.metrics,
                                                                        result.cancelledAnyFrame);
            CaptureCapability::CaptureAudioCallbackPacket out;
            out.frameCount = static_cast<int64_t>(result.samples.size());
            out.samples = std::move(result.samples);
            out.sampleRate = 48000;
            if (result.timing) out.timing = *result.timing;
            auto assembly = assembler.append(out, marks.echoCancellationVerified, timeline);
            chunks += static_cast<int64_t>(assembly.chunks.size());
            benchmark::DoNotOptimize(assembly);
        }
        pathSeconds += static_cast<double>(threadCPUNanoseconds() - start) / 1e9;
    }
    reportAgainstBareAEC3(state, scene, bareSeconds, pathSeconds);
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_EchoCancelledMicrophonePathAgainstBareAEC3)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace


// ---- Through the microphone source ----------------------------------------------

namespace {

using EchoPathTestSupport::FixedRouteLatency;
using EchoPathTestSupport::NoExclusions;
using EchoPathTestSupport::SpeakerPath;

// A microphone backend and a reference tap that hand the source's own
// event handlers to the benchmark, which then plays the hand-off workers.
class DirectMicrophone final : public TimedMicrophoneCaptureBackend {
public:
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override {
        return CaptureCapability::AudioFormat{48000, 1, 32, true, false};
    }
    void start(std::optional<uint32_t>, MicrophoneSampleHandler) override {}
    void startTimed(std::optional<uint32_t>, MicrophoneEventHandler onEvent) override { handler = std::move(onEvent); }
    void stop() override {}
    MicrophoneEventHandler handler;
};

class DirectReference final : public CaptureCapability::CallbackDiscontinuityAwareTimedProcessTapBackend,
                              public CaptureCapability::ProcessTapFormatProviding {
public:
    void start(const std::vector<uint32_t>&, CaptureCapability::ProcessTapSampleHandler) override {}
    void startTimed(const std::vector<uint32_t>&, CaptureCapability::ProcessTapEventHandler onEvent) override {
        handler = std::move(onEvent);
    }
    void startTimed(const std::vector<uint32_t>&, CaptureCapability::ProcessTapDiscontinuityProvider,
                    CaptureCapability::ProcessTapEventHandler onEvent) override {
        handler = std::move(onEvent);
    }
    void stop() override {}
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override {
        return CaptureCapability::AudioFormat{48000, 2, 32, true, false};
    }
    CaptureCapability::ProcessTapEventHandler handler;
};

class DirectCatalog final : public CaptureCapability::AudioDeviceCatalog {
public:
    std::vector<CaptureCapability::AudioDeviceIdentity> devices() override {
        CaptureCapability::AudioDeviceIdentity device;
        device.deviceID = 7;
        device.uid = "bench-mic";
        device.name = "Bench Microphone";
        device.inputChannels = 1;
        device.isDefaultInput = true;
        return {device};
    }
    std::optional<uint32_t> defaultInputDeviceID() override { return 7; }
};

std::shared_ptr<MicrophoneAudioSource> makeSource(CaptureFoundation::CaptureRuntime& runtime,
                                                  MicrophoneAudioSource::Environment environment) {
    environment.sourceId = "mic";
    environment.monotonicClock = std::make_shared<SystemCaptureMonotonicClock>();
    environment.recoverySleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
    environment.capturesOutputReference = true;
    environment.processCatalog = std::make_shared<NoExclusions>();
    environment.routeLatencyEstimator = std::make_shared<FixedRouteLatency>();
    return MicrophoneAudioSource::create(runtime, std::move(environment));
}

}  // namespace

// The IO thread's share of a microphone cycle while the whole source runs:
// its route on the stand-in HAL unit, its whole-system reference tap, and
// behind the hand-off its echo gate, canceller and chunks. The source adds
// nothing to the IO thread; this shows it (same figures as the bare backend,
// 0 allocations), with the workers busy beside it.
void BM_MicrophoneSourcePacketPathPerCallback(benchmark::State& state) {
    const auto period = std::chrono::microseconds(state.range(0));
    auto hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::manual);
    CoreAudioDeviceConfiguration speakers;
    speakers.uid = "speakers";
    speakers.name = "Speakers";
    speakers.outputChannels = 2;
    speakers.bufferFrameSize = 480;
    const AudioObjectID speaker = hal->addDevice(speakers);
    hal->setDefaultOutputDevice(speaker);
    hal->setDefaultSystemOutputDevice(speaker);
    CoreAudioDeviceConfiguration microphone;
    microphone.uid = "bench-mic";
    microphone.name = "Bench Microphone";
    microphone.inputChannels = 1;
    microphone.outputChannels = 0;
    microphone.bufferFrameSize = 480;
    const AudioObjectID device = hal->addDevice(microphone);
    hal->setDefaultInputDevice(device);
    hal->setAggregateBufferFrameSize(480);

    CaptureFoundation::CaptureRuntime runtime(2);
    auto catalog = std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(hal);
    MicrophoneAudioSource::Environment environment;
    environment.catalog = catalog;
    environment.backend = std::make_shared<MacOSMicrophoneCaptureBackend>(
        MacOSMicrophoneCaptureBackend::Environment{std::make_shared<InProcessAudioToolbox>(hal), catalog, nullptr, nullptr});
    environment.referenceBackend = std::make_shared<CaptureCapability::CoreAudioProcessTapBackend>(
        std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(),
        CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference, hal);
    environment.outputPathProvider = std::make_shared<SpeakerPath>(speaker);
    auto source = makeSource(runtime, std::move(environment));
    std::atomic<int64_t> chunks{0};
    runtime.blockOn([&]() -> boost::asio::awaitable<void> {
        CaptureAudioChunkHandler onChunk = [&](CaptureAudioChunk) { chunks.fetch_add(1); };
        co_await source->start(1, std::move(onChunk));
    });
    const AudioObjectID aggregate = hal->aggregateDevices().back().deviceID;

    std::vector<int64_t> durations;
    durations.reserve(1 << 20);
    int64_t allocations = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += period;
        while (std::chrono::steady_clock::now() < next) {
        }
        hal->runIOCycles(aggregate, 1);
        timeOneIOCycle(*hal, device, durations, allocations);
    }
    runtime.blockOn([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    reportDurations(state, durations, allocations, [&] { state.counters["chunks"] = static_cast<double>(chunks.load()); });
}
BENCHMARK(BM_MicrophoneSourcePacketPathPerCallback)->Arg(1000)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_MicrophoneSourcePacketPathPerCallback)->Arg(10000)->Iterations(2000)->UseRealTime();

// The source's echo-cancelled path after the hand-off (its echo gate, the
// canceller, the marks, the chunk assembler and the consumer), driven on
// this thread through the source's own event handlers with stereo 48 kHz
// reference and mono 48 kHz microphone blocks, against the bare canceller
// at the same rate and channel counts in the same run.
void BM_MicrophoneSourceEchoPathAgainstBareAEC3(benchmark::State& state) {
    const EchoPathScene scene;
    double bareSeconds = 0;
    double pathSeconds = 0;
    int64_t chunkCount = 0;
    for (auto _ : state) {
        bareSeconds += bareAEC3Seconds(scene);

        CaptureFoundation::CaptureRuntime runtime(2);
        auto mic = std::make_shared<DirectMicrophone>();
        auto tap = std::make_shared<DirectReference>();
        MicrophoneAudioSource::Environment environment;
        environment.catalog = std::make_shared<DirectCatalog>();
        environment.backend = mic;
        environment.referenceBackend = tap;
        environment.outputPathProvider = std::make_shared<SpeakerPath>(3);
        auto source = makeSource(runtime, std::move(environment));
        std::atomic<int64_t> chunks{0};
        runtime.blockOn([&]() -> boost::asio::awaitable<void> {
            CaptureAudioChunkHandler onChunk = [&](CaptureAudioChunk chunk) {
                benchmark::DoNotOptimize(chunk.data.data());
                chunks.fetch_add(1);
            };
            co_await source->start(1, std::move(onChunk));
        });
        auto reference = echoPathBlock(2);
        auto packet = echoPathBlock(1);
        SystemCaptureMonotonicClock clock;
        const uint64_t start = threadCPUNanoseconds();
        for (size_t b = 0; b < scene.blocks; ++b) {
            // Host times on the machine's clock, as a live session has them.
            const uint64_t host = clock.nowNanoseconds();
            reference.timing.hostTimeNanoseconds = host;
            packet.timing.hostTimeNanoseconds = host;
            scene.fillBlock(b, reference, packet);
            tap->handler(CaptureCapability::CaptureAudioCallbackEvent::packet(reference));
            mic->handler(CaptureCapability::CaptureAudioCallbackEvent::packet(packet));
        }
        pathSeconds += static_cast<double>(threadCPUNanoseconds() - start) / 1e9;
        chunkCount += chunks.load();
        runtime.blockOn([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    }
    reportAgainstBareAEC3(state, scene, bareSeconds, pathSeconds);
    state.counters["chunks"] = static_cast<double>(chunkCount);
}
BENCHMARK(BM_MicrophoneSourceEchoPathAgainstBareAEC3)->Iterations(3)->Unit(benchmark::kMillisecond);
