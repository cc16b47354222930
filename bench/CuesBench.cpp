// The cue hub on the frame path: one outgoing 100 ms frame asks the hub for
// its evidence (and due roster). A browser document reports every second
// for the next second, with a speaker change every 300 ms and a roster of
// eight every ten seconds, so frames are vouched, carry transitions now and
// then, and a roster every 100 frames. Only `outgoingFrame` is timed; the
// median and the 99th percentile of single calls are reported as counters
// (nanoseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "CaptureClientCore/cues/PlatformCueHub.h"

namespace {

using namespace CaptureClientCore;

PlatformCueReport secondAhead(int64_t fromMs, int64_t seq) {
    PlatformCueReport report;
    report.surface = PlatformSurface::teamsWeb;
    report.aliveAtMs = fromMs + 1000;
    report.seq = seq;
    for (int64_t at = fromMs; at < fromMs + 1000; at += 300) {
        report.changes.push_back({at, {"name:P" + std::to_string((at / 300) % 5)}});
    }
    if (fromMs % 10000 == 0) {
        PlatformRosterReport roster{fromMs, true, 8, {}};
        for (int i = 0; i < 8; ++i) roster.entries.push_back({"name:P" + std::to_string(i), "P" + std::to_string(i), i == 0, false});
        report.rosters.push_back(roster);
    }
    return report;
}

void BM_OutgoingFrameEvidence(benchmark::State& state) {
    PlatformCueHub hub([](const std::string&) {});
    hub.setAccepting(true, std::string("session"));
    const auto source = PlatformCueSourceIdentity::extensionDocument("doc");
    int64_t frameStart = 1'700'000'000'000;
    int64_t seq = 0;
    hub.ingest(secondAhead(frameStart - 1000, seq++), source, frameStart);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    int64_t released = 0, rosters = 0;
    for (auto _ : state) {
        if ((frameStart / 100) % 10 == 0) hub.ingest(secondAhead(frameStart, seq++), source, frameStart + 1000);
        auto begin = std::chrono::steady_clock::now();
        auto evidence = hub.outgoingFrame(frameStart, frameStart + 100);
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(evidence);
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double, std::nano>(end - begin).count());
        if (evidence) {
            ++released;
            if (evidence->roster) ++rosters;
        }
        frameStart += 100;
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_ns"] = samples[samples.size() / 2];
        state.counters["p99_ns"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    state.counters["released_share"] = static_cast<double>(released) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["rosters"] = static_cast<double>(rosters);
}
BENCHMARK(BM_OutgoingFrameEvidence)->UseManualTime()->Iterations(200000);

}  // namespace
