// The native capture path: the real-time offer of the callback hand-off
// (latency per callback, allocations on the real-time thread) and the
// worker side that turns 48 kHz stereo callbacks into 16 kHz mono frames
// (decode, phase-safe fold, resampling, encoding), as a real-time factor
// on one core.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <thread>
#include <vector>

#include "capture_capability/CaptureAudioCallbackHandoff.h"
#include "capture_capability/PCMFrameNormalizer.h"

using namespace CaptureCapability;
using namespace CapturePlatform;

// ---- Allocation counting on the offering thread ------------------------------

#include "bench/BenchAllocationCounting.h"

namespace {

constexpr double kRate = 48000;
constexpr UInt32 kFrames = 512;  // one callback: 10.7 ms

const AudioStreamBasicDescription kStereo = makeLinearPCMDescription(kRate, 2, 32, true, true);

void fillStereoSine(AudioBufferListStorage& storage, int64_t firstFrame) {
    auto* samples = static_cast<float*>(storage.buffer(0).mData);
    for (UInt32 f = 0; f < kFrames; ++f) {
        const auto value = static_cast<float>(
            0.4 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(firstFrame + f) / kRate));
        samples[2 * f] = value;
        samples[2 * f + 1] = -0.5f * value;
    }
}

uint64_t threadCPUNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Offers paced like a device (one every `period`), each timed on its own:
// median and 99.9th percentile of the offer's duration, and the
// allocations made by the offering thread.
void BM_OfferPerCallback(benchmark::State& state) {
    const auto period = std::chrono::microseconds(state.range(0));
    std::atomic<int64_t> delivered{0};
    auto handoff = CaptureAudioCallbackHandoff::create(kStereo, {.capacity = 8, .maximumPacketBytes = 2 * kFrames * 4},
                                                       [&](CaptureAudioCallbackEvent event) {
                                                           benchmark::DoNotOptimize(event);
                                                           delivered.fetch_add(1);
                                                       });
    AudioBufferListStorage storage(1, 2 * kFrames * 4, 2);
    fillStereoSine(storage, 0);
    std::vector<int64_t> durations;
    durations.reserve(1 << 20);
    int64_t allocations = 0;
    int64_t accepted = 0;
    uint64_t host = 1;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += period;
        while (std::chrono::steady_clock::now() < next) {
        }
        const CaptureAudioCallbackTiming timing{host++, static_cast<double>(host * kFrames)};
        allocationCount = 0;
        countingAllocations = true;
        const auto start = std::chrono::steady_clock::now();
        const auto result = handoff->offer(storage.list(), timing);
        const auto end = std::chrono::steady_clock::now();
        countingAllocations = false;
        allocations += allocationCount;
        if (result == CaptureAudioCallbackOfferResult::accepted) ++accepted;
        if (durations.size() < durations.capacity()) {
            durations.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        }
    }
    handoff->fence();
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
    state.counters["accepted_share"] =
        state.iterations() > 0 ? static_cast<double>(accepted) / static_cast<double>(state.iterations()) : 0.0;
}
BENCHMARK(BM_OfferPerCallback)->Arg(100)->Arg(1000)->Iterations(20000)->UseRealTime();
// A device's own pace: 512 frames at 48 kHz.
BENCHMARK(BM_OfferPerCallback)->Arg(10667)->Iterations(2000)->UseRealTime();

// The hand-off's worker and a frame normalizer in its handler, as a source
// runs them: 10 s of 48 kHz stereo through decode, fold, resampling and
// encoding. The real-time factor is audio time over the worker thread's
// CPU time.
void BM_WorkerStereo48kToMono16kFrames(benchmark::State& state) {
    constexpr int64_t kCallbacks = 938;  // 10 s
    const double audioSeconds = static_cast<double>(kCallbacks * kFrames) / kRate;
    double workerSeconds = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        std::atomic<int64_t> delivered{0};
        std::atomic<bool> fenced{false};
        uint64_t cpuStart = 0;
        uint64_t cpuEnd = 0;
        PCMFrameNormalizer normalizer(kRate);
        int64_t produced = 0;
        auto handoff = CaptureAudioCallbackHandoff::create(
            kStereo, {.capacity = 8, .maximumPacketBytes = 2 * kFrames * 4}, [&](CaptureAudioCallbackEvent event) {
                if (cpuStart == 0) cpuStart = threadCPUNanoseconds();
                if (const auto* packet = event.packetValue()) {
                    produced += static_cast<int64_t>(normalizer.append(packet->samples).size());
                    delivered.fetch_add(1);
                } else if (event.isFenced()) {
                    cpuEnd = threadCPUNanoseconds();
                    fenced = true;
                }
            });
        AudioBufferListStorage storage(1, 2 * kFrames * 4, 2);
        for (int64_t i = 0; i < kCallbacks; ++i) {
            fillStereoSine(storage, i * kFrames);
            // Never more in flight than the slots hold: every callback is delivered.
            while (i - delivered.load() >= 7) std::this_thread::yield();
            while (handoff->offer(storage.list(), {}) != CaptureAudioCallbackOfferResult::accepted) {
                std::this_thread::yield();
            }
        }
        handoff->fence();
        while (!fenced.load()) std::this_thread::yield();
        workerSeconds += static_cast<double>(cpuEnd - cpuStart) / 1e9;
        frames += produced;
    }
    state.counters["realtime_factor"] =
        workerSeconds > 0 ? audioSeconds * static_cast<double>(state.iterations()) / workerSeconds : 0.0;
    state.counters["frames_per_10s"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WorkerStereo48kToMono16kFrames)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same work on the calling thread alone, per 10.7 ms callback: the
