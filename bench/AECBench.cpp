// Reference echo-cancellation speed: one 10 ms block through the pipeline
// (resampling, drift tracking, gating, the canceller) against the bare
// canceller configured exactly as the pipeline configures it (48 kHz, the
// reference's channel count as render channels, mono capture, the same
// stream delay), in the same run; and one hour of audio through each, for
// the real-time factor on one core.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"
#include "aec_bridge/kelbrin_aec.h"
#include "tests/aec_bridge/SpeechLikeSignal.h"

namespace {

using namespace CaptureClientCore;
using CaptureCapability::CaptureAudioCallbackPacket;

constexpr int kCoarseDelayMs = 40;
constexpr double kSignalSeconds = 20;

// 20 s of far-end speech (interleaved, at `rate`, `channels`) and the
// microphone (48 kHz mono) hearing its echo with a near-end talker.
struct Signals {
    Signals(double rate, int channels) : rate(rate), channels(channels) {
        auto far = CaptureTestAudio::speechLike(kSignalSeconds, rate, {120, 3, 0.6});
        farEnd.resize(far.size() * static_cast<size_t>(channels));
        for (size_t i = 0; i < far.size(); ++i) {
            for (int c = 0; c < channels; ++c) farEnd[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = far[i];
        }
        auto far48 = CaptureTestAudio::speechLike(kSignalSeconds, 48000, {120, 3, 0.6});
        microphone = CaptureTestAudio::echoPath(far48, 48000, 60, 0.3);
        auto near = CaptureTestAudio::speechLike(kSignalSeconds, 48000, {200, 9, 0.3});
        for (size_t i = 0; i < microphone.size(); ++i) {
            if ((i / 48000) % 4 == 3) microphone[i] += near[i];  // double talk one second in four
        }
        farEnd16 = CaptureTestAudio::toPCM16(farEnd);
        microphone16 = CaptureTestAudio::toPCM16(microphone);
        framesPerPacket = static_cast<size_t>(rate / 100);
        blocks = microphone.size() / 480;
    }
    double rate;
    int channels;
    size_t framesPerPacket;
    size_t blocks;
    std::vector<float> farEnd, microphone;
    std::vector<int16_t> farEnd16, microphone16;
};

const Signals& signals(double rate, int channels) {
    static const Signals s48x2(48000, 2), s44x2(44100, 2), s48x1(48000, 1);
    if (rate == 44100) return s44x2;
    return channels == 2 ? s48x2 : s48x1;
}

kelbrin_aec* bareCanceller(int channels) {
    auto handle = kelbrin_aec_create(48000);
    kelbrin_aec_set_stream_delay_ms(handle, kCoarseDelayMs);
    kelbrin_aec_set_render_channels(handle, channels);
    return handle;
}

// Bare canceller: render block of the far end (at 48 kHz), capture block in place.
class BareRunner {
public:
    explicit BareRunner(const Signals& s) : s_(s), handle_(bareCanceller(s.channels)), capture_(480) {}
    ~BareRunner() { kelbrin_aec_destroy(handle_); }
    void block() {
        const size_t b = next_++ % s_.blocks;
        const size_t renderSamples = 480 * static_cast<size_t>(s_.channels);
        kelbrin_aec_process_render(handle_, s_.farEnd16.data() + b * renderSamples, static_cast<int32_t>(renderSamples));
        std::copy_n(s_.microphone16.begin() + static_cast<std::ptrdiff_t>(b * 480), 480, capture_.begin());
        kelbrin_aec_process_capture(handle_, capture_.data(), 480);
        benchmark::DoNotOptimize(capture_.data());
    }

private:
    const Signals& s_;
    kelbrin_aec* handle_;
    std::vector<int16_t> capture_;
    size_t next_ = 0;
};

// The pipeline: one reference packet and one microphone packet per 10 ms,
// as the two workers deliver them, with host and sample times.
class PipelineRunner {
public:
    explicit PipelineRunner(const Signals& s)
        : s_(s), pipeline_(kCoarseDelayMs, std::make_shared<WebRTCEchoCancellationEngine>(kelbrin_aec_create(48000))) {
        reference_.channelCount = s.channels;
        reference_.sampleRate = s.rate;
        reference_.frameCount = static_cast<int64_t>(s.framesPerPacket);
        reference_.samples.resize(s.framesPerPacket * static_cast<size_t>(s.channels));
        microphone_.sampleRate = 48000;
        microphone_.frameCount = 480;
        microphone_.samples.resize(480);
    }
    void block() {
        const size_t n = next_++;
        const size_t b = n % s_.blocks;
        const uint64_t host = 1'000'000'000 + static_cast<uint64_t>(n) * 10'000'000;
        const size_t referenceSamples = s_.framesPerPacket * static_cast<size_t>(s_.channels);
        std::copy_n(s_.farEnd.begin() + static_cast<std::ptrdiff_t>(b * referenceSamples), referenceSamples, reference_.samples.begin());
        reference_.timing = {host, static_cast<double>(n * s_.framesPerPacket)};
        pipeline_.appendReference(reference_);
        std::copy_n(s_.microphone.begin() + static_cast<std::ptrdiff_t>(b * 480), 480, microphone_.samples.begin());
        microphone_.timing = {host, static_cast<double>(n * 480)};
        auto result = pipeline_.processMicrophone(microphone_, true);
        benchmark::DoNotOptimize(result.samples.data());
    }

private:
    const Signals& s_;
    ReferenceEchoCancellationPipeline pipeline_;
    CaptureAudioCallbackPacket reference_, microphone_;
    size_t next_ = 0;
};

// Both in one benchmark, alternating block by block, so the ratio is taken
// under the same conditions; counters report microseconds per block of each.
template <typename A, typename B>
void interleaved(benchmark::State& state, A& pipeline, B& bare) {
    using Clock = std::chrono::steady_clock;
    Clock::duration pipelineTime{}, bareTime{};
    int64_t blocks = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        pipeline.block();
        auto t1 = Clock::now();
        bare.block();
        auto t2 = Clock::now();
        pipelineTime += t1 - t0;
        bareTime += t2 - t1;
        ++blocks;
    }
    const double p = std::chrono::duration<double, std::micro>(pipelineTime).count() / static_cast<double>(blocks);
    const double b = std::chrono::duration<double, std::micro>(bareTime).count() / static_cast<double>(blocks);
    state.counters["pipeline_us"] = p;
    state.counters["bare_aec3_us"] = b;
    state.counters["ratio"] = p / b;
}

void BM_PipelineVersusBareAEC3(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const auto& s = signals(rate, channels);
    PipelineRunner pipeline(s);
    BareRunner bare(signals(48000, channels));
    for (int i = 0; i < 300; ++i) {  // both past warm-up and delay search
        pipeline.block();
        bare.block();
    }
    interleaved(state, pipeline, bare);
}
BENCHMARK(BM_PipelineVersusBareAEC3)->Args({48000, 2})->Args({48000, 1})->Args({44100, 2})->MinTime(3);

// One hour of 10 ms blocks through each, one core: real-time factor = 3600 s / wall time.
void BM_OneHour(benchmark::State& state) {
    const bool usePipeline = state.range(0) == 1;
    const auto& s = signals(48000, 2);
    constexpr size_t kBlocksPerHour = 360'000;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (usePipeline) {
            PipelineRunner runner(s);
            for (size_t i = 0; i < kBlocksPerHour; ++i) runner.block();
        } else {
            BareRunner runner(s);
            for (size_t i = 0; i < kBlocksPerHour; ++i) runner.block();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["wall_s"] = seconds;
        state.counters["realtime_factor"] = 3600.0 / seconds;
    }
    state.SetLabel(usePipeline ? "pipeline 48k stereo reference" : "bare AEC3 48k 2 render channels");
}
BENCHMARK(BM_OneHour)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
