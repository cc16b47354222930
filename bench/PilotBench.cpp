// Lane recording speed: what one 100 ms frame costs its caller on the
// ingest path (admission, copy, queue submission; the sealing and writing
// run on the recorder's queue), reported as median and p99 per call; and,
// as the baseline of the work moved off the caller, sealing one frame
// record on the queue.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "CaptureClientCore/pilot/LaneRecorder.h"
#include "CaptureClientCore/pilot/LaneRecorderHub.h"
#include "foundation/Json.h"

namespace {

using namespace CaptureClientCore;

LaneFrameHeader header(int64_t t) {
    LaneFrameHeader h;
    h.t = t;
    h.rawT = t;
    h.hostNs = 123456789012345;
    h.wallMs = 1766000000000 + t;
    h.sourceId = "microphone-BuiltInMicrophoneDevice";
    h.epoch = 3;
    h.echoVerified = true;
    return h;
}

// Per-call time of recordLaneFrame on a recorder writing to a real folder.
// Every 32 frames the queue is drained outside the timing, so every timed
// frame is admitted and none is refused for lack of room.
void BM_RecordLaneFrameCallerCost(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / ("pilot-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    auto key = P256PrivateKey::generate();
    auto recorder = std::make_shared<LaneRecorder>(std::make_shared<FileLaneRecordingSink>(root, "bench"),
                                                   LaneRecorder::defaultCapacity, LaneRecorderHub::systemWallClockMs);
    recorder->start(
        [](const LaneRecordingFormat::WrappedKey& k) {
            LaneRecordingManifest m;
            m.sessionId = "bench";
            m.meetingId = "bench";
            m.key = k;
            return m;
        },
        key.publicKey());
    recorder->waitForPendingJobs();
    const std::vector<uint8_t> pcm(3200, 0x11);
    std::vector<double> samplesUs;
    samplesUs.reserve(1 << 20);
    int64_t t = 0;
    for (auto _ : state) {
        const auto h = header(t);
        const auto begin = std::chrono::steady_clock::now();
        recorder->recordLaneFrame(CaptureSourceKind::microphone, h, pcm);
        const auto end = std::chrono::steady_clock::now();
        samplesUs.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
        t += 100;
        if (t % 3200 == 0) {
            state.PauseTiming();
            recorder->waitForPendingJobs();
            state.ResumeTiming();
        }
    }
    recorder->end();
    recorder->waitForPendingJobs();
    std::sort(samplesUs.begin(), samplesUs.end());
    if (!samplesUs.empty()) {
        state.counters["median_us"] = samplesUs[samplesUs.size() / 2];
        state.counters["p99_us"] = samplesUs[std::min(samplesUs.size() - 1, samplesUs.size() * 99 / 100)];
    }
    state.counters["disabled"] = recorder->isDisabled() ? 1 : 0;
    recorder.reset();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_RecordLaneFrameCallerCost)->Iterations(20000)->Repetitions(3)->ReportAggregatesOnly(false);

// Baseline: encoding and sealing one frame record, the queue's share.
void BM_SealLaneFrameRecord(benchmark::State& state) {
    const std::vector<uint8_t> key(32, 7);
    const std::vector<uint8_t> pcm(3200, 0x11);
    uint64_t index = 0;
    for (auto _ : state) {
        const std::string text = LaneRecordingFormat::encodeJson(header(static_cast<int64_t>(index) * 100).toJson());
        auto record = LaneRecordingFormat::sealRecord(
            LaneRecordingFormat::File::mic, index++,
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), pcm, key);
        benchmark::DoNotOptimize(record.data());
    }
}
BENCHMARK(BM_SealLaneFrameRecord);

}  // namespace
