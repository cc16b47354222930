// The whole capture pipeline of a simulated meeting, from the HAL
// stand-in's IO cycles to encoded frames handed to the gateway transport
// (the microphone with its output reference and canceller, the meeting
// application's tap, the controller's ingest, the encrypted file spool, the
// transport), against the bare canceller (WebRTC AEC3 at 48 kHz, stereo
// reference, mono capture: the pipeline's own rate and channel counts) on
// the same meeting's audio in the same run.
//
// The pipeline's time is the process's CPU time while the meeting's
// cycles ran, so it also holds the stand-in HAL's own cycles (signal
// synthesis, format conversion) and the loopback peer's work in this
// process: an upper bound of the pipeline's share. ratio = bare canceller's
// CPU time per audio second / pipeline's (1 = as cheap as the bare
// canceller alone); user_ratio leaves out the kernel's share.

#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "aec_bridge/kelbrin_aec.h"
#include "tools/meeting_sim/MeetingRun.h"
#include "tools/meeting_sim/MeetingSound.h"

namespace {

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int16_t toPCM(float value) {
    const float clamped = std::fmax(-1.0f, std::fmin(1.0f, value));
    return static_cast<int16_t>(std::lround(clamped * 32767.0f));
}

// The bare canceller over the meeting's far end (as the reference) and
// what the microphone heard; its thread's CPU seconds.
double bareCanceller(const CaptureTools::MeetingSound& sound) {
    constexpr size_t kBlock = 480;
    kelbrin_aec* bare = kelbrin_aec_create(48000);
    kelbrin_aec_set_render_channels(bare, 2);
    kelbrin_aec_set_stream_delay_ms(bare, 40);
    std::vector<int16_t> render(kBlock * 2), capture(kBlock);
    const size_t blocks = std::min(sound.farEnd.size(), sound.microphone.size()) / kBlock;
    const double start = threadCpuSeconds();
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < kBlock; ++i) {
            render[2 * i] = render[2 * i + 1] = toPCM(sound.farEnd[b * kBlock + i]);
            capture[i] = toPCM(sound.microphone[b * kBlock + i]);
        }
        kelbrin_aec_process_render(bare, render.data(), static_cast<int32_t>(render.size()));
        kelbrin_aec_process_capture(bare, capture.data(), static_cast<int32_t>(capture.size()));
        benchmark::DoNotOptimize(capture.data());
    }
    const double seconds = threadCpuSeconds() - start;
    kelbrin_aec_destroy(bare);
    return seconds;
}

void BM_MeetingPipelineAgainstBareAEC3(benchmark::State& state) {
    double pipelineCpu = 0, pipelineUserCpu = 0, pipelineAudio = 0, bareCpu = 0, bareAudio = 0;
    int64_t failedRuns = 0;
    int64_t run = 0;
    for (auto _ : state) {
        const auto directory = std::filesystem::temp_directory_path() /
                               ("capture-meeting-bench-" + std::to_string(::getpid()) + "-" + std::to_string(run++));
        CaptureTools::MeetingRunOptions options;
        options.outputDirectory = directory;
        options.meetingSeconds = 20;
        options.outageStartSeconds = 6;
        options.outageSeconds = 3;
        options.restartAtSeconds = 12;
        const CaptureTools::MeetingRunReport report = CaptureTools::runMeeting(options);
        failedRuns += report.problems.empty() ? 0 : 1;
        pipelineCpu += report.pipelineCpuSeconds;
        pipelineUserCpu += report.pipelineUserCpuSeconds;
        pipelineAudio += report.pipelineAudioSeconds;
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);

        CaptureTools::MeetingSoundConfiguration sound;
        sound.seed = options.seed;
        sound.seconds = options.meetingSeconds;
        const auto made = CaptureTools::MeetingSound::make(sound);
        bareCpu += bareCanceller(made);
        bareAudio += static_cast<double>(made.microphone.size()) / made.sampleRate;
    }
    state.counters["pipeline_realtime_factor"] = pipelineAudio / pipelineCpu;
    state.counters["bare_realtime_factor"] = bareAudio / bareCpu;
    state.counters["ratio"] = (bareCpu / bareAudio) / (pipelineCpu / pipelineAudio);
    // The same without the kernel's share (the wake-ups of each 10 ms cycle's
    // hand-offs, the spool's forced writes).
    state.counters["user_ratio"] = (bareCpu / bareAudio) / (pipelineUserCpu / pipelineAudio);
    state.counters["failed_runs"] = static_cast<double>(failedRuns);
}
BENCHMARK(BM_MeetingPipelineAgainstBareAEC3)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