// phase-safe fold and the normalizer.
void BM_FoldAndNormalizeOneCallback(benchmark::State& state) {
    PCMFrameNormalizer normalizer(kRate);
    AudioBufferListStorage storage(1, 2 * kFrames * 4, 2);
    fillStereoSine(storage, 0);
    const auto* samples = static_cast<const float*>(storage.buffer(0).mData);
    int64_t frames = 0;
    for (auto _ : state) {
        auto mono = phaseSafeMono(2, kFrames, [&](int64_t c, int64_t f) { return samples[f * 2 + c]; });
        frames += static_cast<int64_t>(normalizer.append(mono).size());
        benchmark::DoNotOptimize(frames);
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * kFrames / kRate;
    state.counters["audio_seconds_per_second"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FoldAndNormalizeOneCallback);

}  // namespace

// ---- Catalog refresh ------------------------------------------------------------
//
// One refresh of what can be captured: the capturable applications (every
// process object read, its ownership evidence gathered, the running
// applications grouped and sorted) and the selectable devices, on a machine
// of 200 audio processes and 20 devices held by the in-process HAL.

#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/CoreAudioProcessCatalog.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "platform/workspace/InProcessWorkspace.h"

namespace {

void BM_CatalogRefresh(benchmark::State& state) {
    const int64_t processCount = state.range(0);
    const int64_t deviceCount = state.range(1);
    auto hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::manual);
    auto workspace = std::make_shared<InProcessWorkspace>();
    auto processes = std::make_shared<InMemoryProcessInformation>();
    for (int64_t i = 0; i < deviceCount; ++i) {
        hal->addDevice({.uid = "device-" + std::to_string(i),
                        .name = "Device " + std::to_string(deviceCount - i),
                        .transportType = i % 3 == 0 ? kAudioDeviceTransportTypeUSB : kAudioDeviceTransportTypeBuiltIn,
                        .inputChannels = static_cast<UInt32>(i % 2),
                        .outputChannels = 2});
    }
    const char* families[] = {"us.zoom.xos", "com.google.Chrome", "com.apple.Safari", "com.microsoft.teams2",
                              "org.mozilla.firefox"};
    const char* helpers[] = {"us.zoom.xos.helper", "com.google.Chrome.helper", "com.apple.WebKit.WebContent",
                             "com.microsoft.teams2.helper", "org.mozilla.firefox.plugin"};
    for (int32_t family = 0; family < 5; ++family) {
        const int32_t root = 1000 + family * 100;
        processes->setProcess(root, 1, 50);
        workspace->launch({root, families[family], std::string("App ") + families[family]});
        hal->addProcess({.pid = root, .bundleIdentifier = families[family], .isRunningOutput = true});
    }
    for (int64_t i = 5; i < processCount; ++i) {
        const int32_t family = static_cast<int32_t>(i % 5);
        const int32_t pid = 5000 + static_cast<int32_t>(i);
        // Helpers three levels below their application.
        processes->setProcess(pid, pid + 100000, 60);
        processes->setProcess(pid + 100000, 1000 + family * 100, 55);
        const bool unrelated = i % 4 == 0;
        hal->addProcess({.pid = pid,
                         .bundleIdentifier = unrelated ? "com.example.tool" + std::to_string(i) : helpers[family],
                         .isRunningOutput = i % 2 == 0});
    }
    for (int32_t i = 0; i < 25; ++i) workspace->launch({200 + i, "com.example.app" + std::to_string(i), "Other"});
    CoreAudioProcessEnvironment environment{hal, workspace, processes, std::make_shared<UnreadableCodeSigning>(), {}};
    CoreAudioProcessCatalog catalog(environment);
    CoreAudioDeviceCatalog devices(hal);
    int64_t listed = 0;
    for (auto _ : state) {
        auto applications = catalog.capturableApplications();
        auto selectable = devices.devices();
        listed = static_cast<int64_t>(applications.size() + selectable.size());
        benchmark::DoNotOptimize(applications);
        benchmark::DoNotOptimize(selectable);
        state.PauseTiming();
        hal->clearCallLog();
        state.ResumeTiming();
    }
    state.counters["listed"] = static_cast<double>(listed);
}

}  // namespace

BENCHMARK(BM_CatalogRefresh)->Args({200, 20})->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
